// The print-data endpoint of the order form with real slicer files: the
// answer for each kind of file, and no file of a request left behind in the
// temporary folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/test_app.h"

namespace {

namespace fs = std::filesystem;

// Points TMPDIR at an empty folder made for each test, so that any temporary file left by a
// request can be found by checking that this folder is empty.
class PrintUpload : public test_common::TestApp {
 protected:
  PrintUpload() : TestApp("editor-upload") {}
  fs::path temp;
  // Empty when TMPDIR was not set at all, which TearDown must tell apart from a set value in order
  // to restore it.
  std::optional<std::string> old_tmpdir;

  // The folder is created before TMPDIR names it. The variable belongs to the whole process, so it
  // would reach later tests if TearDown did not put it back.
  void SetUp() override {
    TestApp::SetUp();
    if (const char* t = std::getenv("TMPDIR")) old_tmpdir = t;
    temp = test_common::make_temp_dir("editor-upload-tmp");
    setenv("TMPDIR", temp.c_str(), 1);
  }
  void TearDown() override {
    // The variable is restored before the folder is removed, so it does not point at a missing
    // folder while the base class tears down.
    if (old_tmpdir)
      setenv("TMPDIR", old_tmpdir->c_str(), 1);
    else
      unsetenv("TMPDIR");
    test_common::remove_tree(temp);
    TestApp::TearDown();
  }

  // Reads in binary mode because the archives must arrive byte for byte. A file that cannot be
  // opened gives an empty string.
  static std::string fixture(const std::string& name) {
    std::ifstream in(test_common::fixtures_dir() / "3mf" / name, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Posts one file and returns the JSON answer, checking the status and the temporary folder on
  // every call. With both name and content empty no file is sent at all.
  nlohmann::json upload(const std::string& filename, const std::string& content, const std::string& field = "file") {
    nlohmann::json body;
    {
      // Request and response live in an inner block, so both are destroyed before the folder is
      // checked and nothing they hold can count as left behind.
      web::TestRequest r;
      r.method = "POST";
      r.path = "/auftraege/druckdaten-lesen";
      if (!filename.empty() || !content.empty()) r.files = {{field, filename, content}};
      const web::Response response = client->open(r);
      EXPECT_EQ(response.status, 200) << filename;
      body = response.json();
    }
    EXPECT_TRUE(fs::is_empty(temp)) << "left behind by " << filename;
    return body;
  }
};

TEST_F(PrintUpload, SlicedFilesGiveFormReadyPrintData) {
  for (const char* name : {"bambustudio_2.05_p1s_2colour.gcode.3mf", "orcaslicer_2.3.1_cli_p1s.gcode.3mf"}) {
    const nlohmann::json body = upload(name, fixture(name));
    EXPECT_EQ(body["ok"], true) << name;
    EXPECT_EQ(body["source"], "slice") << name;
    EXPECT_EQ(body["name"], name);
    EXPECT_TRUE(body["thumb"].is_null()) << name;
    ASSERT_TRUE(body["filaments"].is_array()) << name;
    EXPECT_FALSE(body["filaments"].empty()) << name;
    EXPECT_TRUE(body["hours"].is_number()) << name;
    EXPECT_FALSE(body.contains("message")) << name;
  }
  // The ending is compared without regard to case; the name comes back as sent.
  const nlohmann::json upper = upload("Teil.GCODE.3MF", fixture("bambustudio_2.05_p1s_2colour.gcode.3mf"));
  // Same content as the first file above, so only the upper-case ending could make a difference.
  EXPECT_EQ(upper["ok"], true);
  EXPECT_EQ(upper["name"], "Teil.GCODE.3MF");
}

TEST_F(PrintUpload, RefusalsCarryTheirReason) {
  const std::string only_3mf = "Nur 3MF-Dateien enthalten Druckdaten.";
  const std::string not_sliced = "nicht geslict – .gcode.3mf exportieren";
  const std::string no_data = "keine Slicer-Daten";
  const std::string not_zip = "3MF-Dateien sind ZIP-Archive \u2013 bitte die Datei im Slicer neu exportieren.";
  struct Case {
    std::string filename, content, message;
  };
  // The message depends on how far the file gets: the ending is judged first, then whether the
  // content is an archive, then what the archive holds. Only the refusal for wrong content repeats
  // the file name.
  const std::vector<Case> cases = {
      {"bambustudio_2.01_project_unsliced_4plates.3mf", fixture("bambustudio_2.01_project_unsliced_4plates.3mf"),
       not_sliced},
      {"orcaslicer_2.3.0_project_unsliced.3mf", fixture("orcaslicer_2.3.0_project_unsliced.3mf"), not_sliced},
      {"invalid_corrupt_archive.3mf", fixture("invalid_corrupt_archive.3mf"),
       "\u201einvalid_corrupt_archive.3mf\u201c ist dem Inhalt nach keine 3MF-Datei. " + not_zip},
      {"text.3mf", "kein ZIP", "\u201etext.3mf\u201c ist dem Inhalt nach keine 3MF-Datei. " + not_zip},
      {"invalid_only_3dmodel_no_content_types.3mf", fixture("invalid_only_3dmodel_no_content_types.3mf"), no_data},
      {"teil.stl", "solid x\nendsolid x\n", only_3mf},
      {"", "", only_3mf},
  };
  for (const Case& c : cases) {
    const nlohmann::json body = upload(c.filename, c.content);
    // The whole object is compared, so a refusal may carry no keys besides ok and message.
    EXPECT_EQ(body, (nlohmann::json{{"ok", false}, {"message", c.message}})) << c.filename;
  }
  // A file under another field counts as no file.
  EXPECT_EQ(upload("a.gcode.3mf", fixture("bambustudio_2.05_p1s_2colour.gcode.3mf"), "datei")["message"], only_3mf);
}

// Either of two reasons is accepted here; what counts is that the project is refused.
TEST_F(PrintUpload, PrusaProjectGivesNoSlicedData) {
  const nlohmann::json body = upload("prusaslicer_2.8_project.3mf", fixture("prusaslicer_2.8_project.3mf"));
  EXPECT_EQ(body["ok"], false);
  EXPECT_TRUE(body["message"] == "keine Slicer-Daten" || body["message"] == "nicht geslict – .gcode.3mf exportieren")
      << body.dump();
}

TEST_F(PrintUpload, GetIsNotAllowed) {
  // The address exists but takes no GET, hence 405 and not 404.
  EXPECT_EQ(client->get("/auftraege/druckdaten-lesen").status, 405);
}

}  // namespace
