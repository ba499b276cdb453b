#include <gtest/gtest.h>

#include "python_oracle.h"
#include "support/encoding.h"

using namespace support::encoding;

TEST(Utf8, StrictValidation) {
    const struct {
        std::string bytes;
        bool valid;
    } cases[] = {
        {"", true},
        {"plain ascii", true},
        {"Grüße \u20ac \U0001F600", true},
        {"\xc3", false},                  // truncated
        {"\xc0\xaf", false},              // overlong "/"
        {"\xc1\xbf", false},              // overlong
        {"\xe0\x80\xaf", false},          // overlong three bytes
        {"\xf0\x80\x80\xaf", false},      // overlong four bytes
        {"\xed\xa0\x80", false},          // surrogate U+D800
        {"\xed\xbf\xbf", false},          // surrogate U+DFFF
        {"\xed\x9f\xbf", true},           // U+D7FF
        {"\xf4\x8f\xbf\xbf", true},       // U+10FFFF
        {"\xf4\x90\x80\x80", false},      // above U+10FFFF
        {"\xf5\x80\x80\x80", false},
        {"\xff", false},
        {"\x80", false},                  // lone continuation byte
        {"a\xe2\x82", false},
        {std::string("a\0b", 3), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
        EXPECT_EQ(decode_utf8(c.bytes).has_value(), c.valid) << c.bytes;
    }
}

TEST(Utf8, ByteOrderMark) {
    EXPECT_EQ(strip_utf8_bom("\xEF\xBB\xBFName"), "Name");
    EXPECT_EQ(strip_utf8_bom("\xEF\xBB\xBF\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");  // only one
    EXPECT_EQ(strip_utf8_bom("Name"), "Name");
    EXPECT_EQ(decode_utf8("\xEF\xBB\xBF" "a", true), "a");
    EXPECT_EQ(decode_utf8("\xEF\xBB\xBF" "a", false), "\xEF\xBB\xBF" "a");
    EXPECT_FALSE(decode_utf8("\xEF\xBB\xBF\xff", true).has_value());
}

TEST(Cp1252, DecodeAndEncode) {
    EXPECT_EQ(decode_cp1252("Gr\xfc\xdf" "e \x80 \x93x\x94 \x96 \x9f\xa0\xff"), "Grüße € “x” – Ÿ\u00a0ÿ");
    for (const char* undefined : {"\x81", "\x8d", "\x8f", "\x90", "\x9d", "ok\x9d"}) {
        EXPECT_FALSE(decode_cp1252(undefined).has_value()) << undefined;
    }
    EXPECT_EQ(encode_cp1252("Grüße € “x” – Ÿ"), "Gr\xfc\xdf" "e \x80 \x93x\x94 \x96 \x9f");
    EXPECT_FALSE(encode_cp1252("\u0081").has_value());
    EXPECT_FALSE(encode_cp1252("\u4e2d").has_value());
    EXPECT_FALSE(encode_cp1252("\xff").has_value());
}

TEST(EncodingAgainstPython, AllBytesOfCp1252AndUtf8Samples) {
    SKIP_WITHOUT_PYTHON();
    const auto out = oracle::run(R"(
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
)", support::json::Value({"c0af", "e0a080", "eda080", "ed9fbf", "f48fbfbf", "f4908080", "efbbbf41", "c3a4", "c3",
                          "e282ac", "f09f9880", "80", "fe", "e080", "f0908080", "f08f8080"}));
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
    const std::vector<std::string> hex = {"c0af", "e0a080", "eda080", "ed9fbf", "f48fbfbf", "f4908080", "efbbbf41", "c3a4",
                                          "c3", "e282ac", "f09f9880", "80", "fe", "e080", "f0908080", "f08f8080"};
    for (std::size_t i = 0; i < hex.size(); ++i) {
        std::string bytes;
        for (std::size_t k = 0; k < hex[i].size(); k += 2) bytes.push_back(static_cast<char>(std::stoi(hex[i].substr(k, 2), nullptr, 16)));
        EXPECT_EQ(is_valid_utf8(bytes), out["utf8"][i].get<bool>()) << hex[i];
    }
}
