// Content digests as lowercase hexadecimal text.
#pragma once

#include <string>
#include <string_view>

namespace penvik {

// BLAKE3 of the bytes: 64 lowercase hexadecimal digits.
std::string blake3_hex(std::string_view bytes);

// SHA-256 of the bytes: 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace penvik
