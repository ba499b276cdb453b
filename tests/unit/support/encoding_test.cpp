/*
 * Tests text decoding from single strings up to streams: UTF-8 and Windows-1252 functions on whole
 * strings, the same functions against Python's codecs, and TextReader, which settles the encoding
 * of a stream and then hands out UTF-8 in pieces. A reader is built first, then asked for size and
 * encoding, then drained with next until it returns false; read_all does this and checks each
 * piece. Refusals are expected from the constructor, so those tests only build a reader.
 */
#include <gtest/gtest.h>

#include "common/utf16.h"
#include "python_oracle.h"
#include "support/encoding.h"

#include <algorithm>
#include <sstream>
#include <streambuf>

using namespace support::encoding;

// Several cases are neighbours at a border: ED 9F BF is the last code point before the surrogates
// and ED A0 80 the first surrogate, F4 8F BF BF is the highest code point and F4 90 80 80 the one
// after it. A NUL is valid here, although TextReader refuses it.
TEST(Utf8, StrictValidation) {
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"Grüße \u20ac \U0001F600", true},
      {"\xc3", false},              // truncated
      {"\xc0\xaf", false},          // overlong "/"
      {"\xc1\xbf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong three bytes
      {"\xf0\x80\x80\xaf", false},  // overlong four bytes
      {"\xed\xa0\x80", false},      // surrogate U+D800
      {"\xed\xbf\xbf", false},      // surrogate U+DFFF
      {"\xed\x9f\xbf", true},       // U+D7FF
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"\x80", false},  // lone continuation byte
      {"a\xe2\x82", false},
      {std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) {
    // Validation and decoding have to agree on each input; decode_utf8 reports a refusal as an
    // empty optional.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
    EXPECT_EQ(decode_utf8(c.bytes).has_value(), c.valid) << c.bytes;
  }
}

TEST(Utf8, ByteOrderMark) {
  EXPECT_EQ(strip_utf8_bom("\xEF\xBB\xBFName"), "Name");
  EXPECT_EQ(strip_utf8_bom("\xEF\xBB\xBF\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");  // only one
  EXPECT_EQ(strip_utf8_bom("Name"), "Name");
  // The literal is split because a hex escape takes in all hex digits that follow it, so the a
  // would become part of the escape.
  EXPECT_EQ(decode_utf8("\xEF\xBB\xBF"
                        "a",
                        true),
            "a");
  EXPECT_EQ(decode_utf8("\xEF\xBB\xBF"
                        "a",
                        false),
            "\xEF\xBB\xBF"
            "a");
  // Taking off the mark does not spare the rest from validation.
  EXPECT_FALSE(decode_utf8("\xEF\xBB\xBF\xff", true).has_value());
}

// U+FFFD is EF BF BD in UTF-8. The surrogate form ED A0 80 has three bytes and so becomes three of
// them, while the x behind it and all valid sequences pass unchanged.
TEST(Utf8, InvalidBytesReplacedOneByOne) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},                    // truncated: one per byte
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                    // overlong
      {"\xED\xA0\x80x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},  // surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(replace_invalid_utf8(c.in), c.out) << c.in;
}

TEST(Cp1252, DecodeAndEncode) {
  // Bytes 80 to 9F are where Windows-1252 departs from Latin-1: 80 is the euro sign and 96 a dash,
  // while FC is ü in both.
  EXPECT_EQ(decode_cp1252("Gr\xfc\xdf"
                          "e \x80 \x93x\x94 \x96 \x9f\xa0\xff"),
            "Grüße € “x” – Ÿ\u00a0ÿ");
  // Windows-1252 has no character for these five bytes, and a single one makes the whole text
  // fail, as the last entry shows.
  for (const char* undefined : {"\x81", "\x8d", "\x8f", "\x90", "\x9d", "ok\x9d"}) {
    EXPECT_FALSE(decode_cp1252(undefined).has_value()) << undefined;
  }
  EXPECT_EQ(encode_cp1252("Grüße € “x” – Ÿ"),
            "Gr\xfc\xdf"
            "e \x80 \x93x\x94 \x96 \x9f");
  // U+0081 is not passed through as byte 81, which matches the refusal when decoding. The last of
  // the three inputs is not valid UTF-8 to begin with.
  EXPECT_FALSE(encode_cp1252("\u0081").has_value());
  EXPECT_FALSE(encode_cp1252("\u4e2d").has_value());
  EXPECT_FALSE(encode_cp1252("\xff").has_value());
}

TEST(EncodingAgainstPython, AllBytesOfCp1252AndUtf8Samples) {
  SKIP_WITHOUT_PYTHON();
  // The samples travel as hex digits because JSON text cannot carry invalid UTF-8.
  const auto out = oracle::run(
      R"(
res = []
for b in range(256):
    try: res.append(bytes([b]).decode('cp1252'))
    except UnicodeDecodeError: res.append(None)
samples = [bytes.fromhex(h) for h in cases]
utf = []
for s in samples:
    try: s.decode('utf-8'); utf.append(True)
    except UnicodeDecodeError: utf.append(False)
print(json.dumps({'cp1252': res, 'utf8': utf}))
)",
      support::json::Value({"c0af", "e0a080", "eda080", "ed9fbf", "f48fbfbf", "f4908080", "efbbbf41", "c3a4", "c3",
                            "e282ac", "f09f9880", "80", "fe", "e080", "f0908080", "f08f8080"}));
  // Each byte is decoded on its own. Where Python knows a character for it, encoding that
  // character must lead back to the same byte, which checks both directions.
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    const auto ours = decode_cp1252(byte);
    const auto& want = out["cp1252"][static_cast<std::size_t>(b)];
    if (want.is_null()) {
      EXPECT_FALSE(ours.has_value()) << b;
    } else {
      EXPECT_EQ(ours, want.get<std::string>()) << b;
      EXPECT_EQ(encode_cp1252(*ours), byte) << b;
    }
  }
  // Must hold the same samples in the same order as the list given to the script, since answers
  // are looked up by index.
  const std::vector<std::string> hex = {"c0af",     "e0a080", "eda080",   "ed9fbf",  "f48fbfbf", "f4908080",
                                        "efbbbf41", "c3a4",   "c3",       "e282ac",  "f09f9880", "80",
                                        "fe",       "e080",   "f0908080", "f08f8080"};
  for (std::size_t i = 0; i < hex.size(); ++i) {
    std::string bytes;
    // Two digits make one byte: c0af becomes C0 and AF.
    for (std::size_t k = 0; k < hex[i].size(); k += 2)
      bytes.push_back(static_cast<char>(std::stoi(hex[i].substr(k, 2), nullptr, 16)));
    EXPECT_EQ(is_valid_utf8(bytes), out["utf8"][i].get<bool>()) << hex[i];
  }
}

// ---- TextReader ----

using test_common::utf16;

namespace {

struct ReadText {
  Encoding encoding;
  std::string text;
  std::size_t largest_piece = 0;
};

ReadText read_all(const std::string& bytes, std::uintmax_t max_bytes = 1 << 30) {
  std::istringstream in(bytes);
  TextReader reader(in, max_bytes);
  // size() is the length of the input in bytes, with any mark included, not the length of the
  // UTF-8 handed out.
  EXPECT_EQ(reader.size(), bytes.size());
  ReadText out{reader.encoding(), {}};
  std::string piece;
  while (reader.next(piece)) {
    EXPECT_TRUE(is_valid_utf8(piece)) << "a piece ends inside a character";
    out.largest_piece = std::max(out.largest_piece, piece.size());
    out.text += piece;
  }
  return out;
}

// An endless stream of "a" that cannot tell its size or seek, counting what it hands out.
class EndlessText : public std::streambuf {
 public:
  // Counts whole buffers of 4096 bytes when they are filled, whether or not the reader uses them
  // up.
  std::size_t handed_out = 0;

 protected:
  // Runs when the buffer is used up and does not report an end, so only the reader's own limit can
  // stop the reading.
  int_type underflow() override {
    buffer_.assign(4096, 'a');
    handed_out += buffer_.size();
    setg(buffer_.data(), buffer_.data(), buffer_.data() + buffer_.size());
    return traits_type::to_int_type('a');
  }

 private:
  std::string buffer_;
};

}  // namespace

TEST(TextReader, EncodingsAndByteOrderMarks) {
  const std::u16string sample = u"Name\tE-Mail\r\nJörg Müller\tjoerg@example.de\r\n€ \U0001F600\r\n";
  const std::string utf8 = "Name\tE-Mail\r\nJörg Müller\tjoerg@example.de\r\n€ \U0001F600\r\n";
  // 65533 bytes leave room for three of the emoji's four bytes in the first 64 KiB. The UTF-16
  // case works the same way: 2 bytes of mark and 32766 units make 65534, so the first half of the
  // pair ends exactly at 65536.
  const std::string long_ascii(64 * 1024 - 3, 'x');
  const struct {
    const char* what;
    std::string bytes;
    Encoding encoding;
    std::string text;
  } cases[] = {
      {"UTF-16LE with mark", utf16(sample, true), Encoding::Utf16LE, utf8},
      {"UTF-16BE with mark", utf16(sample, false), Encoding::Utf16BE, utf8},
      {"UTF-16 mark only", "\xFF\xFE", Encoding::Utf16LE, ""},
      // A surrogate pair and a UTF-8 sequence cut by the end of the first 64 KiB.
      {"UTF-16 pair across chunks", utf16(std::u16string(32766, u'x') + u"\U0001F600!", true), Encoding::Utf16LE,
       std::string(32766, 'x') + "\U0001F600!"},
      {"UTF-8 across chunks", long_ascii + "\U0001F600ü", Encoding::Utf8, long_ascii + "\U0001F600ü"},
      {"UTF-8 with mark", "\xEF\xBB\xBF" + utf8, Encoding::Utf8, utf8},
      {"UTF-8 mark only once", "\xEF\xBB\xBF\xEF\xBB\xBFx", Encoding::Utf8, "\xEF\xBB\xBFx"},
      {"Windows-1252", "J\xF6rg M\xFCller \x80", Encoding::Cp1252, "Jörg Müller €"},
      // Windows-1252 decided by a byte far behind valid UTF-8.
      {"Windows-1252 late", "ü" + long_ascii + long_ascii + "\xFC", Encoding::Cp1252,
       "Ã¼" + long_ascii + long_ascii + "ü"},
      {"empty", "", Encoding::Utf8, ""},
  };
  for (const auto& c : cases) {
    // The encoding holds for the whole text: in the late Windows-1252 case the last byte rules out
    // UTF-8, so the ü at the start, C3 BC, is read as two characters.
    const ReadText read = read_all(c.bytes);
    EXPECT_EQ(read.encoding, c.encoding) << c.what;
    EXPECT_EQ(read.text, c.text) << c.what;
    // A piece may exceed the 64 KiB read at a time because decoding can lengthen text: ü is one
    // byte in Windows-1252 and two in UTF-8.
    EXPECT_LE(read.largest_piece, 2 * 64 * 1024u) << c.what;
  }
}

TEST(TextReader, NoTextIsRefusedBeforeAnyPiece) {
  const std::string long_ascii(100 * 1024, 'x');
  // The late cases put the error past the first 64 KiB, a NUL after 102400 bytes and a surrogate
  // after 80000. The constructor must throw even then, so it has to examine the text to its end.
  // In the last case FF rules out UTF-8 and 81 rules out Windows-1252.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"UTF-16LE without mark", utf16(u"Name\tOrt\r\n", true, false)},
      {"UTF-16BE without mark", utf16(u"Name\tOrt\r\n", false, false)},
      {"NUL late in UTF-8", long_ascii + std::string(1, '\0')},
      {"NUL character in UTF-16", utf16(std::u16string(u"a\0b", 3), true)},
      {"lone surrogate", utf16(u"a" + std::u16string(1, u'\xD800') + u"b", true)},
      {"lone trail surrogate late", utf16(std::u16string(40000, u'x') + std::u16string(1, u'\xDC00'), false)},
      {"odd byte at the end", utf16(u"ab", true) + "c"},
      {"neither UTF-8 nor Windows-1252", "Name\n\x81x\xff\n"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.bytes);
    EXPECT_THROW(TextReader(in, 1 << 30), UnknownEncoding) << c.what;
  }
}

TEST(TextReader, SizeLimit) {
  const std::string bytes(1000, 'a');
  // The limit is inclusive: 1000 bytes pass with a limit of 1000 and are refused with 999.
  EXPECT_EQ(read_all(bytes, 1000).text, bytes);
  std::istringstream over(bytes);
  EXPECT_THROW(TextReader(over, 999), TooLarge);
  // A stream that cannot tell its size is read only a little past the limit.
  EndlessText endless;
  std::istream in(&endless);
  EXPECT_THROW(TextReader(in, 1 << 20), TooLarge);
  // The overshoot allowed beyond 1 MiB is one chunk of 64 KiB plus one stream buffer of 4096
  // bytes.
  EXPECT_LE(endless.handed_out, (1u << 20) + 64 * 1024 + 4096);
}
