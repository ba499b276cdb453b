// Ed25519 through OpenSSL with the strict checks in front: the RFC 8032
// vectors byte for byte, any changed byte refused, and the edge cases of the
// encodings and of s.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <stdexcept>
#include <string>

#include "app/updater/ed25519.h"

namespace {

using app::updater::ed25519::Bytes;
namespace ed = app::updater::ed25519;

// Decodes a hexadecimal literal for the tests below. A bad literal is reported but does not stop
// the test, because the ASSERT macros need a function returning void; the caller then goes on with
// whatever was decoded.
Bytes hex(std::string_view text) {
  Bytes out;
  EXPECT_TRUE(ed::from_hex(text, out)) << text;
  return out;
}

// One published vector, all fields in hexadecimal except the name. The secret is the 32-byte seed,
// not the scalar derived from it.
struct Vector {
  const char* name;
  const char* secret;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1.
const Vector RFC_VECTORS[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe246"
     "55141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb"
     "00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc"
     "027beceea1ec40a"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2"
     "a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17ad"
     "9bef1177331a704"},
};

// Three steps per vector: derive the public key from the secret, sign, then verify with the key
// from the table. Comparing text with text makes a difference readable in the failure output.
TEST(Ed25519, RfcVectorsAgreeByteForByteAndVerify) {
  for (const auto& v : RFC_VECTORS) {
    SCOPED_TRACE(v.name);
    const Bytes secret = hex(v.secret), message = hex(v.message);
    EXPECT_EQ(ed::to_hex(ed::public_key(secret)), v.public_key);
    EXPECT_EQ(ed::to_hex(ed::sign(secret, message)), v.signature);
    EXPECT_EQ(ed::to_hex(ed::sign(secret, message)), v.signature);  // deterministic
    EXPECT_TRUE(ed::verify(hex(v.public_key), message, hex(v.signature)));
  }
}

// Each round changes one bit in a fresh copy, so changes never add up and a failure names the
// exact byte. A changed key or R may stop being a point at all or become another point; both ways
// have to end in false, not in an exception.
TEST(Ed25519, AnyChangedByteOfKeyMessageOrSignatureIsRefused) {
  for (const auto& v : RFC_VECTORS) {
    SCOPED_TRACE(v.name);
    const Bytes key = hex(v.public_key), message = hex(v.message), signature = hex(v.signature);
    for (std::size_t i = 0; i < key.size(); ++i) {
      Bytes k = key;
      k[i] ^= 0x01;
      EXPECT_FALSE(ed::verify(k, message, signature)) << "key byte " << i;
    }
    for (std::size_t i = 0; i < signature.size(); ++i) {
      Bytes s = signature;
      // In the last byte this bit also pushes s out of range: 0x0b in TEST 1 becomes 0x2b, while
      // the top byte of the group order is 0x10.
      s[i] ^= 0x20;
      EXPECT_FALSE(ed::verify(key, message, s)) << "signature byte " << i;
    }
    for (std::size_t i = 0; i < message.size(); ++i) {
      Bytes m = message;
      m[i] ^= 0x80;
      EXPECT_FALSE(ed::verify(key, m, signature)) << "message byte " << i;
    }
    Bytes longer = message;
    // An appended zero byte must count as well. For a vector without message bytes this is the
    // only message change tested, since the loop above does not run.
    longer.push_back(0);
    EXPECT_FALSE(ed::verify(key, longer, signature));
  }
}

// The two sides treat a wrong length differently: verify answers false, because key and signature
// are input, while public_key and sign throw, because a secret of another length is a caller's
// mistake.
TEST(Ed25519, WrongLengthsAreFalseAndSecretsOfWrongLengthThrow) {
  const auto& v = RFC_VECTORS[1];
  const Bytes key = hex(v.public_key), message = hex(v.message), signature = hex(v.signature);
  for (std::size_t n : {0u, 31u, 33u}) {
    Bytes k = key;
    // For 33 the key keeps its 32 right bytes and gains a zero, so a length test that only asks
    // for enough bytes would let it through.
    k.resize(n);
    EXPECT_FALSE(ed::verify(k, message, signature)) << n;
  }
  for (std::size_t n : {0u, 63u, 65u}) {
    Bytes s = signature;
    s.resize(n, 0);
    EXPECT_FALSE(ed::verify(key, message, s)) << n;
  }
  for (std::size_t n : {0u, 31u, 33u}) {
    const Bytes secret(n, 7);
    // EXPECT_THROW compares only the type; the try block is there to compare the message too, and
    // the line after the call catches the case where nothing is thrown.
    try {
      ed::public_key(secret);
      ADD_FAILURE() << "public_key accepted " << n;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Ed25519: geheimer Schluessel muss 32 Bytes haben");
    }
    EXPECT_THROW(ed::sign(secret, Bytes{}), std::invalid_argument);
  }
}

// s is bytes 32..63 of the signature, little-endian.
Bytes with_s(const Bytes& signature, std::string_view s_hex) {
  Bytes out(signature.begin(), signature.begin() + 32);
  const Bytes s = hex(s_hex);
  out.insert(out.end(), s.begin(), s.end());
  return out;
}

// L is the order of the base point, written little-endian like s itself, so L and L - 1 differ in
// the first byte: ed and ec.
TEST(Ed25519, ScalarAtOrAboveTheGroupOrderIsRefused) {
  const auto& v = RFC_VECTORS[0];
  const Bytes key = hex(v.public_key), signature = hex(v.signature);
  const char* L = "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  const char* L_MINUS_1 = "ecd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";
  EXPECT_FALSE(ed::verify(key, {}, with_s(signature, L)));
  // L - 1 is within the range. It is refused because it is not the s that belongs to this R, key
  // and message.
  EXPECT_FALSE(ed::verify(key, {}, with_s(signature, L_MINUS_1)));

  // s + L satisfies the same equation as s: only the range test refuses it.
  BIGNUM* s = BN_lebin2bn(signature.data() + 32, 32, nullptr);
  // BN_dec2bn allocates the number when the pointer is null, so l has to start as nullptr and be
  // freed below.
  BIGNUM* l = nullptr;
  BN_dec2bn(&l, "7237005577332262213973186563042994240857116359379907606001950938285454250989");
  BN_add(s, s, l);
  Bytes bigger(signature.begin(), signature.begin() + 32);
  bigger.resize(64);
  // The sum stays below 2L, which is less than 2^254, so it fits into 32 bytes; the padded form
  // fills up the high end with zeros as the encoding needs.
  BN_bn2lebinpad(s, bigger.data() + 32, 32);
  BN_free(s);
  BN_free(l);
  EXPECT_FALSE(ed::verify(key, {}, bigger));
}

// An encoding is y in 255 bits, little-endian, with the sign of x in the top bit of the last byte.
// Canonical means y below p = 2^255 - 19, whose first byte is therefore ed (256 - 19 = 237). Where
// x is 0 there is no negative x, so y = 1 and y = p - 1 decode only with the sign clear.
TEST(Ed25519, OnlyCanonicalEncodingsOfCurvePointsDecode) {
  struct Case {
    const char* what;
    const char* encoding;
    bool decodes;
  } cases[] = {
      {"y = 1, sign clear (neutral element)", "0100000000000000000000000000000000000000000000000000000000000000", true},
      {"y = 1, sign set (x = 0)", "0100000000000000000000000000000000000000000000000000000000000080", false},
      {"y = p - 1, sign clear", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
      {"y = p - 1, sign set (x = 0)", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
      {"y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"all 255 bits set", "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = 2 has no point", "0200000000000000000000000000000000000000000000000000000000000000", false},
      {"y = 7 has no point", "0700000000000000000000000000000000000000000000000000000000000000", false},
      {"y = 3 has a point", "0300000000000000000000000000000000000000000000000000000000000000", true},
      {"y = 3, other sign", "0300000000000000000000000000000000000000000000000000000000000080", true},
      {"RFC public key", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ed::detail::_decodes(hex(c.encoding)), c.decodes) << c.what;
}

TEST(Ed25519, KeyOrRThatDoNotDecodeMakeTheSignatureFalse) {
  const auto& v = RFC_VECTORS[0];
  const Bytes key = hex(v.public_key), signature = hex(v.signature);
  // One encoding for each reason to refuse: x = 0 with the sign set, y = p, and a y without a
  // point on the curve.
  for (const char* bad : {"0100000000000000000000000000000000000000000000000000000000000080",
                          "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
                          "0200000000000000000000000000000000000000000000000000000000000000"}) {
    EXPECT_FALSE(ed::verify(hex(bad), {}, signature)) << "key " << bad;
    // Puts the bad encoding in the place of R and keeps the valid s, so that the range test of s
    // cannot be what refuses it.
    Bytes s = hex(bad);
    s.insert(s.end(), signature.begin() + 32, signature.end());
    EXPECT_FALSE(ed::verify(key, {}, s)) << "R " << bad;
  }
}

TEST(Ed25519, EmptyMessageSignsAndVerifies) {
  const Bytes secret(32, 0x42);
  const Bytes signature = ed::sign(secret, {});
  // Must be an ASSERT: with another length the verification below would fail for a reason that
  // says nothing about the message.
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_TRUE(ed::verify(ed::public_key(secret), {}, signature));
}

// Both letter cases are accepted, even mixed within a byte: aB gives 0xab. The text " 0" has an
// even length, so it is the blank that must be refused. What out holds after a refusal is not
// tested.
TEST(Ed25519, HexTextsOfOddLengthOrOtherCharactersAreRefused) {
  Bytes out;
  EXPECT_TRUE(ed::from_hex("00aB", out));
  EXPECT_EQ(out, (Bytes{0x00, 0xab}));
  EXPECT_FALSE(ed::from_hex("abc", out));
  EXPECT_FALSE(ed::from_hex("zz", out));
  EXPECT_FALSE(ed::from_hex(" 0", out));
}

}  // namespace

namespace {

// A public key of small order (the neutral element) is not refused for its
// order: [s]B = R + [h]A holds with A neutral when s is the scalar of R.
TEST(Ed25519, NeutralPublicKeyIsNotTestedForSmallOrder) {
  // Builds the signature by hand, since sign would hash the signer's own key into s. With a
  // neutral A the term [h]A vanishes for every h, so the message can be anything.
  const Bytes secret(32, 0x11);
  unsigned char digest[64];
  unsigned int length = 0;
  EVP_Digest(secret.data(), secret.size(), digest, &length, EVP_sha512(), nullptr);
  // The clamping that key derivation applies to the lower half of the SHA-512 digest: the low
  // three bits and the top bit cleared, bit 254 set. It must match, or a would not be the scalar
  // behind public_key.
  digest[0] &= 248;
  digest[31] &= 127;
  digest[31] |= 64;
  BIGNUM* a = BN_lebin2bn(digest, 32, nullptr);
  BIGNUM* l = nullptr;
  BN_dec2bn(&l, "7237005577332262213973186563042994240857116359379907606001950938285454250989");
  BN_CTX* ctx = BN_CTX_new();
  // After clamping, a is at least 2^254 and so above L, and the range test would refuse it. B has
  // order L, so the reduced scalar gives the same point.
  BN_nnmod(a, a, l, ctx);
  Bytes signature = ed::public_key(secret);  // R = [a]B
  signature.resize(64);
  BN_bn2lebinpad(a, signature.data() + 32, 32);
  BN_free(a);
  BN_free(l);
  BN_CTX_free(ctx);
  const Bytes neutral = hex("0100000000000000000000000000000000000000000000000000000000000000");
  EXPECT_TRUE(ed::verify(neutral, hex("616263"), signature));
}

}  // namespace
