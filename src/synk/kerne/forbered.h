// The start of every sync round and preview: the sync root's marker, the
// ignore file, the server's change feed, the scan of the sync root with the
// hash cache, and the keys the round decides on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "synk/db.h"
#include "synk/kerne/records.h"
#include "synk/klient.h"

namespace penvik::synk {

// The file that shows that the sync root is the connected folder.
inline constexpr const char* kMarkerName = ".penviksynk";
inline constexpr const char* kIgnoreFileName = ".penviksynk-ignorer";

// What one round did. The preparation fills `skipped`; the round the rest.
struct PassSummary {
  std::vector<std::string> uploaded;
  std::vector<std::string> downloaded;
  std::vector<std::string> deleted_local;
  std::vector<std::string> deleted_remote;
  std::vector<std::string> merged;
  std::vector<std::string> conflicts;
  std::vector<std::string> resurrected;
  // (path, reason) of files that cannot take part.
  std::vector<std::pair<std::string, std::string>> skipped;
  std::uint64_t held_deletes = 0;
  std::vector<std::string> errors;
  bool again = false;
  // (renamed, newer): a text renamed or moved on one device while it was
  // edited on another now stands twice; the first path holds it as it was
  // before the edit, the second the newer text.
  std::vector<std::pair<std::string, std::string>> twice;
};

// The interface's form: uploaded, downloaded, deletedLocal, deletedRemote,
// merged, conflicts, resurrected, skipped, heldDeletes, errors, again, twice.
Json pass_summary_json(const PassSummary& summary);

struct PreparedRound {
  PassSummary summary;
  std::map<std::string, LocalFile> local;
  std::map<std::string, BaseRow> base;
  std::map<std::string, Entry> remote;
  // Ascending byte order: the order of every action of the round.
  std::vector<std::string> keys;
};

// Checks the marker, brings the table remote up to date from the change
// feed (the position is stored after every page), scans `root` and loads
// the last shared state. Symbolic links below the root are never followed;
// a link's key and every key below it are left out of the round.
Result<PreparedRound> prepare_pass(const std::filesystem::path& root, SynkDb& db,
                                   const SynkClient& client);

}  // namespace penvik::synk
