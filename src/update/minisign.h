// Minisign public keys and signatures: our own reader of the two text
// formats, libsodium for Base64, BLAKE2b-512 and Ed25519. Only the prehashed
// kind of signature (Ed25519 over the file's BLAKE2b-512 digest) verifies.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace penvik {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  std::array<std::uint8_t, 2> algorithm{};  // "ED" prehashed, "Ed" the older kind
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Standard Base64 with its padding; nothing else, not even white space.
std::optional<std::string> base64_decode_strict(std::string_view text);

// The key file: an untrusted comment line and the key line. Failures are
// described in Danish (they reach only the log).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
// The signature file: untrusted comment, signature, trusted comment, global
// signature; a final line break or none.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// True when `signature` is prehashed, made with `key` over `data`, and its
// global signature covers the signature and the trusted comment.
bool minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                     std::string_view data);

}  // namespace penvik
