#pragma once
// Regular expressions on text: PCRE2 in UTF mode with Unicode properties (\w, \b, \d and case folding over
// all of Unicode), on UTF-8 text. Invalid UTF-8 in the subject is matched
// byte by byte instead of failing.

#include <functional>
#include <string>
#include <string_view>

struct pcre2_real_code_8;

namespace support {

class Regex {
 public:
  // One match: group(0) is the whole match; an unset group is empty.
  class Match {
   public:
    Match(std::string_view subject, const std::size_t* ovector, int count)
        : subject_(subject), ovector_(ovector), count_(count) {}
    std::string_view group(int n) const;

   private:
    std::string_view subject_;
    const std::size_t* ovector_;
    int count_;
  };
  using Replacer = std::function<std::string(const Match&)>;

  // Compiles `pattern`; inline flags such as "(?is)" set case and dot-all.
  // Throws std::invalid_argument for a pattern PCRE2 refuses.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Whether the pattern matches anywhere in `subject` (re.search).
  bool search(std::string_view subject) const;
  // Every match, left to right without overlaps, replaced by `replacer`'s
  // text (re.sub with a function).
  std::string replace(std::string_view subject, const Replacer& replacer) const;
  // Every match replaced by the fixed text `with` (taken literally).
  std::string replace(std::string_view subject, std::string_view with) const;

 private:
  pcre2_real_code_8* code_ = nullptr;
};

}  // namespace support
