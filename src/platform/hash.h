// Content digests as lowercase hexadecimal text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace penvik {

// The bytes as lowercase hexadecimal digits, two per byte.
std::string hex_lower(const std::uint8_t* data, std::size_t len);

// BLAKE3 of the bytes: 64 lowercase hexadecimal digits.
std::string blake3_hex(std::string_view bytes);

// SHA-256 of the bytes: 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace penvik
