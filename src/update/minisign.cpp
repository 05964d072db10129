/*
 * Reads minisign keys and signatures from text and checks a signature against data held in memory.
 * Both parsers split the text into lines, decode the Base64 ones strictly and cut the bytes at
 * fixed offsets, so lengths are checked before anything is copied. Parsing only settles the form;
 * whether a signature holds is decided by minisign_verify, which takes the two parsed structs.
 * libsodium is set up on first use by the functions that need it.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace penvik {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  // Runs once per process, and its outcome is kept, failure included. sodium_init gives 1 when the
  // library was already set up, hence the test for not negative.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// The text's lines, without their "\n" (and a "\r" before it); a final line
// break ends the last line rather than starting an empty one.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Applies to a last line without "\n" as well, so files with either kind of line ending parse
    // alike.
    if (line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

template <std::size_t N>
void copy_into(std::array<std::uint8_t, N>& to, std::string_view from) {
  // Reads N bytes whatever the length of `from`, so callers must have checked the decoded size
  // first.
  std::memcpy(to.data(), from.data(), N);
}

}  // namespace

std::optional<std::string> base64_decode_strict(std::string_view text) {
  if (!sodium_ready() || text.size() % 4 != 0) return std::nullopt;
  // Three bytes for four characters is the upper bound, and padding makes the result shorter. A
  // 74-byte signature line has 100 characters: 75 bytes are set aside and `length` cuts them to
  // 74.
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // No characters are given to be ignored, so a blank stops the decoding. As an end pointer is
  // passed, libsodium can report success after a valid beginning; comparing `end` with the end of
  // the text refuses such leftovers.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(length);
  return out;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return fail("den offentlige nøgle har ikke formen kommentar og nøgle");
  const auto bytes = base64_decode_strict(lines[1]);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key.
  if (!bytes || bytes->size() != 42) return fail("den offentlige nøgle kunne ikke læses");
  if (bytes->compare(0, 2, "Ed") != 0) return fail("den offentlige nøgle er ikke en Ed25519-nøgle");
  MinisignPublicKey key;
  copy_into(key.key_id, std::string_view(*bytes).substr(2, 8));
  copy_into(key.key, std::string_view(*bytes).substr(10, 32));
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 4) return fail("signaturfilen har ikke fire linjer");
  if (!lines[0].starts_with(kUntrusted))
    return fail("signaturfilens første linje er ikke en kommentar");
  if (!lines[2].starts_with(kTrusted)) return fail("signaturfilen mangler den betroede kommentar");
  const auto signature = base64_decode_strict(lines[1]);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. The algorithm is
  // stored unjudged here; minisign_verify turns the older kind away.
  if (!signature || signature->size() != 74) return fail("signaturlinjen kunne ikke læses");
  const auto global = base64_decode_strict(lines[3]);
  if (!global || global->size() != 64) return fail("den globale signatur kunne ikke læses");
  MinisignSignature out;
  const std::string_view sig(*signature);
  copy_into(out.algorithm, sig.substr(0, 2));
  copy_into(out.key_id, sig.substr(2, 8));
  copy_into(out.signature, sig.substr(10, 64));
  // Kept exactly as it stands after the prefix, as the global signature is computed over these
  // bytes; trimming them would make it fail.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  copy_into(out.global_signature, std::string_view(*global));
  return out;
}

bool minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                     std::string_view data) {
  if (!sodium_ready()) return false;
  // The older kind signs the file itself; only the prehashed kind counts.
  if (signature.algorithm[0] != 'E' || signature.algorithm[1] != 'D') return false;
  // The id merely tells which key was used, and a mismatch ends early; the proof is in the
  // signature checks below.
  if (signature.key_id != key.key_id) return false;
  unsigned char digest[crypto_generichash_BYTES_MAX];
  static_assert(sizeof digest == 64);
  if (crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(data.data()),
                         data.size(), nullptr, 0) != 0)
    return false;
  if (crypto_sign_verify_detached(signature.signature.data(), digest, sizeof digest,
                                  key.key.data()) != 0)
    return false;
  // The global signature covers the 64 raw signature bytes followed directly by the comment,
  // without its prefix or line break. This ties the comment to the signature, so a caller may rely
  // on what it says.
  std::string covered(signature.signature.begin(), signature.signature.end());
  covered += signature.trusted_comment;
  return crypto_sign_verify_detached(signature.global_signature.data(),
                                     reinterpret_cast<const unsigned char*>(covered.data()),
                                     covered.size(), key.key.data()) == 0;
}

}  // namespace penvik
