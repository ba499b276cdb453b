// Compiles a pattern once, then tests subjects against it or rebuilds them with replacements. The
// constructor's compiled code lives until the destructor frees it, and each call makes its own
// match data, so calls share only that code. Fixed-text replacement runs through the callback
// form.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "support/regex.h"

#include <pcre2.h>

#include <memory>
#include <stdexcept>

namespace support {

namespace {

struct MatchDataDeleter {
  void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

}  // namespace

std::string_view Regex::Match::group(int n) const {
  // count_ is PCRE2's return value, the highest set group plus one: when (a)|(b) matches "a" it is
  // 2, so group(2) is empty here.
  if (n < 0 || n >= count_) return {};
  const std::size_t start = ovector_[2 * n];
  const std::size_t end = ovector_[2 * n + 1];
  if (start == PCRE2_UNSET || end < start) return {};
  return subject_.substr(start, end - start);
}

Regex::Regex(std::string_view pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                        PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
  if (!code_) {
    PCRE2_UCHAR text[256];
    pcre2_get_error_message(error, text, sizeof text);
    throw std::invalid_argument("Regulaerer Ausdruck ungueltig: " + std::string(reinterpret_cast<char*>(text)));
  }
}

Regex::~Regex() {
  pcre2_code_free(code_);
}

bool Regex::search(std::string_view subject) const {
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create_from_pattern(code_, nullptr));
  return pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data.get(), nullptr) >=
         0;
}

std::string Regex::replace(std::string_view subject, const Replacer& replacer) const {
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> data(pcre2_match_data_create_from_pattern(code_, nullptr));
  std::string out;
  std::size_t copied = 0;  // subject bytes already in `out`
  std::size_t offset = 0;
  while (offset <= subject.size()) {
    const int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset, 0,
                               data.get(), nullptr);
    if (rc < 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
    // Borrows the subject and the offset vector, which the next pcre2_match overwrites, so a
    // replacer must not keep the Match.
    const Match match(subject, ov, rc);
    out.append(subject, copied, ov[0] - copied);
    out += replacer(match);
    copied = ov[1];
    if (ov[1] > ov[0]) {
      offset = ov[1];
    } else {
      // An empty match: step over one character so that the scan ends.
      if (ov[1] >= subject.size()) break;
      // Continuation bytes are skipped too: an empty match at 0 in "äb" moves next to 2, copying
      // "ä" whole.
      std::size_t next = ov[1] + 1;
      while (next < subject.size() && (static_cast<unsigned char>(subject[next]) & 0xC0) == 0x80) ++next;
      out.append(subject, copied, next - copied);
      copied = next;
      offset = next;
    }
  }
  // Copies the tail after the last match; without a match that is the whole subject.
  out.append(subject, copied, std::string_view::npos);
  return out;
}

std::string Regex::replace(std::string_view subject, std::string_view with) const {
  return replace(subject, [&](const Match&) { return std::string(with); });
}

}  // namespace support
