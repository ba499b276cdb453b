/*
 * Creates and checks Ed25519 signatures through OpenSSL and converts between bytes and hexadecimal
 * text. Signing and deriving the public key both load the secret through one helper that enforces
 * its length. Verification first runs its own big-number tests on the key, on R and on s, and only
 * then hands the signature to OpenSSL. OpenSSL objects are held in unique_ptr types with matching
 * deleters, so early returns and exceptions release them. Deriving and signing report failure by
 * throwing, while verification turns each failure into false.
 */
#include "app/updater/ed25519.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace app::updater::ed25519 {
using detail::_decodes;

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn() {
  return Bn(BN_new());
}

// BN_dec2bn allocates the number itself because `out` starts as null. If it fails, the result
// stays null, which callers must test.
Bn bn_dec(const char* text) {
  BIGNUM* out = nullptr;
  BN_dec2bn(&out, text);
  return Bn(out);
}

// p = 2^255 - 19
const char* const P_DEC = "57896044618658097711785492504343953926634992332820282019728792003956564819949";
// L = 2^252 + 27742317777372353535851937790883648493
const char* const L_DEC = "7237005577332262213973186563042994240857116359379907606001950938285454250989";

// Reads up to 32 bytes with the lowest byte first; shorter input is filled with zeros.
// `clear_top_bit` drops the sign bit of an encoded point. For s it must stay false, so that a set
// top bit makes the number too large instead of vanishing.
Bn little_endian(std::span<const std::uint8_t> bytes, bool clear_top_bit) {
  std::uint8_t copy[32] = {};
  for (std::size_t i = 0; i < bytes.size() && i < 32; ++i) copy[i] = bytes[i];
  if (clear_top_bit) copy[31] &= 0x7F;
  return Bn(BN_lebin2bn(copy, 32, nullptr));
}

// The caller owns the returned key and must wrap it at once, as public_key and sign do.
EVP_PKEY* key_from_secret(std::span<const std::uint8_t> secret) {
  if (secret.size() != 32) throw std::invalid_argument(SECRET_LENGTH_MESSAGE);
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret.data(), secret.size());
  if (!key) throw std::runtime_error("Ed25519: Schluessel nicht verwendbar");
  return key;
}

}  // namespace

namespace detail {
// Recomputes x^2 from y and asks whether it has a root mod p. Running out of memory or a failed
// calculation also gives false, so a point is never accepted untested.
bool _decodes(std::span<const std::uint8_t> encoding) noexcept {
  if (encoding.size() != 32) return false;
  std::unique_ptr<BN_CTX, CtxFree> ctx(BN_CTX_new());
  if (!ctx) return false;
  // The top bit of the last byte carries the sign of x, and the other 255 bits are y.
  const bool sign = (encoding[31] & 0x80) != 0;
  Bn p = bn_dec(P_DEC);
  Bn y = little_endian(encoding, true);
  if (!p || !y) return false;
  // Without this test a point could have two encodings: y = p + 1 fits into 255 bits and means the
  // same as y = 1.
  if (BN_cmp(y.get(), p.get()) >= 0) return false;

  // d = -121665 / 121666 mod p
  Bn num = bn(), den = bn(), d = bn(), inv = bn();
  if (!num || !den || !d || !inv) return false;
  BN_set_word(num.get(), 121665);
  BN_set_word(den.get(), 121666);
  if (!BN_mod_inverse(inv.get(), den.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(d.get(), num.get(), inv.get(), p.get(), ctx.get())) return false;
  // Computes p - d, which supplies the minus sign of the fraction.
  if (!BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get())) return false;

  // x^2 = (y^2 - 1) / (d*y^2 + 1) mod p
  Bn y2 = bn(), u = bn(), v = bn(), x2 = bn(), one = bn();
  if (!y2 || !u || !v || !x2 || !one) return false;
  BN_one(one.get());
  if (!BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_inverse(inv.get(), v.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(x2.get(), u.get(), inv.get(), p.get(), ctx.get())) return false;
  // x is 0 for y = 1, for example, since y^2 - 1 is then 0. Zero has no negative counterpart, so a
  // set sign bit would be a second spelling of the same point.
  if (BN_is_zero(x2.get())) return !sign;
  Bn root(BN_mod_sqrt(nullptr, x2.get(), p.get(), ctx.get()));
  ERR_clear_error();  // a non-square leaves its reason on the error queue
  // The root's value isn't needed: x and p - x are both roots and one of them is odd, so either
  // sign bit has a matching x.
  return root != nullptr;
}
}  // namespace detail

Bytes public_key(std::span<const std::uint8_t> secret) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(key_from_secret(secret));
  Bytes out(32);
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) != 1 || len != 32)
    throw std::runtime_error("Ed25519: oeffentlicher Schluessel nicht berechenbar");
  return out;
}

Bytes sign(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(key_from_secret(secret));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  Bytes out(64);
  std::size_t len = out.size();
  static const std::uint8_t empty = 0;
  // Ed25519 hashes internally, so no digest is named and the message goes through the one-shot
  // call; it can't be fed in pieces. An empty message gets the address of a dummy byte, as an
  // empty span may hold a null pointer.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), out.data(), &len, message.empty() ? &empty : message.data(), message.size()) != 1 ||
      len != 64)
    throw std::runtime_error("Ed25519: Signatur nicht berechenbar");
  return out;
}

bool verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature) noexcept {
  try {
    if (public_key.size() != 32 || signature.size() != 64) return false;
    if (!_decodes(public_key)) return false;
    // The first half of the signature is R, the second half is s.
    if (!_decodes(signature.subspan(0, 32))) return false;
    Bn s = little_endian(signature.subspan(32, 32), false);
    Bn l = bn_dec(L_DEC);
    // s and s + L satisfy the same equation, so without this limit a second valid signature could
    // be made from a known one.
    if (!s || !l || BN_cmp(s.get(), l.get()) >= 0) return false;

    std::unique_ptr<EVP_PKEY, PkeyFree> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    if (!key || !md) return false;
    if (EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    static const std::uint8_t empty = 0;
    const int ok = EVP_DigestVerify(md.get(), signature.data(), signature.size(),
                                    message.empty() ? &empty : message.data(), message.size());
    ERR_clear_error();
    // The call returns 1 for a match, 0 for a mismatch and possibly a negative value for an error,
    // so testing for non-zero would accept errors.
    return ok == 1;
  } catch (...) {
    // An exception leaving a noexcept function would end the program, so it becomes false here.
    ERR_clear_error();
    return false;
  }
}

// `out` is emptied first and again on a bad digit, so a false result never leaves partial bytes.
// "1f" gives 1 * 16 + 15 = 31; empty text gives true and no bytes.
bool from_hex(std::string_view text, Bytes& out) {
  out.clear();
  if (text.size() % 2 != 0) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) {
      out.clear();
      return false;
    }
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return true;
}

// Writes lower-case digits, high half first: 31 becomes "1f". The installer compares this text
// directly with the manifest's digest.
std::string to_hex(std::span<const std::uint8_t> bytes) {
  static const char* const digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace app::updater::ed25519
