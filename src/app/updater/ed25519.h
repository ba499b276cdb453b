#pragma once
// Ed25519 signatures (RFC 8032, pure Ed25519: no context, no pre-hashing).
// The curve arithmetic is OpenSSL's; `verify` adds its own strict checks in
// front of it, so that its verdicts do not depend on the leniency of the
// library version: a key or R must be a canonical encoding of a point on the
// curve and s must be below the group order L.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app::updater::ed25519 {

using Bytes = std::vector<std::uint8_t>;

// The message of the error for a secret key of the wrong length.
inline constexpr const char* SECRET_LENGTH_MESSAGE = "Ed25519: geheimer Schluessel muss 32 Bytes haben";

// The 32-byte public key of a 32-byte secret key. Throws std::invalid_argument
// with SECRET_LENGTH_MESSAGE for a secret of any other length.
Bytes public_key(std::span<const std::uint8_t> secret);

// The 64-byte signature of `message`; deterministic. Same error as public_key.
Bytes sign(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> message);

// Whether `signature` is a valid signature of exactly `message` under `public_key`.
// Never throws: wrong lengths (the key's is tested first), a key or R that
// does not decode, s >= L and any failure inside all give false.
bool verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature) noexcept;

namespace detail {
// Whether 32 bytes are the canonical encoding of a curve point: y < p, a
// y that has a point, and no set sign bit when x is 0.
bool _decodes(std::span<const std::uint8_t> encoding) noexcept;
}  // namespace detail

// Hexadecimal text (either letter case) to bytes; false for an odd number of
// digits or any other character.
bool from_hex(std::string_view text, Bytes& out);
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace app::updater::ed25519
