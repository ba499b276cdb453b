/*
 * Prints small HTML pages through a real Chromium and inspects the resulting PDFs with the command
 * line tools pdftotext and pdfinfo. A printer keeps its browser between prints, so several tests
 * print repeatedly with one printer and compare browser_pid to see whether the process was kept or
 * replaced. Tests that need the browser skip themselves when none is found; those for the missing
 * browser and for length parsing run everywhere.
 */
#include "platform/pdf_printer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace fs = std::filesystem;

namespace {

// Output of a command line made only of our own fixed arguments.
std::string run(const std::string& command) {
  std::string out;
  // The deleter closes the pipe and collects the child on the way out; a null pipe is not passed
  // to it. If the tool is not installed the shell still starts, and the result is an empty string.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return out;
  std::array<char, 4096> buffer{};
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) > 0) out.append(buffer.data(), n);
  return out;
}

struct PdfText {
  std::string text;
  std::string info;
};

// Turns PDF bytes into searchable text and metadata by way of a temporary file. If a tool fails,
// its field is empty and the caller's search fails with it.
PdfText read_pdf(const std::string& pdf) {
  // The process id keeps test processes that run side by side out of each other's folder.
  fs::path dir = fs::temp_directory_path() / ("norvelka-pdf-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::path file = dir / "out.pdf";
  // The unnamed stream is closed at the end of this statement, so the whole file is on disk before
  // the tools read it.
  std::ofstream(file, std::ios::binary).write(pdf.data(), static_cast<std::streamsize>(pdf.size()));
  // The lone dash sends the extracted text to standard output, where run collects it.
  PdfText r{run("pdftotext -layout '" + file.string() + "' - 2>/dev/null"),
            run("pdfinfo '" + file.string() + "' 2>/dev/null")};
  fs::remove_all(dir);
  return r;
}

// A4 is 595.28 x 841.89 points; the PDF may round to whole pixels.
void expect_a4(const std::string& info, bool landscape) {
  double w = 0, h = 0;
  auto at = info.find("Page size:");
  ASSERT_NE(at, std::string::npos) << info;
  ASSERT_EQ(std::sscanf(info.c_str() + at, "Page size: %lf x %lf", &w, &h), 2) << info;
  // Swapping lets one pair of expected numbers serve both directions: a landscape page of 841.89 x
  // 595.28 is compared as 595.28 x 841.89.
  if (landscape) std::swap(w, h);
  EXPECT_NEAR(w, 595.28, 1.0) << info;
  EXPECT_NEAR(h, 841.89, 1.0) << info;
}

// Gives 0 when the line is missing, so a test that expects more than one page fails instead of
// passing on bad output.
int pages(const std::string& info) {
  auto at = info.find("Pages:");
  int n = 0;
  if (at != std::string::npos) std::sscanf(info.c_str() + at, "Pages: %d", &n);
  return n;
}

bool have_chromium() {
  return platform::find_pdf_browser().has_value();
}

const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8">
<style>body{font-family:sans-serif} h1{color:#123} .box{background:#eee}</style></head>
<body><h1>Rechnung 2025-0003</h1><p class="box">Summe: 123,45 €, Größe</p></body></html>)";

}  // namespace

TEST(PdfPrinter, PrintsA4WithFooterAndReusesTheBrowserAfterItWasKilled) {
  if (!have_chromium()) GTEST_SKIP() << "Chromium ist nicht installiert";
  platform::PdfPrinter printer;
  platform::PdfOptions options;
  options.margin_top_mm = platform::length_to_mm("2cm");
  options.margin_bottom_mm = platform::length_to_mm("25mm");
  options.display_header_footer = true;
  // Chromium fills the elements with the classes pageNumber and totalPages while printing, hence
  // "Seite 1 von 1" in the extracted text.
  options.footer_template =
      R"(<div style="font-size:9px;width:100%;text-align:center">Seite <span class="pageNumber"></span> von <span class="totalPages"></span></div>)";

  std::string pdf = printer.print(kPage, options);
  // Searching backwards from position 0 can only match at the very start, which makes this a
  // prefix check.
  ASSERT_EQ(pdf.rfind("%PDF", 0), 0u);
  PdfText first = read_pdf(pdf);
  EXPECT_NE(first.text.find("Rechnung 2025-0003"), std::string::npos) << first.text;
  EXPECT_NE(first.text.find("Summe: 123,45 €, Größe"), std::string::npos) << first.text;
  EXPECT_NE(first.text.find("Seite 1 von 1"), std::string::npos) << first.text;
  expect_a4(first.info, false);

  const pid_t pid = printer.browser_pid();
  // This must stop the test on a bad id: kill with 0 or -1 would signal a whole group of processes
  // instead of the browser.
  ASSERT_GT(pid, 0);
  std::string again = printer.print("<p>Zweite Seite</p>", options);
  EXPECT_EQ(printer.browser_pid(), pid) << "the second print reuses the browser";
  const PdfText second = read_pdf(again);
  EXPECT_NE(second.text.find("Zweite Seite"), std::string::npos);
  // The tab that printed the first document holds nothing of it any more.
  EXPECT_EQ(second.text.find("Rechnung 2025-0003"), std::string::npos) << second.text;

  // The browser dies between prints: the next print starts a new one.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ::usleep(200 * 1000);
  // The caller does nothing special after the crash; print itself has to notice the dead process
  // and start another.
  std::string third = printer.print("<p>Nach dem Neustart</p>");
  EXPECT_NE(printer.browser_pid(), pid);
  EXPECT_NE(read_pdf(third).text.find("Nach dem Neustart"), std::string::npos);
}

// A print the browser refuses (a page without room for content) gives the
// German error; the next print with the same browser is whole and shows
// only its own page.
TEST(PdfPrinter, ARefusedPrintLeavesTheNextOneWhole) {
  if (!have_chromium()) GTEST_SKIP() << "Chromium ist nicht installiert";
  platform::PdfPrinter printer;
  ASSERT_NE(read_pdf(printer.print(kPage)).text.find("Rechnung 2025-0003"), std::string::npos);
  const pid_t pid = printer.browser_pid();
  platform::PdfOptions no_room;
  // A height of 10 mm less two margins of 10 mm leaves -10 mm for the content, which the browser
  // rejects.
  no_room.paper_height_mm = 10;
  no_room.margin_top_mm = 10;
  no_room.margin_bottom_mm = 10;
  try {
    printer.print("<p>Kein Platz</p>", no_room);
    // Records the failure without leaving the test, so the checks on the next print still run.
    ADD_FAILURE() << "a page without room for content was printed";
  } catch (const platform::PdfError& e) {
    // Only the fixed German start is compared, because the rest of the message may vary.
    EXPECT_EQ(std::string(e.what()).rfind("PDF-Druck fehlgeschlagen: ", 0), 0u) << e.what();
  }
  const PdfText after = read_pdf(printer.print("<p>Danach</p>"));
  EXPECT_NE(after.text.find("Danach"), std::string::npos) << after.text;
  EXPECT_EQ(after.text.find("Rechnung"), std::string::npos) << after.text;
  // The same id shows that the refused print did not cost the browser its life.
  EXPECT_EQ(printer.browser_pid(), pid);
}

TEST(PdfPrinter, LandscapeAndLongDocumentsGiveSeveralPages) {
  if (!have_chromium()) GTEST_SKIP() << "Chromium ist nicht installiert";
  platform::PdfPrinter printer;
  platform::PdfOptions options;
  options.landscape = true;
  std::string html = "<!doctype html><meta charset=utf-8>";
  for (int i = 0; i < 200; ++i) html += "<p>Zeile " + std::to_string(i) + "</p>";
  PdfText r = read_pdf(printer.print(html, options));
  expect_a4(r.info, true);
  EXPECT_GT(pages(r.info), 1) << r.info;
  // The last of the 200 paragraphs must be there, so the document was not cut off after the first
  // page.
  EXPECT_NE(r.text.find("Zeile 199"), std::string::npos);
}

// Documents are tagged for screen readers; a long list may be printed
// without tags and keeps its text.
TEST(PdfPrinter, TagsOnlyWhenAsked) {
  if (!have_chromium()) GTEST_SKIP() << "Chromium ist nicht installiert";
  platform::PdfPrinter printer;
  std::string html = "<!doctype html><meta charset=utf-8><table>";
  for (int i = 0; i < 300; ++i) html += "<tr><td>RE-" + std::to_string(i) + "</td><td>12,50 €</td></tr>";
  html += "</table>";
  // Cuts out the single line that begins with "Tagged:", because a bare "no" or "yes" could also
  // turn up elsewhere in the output. Without such a line the result is empty and both searches
  // fail.
  auto tagged_line = [](const std::string& info) {
    const auto at = info.find("Tagged:");
    return at == std::string::npos ? std::string() : info.substr(at, info.find('\n', at) - at);
  };
  const std::string tagged = printer.print(html);
  platform::PdfOptions plain;
  plain.tagged = false;
  const std::string untagged = printer.print(html, plain);
  const PdfText a = read_pdf(tagged), b = read_pdf(untagged);
  EXPECT_NE(tagged_line(a.info).find("yes"), std::string::npos) << a.info;
  EXPECT_NE(tagged_line(b.info).find("no"), std::string::npos) << b.info;
  EXPECT_NE(b.text.find("RE-299"), std::string::npos);
  // The tags of 300 table rows take up space, so the same list must be smaller without them.
  EXPECT_LT(untagged.size(), tagged.size());
}

TEST(PdfPrinter, MissingBrowserGivesTheGermanMessage) {
  // One path does not exist and the other exists but is a folder; both must count as no browser.
  // The printer is built outside the try block, so the error has to come from print and not from
  // the constructor.
  for (const char* path : {"/nonexistent/chromium", "/tmp"}) {
    platform::PdfPrinter printer{fs::path(path)};
    try {
      printer.print("<p>x</p>");
      FAIL() << "expected an error for " << path;
    } catch (const platform::PdfError& e) {
      EXPECT_STREQ(e.what(), "Kein Browser für den PDF-Druck gefunden.");
    }
  }
}

TEST(PdfPrinter, LengthsInMillimetres) {
  struct Case {
    const char* text;
    double mm;
  };
  // Units are converted to millimetres, for example 1.5cm to 15 and 1in to 25.4, and a space
  // before the unit is accepted.
  for (const Case& c : {Case{"15mm", 15}, Case{"1.5cm", 15}, Case{"2 cm", 20}, Case{"0", 0}, Case{"1in", 25.4}}) {
    EXPECT_DOUBLE_EQ(platform::length_to_mm(c.text), c.mm) << c.text;
  }
  // Zero is the one number allowed without a unit, so "0" passes above while "5" is rejected, as
  // are pixels and negative lengths.
  for (const char* bad : {"", "cm", "5", "5px", "-1mm", "abc"}) {
    EXPECT_THROW(platform::length_to_mm(bad), std::invalid_argument) << bad;
  }
}
