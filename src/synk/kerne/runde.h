// One sync round: the three-way decision per key (local file, last shared
// state, server), the transfers it asks for, merges of texts edited on both
// sides, conflict copies, and the brake on unusually many deletions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "synk/db.h"
#include "synk/kerne/forbered.h"
#include "synk/kerne/records.h"
#include "synk/klient.h"

namespace penvik::synk {

// The codes are fixed: the preview counts by them.
enum class PlanAction : std::uint8_t {
  same = 0,
  upload = 1,
  download = 2,
  delete_remote = 3,
  delete_local = 4,
  revive_upload = 5,
  revive_download = 6,
  merge = 7,
};

// The action for `key` from the local, base and server hashes; no side effects.
PlanAction classify_key(std::string_view key, const std::map<std::string, BaseRow>& base,
                        const std::map<std::string, LocalFile>& local,
                        const std::map<std::string, Entry>& remote);

struct PassContext {
  std::filesystem::path root;
  std::string device_name;
  SynkDb* db = nullptr;
  SynkClient client;
  // The local time as conflict copies name it; the only clock the round reads.
  std::function<std::string()> clock;
  // The user allowed the deletions the brake held back.
  bool allow_deletes = false;
  // Where every conflict copy made is also noted, kept when a round fails
  // or is stopped after making it. Optional.
  std::vector<std::string>* copies = nullptr;
};

// Most deletions a round makes on its own, for `base_rows` rows of table base.
std::uint64_t delete_limit(std::uint64_t base_rows);

// One round. Failures of single keys go to `errors`; a lost connection ends
// the round with the no-connection message, keeping what earlier keys did.
Result<PassSummary> synk_pass(const PassContext& ctx);

}  // namespace penvik::synk
