/*
 * Makes and checks seals, keyed digests of a text, with one key per process. The first call that
 * needs the key settles it under a mutex: a stored key is used, a missing or malformed one is
 * replaced by a fresh one, and a store that gives no answer leaves the run without a key. Sealing
 * then reports why there is no key, while checking just says no. The two commands are thin
 * wrappers over these functions.
 */
#include "history/seal.h"

#include <openssl/crypto.h>

#include <mutex>

#include "blake3.h"
#include "core/command.h"
#include "core/language.h"
#include "core/log.h"
#include "platform/credentials.h"
#include "platform/hash.h"
#include "platform/random.h"

namespace penvik {
namespace {

constexpr std::string_view kSealUser = "Segl";

// Why there is no key. Unsaved covers both a key that could not be generated and one that could
// not be stored.
enum class Missing { None, Unreadable, Unsaved };

// The mutex guards the other three fields. Once decided is true, either key is set or why names
// the reason.
struct KeyState {
  std::mutex mutex;
  bool decided = false;
  std::optional<SealKey> key;
  Missing why = Missing::None;
};

KeyState& state() {
  // Never deleted, so calls made while static objects are being destroyed still find a valid
  // mutex.
  static KeyState* s = new KeyState();
  return *s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 64 hexadecimal digits of either case as 32 bytes; nothing for anything else.
std::optional<SealKey> from_hex(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  SealKey out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The digits "a" and "f" give 10 * 16 + 15 = 175.
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

// The caller must hold the mutex of s.
void decide(KeyState& s) {
  // Set before anything can fail, so a failure also stands for the rest of the run and is not
  // retried.
  s.decided = true;
  auto stored = credential_store().lookup(kCredentialSegl);
  if (!stored) {
    // A store that did not answer may still hold the key of earlier seals:
    // replacing it would make every one of them fail for good.
    write_log("segl: nøglen kunne ikke læses; forsegling er slået fra i denne kørsel");
    s.why = Missing::Unreadable;
    return;
  }
  if (stored->has_value()) {
    if (auto key = from_hex(**stored)) {
      s.key = key;
      return;
    }
    // Something that is no key of ours: no seal can have been made with it.
  }
  SealKey fresh{};
  if (!random_bytes(fresh)) {
    write_log("FEJL segl: ingen tilfældige tal til en ny nøgle");
    s.why = Missing::Unsaved;
    return;
  }
  // Stored before it is used: seals made with an unsaved key could not be checked in a later run.
  if (!write_credential(kCredentialSegl, kSealUser, hex_lower(fresh.data(), fresh.size()))) {
    write_log("segl: en ny nøgle kunne ikke gemmes");
    s.why = Missing::Unsaved;
    return;
  }
  s.key = fresh;
}

Error missing_key_error(Missing why) {
  if (why == Missing::Unreadable) {
    return Error(
        trs("Svaret kunne ikke forsegles, fordi nøglen ikke kunne læses fra systemets nøglering.",
            "The answer could not be sealed because the key could not be read from the "
            "system keyring."));
  }
  return Error(
      trs("Svaret kunne ikke forsegles, fordi nøglen ikke kunne gemmes i systemets nøglering.",
          "The answer could not be sealed because the key could not be saved in the system "
          "keyring."));
}

SealKey digest(const SealKey& key, std::string_view text) {
  blake3_hasher hasher;
  blake3_hasher_init_keyed(&hasher, key.data());
  blake3_hasher_update(&hasher, text.data(), text.size());
  SealKey out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

}  // namespace

std::string seal_of(const SealKey& key, std::string_view text) {
  const SealKey d = digest(key, text);
  return hex_lower(d.data(), d.size());
}

std::optional<SealKey> seal_key() {
  KeyState& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.decided) decide(s);
  return s.key;
}

Result<std::string> seal_text(std::string_view text) {
  auto key = seal_key();
  if (!key) {
    // seal_key has released the mutex by now; it is not recursive, so locking it here while still
    // held would hang.
    std::lock_guard lock(state().mutex);
    return std::unexpected(missing_key_error(state().why));
  }
  return seal_of(*key, text);
}

bool seal_check(std::string_view text, std::string_view seal) {
  auto key = seal_key();
  if (!key) return false;
  auto wanted = from_hex(seal);
  if (!wanted) return false;
  const SealKey got = digest(*key, text);
  // Compares in constant time, so the duration does not show how many leading bytes matched.
  return CRYPTO_memcmp(got.data(), wanted->data(), got.size()) == 0;
}

void register_seal_commands() {
  bind_command("seal_text", [](const CallContext&, const Json& args) -> Reply {
    auto seal = seal_text(args.at("text").get_ref<const std::string&>());
    if (!seal) return std::unexpected(seal.error());
    return Json(std::move(*seal));
  });
  bind_command("seal_check", [](const CallContext&, const Json& args) -> Reply {
    return Json(seal_check(args.at("text").get_ref<const std::string&>(),
                           args.at("seal").get_ref<const std::string&>()));
  });
}

void reset_seal_key_for_testing() {
  KeyState& s = state();
  std::lock_guard lock(s.mutex);
  s.decided = false;
  s.key.reset();
  s.why = Missing::None;
}

}  // namespace penvik
