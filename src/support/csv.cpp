/*
 * Turns CSV text into rows and rows into CSV text, and guesses which character separates the cells
 * of a sample. Reader cuts the text into lines and passes the characters, with a mark after each
 * line, to Parser, which keeps the unfinished record between calls. Text may therefore arrive in
 * pieces cut anywhere, but finish has to follow the last piece to get an unfinished record out.
 * append_row goes the other way and quotes as the Dialect asks. sniff_delimiter looks at quoted
 * cells first and falls back to counting characters per line, while most_frequent_delimiter simply
 * compares three candidates.
 */
#include "support/csv.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "support/encoding.h"

namespace support::csv {
namespace {

// The record parser: a state machine fed one character at a time
// with an end-of-line mark after each line.
class Parser {
 public:
  explicit Parser(const Dialect& d) : d_(d) {}

  void feed(char c) { process(c, false); }

  // A row is appended only if the mark leaves the machine in StartRecord. Inside an open quoted
  // field the state does not change, so the record goes on with the next line.
  void end_line(std::vector<Row>& out) {
    process('\0', true);
    if (state_ == State::StartRecord) {
      out.push_back(std::move(fields_));
      fields_.clear();
    }
  }

  void finish(std::vector<Row>& out) {
    // After the last end_line a field is still open only if its closing quote never came. A
    // lenient dialect keeps what there is; a strict one refuses it.
    if (!field_.empty() || state_ == State::InQuotedField) {
      if (d_.strict) throw Error("unexpected end of data");
      save_field();
      out.push_back(std::move(fields_));
      fields_.clear();
    }
  }

  bool in_record() const { return state_ != State::StartRecord; }

 private:
  enum class State { StartRecord, StartField, InField, InQuotedField, QuoteInQuotedField, EatCrnl };

  void add(char c) {
    // Checked before the byte is added, so a field may have exactly the limit's length: with a
    // limit of 3, abc passes and a fourth byte throws.
    if (d_.field_size_limit != 0 && field_.size() >= d_.field_size_limit) {
      throw Error("field larger than field limit (" + std::to_string(d_.field_size_limit) + ")");
    }
    field_.push_back(c);
  }

  void save_field() {
    fields_.push_back(std::move(field_));
    // A moved-from string has unspecified content, so it is emptied before the next field uses it.
    field_.clear();
  }

  // After a line break character the mark is still to come, so the machine waits in EatCrnl. When
  // the text ends without a break, the mark itself gets here and the record is complete at once.
  void end_of_line_or_crnl(bool eol) {
    save_field();
    state_ = eol ? State::StartRecord : State::EatCrnl;
  }

  void process(char c, bool eol) {
    const bool crnl = !eol && (c == '\n' || c == '\r');
    switch (state_) {
      case State::StartRecord:
        if (eol) return;  // empty line: a record without fields
        if (crnl) {
          state_ = State::EatCrnl;
          return;
        }
        // The first character of a record is also the first of a field, so it falls through to be
        // judged there.
        state_ = State::StartField;
        [[fallthrough]];
      // Skipped spaces leave the state at StartField, so with skipinitialspace a quote after them
      // still opens a quoted field.
      case State::StartField:
        if (crnl || eol)
          end_of_line_or_crnl(eol);
        else if (c == d_.quotechar)
          state_ = State::InQuotedField;
        else if (c == ' ' && d_.skipinitialspace) {
        } else if (c == d_.delimiter)
          save_field();
        else {
          add(c);
          state_ = State::InField;
        }
        return;
      // A quote has no meaning here: a"b stays a"b, because only a quote at the start of a field
      // opens quoting.
      case State::InField:
        if (crnl || eol)
          end_of_line_or_crnl(eol);
        else if (c == d_.delimiter) {
          save_field();
          state_ = State::StartField;
        } else
          add(c);
        return;
      case State::InQuotedField:
        // The line break was already added as a character of the field, so the mark has nothing to
        // add.
        if (eol) return;
        if (c == d_.quotechar)
          state_ = d_.doublequote ? State::QuoteInQuotedField : State::InField;
        else
          add(c);
        return;
      // The quote just read either closes the field or is the first of a doubled pair, and the
      // next character decides. In "a""b" the second of the pair is added and quoting goes on,
      // which gives a"b.
      case State::QuoteInQuotedField:
        if (!eol && c == d_.quotechar) {
          add(c);
          state_ = State::InQuotedField;
        } else if (!eol && c == d_.delimiter) {
          save_field();
          state_ = State::StartField;
        } else if (crnl || eol) {
          end_of_line_or_crnl(eol);
        } else if (!d_.strict) {
          // Text after a closing quote is joined to the field: "ab"c reads as abc.
          add(c);
          state_ = State::InField;
        } else {
          throw Error(std::string("'") + d_.delimiter + "' expected after '" + d_.quotechar + "'");
        }
        return;
      // Takes the LF of a CR LF and then the mark. Another character here means a lone CR that
      // Reader did not treat as a line end, as with Lines::LfOnly.
      case State::EatCrnl:
        if (crnl) return;
        if (eol) {
          state_ = State::StartRecord;
          return;
        }
        throw Error(
            "new-line character seen in unquoted field - do you need to open the file in "
            "universal-newline mode?");
    }
  }

  // Refers to the dialect copy in Reader::Impl, which must outlive the parser.
  const Dialect& d_;
  State state_ = State::StartRecord;
  std::string field_;
  Row fields_;
};

// ---- Sniffer -------------------------------------------------------------

icu::UnicodeString to_unicode(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

bool allowed(char32_t c, const std::u32string& delimiters) {
  return delimiters.empty() || delimiters.find(c) != std::u32string::npos;
}

std::u32string code_points(std::string_view s) {
  std::u32string out;
  std::size_t pos = 0;
  while (pos < s.size()) out.push_back(encoding::next_code_point(s, pos));
  return out;
}

// Keys in first-insertion order with counts.
template <class K, class V>
struct OrderedCounts {
  // Kept in insertion order and searched linearly, since the guesses below settle ties by which
  // key was seen first.
  std::vector<std::pair<K, V>> items;
  V* find(const K& k) {
    for (auto& kv : items)
      if (kv.first == k) return &kv.second;
    return nullptr;
  }
  // The returned reference holds only until the next insertion, which may move the items.
  V& at(const K& k, V init) {
    if (V* v = find(k)) return *v;
    items.emplace_back(k, init);
    return items.back().second;
  }
};

// Looks for quoted cells with the same character before and after them.
std::optional<char32_t> guess_quote_and_delimiter(std::string_view sample, const std::u32string& delimiters) {
  // In order: a cell with the delimiter on both sides, one at a line's start with the delimiter
  // after it, one at a line's end with the delimiter before it. An optional space has its own
  // group so that in , "b", the comma is found and not the space.
  static const char16_t* const patterns[] = {
      uR"((?<delim>[^\w\n"'])(?<space> ?)(?<quote>["']).*?\k<quote>\k<delim>)",
      uR"((?:^|\n)(?<quote>["']).*?\k<quote>(?<delim>[^\w\n"'])(?<space> ?))",
      uR"((?<delim>[^\w\n"'])(?<space> ?)(?<quote>["']).*?\k<quote>(?:$|\n))",
  };
  const icu::UnicodeString data = to_unicode(sample);
  bool any_match = false;
  OrderedCounts<char32_t, int> delims;
  for (const char16_t* pattern : patterns) {
    UErrorCode status = U_ZERO_ERROR;
    icu::RegexMatcher matcher(icu::UnicodeString(pattern), data, UREGEX_DOTALL | UREGEX_MULTILINE | UREGEX_UNIX_LINES,
                              status);
    if (U_FAILURE(status)) throw std::runtime_error("sniffer pattern");
    const int32_t delim_group = matcher.pattern().groupNumberFromName("delim", -1, status);
    // Matches do not overlap: in x;"a";"b";y the semicolon between the cells belongs to the first
    // match, so it is counted once in all.
    while (matcher.find(status) && U_SUCCESS(status)) {
      // Set even if the delimiter turns out not to be allowed. The later patterns are then
      // skipped, and an empty result sends sniff_delimiter on to counting.
      any_match = true;
      const icu::UnicodeString d = matcher.group(delim_group, status);
      if (d.length() == 0) continue;
      const char32_t c = static_cast<char32_t>(d.char32At(0));
      if (allowed(c, delimiters)) ++delims.at(c, 0);
    }
    // The fourth pattern of the original finds quoted cells without any
    // delimiter; it can only ever answer "no delimiter".
    if (any_match) break;
  }
  if (delims.items.empty()) return std::nullopt;
  // The first of equal maxima wins.
  const auto best = std::max_element(delims.items.begin(), delims.items.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
  return best->first;
}

// The character that occurs equally often in the most lines.
std::optional<char32_t> guess_delimiter(std::string_view sample, const std::u32string& delimiters) {
  std::vector<std::string_view> data;
  {
    std::size_t start = 0;
    while (true) {
      const std::size_t nl = sample.find('\n', start);
      const std::string_view line = sample.substr(start, nl == std::string_view::npos ? nl : nl - start);
      if (!line.empty()) data.push_back(line);
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }
  const std::size_t chunk_length = std::min<std::size_t>(10, data.size());
  // char_frequency[c]: frequency -> number of lines, in first-seen order.
  std::vector<OrderedCounts<long, long>> char_frequency(127);
  // modes in insertion order: char -> (frequency, adjusted line count)
  OrderedCounts<int, std::pair<long, long>> modes;
  OrderedCounts<int, std::pair<long, long>> delims;
  std::size_t start = 0;
  std::size_t end = chunk_length;
  int iteration = 0;
  // Lines are taken in chunks of at most ten while the histograms keep growing, so a clear answer
  // from the first lines spares the rest.
  while (start < data.size()) {
    ++iteration;
    for (std::size_t li = start; li < std::min(end, data.size()); ++li) {
      long counts[127] = {};
      for (char ch : data[li]) {
        const auto b = static_cast<unsigned char>(ch);
        // Bytes from 127 on are not counted, so a delimiter outside ASCII can only come from the
        // quoted cells.
        if (b < 127) ++counts[b];
      }
      // A count of 0 is recorded too, so that lines without the character speak against it.
      for (int c = 0; c < 127; ++c) ++char_frequency[static_cast<std::size_t>(c)].at(counts[c], 0);
    }
    for (int c = 0; c < 127; ++c) {
      const auto& items = char_frequency[static_cast<std::size_t>(c)].items;
      if (items.empty()) continue;
      if (items.size() == 1 && items[0].first == 0) continue;
      std::pair<long, long> mode;
      // The mode is the commonest frequency, and its line count is reduced by the lines that
      // differ. A comma found twice in 9 lines and three times in 1 gives {2, 9 - 1 = 8}.
      if (items.size() > 1) {
        auto best = items.begin();
        for (auto it = items.begin(); it != items.end(); ++it)
          if (it->second > best->second) best = it;
        long others = 0;
        for (auto it = items.begin(); it != items.end(); ++it)
          if (it != best) others += it->second;
        mode = {best->first, best->second - others};
      } else {
        mode = {items[0].first, items[0].second};
      }
      modes.at(c, mode) = mode;
    }
    // The number of lines seen so far: for 25 lines it is 10, then 20, then 25.
    const double total = static_cast<double>(std::min(chunk_length * static_cast<std::size_t>(iteration), data.size()));
    double consistency = 1.0;
    const double threshold = 0.9;
    // Lowers the demand from all lines towards 90 percent until some character meets it. The 8 of
    // 10 above is 0.8 and never passes. Once there are candidates the loop no longer runs, so a
    // set of several stays as it is for the choice below.
    while (delims.items.empty() && consistency >= threshold) {
      for (const auto& [k, v] : modes.items) {
        if (v.first > 0 && v.second > 0) {
          if (static_cast<double>(v.second) / total >= consistency && allowed(static_cast<char32_t>(k), delimiters)) {
            delims.at(k, v) = v;
          }
        }
      }
      consistency -= 0.01;
    }
    if (delims.items.size() == 1) return static_cast<char32_t>(delims.items[0].first);
    start = end;
    end += chunk_length;
  }
  if (delims.items.empty()) return std::nullopt;
  for (char preferred : {',', '\t', ';', ' ', ':'}) {
    if (delims.find(preferred)) return static_cast<char32_t>(preferred);
  }
  // The largest (frequency, count, character).
  auto best = delims.items.begin();
  for (auto it = delims.items.begin(); it != delims.items.end(); ++it) {
    if (std::tie(it->second.first, it->second.second, it->first) >
        std::tie(best->second.first, best->second.second, best->first)) {
      best = it;
    }
  }
  return static_cast<char32_t>(best->first);
}

}  // namespace

struct Reader::Impl {
  explicit Impl(const Dialect& d) : dialect(d), parser(dialect) {}
  // Must stay declared before parser, which is constructed with a reference to it. Moving a Reader
  // moves only the pointer to Impl, so that reference stays valid.
  Dialect dialect;
  Parser parser;
  bool line_open = false;  // characters since the last end of line
  bool after_cr = false;   // a CR whose line end depends on the next character
};

Reader::Reader(const Dialect& dialect) : impl_(std::make_unique<Impl>(dialect)) {}
Reader::~Reader() = default;
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;

void Reader::feed(std::string_view text, std::vector<Row>& out) {
  Impl& r = *impl_;
  for (char c : text) {
    // The CR itself has been fed, but its line end was held back until now, because an LF may
    // follow, possibly in the next piece. Both then count as one line end, and a quoted field
    // keeps both characters.
    if (r.after_cr) {
      r.after_cr = false;
      if (c == '\n') {  // CR LF: one line end
        r.parser.feed(c);
        r.parser.end_line(out);
        r.line_open = false;
        continue;
      }
      r.parser.end_line(out);
      r.line_open = false;
    }
    r.parser.feed(c);
    r.line_open = true;
    if (c == '\n') {
      r.parser.end_line(out);
      r.line_open = false;
    } else if (c == '\r' && r.dialect.lines == Lines::Universal) {
      r.after_cr = true;
    }
  }
}

void Reader::finish(std::vector<Row>& out) {
  Impl& r = *impl_;
  // Text that ends with a line break has no open line, so it gets no extra empty row.
  if (r.after_cr || r.line_open) r.parser.end_line(out);
  r.after_cr = r.line_open = false;
  r.parser.finish(out);
}

std::vector<Row> read(std::string_view text, const Dialect& dialect) {
  std::vector<Row> rows;
  Reader reader(dialect);
  reader.feed(text, rows);
  reader.finish(rows);
  return rows;
}

void append_row(std::string& out, const Row& row, const Dialect& dialect) {
  auto special = [&](char c) {
    return c == dialect.delimiter || c == dialect.quotechar || dialect.lineterminator.find(c) != std::string::npos;
  };
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) out.push_back(dialect.delimiter);
    const std::string& field = row[i];
    // A single empty field is written as "" because a blank line would be read back as a record
    // without fields. A row without fields is just the terminator.
    bool quoted = dialect.quoting == Quoting::All || (row.size() == 1 && field.empty()) ||
                  std::any_of(field.begin(), field.end(), special);
    if (quoted) out.push_back(dialect.quotechar);
    for (char c : field) {
      if (c == dialect.quotechar) {
        if (!dialect.doublequote) throw Error("need to escape, but no escapechar set");
        out.push_back(c);
      }
      out.push_back(c);
    }
    if (quoted) out.push_back(dialect.quotechar);
  }
  out += dialect.lineterminator;
}

std::string write_rows(const std::vector<Row>& rows, const Dialect& dialect) {
  std::string out;
  for (const Row& row : rows) append_row(out, row, dialect);
  return out;
}

std::optional<char32_t> sniff_delimiter(std::string_view sample, std::string_view delimiters) {
  const std::u32string allowed_set = code_points(delimiters);
  if (auto d = guess_quote_and_delimiter(sample, allowed_set)) return d;
  return guess_delimiter(sample, allowed_set);
}

char most_frequent_delimiter(std::string_view text) {
  char delimiter = ';';
  std::size_t best = 0;
  for (char candidate : {';', ',', '\t'}) {
    const auto n = static_cast<std::size_t>(std::count(text.begin(), text.end(), candidate));
    // Strictly greater, so an equal count leaves the earlier candidate: a,b;c gives the semicolon.
    // Characters inside quotes are counted as well.
    if (n > best) {
      best = n;
      delimiter = candidate;
    }
  }
  return delimiter;
}

}  // namespace support::csv
