// An in-memory credential store for tests, with switches for a store that
// refuses writes and for bytes that another program left under a target.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/credentials.h"

namespace penvik {

class FakeCredentialStore : public CredentialStore {
 public:
  struct Item {
    std::string user;
    std::string bytes;
  };

  std::optional<std::string> read(std::string_view target) override;
  Result<std::optional<std::string>> lookup(std::string_view target) override;
  Status write(std::string_view target, std::string_view user, std::string_view secret) override;
  bool remove(std::string_view target) override;

  // No store answers: writes fail, reads are absent, removals report false.
  void set_unavailable(bool unavailable);
  // Reads and lookups fail as a locked keyring does; writes still work, so a
  // caller that replaced the item on a failed read would be caught.
  void set_read_fails(bool fails);
  // Writes fail while reads still answer.
  void set_write_fails(bool fails);
  // Stores raw bytes as another program might have.
  void put_raw(std::string_view target, std::string_view user, std::string_view bytes);
  std::optional<Item> item(std::string_view target) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Item, std::less<>> items_;
  bool unavailable_ = false;
  bool read_fails_ = false;
  bool write_fails_ = false;
};

}  // namespace penvik
