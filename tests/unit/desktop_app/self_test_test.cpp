// The self-test ("--selbsttest") of the real program, run as a process on a
// copy of the built program folder with one thing broken per case, each with
// a temporary folder of its own.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/core/version.h"
#include "app/data_folder/choice.h"
#include "platform/pdf_printer.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs the built program as a child process, once per case, and compares its seven output lines,
// its exit code and what it leaves on disk with the case's expectation. For each case a Scratch
// folder is made, copy_program fills it, the case's breakage changes the copy, and run_self_test
// starts the copy with its own environment and collects its output. The breakage has to come after
// the copy, and the home folder must exist before the run because both output files are written
// into it. A relative NORVELKA_PROGRAM_DIR is resolved against the current directory, which also
// serves when the variable is unset.
fs::path built_program_dir() {
  const char* dir = std::getenv("NORVELKA_PROGRAM_DIR");
  return fs::absolute(dir ? dir : ".");
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the line end, and a final newline adds no empty entry: "a\nb\n" gives two lines.
  // The count of seven lines in the test relies on this.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool starts_with(const std::string& text, const std::string& head) {
  // With position 0 rfind can match only at the very start, so the rest of the text is not
  // searched.
  return text.rfind(head, 0) == 0;
}

// A folder beside the built program (so that the program can be hard-linked),
// removed at the end.
class Scratch {
 public:
  Scratch() {
    std::string templ = (built_program_dir() / "selbsttest-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX inside templ itself, so templ holds the real folder name only
    // after this call.
    if (!mkdtemp(templ.data())) throw std::runtime_error("kein Testordner");
    path_ = templ;
  }
  ~Scratch() {
    // The error_code form keeps remove_all from throwing; an exception leaving a destructor would
    // end the whole test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A copy of the built program folder: the program, its app folder and the
// licence notices.
void copy_program(const fs::path& to) {
  const fs::path from = built_program_dir();
  fs::create_directories(to);
  std::error_code ec;
  // A hard link saves copying the program file. If linking fails, for example across file systems,
  // the error code is set and a real copy is made.
  fs::create_hard_link(from / "norvelka", to / "norvelka", ec);
  if (ec) fs::copy_file(from / "norvelka", to / "norvelka");
  // The app folder is really copied, not linked, because cases rewrite files in it in place;
  // through a link that would change the built program too.
  fs::copy(from / "app", to / "app", fs::copy_options::recursive);
  fs::copy_file(from / "THIRD_PARTY_NOTICES.txt", to / "THIRD_PARTY_NOTICES.txt");
}

struct SelfTestRun {
  int code = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

SelfTestRun run_self_test(const fs::path& program, const fs::path& home, const fs::path& tmp,
                          const std::string& path_var, const std::vector<std::string>& args) {
  // This is the child's entire environment, nothing is inherited. PATH decides whether Chromium
  // can be found, HOME holds the configuration folder, and TMPDIR is searched for leftovers after
  // the run.
  std::vector<std::string> env = {"HOME=" + home.string(), "PATH=" + path_var, "TMPDIR=" + tmp.string(),
                                  "TZ=Europe/Berlin", "LANG=C.UTF-8"};
  // The pointers refer into the strings of env, so env must not change or go away before execve.
  // The list has to end with a null pointer, as does argv.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = program.string();
  std::vector<std::string> arg_text = args;
  std::vector<char*> argv = {exe.data()};
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Output goes to files rather than pipes, so the child cannot block on a full pipe while the
  // parent merely polls for its end.
  const std::string out_file = (home / "stdout.txt").string();
  const std::string err_file = (home / "stderr.txt").string();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(::open("/dev/null", O_RDONLY), 0);
    dup2(::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    dup2(::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    execve(argv[0], argv.data(), envp.data());
    // Reached only when execve fails. _exit leaves without running the exit handlers or flushing
    // the buffers copied from the test process.
    _exit(127);
  }
  SelfTestRun run;
  const auto until = std::chrono::steady_clock::now() + 180s;
  int status = 0;
  // With WNOHANG waitpid returns 0 while the child is still running, so the loop can watch the
  // time limit between short sleeps.
  while (waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      // The killed child still has to be collected; this also fills status with the signal, so a
      // timeout gives 128 + 9 = 137 as code.
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = read_text(out_file);
  run.err = read_text(err_file);
  return run;
}

// Must stay spelled like the third entry of names below, since the failing check is found by
// comparing the two texts.
const std::string PDF_CHECK = "PDF (DevTools/Chromium)";

TEST(SelfTest, OneBrokenThingFailsOnlyItsCheck) {
  // The intact case expects the PDF check to pass, which needs an installed browser.
  if (!platform::find_pdf_browser()) GTEST_SKIP() << "Chromium ist nicht installiert";
  struct Case {
    const char* label;
    std::function<void(const fs::path& program_dir)> breakage;
    std::vector<std::string> args;
    bool without_chromium;
    std::optional<std::string> failed;                                         // the one failing check, none: all pass
    std::string failure_line;                                                  // beginning of its FEHLER line
    // A null function means that the end of the line is not checked.
    std::function<std::string(const fs::path& program_dir)> expected_message;  // in that line
  };
  const Case cases[] = {
      {"intact", [](const fs::path&) {}, {"--selbsttest"}, false, std::nullopt, "", nullptr},
      {"no licence notices",
       [](const fs::path& p) { fs::remove(p / "THIRD_PARTY_NOTICES.txt"); },
       {"--selbsttest"},
       false,
       "Datendateien",
       "FEHLER Datendateien: std::runtime_error('fehlt: ",
       [](const fs::path& p) { return "fehlt: " + (p / "THIRD_PARTY_NOTICES.txt").string() + "')"; }},
      {"changed base template",
       [](const fs::path& p) {
         // Append mode keeps the template's content; the added HTML comment alone is expected to
         // turn the page into a 500.
         std::ofstream(p / "app" / "templates" / "base.html", std::ios::app) << "<!-- geaendert -->";
       },
       {"--selbsttest"},
       false,
       "Seiten",
       "FEHLER Seiten: std::runtime_error('",
       [](const fs::path&) { return "'/einrichtung/willkommen -> 500')"; }},
      {"terms without their version line",
       [](const fs::path& p) {
         const fs::path terms = p / "app" / "templates" / "legal" / "nutzungsbedingungen.md";
         std::string text = read_text(terms);
         std::string kept;
         for (const std::string& line : lines_of(text))
           if (!starts_with(line, "Fassung ")) kept += line + "\n";
         write_text(terms, kept);
       },
       {"--selbsttest"},
       false,
       "Seiten",
       "FEHLER Seiten: std::runtime_error('",
       [](const fs::path&) { return "'Nutzungsbedingungen fehlen oder ohne Fassung')"; }},
      {"no Chromium on PATH",
       [](const fs::path&) {},
       {"--selbsttest"},
       true,
       PDF_CHECK,
       "FEHLER " + PDF_CHECK + ": std::runtime_error('Status ",
       nullptr},
      {"other arguments and a pending data-folder move",
       [](const fs::path& p) {
         fs::create_directories(p / "alt");
         // Where a start without pointer file looks for it: the configuration folder of the run's home.
         app::data_folder::MoveOptions options;
         options.base_dir = p;
         // The parent of the program copy is the scratch folder, so this is the same home the loop
         // below hands to the child.
         options.config_dir = p.parent_path() / "home" / ".config" / "norvelka";
         app::data_folder::request_change(p / "alt", p / "neu", "kopieren", options);
       },
       {"/kunden/", "--unbekannt", "--selbsttest", "weiter"},
       false,
       std::nullopt,
       "",
       nullptr},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Scratch scratch;
    const fs::path program_dir = scratch.path() / "programm";
    const fs::path home = scratch.path() / "home";
    const fs::path tmp = scratch.path() / "tmp";
    const fs::path empty_bin = scratch.path() / "leer";
    for (const fs::path& folder : {home, tmp, empty_bin}) fs::create_directories(folder);
    copy_program(program_dir);
    c.breakage(program_dir);

    const SelfTestRun run = run_self_test(program_dir / "norvelka", home, tmp,
                                          c.without_chromium ? empty_bin.string() : "/usr/bin:/bin", c.args);
    const auto lines = lines_of(run.out);
    // One version line, five checks and one summary. ASSERT leaves the test here on a mismatch,
    // which protects the fixed indexes up to lines[6].
    ASSERT_EQ(lines.size(), 7u) << run.out << run.err;
    EXPECT_EQ(lines[0], std::string("VERSION ") + app::version::APP_VERSION);
    const char* names[] = {"Seiten", "Schutz", "PDF (DevTools/Chromium)", "Programmfenster-Bibliothek", "Datendateien"};
    for (std::size_t i = 0; i < 5; ++i) {
      const std::string& line = lines[i + 1];
      if (c.failed && *c.failed == names[i]) {
        EXPECT_TRUE(starts_with(line, c.failure_line)) << line;
        if (c.expected_message) {
          const std::string tail = c.expected_message(program_dir);
          // The length is compared first because the unsigned subtraction would wrap around for a
          // line shorter than the expected end.
          EXPECT_TRUE(line.size() >= tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
              << line << "\nexpected end: " << tail;
        }
        EXPECT_NE(run.err.find(names[i]), std::string::npos) << "the error goes to standard error too";
      } else {
        EXPECT_TRUE(starts_with(line, std::string("OK    ") + names[i])) << line;
      }
    }
    if (c.failed) {
      EXPECT_EQ(lines[6], "SELBSTTEST FEHLGESCHLAGEN: " + *c.failed);
      EXPECT_EQ(run.code, 1);
    } else {
      EXPECT_EQ(lines[6], "SELBSTTEST OK");
      EXPECT_EQ(run.code, 0) << run.err;
      EXPECT_NE(lines[1].find("/static/icons/app.ico 200"), std::string::npos) << lines[1];
      EXPECT_NE(lines[1].find(", Nutzungsbedingungen Fassung "), std::string::npos) << lines[1];
      EXPECT_EQ(lines[2], "OK    Schutz - Vorlagen geprueft, fremde Anfragen abgewiesen");
      EXPECT_TRUE(lines[3].ends_with(" KB")) << lines[3];
      EXPECT_EQ(lines[5], "OK    Datendateien");
    }
    // Checked after failing runs as well: a failed check must not leave the self-test's temporary
    // folder behind.
    for (const auto& entry : fs::directory_iterator(tmp))
      EXPECT_FALSE(starts_with(entry.path().filename().string(), "norvelka-selbsttest-")) << entry.path();
    // Only the last case has a pending move, and it is recognised by its label; changing that
    // label changes what is expected here.
    EXPECT_EQ(app::data_folder::pending(home / ".config" / "norvelka"), starts_with(c.label, "other arguments"))
        << "a pending move is left alone";
    EXPECT_FALSE(fs::exists(program_dir / "neu"));
  }
}

}  // namespace
