// The credential store: the program's secrets (the Gemini and Mistral keys,
// the sync device token, the sealing key) live in the user's Secret Service
// keyring, never in a file. Each is an item with the attribute `target`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace penvik {

inline constexpr std::string_view kCredentialSynk = "Penvik/Synk";
inline constexpr std::string_view kCredentialGemini = "Penvik/Gemini";
inline constexpr std::string_view kCredentialMistral = "Penvik/Mistral";
inline constexpr std::string_view kCredentialSegl = "Penvik/Segl";

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret, or nothing: missing, empty, not UTF-8 or not readable alike.
  virtual std::optional<std::string> read(std::string_view target) = 0;
  // For a caller that must tell "not there" from "the store did not answer":
  // the stored bytes as they are, nothing when the store answers that there
  // is no item, an error when it could not be asked or would not give the
  // item (no service, a locked keyring).
  virtual Result<std::optional<std::string>> lookup(std::string_view target) = 0;
  // Creates or replaces the item of `target`.
  virtual Status write(std::string_view target, std::string_view user, std::string_view secret) = 0;
  // Removes the item of `target`; a missing item is no failure. True when the
  // store answered.
  virtual bool remove(std::string_view target) = 0;
};

// The rule for a stored secret's bytes: empty or not UTF-8 reads as absent.
std::optional<std::string> secret_text_from_bytes(std::string_view bytes);

// "Nøglen kunne ikke gemmes …" / "The key could not be saved …", in the
// interface language of the moment.
Error credential_write_error();

// The process-wide store: the Secret Service unless a test installed another.
CredentialStore& credential_store();
// Tests: installs `store` (not owned) in place of the Secret Service; null restores it.
void set_credential_store_for_testing(CredentialStore* store);

std::optional<std::string> read_credential(std::string_view target);
Status write_credential(std::string_view target, std::string_view user, std::string_view secret);
// True when the store answered (a missing item included).
bool delete_credential(std::string_view target);

// The Secret Service store (libsecret). No session bus or no service: reads
// are absent, writes fail with the message; nothing falls back to a file.
class SecretServiceStore : public CredentialStore {
 public:
  std::optional<std::string> read(std::string_view target) override;
  Result<std::optional<std::string>> lookup(std::string_view target) override;
  Status write(std::string_view target, std::string_view user, std::string_view secret) override;
  bool remove(std::string_view target) override;
};

}  // namespace penvik
