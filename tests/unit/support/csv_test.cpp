/*
 * Holds CSV reading, writing and delimiter sniffing to hand-written tables and to the behaviour of
 * Python's csv module. The list samples feeds both the Python comparison and the test that cuts
 * texts into pieces, so a text added there is covered by both. A whole text goes through read();
 * Reader takes it in pieces through feed and needs finish at the end to give out a last record
 * without a line end. A Dialect carries the settings for either direction.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "python_oracle.h"
#include "support/csv.h"

using namespace support::csv;

namespace {

// The other settings keep their defaults, so rows written with this dialect still end in CR LF.
Dialect with_delimiter(char d) {
  Dialect dialect;
  dialect.delimiter = d;
  return dialect;
}

// Texts for reader and sniffer comparisons with Python.
const std::vector<std::string> samples = {
    "a;b;c\n1;2;3\n4;5;6\n",
    "a,b,c\r\n1,2,3\r\n",
    "Name\tStadt\nMeier\tBerlin\nSchulz\tKöln\n",
    "a|b|c\n1|2|3\n",
    "\"Name\";\"Ort\"\n\"Meier, Hans\";\"Köln\"\n",
    "\"a,b\",c;d\n\"e,f\",g;h\n",
    "a;b,c",
    "nur eine spalte\nzweite zeile\n",
    "",
    "x;y\n\n1;2\n",
    "Kunde;Straße;PLZ\n\"Müller; Co\";\"Weg 1\nHinterhaus\";12345\n",
    "a,b;c\n1,2;3\n4,5,6;7\n",
    "\"x\"\n\"y\"\n",
    "a;b;c\n1;2\n3;4;5;6\n7;8;9\n",
    "name, ort\n'a', 'b'\n",
    "1;2;3\n4;5;6\n7;8;9\n10;11;12\n13;14;15\n16;17;18\n19;20;21\n22;23;24\n25;26;27\n28;29;30\n31,32;33\n",
    "a\tb;c\n1\t2;3\n",
    "\"a\"\"b\",c\n",
    "a,\"b\nc\",d\r\ne,f,g",
    "a,\"unclosed\n",
    "a,b\"c\",\"d\"e,\"f",
    " a, b\n c, d\n",
};

}  // namespace

// An empty line is a record without fields, while a lone comma makes two empty ones. A quote has
// meaning only at the start of a field: a"b stays as it is, and text behind a closing quote is
// joined on, so "ab"cd reads as abcd. A quote left open takes the rest of the text, line breaks
// included, into the last field.
TEST(CsvRead, Records) {
  const struct {
    std::string text;
    std::vector<Row> rows;
  } cases[] = {
      {"a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"a,b\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"a,b\rc,d\r", {{"a", "b"}, {"c", "d"}}},
      {"a,b\n\nc\n", {{"a", "b"}, {}, {"c"}}},
      {"\"x\ny\",z\n", {{"x\ny", "z"}}},
      {"\"x\r\ny\",z\r\n", {{"x\r\ny", "z"}}},
      {"\"a\"\"b\",\"\"\n", {{"a\"b", ""}}},
      {"a\"b,c\n", {{"a\"b", "c"}}},
      {"\"ab\"cd,e\n", {{"abcd", "e"}}},
      {"a,\"open\nrest", {{"a", "open\nrest"}}},
      {"a,\n", {{"a", ""}}},
      {",\n", {{"", ""}}},
      {" a , b \n", {{" a ", " b "}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.rows) << c.text;
  EXPECT_EQ(read("a;b,c\n", with_delimiter(';')), (std::vector<Row>{{"a", "b,c"}}));
}

TEST(CsvRead, LfOnlyLinesRejectALoneCarriageReturn) {
  Dialect d;
  d.lines = Lines::LfOnly;
  // Outside quotes a CR passes if LF or the end of the text follows it. Inside quotes it is data,
  // and before any other character, as in the last case, it is an error.
  EXPECT_EQ(read("a,b\r\nc\r", d), (std::vector<Row>{{"a", "b"}, {"c"}}));
  EXPECT_EQ(read("\"a\rb\",c\n", d), (std::vector<Row>{{"a\rb", "c"}}));
  EXPECT_THROW(read("a\rb\n", d), Error);
}

TEST(CsvRead, StrictAndFieldLimit) {
  Dialect d;
  d.strict = true;
  // Strict mode refuses both forms that the default accepts: text behind a closing quote and a
  // quote that is not closed.
  EXPECT_THROW(read("\"a\"b,c\n", d), Error);
  EXPECT_THROW(read("\"open", d), Error);
  Dialect limited;
  // The limit is inclusive: with 4, abcd passes and abcde throws.
  limited.field_size_limit = 4;
  EXPECT_EQ(read("abcd\n", limited), (std::vector<Row>{{"abcd"}}));
  EXPECT_THROW(read("abcde\n", limited), Error);
}

// Text handed over in pieces gives the records of the whole text, wherever
// the cuts fall (between CR and LF, inside quotes, inside a UTF-8 sequence).
TEST(CsvReader, PiecesGiveTheRecordsOfTheWholeText) {
  std::vector<std::string> texts = samples;
  // These texts repeat CR or end in it, so that a piece can stop where it is still open whether an
  // LF follows.
  for (const char* extra : {"a,b\r\nc\r\r\nd\re\r", "\"x\r\ny\",z\r", "a\n\n\nb", "\r\n\r", "a,b\r"})
    texts.emplace_back(extra);
  for (Lines lines : {Lines::Universal, Lines::LfOnly}) {
    Dialect d;
    d.lines = lines;
    for (const std::string& text : texts) {
      std::vector<Row> whole;
      // A text that fails as a whole must fail in pieces too, so the failure is kept as a result
      // to compare with.
      bool whole_fails = false;
      try {
        whole = read(text, d);
      } catch (const Error&) {
        whole_fails = true;
      }
      // The lower bound of 1 lets the empty text run once too, with finish but no feed. The
      // largest size hands over the whole text in one call.
      for (std::size_t size = 1; size <= std::max<std::size_t>(text.size(), 1); ++size) {
        std::vector<Row> rows;
        // An open quote or half a field is carried from one feed to the next, so each size needs
        // its own reader.
        Reader reader(d);
        try {
          for (std::size_t at = 0; at < text.size(); at += size)
            reader.feed(std::string_view(text).substr(at, size), rows);
          reader.finish(rows);
        } catch (const Error&) {
          // Only the fact of the error is compared; records collected before it are not looked at.
          EXPECT_TRUE(whole_fails) << text << " in pieces of " << size;
          continue;
        }
        EXPECT_FALSE(whole_fails) << text << " in pieces of " << size;
        EXPECT_EQ(rows, whole) << text << " in pieces of " << size;
      }
    }
  }
}

// A caller that stops early has every record whose line has arrived.
TEST(CsvReader, RecordsAreReadyAtTheirLineEnd) {
  Reader reader;
  std::vector<Row> rows;
  reader.feed("a,b\r\n\"c\nd\",e\r", rows);
  EXPECT_EQ(rows, (std::vector<Row>{{"a", "b"}}));  // the CR may still be half of CR LF
  // The LF joins the waiting CR as one line end and adds no empty record. The f has no line end
  // yet, so it appears only after finish.
  reader.feed("\nf", rows);
  EXPECT_EQ(rows, (std::vector<Row>{{"a", "b"}, {"c\nd", "e"}}));
  reader.finish(rows);
  EXPECT_EQ(rows.back(), Row{"f"});
}

// Quotes are written only where a field needs them under the dialect in use: a,b needs them with a
// comma, c;d with a semicolon. A CR inside a field is quoted with the CR LF terminator but not
// with plain LF. A single empty field becomes "" because a bare line end would read back as a
// record without fields; two empty fields are told apart by their delimiter.
TEST(CsvWrite, MinimalQuoting) {
  const struct {
    Row row;
    const char* excel;
    const char* semicolon_lf;
  } cases[] = {
      {{"a", "b"}, "a,b\r\n", "a;b\n"},
      {{"a,b", "c;d"}, "\"a,b\",c;d\r\n", "a,b;\"c;d\"\n"},
      {{"sag \"hi\""}, "\"sag \"\"hi\"\"\"\r\n", "\"sag \"\"hi\"\"\"\n"},
      {{"zwei\nzeilen", "cr\rx"}, "\"zwei\nzeilen\",\"cr\rx\"\r\n", "\"zwei\nzeilen\";cr\rx\n"},
      {{""}, "\"\"\r\n", "\"\"\n"},
      {{"", ""}, ",\r\n", ";\n"},
      {{}, "\r\n", "\n"},
      {{" lead", "trail "}, " lead,trail \r\n", " lead;trail \n"},
      {{"Grüße"}, "Grüße\r\n", "Grüße\n"},
  };
  Dialect semi = with_delimiter(';');
  semi.lineterminator = "\n";
  for (const auto& c : cases) {
    // append_row adds to the end of its target, so both strings start empty for each row.
    std::string a, b;
    append_row(a, c.row);
    append_row(b, c.row, semi);
    EXPECT_EQ(a, c.excel);
    EXPECT_EQ(b, c.semicolon_lf);
  }
  Dialect all;
  all.quoting = Quoting::All;
  EXPECT_EQ(write_rows({{"a", ""}, {"1"}}, all), "\"a\",\"\"\r\n\"1\"\r\n");
  // Writing and reading back must cancel out, even for a quote, a line break inside a field and an
  // empty field at the end of a row.
  EXPECT_EQ(read(write_rows({{"a\"b", "x\r\ny", ""}, {"1"}})), (std::vector<Row>{{"a\"b", "x\r\ny", ""}, {"1"}}));
}

// The second column lists the delimiters that may be answered; nullopt means that none of them
// fits. In the sample with Meier, Hans the comma stands inside quotes and must not win over the
// semicolon.
TEST(CsvSniff, KnownSamples) {
  const struct {
    const char* sample;
    const char* delimiters;
    std::optional<char32_t> want;
  } cases[] = {
      {"a;b;c\n1;2;3\n", ";,\t", U';'},
      {"a,b,c\n1,2,3\n", ";,\t", U','},
      {"a\tb\n1\t2\n", ";,\t", U'\t'},
      {"a|b\n1|2\n", "|;", U'|'},
      {"a;b,c", ";,\t", U','},  // equally good: "," is preferred
      {"nur text\nohne trenner\n", ";,\t", std::nullopt},
      {"\"Meier, Hans\";\"Köln\"\n\"x\";\"y\"\n", ";,\t", U';'},
      {"", ";,\t", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff_delimiter(c.sample, c.delimiters), c.want) << c.sample;
}

TEST(CsvAgainstPython, ReaderWriterAndSniffer) {
  SKIP_WITHOUT_PYTHON();
  support::json::Value in = samples;
  // The script gives one result per sample, with the word error where Python raises one. StringIO
  // with newline='' ends lines at CR, LF and CR LF, as Lines::Universal does; without it only LF
  // ends a line, which is what Lines::LfOnly is compared with.
  const auto out = oracle::run(R"(
import csv, io
def sniff(t, d):
    try: return csv.Sniffer().sniff(t, delimiters=d).delimiter
    except csv.Error: return None
res = []
for t in cases:
    r = {}
    try: r['read'] = list(csv.reader(io.StringIO(t, newline='')))
    except csv.Error: r['read'] = 'error'
    try: r['read_semi'] = list(csv.reader(io.StringIO(t, newline=''), delimiter=';'))
    except csv.Error: r['read_semi'] = 'error'
    try: r['read_lf'] = list(csv.reader(io.StringIO(t)))
    except csv.Error: r['read_lf'] = 'error'
    s = io.StringIO()
    w = csv.writer(s, delimiter=';')
    for row in t.split('\n'): w.writerow(row.split(','))
    r['write'] = s.getvalue()
    r['sniff_any'] = sniff(t, None)
    r['sniff_3'] = sniff(t, ';,\t')
    r['sniff_4'] = sniff(t, ';,\t|')
    res.append(r)
print(json.dumps(res))
)",
                               in);
  // Results are matched to samples by index, so a different count has to stop the test here.
  ASSERT_EQ(out.size(), samples.size());
  // Python answers with a one-character string or None. Taking the first byte is enough as long as
  // the delimiter is ASCII.
  auto as_char = [](const support::json::Value& v) -> std::optional<char32_t> {
    if (v.is_null()) return std::nullopt;
    const std::string s = v.get<std::string>();
    return static_cast<char32_t>(static_cast<unsigned char>(s[0]));
  };
  // A JSON string can only be the word error here, since a successful read arrives as a list of
  // records.
  auto check_read = [](const std::string& t, const Dialect& d, const support::json::Value& want, const char* what) {
    if (want.is_string()) {
      EXPECT_THROW(read(t, d), Error) << what << ": " << t;
    } else {
      EXPECT_EQ(read(t, d), want.get<std::vector<Row>>()) << what << ": " << t;
    }
  };
  Dialect lf_only;
  lf_only.lines = Lines::LfOnly;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const std::string& t = samples[i];
    const auto& r = out[i];
    check_read(t, Dialect{}, r["read"], "read");
    check_read(t, with_delimiter(';'), r["read_semi"], "read ;");
    check_read(t, lf_only, r["read_lf"], "read lf");
    std::string written;
    std::size_t start = 0;
    // Repeats the script's split at LF and then at commas, so both writers get equal rows. As in
    // Python, a text ending in LF yields one more, empty line, and an empty line yields one empty
    // field: "a,b\n" gives the rows [a, b] and [""].
    while (true) {
      const std::size_t nl = t.find('\n', start);
      // Without a further LF the length is npos, and substr then takes the rest of the text.
      const std::string line = t.substr(start, nl == std::string::npos ? nl : nl - start);
      Row row;
      std::size_t s = 0;
      while (true) {
        const std::size_t comma = line.find(',', s);
        row.push_back(line.substr(s, comma == std::string::npos ? comma : comma - s));
        if (comma == std::string::npos) break;
        s = comma + 1;
      }
      append_row(written, row, with_delimiter(';'));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    EXPECT_EQ(written, r["write"].get<std::string>()) << t;
    // Leaving out the candidates corresponds to delimiters=None in the script.
    EXPECT_EQ(sniff_delimiter(t), as_char(r["sniff_any"])) << "any: " << t;
    EXPECT_EQ(sniff_delimiter(t, ";,\t"), as_char(r["sniff_3"])) << ";,TAB: " << t;
    EXPECT_EQ(sniff_delimiter(t, ";,\t|"), as_char(r["sniff_4"])) << ";,TAB|: " << t;
  }
}
