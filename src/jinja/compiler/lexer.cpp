/*
 * Turns template source into a flat token list by switching between literal text and the inside of
 * tags. The main loop looks for the next "{{", "{%" or "{#", emits the text before it and hands
 * over to a routine for that kind of tag, which goes on from the shared position. A line counter
 * runs along with the position, and tokens and errors take their line from it. White space control
 * is settled here too: text is trimmed as the delimiters ask, and the parser sees no trace of it.
 * An Eof token ends the list.
 */
#include "jinja/compiler/lexer.h"

#include <cstring>

#include "jinja/error.h"
#include "jinja/text.h"
#include "support/encoding.h"

namespace jinja::compiler {

namespace {

bool is_ws(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Python's str.rstrip() with Unicode white space.
std::string_view rstrip_ws(std::string_view s) {
  // Callers rely on the result being a prefix of s: the rest, from its size on, is what was
  // removed, and its newlines still have to be counted.
  return text::strip(s, false, true);
}

// Length of Unicode white space at the start of s (regex \s*).
size_t skip_ws(std::string_view s, size_t pos) {
  // The count is the length lost by stripping the left side: two spaces, a newline and "x" give 4
  // - 1 = 3. pos may equal the size, which gives 0; a larger one makes substr throw.
  std::string_view rest = s.substr(pos);
  return s.size() - pos - text::strip(rest, true, false).size();
}

bool is_name_start(unsigned char c) {
  // The bytes of a non-ASCII UTF-8 character are all 0x80 or more, so such letters pass without
  // decoding. As plain signed chars they would be negative and fail, hence the unsigned parameter
  // and the casts at the calls.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool is_name_char(unsigned char c) {
  return is_name_start(c) || (c >= '0' && c <= '9');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

int count_newlines(std::string_view s) {
  int n = 0;
  for (char c : s)
    if (c == '\n') ++n;
  return n;
}

// Python's unicode-escape decoding of a string literal body (the source text
// between the quotes; non-ASCII characters stay as they are).
std::string unescape(std::string_view s, const std::string& name, int line) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\' || i + 1 >= s.size()) {
      out += c;
      continue;
    }
    char e = s[++i];
    // Reads exactly the given number of digits after the escape letter at i, then leaves i on the
    // last one, so the loop's ++i goes on behind it. "\x41" gives 4 * 16 + 1 = 65, the letter A.
    auto hex = [&](size_t digits) -> char32_t {
      char32_t v = 0;
      for (size_t k = 1; k <= digits; ++k) {
        if (i + k >= s.size()) throw TemplateSyntaxError("truncated escape", name, line);
        char h = s[i + k];
        int d = (h >= '0' && h <= '9')   ? h - '0'
                : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                         : -1;
        if (d < 0) throw TemplateSyntaxError("truncated escape", name, line);
        v = v * 16 + static_cast<char32_t>(d);
      }
      i += digits;
      return v;
    };
    switch (e) {
      // A backslash before a line break joins the lines: neither character reaches the result.
      case '\n':
        break;
      case '\\':
        out += '\\';
        break;
      case '\'':
        out += '\'';
        break;
      case '"':
        out += '"';
        break;
      case 'a':
        out += '\a';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'v':
        out += '\v';
        break;
      case 'x':
        support::encoding::append_utf8(out, hex(2));
        break;
      case 'u':
        support::encoding::append_utf8(out, hex(4));
        break;
      case 'U':
        support::encoding::append_utf8(out, hex(8));
        break;
      default:
        if (e >= '0' && e <= '7') {
          // Octal escapes take one to three digits: "\101" gives (1 * 8 + 0) * 8 + 1 = 65, while
          // "\18" is code 1 followed by a plain "8".
          char32_t v = static_cast<char32_t>(e - '0');
          for (int k = 0; k < 2 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7'; ++k)
            v = v * 8 + static_cast<char32_t>(s[++i] - '0');
          support::encoding::append_utf8(out, v);
        } else {
          // An unknown escape keeps its backslash, so "\d" stays two characters.
          out += '\\';
          out += e;
        }
    }
  }
  return out;
}

// State of one pass over a source. src and name are borrowed and must outlive the Lexer; the
// tokens own copies of their text and may be kept longer.
struct Lexer {
  std::string_view src;
  const std::string& name;
  size_t pos = 0;
  int line = 1;
  std::vector<Token> tokens;

  [[noreturn]] void fail(const std::string& msg) { throw TemplateSyntaxError(msg, name, line); }

  // Stamps the token with the current line, so newlines inside a token are added after the push.
  void push(Tok t, std::string value) { tokens.push_back(Token{t, line, std::move(value)}); }

  void emit_data(std::string_view data) {
    if (!data.empty()) push(Tok::Data, std::string(data));
    line += count_newlines(data);
  }

  // Matches "{%" [-+] \s* word \s* ("-%}" \s* | "%}") at p; returns the end.
  size_t match_tag_word(size_t p, std::string_view word, bool* strip_before, bool* strip_after) {
    // Returning 0 for "no match" is unambiguous, since a match ends at least two bytes past p. The
    // two flags are written only on a match.
    if (src.compare(p, 2, "{%") != 0) return 0;
    size_t q = p + 2;
    bool minus = false;
    if (q < src.size() && (src[q] == '-' || src[q] == '+')) {
      minus = src[q] == '-';
      ++q;
    }
    q += skip_ws(src, q);
    if (src.compare(q, word.size(), word) != 0) return 0;
    q += word.size();
    size_t after_word = q;
    q += skip_ws(src, q);
    if (q == after_word && q < src.size() && is_name_char(static_cast<unsigned char>(src[q]))) return 0;
    bool minus_end = false;
    if (src.compare(q, 3, "-%}") == 0) {
      minus_end = true;
      q += 3;
    } else if (src.compare(q, 3, "+%}") == 0 && word == "endraw") {
      q += 3;
    } else if (src.compare(q, 2, "%}") == 0) {
      q += 2;
    } else {
      return 0;
    }
    if (strip_before) *strip_before = minus;
    if (strip_after) *strip_after = minus_end;
    return q;
  }

  void run() {
    while (pos < src.size()) {
      // Find the next tag opener.
      size_t p = pos;
      size_t open = std::string_view::npos;
      while (true) {
        p = src.find('{', p);
        // A "{" that ends the source or stands before another character is ordinary text.
        if (p == std::string_view::npos || p + 1 >= src.size()) break;
        char n = src[p + 1];
        if (n == '{' || n == '%' || n == '#') {
          open = p;
          break;
        }
        ++p;
      }
      if (open == std::string_view::npos) {
        emit_data(src.substr(pos));
        pos = src.size();
        break;
      }
      std::string_view data = src.substr(pos, open - pos);
      char kind = src[open + 1];
      // A sign right after the opener belongs to the delimiter, not to the expression: "{{-1}}"
      // trims the text before it and prints 1.
      bool minus = open + 2 < src.size() && src[open + 2] == '-';
      bool plus = open + 2 < src.size() && src[open + 2] == '+';
      // Raw blocks are recognised at the opener.
      bool raw_strip_before = false, raw_strip_after = false;
      // This has to come before lex_tag, because a raw body may hold text that would not lex as a
      // tag, such as a lone quote.
      size_t raw_end = kind == '%' ? match_tag_word(open, "raw", &raw_strip_before, &raw_strip_after) : 0;
      if (raw_end) {
        std::string_view text_part = raw_strip_before ? rstrip_ws(data) : data;
        int stripped_lines = count_newlines(data.substr(text_part.size()));
        emit_data(text_part);
        line += stripped_lines;
        line += count_newlines(src.substr(open, raw_end - open));
        pos = raw_end;
        if (raw_strip_after) pos += skip_ws(src, pos);
        lex_raw_body();
        continue;
      }
      std::string_view text_part = minus ? rstrip_ws(data) : data;
      int stripped_lines = count_newlines(data.substr(text_part.size()));
      emit_data(text_part);
      line += stripped_lines;
      pos = open + 2 + ((minus || plus) ? 1 : 0);
      if (kind == '#') {
        lex_comment();
      } else {
        lex_tag(kind == '{');
      }
    }
    // Also reached when a tag was left open, so the parser finds an Eof to stop at.
    push(Tok::Eof, {});
  }

  void lex_raw_body() {
    // Tries each "{%" in turn until one is an endraw tag; other tags on the way stay part of the
    // text, which goes out as a single Data token.
    size_t p = pos;
    while (true) {
      p = src.find("{%", p);
      if (p == std::string_view::npos) fail("Missing end of raw directive");
      bool sb = false, sa = false;
      size_t end = match_tag_word(p, "endraw", &sb, &sa);
      if (end) {
        std::string_view body = src.substr(pos, p - pos);
        std::string_view kept = sb ? rstrip_ws(body) : body;
        int stripped = count_newlines(body.substr(kept.size()));
        emit_data(kept);
        line += stripped + count_newlines(src.substr(p, end - p));
        pos = end;
        if (sa) {
          size_t n = skip_ws(src, pos);
          line += count_newlines(src.substr(pos, n));
          pos += n;
        }
        return;
      }
      p += 2;
    }
  }

  void lex_comment() {
    size_t p = src.find("#}", pos);
    if (p == std::string_view::npos) fail("Missing end of comment tag");
    // With p == pos the byte before "#}" is the dash of the opener: "{#-#}" trims the text before
    // it but not the text after it.
    bool strip_after = p > pos && src[p - 1] == '-';
    line += count_newlines(src.substr(pos, p + 2 - pos));
    pos = p + 2;
    if (strip_after) {
      size_t n = skip_ws(src, pos);
      line += count_newlines(src.substr(pos, n));
      pos += n;
    }
  }

  void lex_tag(bool variable) {
    push(variable ? Tok::VarBegin : Tok::BlockBegin, {});
    // Closing brackets still owed, innermost last. The end of the tag is looked for only while
    // this is empty, so the "}}" in "{{ {'a': {'b': 1}} }}" first closes the two dicts.
    std::vector<char> balance;
    const char* end2 = variable ? "}}" : "%}";
    while (true) {
      if (pos >= src.size()) return;  // the parser reports the unexpected end
      char c = src[pos];
      if (balance.empty()) {
        // Tested before the operators, or the dash of "-%}" would come out as a minus.
        if (c == '-' && src.compare(pos + 1, 2, end2) == 0) {
          push(variable ? Tok::VarEnd : Tok::BlockEnd, {});
          pos += 3;
          size_t n = skip_ws(src, pos);
          line += count_newlines(src.substr(pos, n));
          pos += n;
          return;
        }
        if (!variable && c == '+' && src.compare(pos + 1, 2, end2) == 0) {
          push(Tok::BlockEnd, {});
          pos += 3;
          return;
        }
        if (src.compare(pos, 2, end2) == 0) {
          push(variable ? Tok::VarEnd : Tok::BlockEnd, {});
          pos += 2;
          return;
        }
      }
      if (is_ws(c)) {
        if (c == '\n') ++line;
        ++pos;
        continue;
      }
      if (is_digit(c)) {
        lex_number();
        continue;
      }
      if (is_name_start(static_cast<unsigned char>(c))) {
        size_t b = pos;
        while (pos < src.size() && is_name_char(static_cast<unsigned char>(src[pos]))) ++pos;
        push(Tok::Name, std::string(src.substr(b, pos - b)));
        continue;
      }
      if (c == '\'' || c == '"') {
        size_t b = ++pos;
        while (pos < src.size() && src[pos] != c) {
          // Skips the escaped character as well, so an escaped quote does not end the literal.
          if (src[pos] == '\\') ++pos;
          ++pos;
        }
        if (pos >= src.size()) fail("unexpected char " + std::string(1, c) + " at " + std::to_string(b - 1));
        std::string_view body = src.substr(b, pos - b);
        ++pos;
        push(Tok::String, unescape(body, name, line));
        line += count_newlines(body);
        continue;
      }
      // Operators, longest first.
      static const char* ops2[] = {"//", "**", "==", "!=", ">=", "<="};
      // Pairs are tried before single characters, or "//" would become two divisions.
      bool matched = false;
      for (const char* op : ops2) {
        if (src.compare(pos, 2, op) == 0) {
          push(Tok::Op, op);
          pos += 2;
          matched = true;
          break;
        }
      }
      if (matched) continue;
      if (std::strchr("+-/*%~[](){}<>=.:|,;", c)) {
        if (c == '{' || c == '(' || c == '[') {
          balance.push_back(c == '{' ? '}' : c == '(' ? ')' : ']');
        } else if (c == '}' || c == ')' || c == ']') {
          if (balance.empty()) fail(std::string("unexpected '") + c + "'");
          char expected = balance.back();
          balance.pop_back();
          // An open bracket at the end of a tag is caught here too: in "{{ (a }}" the first "}"
          // meets an expected ")".
          if (expected != c) fail(std::string("unexpected '") + c + "', expected '" + expected + "'");
        }
        push(Tok::Op, std::string(1, c));
        ++pos;
        continue;
      }
      fail("unexpected char '" + std::string(1, c) + "' at " + std::to_string(pos));
    }
  }

  void lex_number() {
    size_t b = pos;
    // Consumes a run of digits. An underscore counts only between two digits: "1_000" is one
    // number, but "1__0" stops after the 1.
    auto digits = [&](auto pred) {
      size_t start = pos;
      while (pos < src.size() &&
             (pred(src[pos]) || (src[pos] == '_' && pos + 1 < src.size() && pred(src[pos + 1]) && pos > start)))
        ++pos;
      return pos > start;
    };
    if (src[pos] == '0' && pos + 1 < src.size() && std::strchr("bBoOxX", src[pos + 1]) && src[pos + 1] != '\0') {
      char k = static_cast<char>(src[pos + 1] | 0x20);
      auto pred = [k](char ch) {
        if (k == 'b') return ch == '0' || ch == '1';
        if (k == 'o') return ch >= '0' && ch <= '7';
        return is_digit(ch) || ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'f');
      };
      size_t save = pos;
      pos += 2;
      if (pos < src.size() && src[pos] == '_') ++pos;
      if (digits(pred)) {
        std::string t;
        for (char ch : src.substr(save + 2, pos - save - 2))
          if (ch != '_') t += ch;
        long long v = std::stoll(t, nullptr, k == 'b' ? 2 : k == 'o' ? 8 : 16);
        // The value is passed on in decimal, "0x1F" as "31", so the parser reads one integer form.
        push(Tok::Int, std::to_string(v));
        return;
      }
      // No digit followed the prefix, so only the "0" is taken as a number and the letter starts a
      // name.
      pos = save;
    }
    digits(is_digit);
    bool is_float = false;
    // A number right after a dot is an index, not the start of a fraction: "x.1.2" gives 1 and 2
    // as separate integers instead of 1.2.
    bool after_dot = b > 0 && src[b - 1] == '.';
    if (!after_dot && pos + 1 < src.size() && src[pos] == '.' && is_digit(src[pos + 1])) {
      ++pos;
      digits(is_digit);
      is_float = true;
    }
    if (!after_dot && pos < src.size() && (src[pos] == 'e' || src[pos] == 'E')) {
      size_t save = pos++;
      if (pos < src.size() && (src[pos] == '+' || src[pos] == '-')) ++pos;
      if (pos < src.size() && is_digit(src[pos])) {
        digits(is_digit);
        is_float = true;
      } else {
        // An "e" without digits is not an exponent; it is left to start a name.
        pos = save;
      }
    }
    std::string t;
    for (char ch : src.substr(b, pos - b))
      if (ch != '_') t += ch;
    if (!is_float) {
      // A decimal integer may not have leading zeros ("0_0" is fine).
      size_t nz = t.find_first_not_of('0');
      if (t.size() > 1 && t[0] == '0' && nz != std::string::npos) {
        // Gives out one zero and resumes behind it, so "07" becomes the integers 0 and 7, which
        // the parser then meets side by side.
        pos = b + 1;
        push(Tok::Int, "0");
        return;
      }
    }
    push(is_float ? Tok::Float : Tok::Int, t);
  }
};

}  // namespace

std::string normalize_source(std::string_view source) {
  std::string out;
  out.reserve(source.size());
  for (size_t i = 0; i < source.size(); ++i) {
    char c = source[i];
    if (c == '\r') {
      out += '\n';
      // A CR LF pair makes one newline, a lone CR also one.
      if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
    } else {
      out += c;
    }
  }
  // Only one newline goes: a source ending in two keeps the first.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::vector<Token> tokenize(std::string_view source, const std::string& template_name) {
  Lexer lx{source, template_name};
  lx.run();
  return std::move(lx.tokens);
}

}  // namespace jinja::compiler
