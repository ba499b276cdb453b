// The download and install job against the loopback update site: a fake
// setup script is downloaded, checked against its signed digest, and started
// by the detached launcher after a stand-in process has ended.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/updater/internal.h"
#include "app/updater/updater.h"
#include "state_support.h"
#include "support/process.h"

namespace {

namespace up = app::updater;
namespace fs = std::filesystem;
using updater_test::Json;
using updater_test::UpdaterApp;

// Fixture that runs the install job on the test's own thread against the loopback site. It moves
// TMPDIR into a folder of its own, removes the delay before shutdown, and replaces the program's
// end with a callback that counts calls and keeps the job state seen at that moment. A test sets
// the site's answer first, then calls run_job, then looks at job_state and the files.
class InstallJob : public UpdaterApp {
 protected:
  fs::path tmp;
  std::string old_tmpdir;
  std::atomic<int> shutdowns{0};
  Json job_at_shutdown;

  void SetUp() override {
    UpdaterApp::SetUp();
    tmp = test_common::make_temp_dir("updater-tmp");
    // getenv gives null for an unset variable, and a std::string must not be assigned from null.
    if (const char* t = std::getenv("TMPDIR")) old_tmpdir = t;
    setenv("TMPDIR", tmp.c_str(), 1);
    up::detail::_set_shutdown_delay_for_tests(std::chrono::milliseconds(0));
  }
  void TearDown() override {
    // An empty old_tmpdir stands for "was not set": setting TMPDIR to an empty text would not
    // restore that.
    if (old_tmpdir.empty())
      unsetenv("TMPDIR");
    else
      setenv("TMPDIR", old_tmpdir.c_str(), 1);
    // These two settings outlive the fixture object, so they are put back here for the tests that
    // follow in the same process.
    up::detail::_set_shutdown_delay_for_tests(std::chrono::milliseconds(1500));
    up::detail::_set_waited_process_for_tests(0);
    test_common::remove_tree(tmp);
    UpdaterApp::TearDown();
  }

  // A setup that records its arguments next to itself.
  std::string fake_setup(const fs::path& marker) {
    // Written under another name first, so that the marker appears complete.
    return "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker.string() + ".tmp' && mv '" + marker.string() + ".tmp' '" +
           marker.string() + "'\n";
  }
  // Without with_length the body goes out in chunks, so the client gets no Content-Length. The
  // handler holds its own copy of the body because it runs on a request, after this method has
  // returned.
  void serve_setup(const std::string& body, bool with_length = true) {
    site.on("/download/norvelka-setup-1.87.0.exe",
            [body, with_length](const httplib::Request&, httplib::Response& res) {
              if (with_length) {
                res.set_content(body, "application/octet-stream");
              } else {
                res.set_chunked_content_provider("application/octet-stream", [body](size_t, httplib::DataSink& sink) {
                  sink.write(body.data(), body.size());
                  sink.done();
                  return true;
                });
              }
            });
  }
  // Returns when the worker is done, so callers can read the results without waiting. An empty
  // function selects the default callback, which copies the state before it counts.
  void run_job(const Json& info, std::function<void()> shutdown = {}) {
    if (!shutdown)
      shutdown = [this] {
        job_at_shutdown = up::job_state();
        ++shutdowns;
      };
    up::detail::_install_worker(*application, info, shutdown);
  }
  // A missing folder counts as no backups; directory_iterator would throw. It also throws for a
  // plain file of that name, so this cannot be called once a test has put one there.
  std::vector<fs::path> backups() {
    std::vector<fs::path> out;
    if (!fs::exists(data_dir / "backups")) return out;
    for (const auto& e : fs::directory_iterator(data_dir / "backups")) out.push_back(e.path());
    return out;
  }
};

// Follows one job through its states: the handler records what is visible during the download, the
// callback what is visible at shutdown, and the files and the marker show the result. The handler
// may refer to locals because run_job does not return before the download is over.
TEST_F(InstallJob, VerifiedSetupIsBackedUpLaunchedAfterTheWaitedProcessAndTheProgramEnds) {
  const fs::path marker = tmp / "setup-ran.txt";
  const std::string setup = fake_setup(marker);
  const Json info = manifest("1.87.0", setup);
  // While the site serves the setup, the job is downloading.
  Json job_while_serving;
  site.on("/download/norvelka-setup-1.87.0.exe", [&](const httplib::Request&, httplib::Response& res) {
    job_while_serving = up::job_state();
    res.set_content(setup, "application/octet-stream");
  });
  // The launcher waits for this stand-in, as it waits for the program itself.
  const pid_t stand_in = support::process::start_detached({"sleep", "0.3"});
  up::detail::_set_waited_process_for_tests(stand_in);

  run_job(info);

  // The total is known before any response header has arrived, so at this point it comes from the
  // manifest.
  EXPECT_EQ(job_while_serving,
            Json({{"state", "download"}, {"done", 0}, {"total", setup.size()}, {"version", "1.87.0"}, {"error", ""}}));
  EXPECT_EQ(shutdowns.load(), 1);
  EXPECT_EQ(
      job_at_shutdown,
      Json(
          {{"state", "start"}, {"done", setup.size()}, {"total", setup.size()}, {"version", "1.87.0"}, {"error", ""}}));
  const fs::path installed = up::download_dir() / "norvelka-setup-1.87.0.exe";
  EXPECT_EQ(test_common::read_file(installed), setup);
  EXPECT_FALSE(fs::exists(up::download_dir() / "norvelka-setup-1.87.0.part"));
  // An ASSERT, because the next line reads element 0.
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_NE(backups()[0].filename().string().find("-vor-update.db"), std::string::npos);
  for (int i = 0; i < 100 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // One argument per line, since printf repeats its format for each; this fixes both the switches
  // and their order.
  EXPECT_EQ(test_common::read_file(marker),
            "/SILENT\n/SUPPRESSMSGBOXES\n/NORESTART\n/CLOSEAPPLICATIONS\n/NEUSTART=1\n");
  struct stat st {};
  ASSERT_EQ(::stat(up::download_dir().c_str(), &st), 0);
  // The mask leaves the permission bits: the folder belongs to the user alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// All cases run in one test and share site, folder and counter. The backup case comes last because
// it leaves a plain file in the place of the backup folder, which would make later cases fail too.
TEST_F(InstallJob, FailuresEndInTheErrorStateWithoutStartingAnything) {
  const std::string setup = "#!/bin/sh\nexit 0\n";
  struct Case {
    const char* what;
    std::function<void(Json&)> prepare;
    std::string error;
  } cases[] = {
      {"digest differs", [&](Json&) { serve_setup(setup + "tampered"); },
       "Die heruntergeladene Datei stimmt nicht mit der Prüfsumme überein. Bitte später erneut versuchen."},
      {"redirect", [&](Json&) { site.status("/download/norvelka-setup-1.87.0.exe", 302, site.base() + "/x.exe"); },
       "Download fehlgeschlagen (Fehler 302)."},
      {"missing", [&](Json&) { site.status("/download/norvelka-setup-1.87.0.exe", 404); },
       "Download fehlgeschlagen (Fehler 404)."},
      {"backup fails",
       [&](Json&) {
         serve_setup(setup);
         test_common::write_file(data_dir / "backups", "a file where the folder belongs");
       },
       "Das Update konnte nicht gestartet werden ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Json info = manifest("1.87.0", setup);
    c.prepare(info);
    run_job(info);
    const Json job = up::job_state();
    EXPECT_EQ(job["state"], "error");
    // Compares only the beginning, because the text after the opening bracket comes from the
    // system and can differ. A shorter message still fails.
    EXPECT_EQ(job["error"].get<std::string>().substr(0, c.error.size()), c.error);
    // The counter is not reset between cases, so 0 here covers the earlier ones as well.
    EXPECT_EQ(shutdowns.load(), 0);
    EXPECT_FALSE(fs::exists(up::download_dir() / "norvelka-setup-1.87.0.part"));
  }
}

// The new bytes may take the final name only once their digest has matched; written there
// directly, they would have destroyed the earlier file.
TEST_F(InstallJob, DigestDifferenceLeavesAnEarlierSetupFileAlone) {
  const std::string setup = "#!/bin/sh\nexit 0\n";
  fs::create_directories(up::download_dir());
  test_common::write_file(up::download_dir() / "norvelka-setup-1.87.0.exe", "earlier");
  serve_setup("other");
  run_job(manifest("1.87.0", setup));
  EXPECT_EQ(up::job_state()["state"], "error");
  EXPECT_EQ(test_common::read_file(up::download_dir() / "norvelka-setup-1.87.0.exe"), "earlier");
}

TEST_F(InstallJob, WithoutContentLengthTheManifestSizeIsTheTotalAndOnlyTheDigestDecides) {
  const fs::path marker = tmp / "ran.txt";
  const std::string setup = fake_setup(marker);
  serve_setup(setup, false);
  Json info = manifest("1.87.0", setup);
  info["groesse"] = 5;  // wrong, and never compared
  const pid_t stand_in = support::process::start_detached({"true"});
  up::detail::_set_waited_process_for_tests(stand_in);
  run_job(info);
  EXPECT_EQ(shutdowns.load(), 1);
  // The total stays at the manifest's 5 although more bytes arrive, so done can be larger than
  // total, and code showing progress must allow for that.
  EXPECT_EQ(job_at_shutdown["total"], 5);
  EXPECT_EQ(job_at_shutdown["done"], setup.size());
}

// The setup is fine and the shutdown callback is reached; an exception from it must end as an
// error state with its text in brackets, not leave the worker.
TEST_F(InstallJob, FailingShutdownIsReported) {
  const std::string setup = "#!/bin/sh\nexit 0\n";
  serve_setup(setup);
  up::detail::_set_waited_process_for_tests(support::process::start_detached({"true"}));
  run_job(manifest("1.87.0", setup), [] { throw std::runtime_error("Fenster weg"); });
  EXPECT_EQ(up::job_state()["error"], "Das Update konnte nicht gestartet werden (Fenster weg).");
}

TEST_F(InstallJob, StartRefusesWhatCannotBeInstalledAndASecondJob) {
  publish(manifest("1.87.0"));
  check(false);
  const Json before = up::job_state();
  {
    // get_db needs an application context; the block ends it before the rest of the test.
    web::AppContext ctx(*application);
    const auto [ok, error] = up::start_install(*application, app::db::get_db(), [] {});
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, "Für diese Version ist keine Installation aus dem Programm möglich.");
  }
  // A refusal must not touch the job record, or a mere attempt would show up as a job.
  EXPECT_EQ(up::job_state(), before);

  up::_set_job(Json{{"state", "error"}});
  // A job that ended in an error may be followed by a new one. Claiming starts a fresh record with
  // both counters at 0.
  ASSERT_TRUE(up::_claim_job("1.87.0"));
  EXPECT_EQ(up::job_state(), Json({{"state", "download"}, {"done", 0}, {"total", 0}, {"version", "1.87.0"}}));
  // Each of these states means that a job is still running, so a claim must fail, for another
  // version too.
  for (const char* busy : {"download", "verify", "backup", "start"}) {
    up::_set_job(Json{{"state", busy}});
    EXPECT_FALSE(up::_claim_job("1.88.0")) << busy;
  }
  // Leaves a state that can be claimed, not "start", which would block the next job.
  up::_set_job(Json{{"state", "error"}, {"error", "alt"}});
}

// The name is taken from the address in lower case if it ends like a setup file. With ?x=1 behind
// it the ending no longer fits, and the name is built from the version instead: 2.0, not 1.87.0.
TEST_F(InstallJob, SetupFileNames) {
  const std::string prefix = up::DOWNLOAD_PREFIX();
  struct Case {
    std::string url;
    const char* name;
  } cases[] = {
      {prefix + "norvelka-setup-1.87.0.exe", "norvelka-setup-1.87.0.exe"},
      {prefix + "NORVELKA_SETUP_1.87.0.EXE", "norvelka_setup_1.87.0.exe"},
      {prefix + "norvelka-setup-1.87.0.exe?x=1", "norvelka-setup-2.0.exe"},
      {"", "norvelka-setup-2.0.exe"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(up::detail::_setup_file_name(Json{{"url", c.url}, {"version", "2.0"}}), c.name) << c.url;
}

// Removes setup files with a version in the name, in either letter case, and partial downloads.
// norvelka-setup.exe has no version and stays.
TEST_F(InstallJob, OldDownloadsAreRemovedOtherFilesStay) {
  up::remove_old_downloads();  // no folder: nothing to do
  const fs::path dir = up::download_dir();
  // A folder whose name ends like a partial download. It is empty, so a plain fs::remove would
  // delete it: the cleanup has to look at the file type, not only at the name.
  fs::create_directories(dir / "sub.part");
  for (const char* name :
       {"norvelka-setup-1.2.exe", "NORVELKA-SETUP-1.3.EXE", "x.part", "notiz.txt", "norvelka-setup.exe"})
    test_common::write_file(dir / name, "x");
  up::remove_old_downloads();
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"notiz.txt", "norvelka-setup.exe", "sub.part"}));
}

TEST_F(InstallJob, DownloadFolderThatIsALinkOrForeignIsRefused) {
  const fs::path elsewhere = tmp / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, up::download_dir());
  EXPECT_THROW(up::detail::_ensure_download_dir(up::download_dir()), std::runtime_error);
  // Body and manifest agree, so the folder is the only thing that can make this job fail.
  serve_setup("x");
  run_job(manifest("1.87.0", "x"));
  EXPECT_EQ(up::job_state()["state"], "error");
  // Nothing may have been written through the link.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
