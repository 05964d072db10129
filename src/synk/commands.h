// The sync commands of the settings: connecting this device to a server and
// pairing others, the dry run, the server bin and restoring from it, and the
// service's controls (status, start, a round now, held deletions,
// disconnecting), with the start-up step that restores the stored status.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "synk/db.h"
#include "synk/kerne/forbered.h"
#include "synk/klient.h"
#include "synk/service.h"

namespace penvik {
struct SynkState;
}

namespace penvik::synk {

// The address as it is stored: trimmed, without trailing "/". Only https,
// or http to this computer, and never with a user name or password in it.
Result<std::string> check_server_address(std::string_view typed);

// The device name as it is registered: trimmed; a blank one is "Pc".
std::string device_name_or_default(std::string_view typed);

struct Registration {
  DeviceToken device;
  bool owner = false;
};

// What a device counts as when the server would not say: the owner exactly
// when it came with the owner key and no pairing code.
bool owner_when_unknown(bool with_code, bool with_owner_key);

// Registers the device at `server` (already checked) with the owner key or a
// pairing code, then asks the server for the device's role.
Result<Registration> register_device_at(std::string_view server, std::string_view name,
                                        const std::optional<std::string>& code,
                                        const std::optional<std::string>& owner_key);

// Empties the four tables, stores the token in the credential store and the
// meta keys server, device, device_id, owner and started, in that order.
Status store_connection(SynkDb& db, std::string_view server, std::string_view name,
                        const Registration& registration);

// The sync root (the Documents folder), created when missing, with its
// marker file; a marker that exists is never rewritten.
Result<std::filesystem::path> prepare_sync_root();
inline constexpr std::string_view kMarkerText = "Penvik synkroniserer denne mappe.\n";

// How a round prepared now would treat every key, acting on nothing.
struct PreviewCounts {
  std::uint64_t same = 0;
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::uint64_t merge = 0;
  std::uint64_t delete_local = 0;
  std::uint64_t delete_remote = 0;
  std::vector<std::pair<std::string, std::string>> skipped;
};
// Keys same, upload, download, merge, deleteLocal, deleteRemote, skipped.
Json preview_counts_json(const PreviewCounts& counts);
Result<PreviewCounts> preview_round(const std::filesystem::path& root, SynkDb& db,
                                    const SynkClient& client);

// Keys path, rev, device, deleted, hash, size.
Json trashed_json(const Trashed& item);
// The bin entry the page sends back; its failure names the missing or
// mistyped key.
Result<Trashed> trashed_from_page(const Json& item);

// Asks the server to give the deleted path its old content again.
Status restore_trashed(const SynkClient& client, const Trashed& item);

// The sync state of the process (the managed state, or one of its own
// where none was created, as in tools and tests).
SynkState& synk_state();

// Under the status lock: connected, the owner flag, not started, the server,
// the device name and the sync root, no error; then "synk-status".
void apply_connection(SynkState& state, const std::string& server, const std::string& device,
                      bool owner, const std::string& root);

// Tells the server to forget this device; the outcome is dropped.
void disconnect_worker(SynkClient client);

// Set-up: the stored connection as the status, the owner check when the
// role is unknown, and the service when synchronisation was started.
void restore_synk_at_start();

// Binds the sync commands of the settings.
// Before a window saves its own text over `file`, the version on disk goes to
// a conflict copy beside it when it is one the sync shares with the other
// devices (its hash is the base's), so the device that wrote it gets it back.
// Answers the copy's path relative to `root`, or nothing when no copy is due.
Result<std::optional<std::string>> keep_shared_version(const std::filesystem::path& root,
                                                       SynkDb& db,
                                                       const std::filesystem::path& file,
                                                       std::string_view device,
                                                       std::string_view stamp);

void register_synk_commands();

}  // namespace penvik::synk
