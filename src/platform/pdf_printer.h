#pragma once
// HTML to PDF through a headless Chromium driven over its DevTools pipe.
//
// One browser serves the whole process: started on the first print, reused by
// later prints (one at a time), started again when it has died. Its prints
// share one tab, kept open between them (a new tab costs a renderer process
// start); a print that fails closes it, and the next opens a fresh one.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/errors.h"

namespace platform {

// A print that failed; the text is a finished German message for the user.
class PdfError : public support::UserError {
 public:
  using support::UserError::UserError;
};

inline constexpr const char* NO_PDF_BROWSER_MESSAGE = "Kein Browser für den PDF-Druck gefunden.";

struct PdfOptions {
  double paper_width_mm = 210.0;  // A4
  double paper_height_mm = 297.0;
  double margin_top_mm = 10.0;
  double margin_right_mm = 10.0;
  double margin_bottom_mm = 10.0;
  double margin_left_mm = 10.0;
  bool landscape = false;
  bool print_background = true;
  // Header and footer are HTML snippets; Chromium fills elements of the classes
  // "pageNumber", "totalPages", "date", "title" and "url".
  bool display_header_footer = false;
  std::string header_template;  // empty: an empty header
  std::string footer_template;  // empty: an empty footer
  bool prefer_css_page_size = false;
  // Chromium tags its PDFs with the page's structure for screen readers. For
  // a list of thousands of table rows the tags cost seconds and make the file
  // many times larger; such a list may go without them.
  bool tagged = true;
  std::chrono::seconds timeout{90};  // for the whole print, browser start included
};

// Length text such as "15mm", "1.5cm", "2 cm" or "0" in millimetres; throws
// std::invalid_argument for anything else.
double length_to_mm(const std::string& text);

// The browser to print with: $NORVELKA_PDF_BROWSER when set (even when it does not
// exist), else chromium, chromium-browser, google-chrome-stable or google-chrome from PATH.
std::optional<std::filesystem::path> find_pdf_browser();

class PdfPrinter {
 public:
  // Without a browser path the browser is looked up on each start.
  explicit PdfPrinter(std::optional<std::filesystem::path> browser = std::nullopt);
  ~PdfPrinter();
  PdfPrinter(const PdfPrinter&) = delete;
  PdfPrinter& operator=(const PdfPrinter&) = delete;

  // The PDF bytes of the page; throws PdfError.
  std::string print(const std::string& html, const PdfOptions& options = {});

  // Process id of the running browser, or -1.
  pid_t browser_pid() const;

  // Ends the browser; the next print starts a new one.
  void shutdown();

  // The printer of the whole process.
  static PdfPrinter& shared();

 private:
  struct Browser;
  std::string print_once(const std::string& html, const PdfOptions& options,
                         std::chrono::steady_clock::time_point deadline);
  void ensure_running();
  void stop_locked();

  std::optional<std::filesystem::path> configured_;
  mutable std::mutex mutex_;
  Browser* browser_ = nullptr;
  unsigned long counter_ = 0;
};

}  // namespace platform
