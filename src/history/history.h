// The version history: historik.sqlite in the data folder. Every save and
// open of a text leaves a version; texts are stored once per content,
// compressed with zstd and addressed by their BLAKE3 digest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/lock.h"
#include "core/result.h"
#include "history/authorship.h"
#include "history/change_summary.h"

struct sqlite3;

namespace penvik {

// What made a version.
inline constexpr std::string_view kSourceApp = "app";            // a save from the program
inline constexpr std::string_view kSourceFirst = "first";        // first sight when opened
inline constexpr std::string_view kSourceExternal = "external";  // changed by another program
inline constexpr std::string_view kSourceRestore = "restore";    // kept before a restore

// A save from the program folds into the newest version while that version
// started at most this long ago.
inline constexpr std::int64_t kFoldWindowMs = 599'999;

inline constexpr const char* kHistoryFileName = "historik.sqlite";

// The one connection to historik.sqlite behind its lock. A holder that fails
// (throws) while holding the lock leaves it poisoned for good.
class HistoryDb {
 public:
  explicit HistoryDb(sqlite3* conn) : conn_(conn) {}
  ~HistoryDb();
  HistoryDb(const HistoryDb&) = delete;
  HistoryDb& operator=(const HistoryDb&) = delete;

  // Time of the last thinning (0: not yet in this process), behind a lock
  // of its own; never taken together with the connection's lock.
  PoisonableMutex prune_mutex;
  std::int64_t last_prune_ms = 0;

 private:
  friend class HistoryLock;
  sqlite3* conn_;
  std::mutex mutex_;
  bool poisoned_ = false;
};

// The held lock of the connection.
class HistoryLock {
 public:
  explicit HistoryLock(HistoryDb& db);
  ~HistoryLock();
  HistoryLock(HistoryLock&& other) noexcept;
  HistoryLock(const HistoryLock&) = delete;
  HistoryLock& operator=(const HistoryLock&) = delete;
  HistoryLock& operator=(HistoryLock&&) = delete;

  sqlite3* conn() const { return db_->conn_; }
  // Marks the lock poisoned, as a failure while holding it does.
  void poison() { db_->poisoned_ = true; }
  bool poisoned() const { return db_->poisoned_; }

 private:
  HistoryDb* db_;
  std::unique_lock<std::mutex> lock_;
  int exceptions_at_start_;
};

// The held lock, or "historikken er låst efter en fejl" /
// "version history is locked after an error" when it was poisoned.
Result<HistoryLock> lock_history(HistoryDb& db);

struct LatestVersion {
  std::int64_t id = 0;
  std::int64_t ts = 0;
  std::string source;
  std::string hash;
  std::int64_t pinned = 0;
  std::int64_t started = 0;
};

// Opens (creating) a history database file, runs the schema batch and the
// two migrations. The error carries SQLite's text.
Result<std::unique_ptr<HistoryDb>> open_history_file(const std::filesystem::path& file);

// Start-up step: opens historik.sqlite in the data folder and registers it as
// the process's history. An unresolved data folder skips the step in silence
// (success, nothing registered). A failed open or migration answers
// "historikken kunne ikke åbnes: " and the error, for the log. A second call
// keeps the history registered first.
Status open_history_db();
// The registered history, or null when there is none.
HistoryDb* history_db();
// The registered history shared with a caller that may outlive the
// registration (a background thread at exit, a test replacing it).
std::shared_ptr<HistoryDb> shared_history_db();
// Tests only: registers `db` (or none) in place of the current one.
void set_history_db_for_testing(std::shared_ptr<HistoryDb> db);

// The key of a path in the table `file`. Paths compare exactly here: two
// paths that differ in letter case are two texts with two histories.
std::string history_path_key(std::string_view path);

// Stores `text` as a version of `path`; a save from the program ("app")
// within the fold window of the newest unpinned "app" version replaces it.
// Gives the id of the version row that now holds the text.
Result<std::int64_t> save_version(HistoryDb& db, std::string_view path, std::string_view text,
                                  const std::vector<Authorship>& authors, std::string_view source);

// Moves the versions kept under `from`, and under every path below it when
// it is a folder, to `to`: a renamed or moved text takes its history along,
// and a new text given the old name starts without it. Versions already
// kept under a new path belong to a text that is no longer there; they are
// set aside, kept but shown for no path. All or nothing.
Status move_history(HistoryDb& db, std::string_view from, std::string_view to);

// Notes the text the program is about to write to `path` (its digest and
// authors), before the write: when the program is killed before the
// version is stored, the next opening knows the file holds its own text.
Status note_program_write(HistoryDb& db, std::string_view path, std::string_view text,
                          const std::vector<Authorship>& authors);

// The program's last write to a path, as noted.
struct ProgramWrite {
  std::string hash;  // BLAKE3 of the written text
  std::vector<Authorship> authors;
};

// These run on a connection whose lock the caller holds.
// The last write noted for `path`, or none (also when it cannot be read).
std::optional<ProgramWrite> program_write(sqlite3* conn, std::string_view path);
Result<std::optional<LatestVersion>> latest_version(sqlite3* conn, std::int64_t file_id);
Result<std::optional<std::string>> previous_version(sqlite3* conn, std::int64_t file_id,
                                                    std::int64_t ts, std::int64_t id);
// The stored text and the authors read from `authors_text` (an empty list
// when that does not read).
Result<std::pair<std::string, std::vector<Authorship>>> load_version(sqlite3* conn,
                                                                     std::string_view hash,
                                                                     std::string_view authors_text);

// Content helpers, exposed for tests and the benchmark.
std::string compress_text(std::string_view text);
std::string decompress_text(std::string_view stored);

// One element of the answer of "history_list".
struct VersionEntry {
  std::int64_t id = 0;
  std::int64_t ts = 0;
  std::string source;
  std::optional<std::string> label;
  std::int64_t chars = 0;  // bytes of UTF-8, as stored
  std::optional<Summary> summary;
  std::int64_t file_id = 0;  // not part of the answer
};

// {"id","ts","source","label","chars","summary"} in that order.
Json version_entry_json(const VersionEntry& entry);

// A stored summary: an object with "place", "added" and "removed" (other
// keys ignored) or the three as an array. None when it does not read.
std::optional<Summary> read_stored_summary(std::string_view json);

// Summaries filled in by one listing at most.
inline constexpr std::size_t kSummariesPerListing = 30;

// The versions of a path, latest first, with missing summaries filled in
// for up to kSummariesPerListing of them (each stored at once, so a later
// failure keeps them). Errors carry the database's text.
Result<std::vector<VersionEntry>> list_versions(HistoryDb& db, std::string_view path);

// --- Thinning ---------------------------------------------------------------

inline constexpr std::int64_t kDayMs = 86'400'000;
inline constexpr std::int64_t kPruneIntervalMs = kDayMs;

// A version as the thinning sees it. Protected: not from the program, or
// pinned; never deleted and never takes a bucket's place.
struct PruneCandidate {
  std::int64_t id = 0;
  std::int64_t ts = 0;
  bool is_protected = false;
};

// The ids of one file's versions to delete: per time bucket (hour under two
// weeks, day under 90 days, week beyond) the most recent unprotected version
// older than a day stays, older ones in its bucket go.
std::vector<std::int64_t> versions_to_drop(std::vector<PruneCandidate> candidates, std::int64_t now);

// Texts no version uses any more; runs inside the caller's transaction.
Status delete_orphan_blobs(sqlite3* conn);

// Thins at most once in kPruneIntervalMs per process: none when it was not
// due, else the number of versions deleted (also 0). All or nothing.
Result<std::optional<std::int64_t>> prune_history(HistoryDb& db);

// Runs prune_history and logs "historik udtyndet: {n} versioner" when it
// ran; errors are dropped. Saving calls it after each version it stores.
void prune_history_and_log(HistoryDb& db);

// The thread body started at the end of set-up.
void prune_history_thread();
// Starts prune_history_thread on a guarded thread of its own.
void start_history_thinning();

// Binds "history_list", "history_get", "history_label" and "history_keep".
void register_history_commands();

}  // namespace penvik
