/*
 * Reads, writes and removes secrets in the keyring through blocking libsecret calls, each item
 * found by its `target` attribute. The free functions ask credential_store() on every call, which
 * picks the installed test store or the one shared SecretServiceStore. read folds every failure
 * into "absent", while lookup keeps a missing item apart from one that could not be had. GLib
 * errors are freed here and reach callers only as an empty result, a false or a translated
 * message.
 */
#include "platform/credentials.h"

#include <libsecret/secret.h>

#include <atomic>
#include <string>

#include "core/language.h"

namespace penvik {
namespace {

const SecretSchema* schema() {
  // Kept for the life of the process. The schema's name is checked on lookup
  // too, so items of other programs under the same target are not ours.
  static const SecretSchema* s =
      secret_schema_new("dk.morvela.penvik.Credential", SECRET_SCHEMA_NONE, "target",
                        SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  return s;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      // The lead byte gives the length and the top bits, and each later byte adds six. E2 82 AC
      // starts with 2, then becomes 0x82, then 0x20AC.
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values above U+10FFFF are not UTF-8.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by length: C0 80 decodes to 0, below the 0x80 that two bytes must reach, so
    // it is refused.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

std::atomic<CredentialStore*> g_test_store{nullptr};

}  // namespace

std::optional<std::string> secret_text_from_bytes(std::string_view bytes) {
  // Real and fake stores both read through this rule, so tests see the same "absent" as the
  // program.
  if (bytes.empty() || !valid_utf8(bytes)) return std::nullopt;
  return std::string(bytes);
}

Error credential_write_error() {
  return Error(trs("Nøglen kunne ikke gemmes i systemets nøglering.",
                   "The key could not be saved in the system keyring."));
}

std::optional<std::string> SecretServiceStore::read(std::string_view target) {
  // libsecret takes C strings, and a string_view need not end in a NUL, hence the copy.
  const std::string t(target);
  GError* error = nullptr;
  SecretValue* value =
      secret_password_lookup_binary_sync(schema(), nullptr, &error, "target", t.c_str(), nullptr);
  if (error) g_error_free(error);
  if (!value) return std::nullopt;
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  // The text is copied out before the unref, since `data` belongs to `value`.
  auto text = secret_text_from_bytes(std::string_view(data, length));
  secret_value_unref(value);
  return text;
}

Result<std::optional<std::string>> SecretServiceStore::lookup(std::string_view target) {
  const std::string t(target);
  const auto unanswered = [] {
    return fail(trs("Systemets nøglering svarede ikke.", "The system keyring did not answer."));
  };
  // First ask whether an item exists at all, locked or not, without unlocking:
  // a plain lookup cannot tell a missing item from one it could not open.
  GError* error = nullptr;
  GList* found = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &error,
                                             "target", t.c_str(), nullptr);
  if (error) {
    g_error_free(error);
    g_list_free_full(found, g_object_unref);
    return unanswered();
  }
  if (!found) return std::optional<std::string>{};
  // Only whether something was found matters here; the secret itself comes from the lookup below,
  // which may unlock the keyring.
  g_list_free_full(found, g_object_unref);

  SecretValue* value =
      secret_password_lookup_binary_sync(schema(), nullptr, &error, "target", t.c_str(), nullptr);
  if (error) g_error_free(error);
  // An item was found above, so no value now means it could not be opened, or went away in
  // between. Either way it must not be reported as missing.
  if (!value) return unanswered();
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  // Unlike read, this applies no UTF-8 or emptiness rule, so the caller can see that an unusable
  // item exists.
  std::string bytes(data, length);
  secret_value_unref(value);
  return std::optional<std::string>(std::move(bytes));
}

Status SecretServiceStore::write(std::string_view target, std::string_view user,
                                 std::string_view secret) {
  const std::string t(target);
  // The label is for people looking through the keyring; lookups match on `target` alone, so a
  // changed user still replaces the same item.
  const std::string label = t + " (" + std::string(user) + ")";
  SecretValue* value =
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
  GError* error = nullptr;
  // The default collection: the login keyring, kept across log-outs.
  gboolean ok =
      secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                        nullptr, &error, "target", t.c_str(), nullptr);
  secret_value_unref(value);
  if (error) g_error_free(error);
  if (!ok) return std::unexpected(credential_write_error());
  return {};
}

bool SecretServiceStore::remove(std::string_view target) {
  const std::string t(target);
  GError* error = nullptr;
  secret_password_clear_sync(schema(), nullptr, &error, "target", t.c_str(), nullptr);
  // The call's own result is false also when nothing matched, so only the error decides.
  if (error) {
    g_error_free(error);
    return false;
  }
  return true;
}

CredentialStore& credential_store() {
  // Checked on each call, so a store installed by a test takes effect even after the real one has
  // been built.
  if (CredentialStore* s = g_test_store.load()) return *s;
  static SecretServiceStore store;
  return store;
}

void set_credential_store_for_testing(CredentialStore* store) { g_test_store.store(store); }

std::optional<std::string> read_credential(std::string_view target) {
  return credential_store().read(target);
}

Status write_credential(std::string_view target, std::string_view user, std::string_view secret) {
  return credential_store().write(target, user, secret);
}

bool delete_credential(std::string_view target) { return credential_store().remove(target); }

}  // namespace penvik
