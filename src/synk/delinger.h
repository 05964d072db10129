// Shares made on this computer: what only this computer knows of them
// (delinger.json in the data folder: the shared file, the document at the
// moment of sharing, the shared range, the pieces kept at home and each
// guest's link with the state of the last fetch), the share commands that
// join it with the server's view, and the merge of a guest's version back
// into the writer's present text. Positions count UTF-16 code units, as the
// editor does.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "files/merge.h"
#include "synk/klient.h"

namespace penvik::synk {

// A piece cut out of the shared range and kept at home.
struct Removed {
  std::uint64_t at = 0;  // its position in `base`
  std::string text;
  bool operator==(const Removed&) const = default;
};

struct LocalLink {
  std::string id;
  std::string name;
  std::string url;
  // The whole document as it reads with this guest's last fetched version
  // merged in; the snapshot at creation.
  std::string shadow;
  std::uint64_t fetched_rev = 1;
  bool operator==(const LocalLink&) const = default;
};

struct LocalShare {
  std::string id;
  std::string path;
  std::string title;
  std::int64_t created = 0;
  std::string snapshot;
  std::uint64_t from = 0;  // the shared range [from, to) of `snapshot`
  std::uint64_t to = 0;
  std::string base;  // what the guests received
  std::vector<Removed> removed;
  std::vector<LocalLink> links;
  bool operator==(const LocalShare&) const = default;
};

// Held around every read-change-write of delinger.json, never across a
// request; readers that change nothing go without it.
std::mutex& shares_lock();

// The list, empty when the file does not exist; never creates it.
Result<std::vector<LocalShare>> read_shares();
// Replaces the file whole (mode 0600 when new: it holds the guests' links).
Status write_shares(const std::vector<LocalShare>& shares);

// The file's text: two-blank indentation, no final line break.
std::string shares_text(const std::vector<LocalShare>& shares);
// The file's text read strictly; the failure is the reader's description.
Result<std::vector<LocalShare>> parse_shares(std::string_view text);

// The writer's name for guests: `author_name` (the settings' name, else the
// account's).
std::string share_author();

// One share as the interface sees it: the server's record with the local
// path, link addresses and fetched revisions.
Json merge_share_record(const ShareInfo& server, const LocalShare* local);

// Every "<!--", optional white space, "kx:" (any case) becomes "<!-- gæst:",
// so that a guest's comment never passes for one of the program's tags.
std::string rewrite_guest_tags(std::string_view text);

// The guest's text with the pieces kept at home put back.
std::string guest_part(const LocalShare& share, std::string_view guest);

struct MergeOutcome {
  enum class Kind { nothing, changes, conflict };
  Kind kind = Kind::nothing;
  std::vector<TextChange> changes;  // changes: positions in the present text
  std::string shadow;               // changes: the guest's whole document
  std::string part;                 // conflict: the guest's part
};
Json merge_outcome_json(const MergeOutcome& outcome);

// The guest's edits since the last fetch (`shadow`) merged into `current`.
MergeOutcome merge_guest_text(const LocalShare& share, std::string_view shadow,
                              std::string_view guest, std::string_view current);

// Binds "share_create", "share_list", "share_fetched", "share_end" and
// "share_merge".
void register_share_commands();

}  // namespace penvik::synk
