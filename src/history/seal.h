// Seals: a keyed BLAKE3 digest that lets the program recognise answers it
// stored itself on this computer. The key is made once per user and machine
// and kept in the credential store under "Penvik/Segl".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace penvik {

using SealKey = std::array<std::uint8_t, 32>;

// The seal of `text` under `key`: 64 lowercase hexadecimal digits.
std::string seal_of(const SealKey& key, std::string_view text);

// The process's key, decided on first use and kept for the run. Absent when
// the stored key could not be read or a new one could not be stored.
std::optional<SealKey> seal_key();

// "seal_text": the seal of `text`, or the message that sealing is unavailable.
Result<std::string> seal_text(std::string_view text);
// "seal_check": whether `seal` (64 hexadecimal digits, either case) fits `text`.
bool seal_check(std::string_view text, std::string_view seal);

// Binds "seal_text" and "seal_check".
void register_seal_commands();

// Tests: forgets the decided key so the next call decides again, as a new run would.
void reset_seal_key_for_testing();

}  // namespace penvik
