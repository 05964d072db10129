// The session: the last text, the ten recent texts and the cursor remembered
// for each saved text, kept in memory for the process and in session.json in
// the data folder from one run to the next.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace penvik {

inline constexpr std::size_t kRecentTextsKept = 10;
// Texts above this size are left out of the start screen.
inline constexpr std::uint64_t kRecentHeadMaxBytes = 16'777'216;
inline constexpr std::size_t kRecentHeadChars = 1200;

struct SessionRecord {
  std::optional<std::string> last;
  std::vector<std::string> recent;  // newest first
  // In first-stored order; keys compare component by component, exactly.
  std::vector<std::pair<std::string, std::uint64_t>> cursors;

  bool operator==(const SessionRecord&) const = default;
};

// Reads session.json text. A missing "last" is none and a missing "recent"
// empty; a missing "cursors", a repeated member, a value of the wrong type
// (a negative or fractional cursor included) or anything after the object
// refuses the whole file.
Result<SessionRecord> parse_session(std::string_view text);
// The file form: "last", "recent", "cursors" in that order, two-space indented.
std::string session_to_text(const SessionRecord& record);

// Fills the session from session.json; runs once, on the first use. A file
// that is missing or cannot be read or parsed gives an empty session, silently.
void load_session();
// Writes session.json. Nothing under KX_TEST, and nothing when this run never
// used the session; failures are ignored (the next change or the exit tries again).
void save_session();
// The session's last text becomes `path`; the path moves to the front of the
// recent texts (entries equal after Unicode lower-casing count as one, ten
// kept); a given cursor is stored under exactly this path. Then session.json
// is written and, unless the path was first already, the jump list rebuilt.
// A text that may not be recent (see may_be_recent) only has its cursor
// stored. Does nothing at all under KX_TEST.
void note_recent_document(std::string_view path, std::optional<std::uint64_t> cursor);

// The writer named this text in this run (on the command line, in the open
// dialog): it may be a recent text wherever it lies.
void note_named_text(std::string_view path);

// Whether a text opened or saved may become a recent text: one the writer
// opened inside the libraries (where it leads, for a link), named, or that
// is among the recent texts already; never an emergency copy in the
// program's backup places, nor a new text still untouched (the program
// removes it again).
bool may_be_recent(std::string_view path);

// Whether a recent text may be offered now (the start screen, the jump
// list, the desktop's recent files): it is no emergency copy, and no link
// that now leads outside the libraries (unless named in this run).
bool may_offer_recent(std::string_view path);

// The program removed this text (an untouched new text, one deleted in the
// library): it leaves the recent texts, the last text, its cursor and the
// desktop's recent files. Does nothing at all under KX_TEST.
void forget_recent_document(std::string_view path);
// A text or folder the program moved or renamed from `from` (as the session
// may hold it, or its resolved spelling `from_resolved`) to `to`: the last
// text, the recent texts and the cursors at or below it take their new paths,
// and the desktop's recent files follow. When anything changed, session.json
// is written and the jump list rebuilt. Does nothing at all under KX_TEST.
void follow_moved_in_session(const std::filesystem::path& from,
                             const std::filesystem::path& from_resolved,
                             const std::filesystem::path& to);

// The cursor stored for exactly this path (component by component), or none.
std::optional<std::uint64_t> session_cursor(std::string_view path);
std::optional<std::string> session_last_text();
// A copy of the recent texts, most recent first.
std::vector<std::string> recent_snapshot();
inline std::vector<std::string> recent_texts() { return recent_snapshot(); }

// One recent text as the start screen shows it.
struct RecentDocument {
  std::string path;
  std::string name;    // the file name without its last extension
  std::string folder;  // the name of the folder holding it, or ""
  std::int64_t modified_ms = 0;
  std::string head;  // the first 1,200 characters of the text without its trailer
};
// The record for a text, or none when it is not to be shown: not a text file
// by its extension, missing, not a regular file, above 16 MiB, unreadable.
std::optional<RecentDocument> read_text_head(const std::filesystem::path& path);
Json recent_document_json(const RecentDocument& doc);

// Binds "recent_documents".
void register_session_commands();

// Tests only: an empty session, counted as loaded unless `reload` (then the
// next use reads session.json again).
void reset_session_for_testing(bool reload = false);
// Tests only: stores a cursor as a save outside test mode would.
void set_session_cursor_for_testing(std::string_view path, std::uint64_t cursor);
// Tests only: called instead of rebuilding the jump list (empty: the real one).
void set_jump_list_refresher_for_testing(std::function<void()> refresher);

}  // namespace penvik
