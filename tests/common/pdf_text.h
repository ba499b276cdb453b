#pragma once
// The text of a PDF file as pdftotext (poppler-utils) reads it, its lines
// and pages joined by blanks, for tests that look for words in a print.

#include <filesystem>
#include <string>

#include "support/process.h"

namespace test_common {

// Empty when pdftotext is missing or cannot read the file.
inline std::string pdf_text(const std::filesystem::path& file) {
  std::string text;
  try {
    text = support::process::run({"pdftotext", file.string(), "-"}).out;
  } catch (const support::process::StartError&) {
    return "";
  }
  for (char& c : text)
    if (c == '\n' || c == '\f') c = ' ';
  return text;
}

}  // namespace test_common
