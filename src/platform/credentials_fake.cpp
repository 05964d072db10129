/*
 * Keeps items in a map and answers like the keyring store, with failures switched on by flags. One
 * mutex guards the map and the flags, so a test may change them while other threads use the store.
 * The flags are independent, and each operation checks those that concern it before it touches the
 * map. put_raw and item ignore them, so a test can prepare and inspect items while the store is
 * "down".
 */
#include "platform/credentials_fake.h"

namespace penvik {

std::optional<std::string> FakeCredentialStore::read(std::string_view target) {
  std::lock_guard lock(mutex_);
  if (unavailable_ || read_fails_) return std::nullopt;
  auto it = items_.find(target);
  if (it == items_.end()) return std::nullopt;
  return secret_text_from_bytes(it->second.bytes);
}

Result<std::optional<std::string>> FakeCredentialStore::lookup(std::string_view target) {
  std::lock_guard lock(mutex_);
  if (unavailable_ || read_fails_) return fail("the fake store does not answer");
  auto it = items_.find(target);
  if (it == items_.end()) return std::optional<std::string>{};
  // Raw bytes, even empty or not UTF-8, where read would answer absent.
  return std::optional<std::string>(it->second.bytes);
}

Status FakeCredentialStore::write(std::string_view target, std::string_view user,
                                  std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (unavailable_ || write_fails_) return std::unexpected(credential_write_error());
  // Replaces user and bytes together when the target exists.
  items_[std::string(target)] = Item{std::string(user), std::string(secret)};
  return {};
}

bool FakeCredentialStore::remove(std::string_view target) {
  std::lock_guard lock(mutex_);
  // The read and write switches do not affect removal.
  if (unavailable_) return false;
  if (auto it = items_.find(target); it != items_.end()) items_.erase(it);
  return true;
}

void FakeCredentialStore::set_unavailable(bool unavailable) {
  std::lock_guard lock(mutex_);
  unavailable_ = unavailable;
}

void FakeCredentialStore::set_read_fails(bool fails) {
  std::lock_guard lock(mutex_);
  read_fails_ = fails;
}

void FakeCredentialStore::set_write_fails(bool fails) {
  std::lock_guard lock(mutex_);
  write_fails_ = fails;
}

void FakeCredentialStore::put_raw(std::string_view target, std::string_view user,
                                  std::string_view bytes) {
  std::lock_guard lock(mutex_);
  items_[std::string(target)] = Item{std::string(user), std::string(bytes)};
}

std::optional<FakeCredentialStore::Item> FakeCredentialStore::item(std::string_view target) const {
  std::lock_guard lock(mutex_);
  auto it = items_.find(target);
  if (it == items_.end()) return std::nullopt;
  // A copy, so it stays valid after the lock is released and the item changes.
  return it->second;
}

}  // namespace penvik
