/*
 * Hashes a byte string with the BLAKE3 library or OpenSSL's SHA-256 into a fixed array, which
 * hex_lower turns into text. Nothing is kept between calls.
 */
#include "platform/hash.h"

#include <openssl/sha.h>

#include <array>
#include <cstdint>

#include "blake3.h"

namespace penvik {

std::string hex_lower(const std::uint8_t* data, std::size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  // The high four bits come first, so the byte 0x2F gives "2f" and leading zeros stay: 0x05 gives
  // "05".
  for (std::size_t i = 0; i < len; ++i) {
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0x0F];
  }
  return out;
}

std::string blake3_hex(std::string_view bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::array<std::uint8_t, BLAKE3_OUT_LEN> out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return hex_lower(out.data(), out.size());
}

std::string sha256_hex(std::string_view bytes) {
  std::array<std::uint8_t, SHA256_DIGEST_LENGTH> out{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
  return hex_lower(out.data(), out.size());
}

}  // namespace penvik
