/*
 * Keeps past texts of files in an SQLite database and serves them to the commands bound at the
 * end. A text is stored compressed in blob, once per hash; version rows name it by hash and belong
 * to a file row, so a blob may go only when no version names it. Functions that take a HistoryDb
 * lock it themselves, while those that take a bare sqlite3* rely on their caller for the lock.
 * Saving, moving and thinning each run in one transaction that is rolled back on error. The
 * commands use the database registered by open_history_db.
 */
#include "history/history.h"

#include <sqlite3.h>
#include <zstd.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <map>
#include <set>
#include <system_error>

#include "core/command.h"
#include "core/datafolder.h"
#include "core/dispatch.h"
#include "core/language.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/text.h"
#include "history/authorship.h"
#include "history/change_summary.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/hash.h"
#include "platform/paths.h"

namespace penvik {
namespace {

constexpr int kZstdLevel = 3;
constexpr std::size_t kCompressBuffer = 32 * 1024;
// Bounds for the first buffer of decompress_text. The lower one must not be 0, since the buffer
// grows by doubling; the upper one limits what a size declared in a frame header can allocate in
// advance.
constexpr std::size_t kMinPresize = 8;
constexpr std::size_t kMaxPresize = 32 * 1024 * 1024;
// How long SQLite keeps retrying when another connection holds the lock, before a statement fails
// as busy.
constexpr int kBusyTimeoutMs = 5000;

// Runs at every open, so each statement must be harmless on an existing database. The index
// b_hash_len lets a listing read raw_len without touching the compressed data. No foreign keys are
// declared: keeping blob and version in step is left to the code. last_write is keyed by path, not
// by file id, so a move has to rename it separately.
constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS file(id INTEGER PRIMARY KEY, path TEXT UNIQUE NOT NULL);"
    "CREATE TABLE IF NOT EXISTS blob(hash TEXT PRIMARY KEY, zdata BLOB NOT NULL,"
    " raw_len INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS version(id INTEGER PRIMARY KEY, file_id INTEGER NOT NULL,"
    " ts INTEGER NOT NULL, hash TEXT NOT NULL, source TEXT NOT NULL, authors TEXT NOT NULL,"
    " label TEXT, pinned INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS v_file_ts ON version(file_id, ts);"
    "CREATE INDEX IF NOT EXISTS v_hash ON version(hash);"
    "CREATE INDEX IF NOT EXISTS b_hash_len ON blob(hash, raw_len);"
    "CREATE TABLE IF NOT EXISTS last_write(path TEXT PRIMARY KEY, hash TEXT NOT NULL,"
    " authors TEXT NOT NULL);";

// check must return a row when change has already been made, and takes no parameters.
struct Migration {
  const char* check;
  const char* change;
};

// A new database goes through these as well, because kSchema creates version without the two
// columns. Existing rows get started = ts, so their fold window begins at their own time.
constexpr Migration kMigrations[] = {
    {"SELECT 1 FROM pragma_table_info('version') WHERE name = 'summary'",
     "ALTER TABLE version ADD COLUMN summary TEXT;"},
    {"SELECT 1 FROM pragma_table_info('version') WHERE name = 'started'",
     "ALTER TABLE version ADD COLUMN started INTEGER NOT NULL DEFAULT 0;"
     " UPDATE version SET started = ts;"},
};

// Reads the connection's latest message, so it has to be called right after the failure, before
// another call on the connection replaces it.
std::unexpected<Error> db_error(sqlite3* conn) { return fail(sqlite3_errmsg(conn)); }

// One prepared statement; every value reaches SQLite as a bound parameter.
class Stmt {
 public:
  // A failed prepare is not reported here. It stays in rc_ and comes out at the first step, so
  // callers can bind without checking.
  Stmt(sqlite3* conn, const char* sql) : conn_(conn) {
    rc_ = sqlite3_prepare_v2(conn, sql, -1, &stmt_, nullptr);
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // The null test covers SQL without a statement, which SQLite prepares with SQLITE_OK.
  bool prepared() const { return rc_ == SQLITE_OK && stmt_ != nullptr; }
  // Ready to run again with new values.
  void reset() {
    // Resetting leaves the old values bound, hence the second call. An error already kept in rc_
    // is not cleared.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  int parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

  void bind(int i, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so a temporary such as the result of
    // history_path_key may be bound.
    keep(sqlite3_bind_text64(stmt_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  void bind(int i, std::int64_t value) { keep(sqlite3_bind_int64(stmt_, i, value)); }
  void bind_blob(int i, std::string_view bytes) {
    keep(sqlite3_bind_blob64(stmt_, i, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  }
  void bind_null(int i) { keep(sqlite3_bind_null(stmt_, i)); }

  // SQLITE_ROW or SQLITE_DONE; anything else is an error.
  Result<bool> step() {
    // Reports errors left by prepare or bind, so a statement with a value missing is not run.
    if (!prepared() || rc_ != SQLITE_OK) return db_error(conn_);
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return db_error(conn_);
  }
  // For statements whose rows do not matter; a returned row is ignored.
  Status run() {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    return {};
  }

  std::int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string text(int col) const {
    // The text must be fetched before its byte count, because fetching can convert the value and
    // change its length. NULL reads as an empty string, so callers that care about the difference
    // ask type() first.
    const auto* p = sqlite3_column_text(stmt_, col);
    if (!p) return {};
    return std::string(reinterpret_cast<const char*>(p),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  }
  int type(int col) const { return sqlite3_column_type(stmt_, col); }
  // The view points into SQLite's memory and ends with the next step, reset or destruction of the
  // statement.
  std::string_view blob(int col) const {
    const void* p = sqlite3_column_blob(stmt_, col);
    auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
    if (!p) return {};
    return {static_cast<const char*>(p), n};
  }

 private:
  // The first error wins; later successful binds do not hide it.
  void keep(int rc) {
    if (rc_ == SQLITE_OK && rc != SQLITE_OK) rc_ = rc;
  }
  sqlite3* conn_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

Status exec(sqlite3* conn, const char* sql) {
  if (sqlite3_exec(conn, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return db_error(conn);
  return {};
}

Status prepare_schema(sqlite3* conn) {
  if (auto ok = exec(conn, kSchema); !ok) return ok;
  for (const auto& m : kMigrations) {
    Stmt check(conn, m.check);
    if (!check.prepared()) return db_error(conn);
    if (check.parameter_count() != 0) return fail("the migration check has parameters");
    auto has = check.step();
    if (!has) return std::unexpected(has.error());
    if (*has) continue;
    // check has run to its end at this point, so it no longer holds a read open while the table is
    // altered.
    if (auto ok = exec(conn, m.change); !ok) return ok;
  }
  return {};
}

// Guards the pointer below and nothing more. Work on the connection is guarded by the lock inside
// HistoryDb.
std::mutex g_registry_mutex;
std::shared_ptr<HistoryDb> g_history;

// A summary that cannot be written as JSON becomes none, so a save does not fail over it.
std::optional<std::string> summary_json(std::string_view older, std::string_view newer) {
  auto json = serialize_summary(summarize_change(older, newer));
  if (!json) return std::nullopt;
  return std::move(*json);
}

// None is stored as NULL, which list_versions takes as a summary still to be worked out.
void bind_optional(Stmt& st, int i, const std::optional<std::string>& value) {
  if (value) {
    st.bind(i, *value);
  } else {
    st.bind_null(i);
  }
}

// Runs inside the caller's lock and transaction, and leaves the rollback to the caller. The id
// returned is that of the version now holding the text, which may be an existing row.
Result<std::int64_t> save_in_transaction(sqlite3* conn, std::int64_t now,
                                         std::string_view path,
                                         std::string_view text,
                                         const std::vector<Authorship>& authors,
                                         std::string_view source) {
  const std::string key = history_path_key(path);
  {
    // The path may already be there, and then the insert does nothing and sets no new row id. That
    // is why the id is read with a query of its own.
    Stmt st(conn, "INSERT OR IGNORE INTO file(path) VALUES (?1)");
    st.bind(1, key);
    if (auto ok = st.run(); !ok) return std::unexpected(ok.error());
  }
  std::int64_t file_id = 0;
  {
    Stmt st(conn, "SELECT id FROM file WHERE path = ?1");
    st.bind(1, key);
    auto row = st.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail("Query returned no rows");
    file_id = st.int64(0);
  }

  const std::string hash = blake3_hex(text);
  {
    // Looking first saves compressing a text that is already stored, whether by this file or
    // another.
    Stmt st(conn, "SELECT 1 FROM blob WHERE hash = ?1");
    st.bind(1, hash);
    auto row = st.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) {
      std::string zdata = compress_text(text);
      Stmt ins(conn, "INSERT INTO blob(hash, zdata, raw_len) VALUES (?1, ?2, ?3)");
      ins.bind(1, hash);
      ins.bind_blob(2, zdata);
      // The uncompressed size in bytes, which listings report without unpacking the text.
      ins.bind(3, static_cast<std::int64_t>(text.size()));
      if (auto ok = ins.run(); !ok) return std::unexpected(ok.error());
    }
  }

  // Authors that cannot be written as JSON are stored as an empty list, so the text itself is
  // still saved.
  const std::string authors_json = authorships_to_json(authors).value_or("[]");

  auto latest = latest_version(conn, file_id);
  if (!latest) return std::unexpected(latest.error());

  std::optional<std::string> summary;
  if (*latest) {
    const LatestVersion& last = **latest;
    // Only the latest version is compared: saving A, B, A makes three versions, while A, A makes
    // one. The existing row keeps its authors and source.
    if (last.hash == hash) {
      // Kept before a restore: the next save must not fold the restored
      // text over it, or the text it replaces would leave the history.
      if (source == kSourceRestore && last.source == kSourceApp) {
        Stmt st(conn, "UPDATE version SET started = ?1 WHERE id = ?2");
        // Folding needs now >= last.ts, so from here on now - started is at least kFoldWindowMs +
        // 1 and the fold test fails.
        st.bind(1, last.ts - kFoldWindowMs - 1);
        st.bind(2, last.id);
        if (auto ok = st.run(); !ok) return std::unexpected(ok.error());
      }
      return last.id;
    }

    // The window is measured from started and not from ts, so a long run of saves cannot stretch
    // one version without limit: a save exactly kFoldWindowMs after started still folds, one a
    // millisecond later makes a new row. A named version is pinned and is not overwritten.
    const bool fold = source == kSourceApp && last.source == kSourceApp && last.pinned == 0 &&
                      now >= last.ts && now - last.started <= kFoldWindowMs;
    if (fold) {
      // The folded text is about to go, so the summary compares with the version before it. If
      // there is none, the summary stays NULL.
      auto before = previous_version(conn, file_id, last.ts, last.id);
      if (!before) return std::unexpected(before.error());
      if (*before) summary = summary_json(**before, text);
      {
        // started is left alone, so the fold window keeps its beginning, and the row keeps its id.
        Stmt st(conn, "UPDATE version SET ts = ?1, hash = ?2, authors = ?3, summary = ?4 WHERE id = ?5");
        st.bind(1, now);
        st.bind(2, hash);
        st.bind(3, authors_json);
        bind_optional(st, 4, summary);
        st.bind(5, last.id);
        if (auto ok = st.run(); !ok) return std::unexpected(ok.error());
      }
      {
        // Has to follow the update, since until then this row still names the old hash. The
        // condition spares a text that another version shares, in this file or another.
        Stmt st(conn,
                "DELETE FROM blob WHERE hash = ?1 AND NOT EXISTS (SELECT 1 FROM version WHERE hash = ?1)");
        st.bind(1, last.hash);
        if (auto ok = st.run(); !ok) return std::unexpected(ok.error());
      }
      return last.id;
    }

    // Only the text of the pair is used, to compare the new text with it.
    auto older = load_version(conn, last.hash, "");
    if (!older) return std::unexpected(older.error());
    summary = summary_json(older->first, text);
    // The clock was set back: a time below the latest version's would sort
    // the new text under it, and it would not be the latest. Equal times
    // sort by id, so the new row comes first.
    if (now < last.ts) now = last.ts;
  }

  // ?2 appears twice, so a new version starts its fold window at its own time.
  Stmt st(conn,
          "INSERT INTO version(file_id, ts, hash, source, authors, summary, started)"
          " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?2)");
  st.bind(1, file_id);
  st.bind(2, now);
  st.bind(3, hash);
  st.bind(4, source);
  st.bind(5, authors_json);
  bind_optional(st, 6, summary);
  if (auto ok = st.run(); !ok) return std::unexpected(ok.error());
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(conn));
}

}  // namespace

// Accepts a null connection, and waits with the real close until remaining statements are
// finalized.
HistoryDb::~HistoryDb() { sqlite3_close_v2(conn_); }

// The count of exceptions in flight is noted so that a lock taken during some other unwinding is
// not mistaken for one left by an exception.
HistoryLock::HistoryLock(HistoryDb& db)
    : db_(&db), lock_(db.mutex_), exceptions_at_start_(std::uncaught_exceptions()) {}

// After the move the source no longer owns the lock, so its destructor does not mark the database.
HistoryLock::HistoryLock(HistoryLock&& other) noexcept
    : db_(other.db_), lock_(std::move(other.lock_)), exceptions_at_start_(other.exceptions_at_start_) {}

// Members are destroyed after this body, so poisoned_ is set while the mutex is still held.
HistoryLock::~HistoryLock() {
  // Unwinding out of a holder: whatever it was doing may be half done.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_start_) db_->poisoned_ = true;
}

// The lock lives in the returned Result, so the caller must keep that variable for as long as it
// uses the connection. It fails when an earlier holder left by an exception.
Result<HistoryLock> lock_history(HistoryDb& db) {
  HistoryLock lock(db);
  if (lock.poisoned()) {
    return fail(trs("historikken er låst efter en fejl", "version history is locked after an error"));
  }
  return lock;
}

Result<std::unique_ptr<HistoryDb>> open_history_file(const std::filesystem::path& file) {
  sqlite3* conn = nullptr;
  prepare_private_file(file);
  // SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection, so threads that share it
  // depend on HistoryLock.
  int rc = sqlite3_open_v2(file.c_str(), &conn,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                               SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still give a handle, which carries the message and has to be closed;
    // without one, the text comes from the result code.
    std::string message = conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc);
    sqlite3_close_v2(conn);
    return fail(std::move(message));
  }
  // From here the HistoryDb owns the connection, and a failure in the schema closes it on return.
  auto db = std::make_unique<HistoryDb>(conn);
  // Set before the schema work, which may already have to wait for another connection.
  sqlite3_busy_timeout(conn, kBusyTimeoutMs);
  if (auto ok = prepare_schema(conn); !ok) return std::unexpected(ok.error());
  return db;
}

Status open_history_db() {
  auto folder = data_folder();
  // Having no data folder is not an error: nothing is registered, and the commands handle that.
  if (!folder) return {};
  std::filesystem::path file = *folder / kHistoryFileName;
  (void)make_dirs(file.parent_path(), 0700);  // the open reports a failure
  auto db = open_history_file(file);
  if (!db) return fail("historikken kunne ikke åbnes: " + db.error().message);
  std::lock_guard guard(g_registry_mutex);
  // The first registration stays. If one exists, the connection just opened is closed again on
  // return.
  if (!g_history) g_history = std::shared_ptr<HistoryDb>(std::move(*db));
  return {};
}

// The pointer is good only while the registration lasts. Code that may outlive it takes
// shared_history_db instead.
HistoryDb* history_db() {
  std::lock_guard guard(g_registry_mutex);
  return g_history.get();
}

std::shared_ptr<HistoryDb> shared_history_db() {
  std::lock_guard guard(g_registry_mutex);
  return g_history;
}

void set_history_db_for_testing(std::shared_ptr<HistoryDb> db) {
  std::lock_guard guard(g_registry_mutex);
  g_history = std::move(db);
}

// The single place where a path becomes a database key. Both lookups and writes go through it, so
// a change here would leave rows under old keys unfound.
std::string history_path_key(std::string_view path) { return std::string(path); }

Result<std::int64_t> save_version(HistoryDb& db, std::string_view path, std::string_view text,
                                  const std::vector<Authorship>& authors, std::string_view source) {
  // Taken before waiting for the lock, so a save that waited can be older than the latest version;
  // save_in_transaction then raises its time. A clock before 1970 counts as 0.
  const std::int64_t now = std::max<std::int64_t>(0, wall_ms());
  auto lock = lock_history(db);
  if (!lock) return std::unexpected(lock.error());
  sqlite3* conn = lock->conn();
  if (auto ok = exec(conn, "BEGIN DEFERRED"); !ok) return std::unexpected(ok.error());
  auto saved = save_in_transaction(conn, now, path, text, authors, source);
  if (saved) {
    if (auto ok = exec(conn, "COMMIT"); !ok) {
      // A failed COMMIT can leave the transaction open, and the next BEGIN on this connection
      // would then fail.
      exec(conn, "ROLLBACK");
      return std::unexpected(ok.error());
    }
    return saved;
  }
  exec(conn, "ROLLBACK");
  return saved;
}

namespace {

// The key a set-aside file row takes: no path begins with "(", so no text
// ever finds it, and its id keeps it unique.
constexpr const char* kSetAside = "UPDATE file SET path = '(flyttet ' || id || ') ' || path WHERE path = ?1";

Status move_in_transaction(sqlite3* conn, const std::string& from, const std::string& to) {
  // The slash keeps a folder from matching its neighbours: moving /n/a takes /n/a/x.md along but
  // not /n/ab.md.
  const std::string below = from.ends_with('/') ? from : from + "/";
  std::vector<std::pair<std::string, std::string>> moves;  // old key, new key
  {
    // The moves are collected before any row changes, because updating path during this scan could
    // make it meet the same row twice.
    Stmt st(conn, "SELECT path FROM file");
    for (;;) {
      auto row = st.step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      std::string key = st.text(0);
      if (key == from) {
        moves.emplace_back(std::move(key), to);
      } else if (key.starts_with(below)) {
        // From /n/a to /n/b, the key /n/a/x.md keeps its tail x.md and becomes /n/b/x.md.
        std::string moved = to + "/" + key.substr(below.size());
        moves.emplace_back(std::move(key), std::move(moved));
      }
    }
  }
  // A text without versions of its own still must not show another's.
  if (moves.empty()) moves.emplace_back(from, to);
  for (const auto& [old_key, new_key] : moves) {
    {
      Stmt st(conn, kSetAside);
      st.bind(1, new_key);
      if (auto ok = st.run(); !ok) return ok;
    }
    {
      Stmt st(conn, "UPDATE file SET path = ?1 WHERE path = ?2");
      st.bind(1, new_key);
      st.bind(2, old_key);
      if (auto ok = st.run(); !ok) return ok;
    }
    {
      // The target's note is deleted first, since path is the primary key here and the rename
      // below would otherwise collide.
      Stmt st(conn, "DELETE FROM last_write WHERE path = ?1");
      st.bind(1, new_key);
      if (auto ok = st.run(); !ok) return ok;
    }
    {
      Stmt st(conn, "UPDATE last_write SET path = ?1 WHERE path = ?2");
      st.bind(1, new_key);
      st.bind(2, old_key);
      if (auto ok = st.run(); !ok) return ok;
    }
  }
  return {};
}

}  // namespace

Status move_history(HistoryDb& db, std::string_view from, std::string_view to) {
  const std::string old_key = history_path_key(from);
  const std::string new_key = history_path_key(to);
  // Equal or empty keys count as done. Without this, moving a path onto itself would set its own
  // row aside.
  if (old_key == new_key || old_key.empty() || new_key.empty()) return {};
  auto lock = lock_history(db);
  if (!lock) return std::unexpected(lock.error());
  sqlite3* conn = lock->conn();
  // The move reads before it writes. Taking the write lock at the start avoids a transaction that
  // has read and then cannot upgrade because another connection wrote in between.
  if (auto ok = exec(conn, "BEGIN IMMEDIATE"); !ok) return ok;
  auto moved = move_in_transaction(conn, old_key, new_key);
  // COMMIT's result takes the place of the move's, so one test below covers both kinds of failure.
  if (moved) moved = exec(conn, "COMMIT");
  if (!moved) exec(conn, "ROLLBACK");
  return moved;
}

Status note_program_write(HistoryDb& db, std::string_view path, std::string_view text,
                          const std::vector<Authorship>& authors) {
  auto lock = lock_history(db);
  if (!lock) return std::unexpected(lock.error());
  // There is one row per path, and a later write replaces the earlier hash and authors. A single
  // statement needs no explicit transaction.
  Stmt st(lock->conn(),
          "INSERT INTO last_write(path, hash, authors) VALUES (?1, ?2, ?3)"
          " ON CONFLICT(path) DO UPDATE SET hash = excluded.hash, authors = excluded.authors");
  st.bind(1, history_path_key(path));
  st.bind(2, blake3_hex(text));
  st.bind(3, authorships_to_json(authors).value_or("[]"));
  return st.run();
}

std::optional<ProgramWrite> program_write(sqlite3* conn, std::string_view path) {
  Stmt st(conn, "SELECT hash, authors FROM last_write WHERE path = ?1");
  st.bind(1, history_path_key(path));
  auto row = st.step();
  // A database error and an absent row look the same to the caller.
  if (!row || !*row) return std::nullopt;
  // Unreadable authors become an empty list, while the hash is still returned.
  return ProgramWrite{st.text(0), read_authorships_text(st.text(1)).value_or(std::vector<Authorship>{})};
}

Result<std::optional<LatestVersion>> latest_version(sqlite3* conn, std::int64_t file_id) {
  Stmt st(conn,
          "SELECT id, ts, source, hash, pinned, started FROM version WHERE file_id = ?1"
          " ORDER BY ts DESC, id DESC LIMIT 1");
  st.bind(1, file_id);
  auto row = st.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<LatestVersion>();
  // Filled by position, so the columns of the SELECT and the members of LatestVersion must change
  // together.
  return LatestVersion{st.int64(0), st.int64(1), st.text(2), st.text(3), st.int64(4), st.int64(5)};
}

Result<std::optional<std::string>> previous_version(sqlite3* conn, std::int64_t file_id,
                                                    std::int64_t ts, std::int64_t id) {
  // Compares the pair of ts and id, so equal times still have an order: with ids 5 and 6 both at
  // 100, the version before 6 is 5. A test on ts alone would skip it.
  Stmt st(conn,
          "SELECT hash, authors FROM version WHERE file_id = ?1 AND (ts < ?2 OR (ts = ?2 AND id < ?3))"
          " ORDER BY ts DESC, id DESC LIMIT 1");
  st.bind(1, file_id);
  st.bind(2, ts);
  st.bind(3, id);
  auto row = st.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  auto loaded = load_version(conn, st.text(0), st.text(1));
  if (!loaded) return std::unexpected(loaded.error());
  return std::optional<std::string>(std::move(loaded->first));
}

// A missing text is an error, but unreadable authors only give an empty list, so the text can
// still be shown.
Result<std::pair<std::string, std::vector<Authorship>>> load_version(sqlite3* conn,
                                                                     std::string_view hash,
                                                                     std::string_view authors_text) {
  Stmt st(conn, "SELECT zdata FROM blob WHERE hash = ?1");
  st.bind(1, hash);
  auto row = st.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return fail("Query returned no rows");
  // SQLite does not enforce the declared column type, so the value's own type is checked.
  if (st.type(0) != SQLITE_BLOB) return fail("Invalid column type at index 0, name zdata");
  // The view from blob() is used up while st is alive. decompress_text can return the stored bytes
  // unchanged, so the result goes through utf8_lossy before it is used as text.
  std::string text = utf8_lossy(decompress_text(st.blob(0)));
  auto authors = read_authorships_text(authors_text);
  return std::pair{std::move(text), authors ? std::move(*authors) : std::vector<Authorship>()};
}

// Falls back to the plain text when zstd fails. decompress_text does the matching thing and
// returns bytes it cannot unpack, so such a text can still be read.
std::string compress_text(std::string_view text) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (!cctx) return std::string(text);
  std::string out;
  bool ok = !ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kZstdLevel));
  if (ok) {
    // Declares the size in the frame header, so a reader can size its buffer.
    ok = !ZSTD_isError(ZSTD_CCtx_setPledgedSrcSize(cctx, text.size()));
  }
  std::vector<char> buffer(kCompressBuffer);
  ZSTD_inBuffer in{text.data(), text.size(), 0};
  while (ok) {
    ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
    // With ZSTD_e_end the result is what remains to be flushed. A text that compresses to more
    // than the 32 KiB buffer takes several rounds, and 0 ends the loop.
    std::size_t left = ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_end);
    if (ZSTD_isError(left)) {
      ok = false;
      break;
    }
    out.append(buffer.data(), o.pos);
    if (left == 0) break;
  }
  ZSTD_freeCCtx(cctx);
  if (!ok) return std::string(text);
  return out;
}

std::string decompress_text(std::string_view stored) {
  if (stored.empty()) return {};
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (!dctx) return std::string(stored);
  std::size_t capacity = ZSTD_DStreamOutSize();
  unsigned long long declared = ZSTD_getFrameContentSize(stored.data(), stored.size());
  // Both markers are huge unsigned values, and without this test they would be clamped to the full
  // 32 MiB.
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
    // A declared 3 bytes gives a buffer of 8. A declared 100 MiB starts at 32 MiB and grows to 64
    // and then 128 in the loop.
    capacity = static_cast<std::size_t>(
        std::clamp<unsigned long long>(declared, kMinPresize, kMaxPresize));
  }
  std::string out(capacity, '\0');
  std::size_t used = 0;
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  bool ok = true;
  while (true) {
    // Makes sure there is room before each call, because the cut-short test below takes unused
    // room as a sign that the decoder wants more input.
    if (used == out.size()) out.resize(out.size() * 2);
    ZSTD_outBuffer o{out.data() + used, out.size() - used, 0};
    std::size_t ret = ZSTD_decompressStream(dctx, &o, &in);
    if (ZSTD_isError(ret)) {
      ok = false;
      break;
    }
    used += o.pos;
    // 0 means a frame has ended. If input remains, the loop goes on with it as a further frame.
    if (ret == 0 && in.pos == in.size) break;
    // All input taken, room left, frame unfinished: the data was cut short.
    if (in.pos == in.size && o.pos < o.size) {
      ok = false;
      break;
    }
  }
  ZSTD_freeDCtx(dctx);
  if (!ok) return std::string(stored);
  // Cuts off the unused part of the buffer.
  out.resize(used);
  return out;
}

// --- Listing ---------------------------------------------------------------

namespace {

// Accepts 0 to 4,294,967,295. The signed branch serves values held as signed, where a negative one
// is refused.
std::optional<std::uint32_t> read_u32(const Json& v) {
  if (!v.is_number_integer()) return std::nullopt;  // also refuses fractions
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(n);
  }
  auto n = v.get<std::int64_t>();
  if (n < 0 || n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

// Uses the same three keys as serialize_summary, but as a Json value to be placed inside a version
// entry.
Json summary_json_value(const Summary& s) {
  Json out = Json::object();
  out["place"] = s.place;
  out["added"] = s.added;
  out["removed"] = s.removed;
  return out;
}

}  // namespace

// Anything unexpected gives none, and list_versions then works the summary out again and
// overwrites the stored text.
std::optional<Summary> read_stored_summary(std::string_view json) {
  auto parsed = parse_json(json);
  if (!parsed) return std::nullopt;
  const Json* place = nullptr;
  const Json* added = nullptr;
  const Json* removed = nullptr;
  if (parsed->is_object()) {
    auto find = [&](const char* key) -> const Json* {
      auto it = parsed->find(key);
      return it == parsed->end() ? nullptr : &*it;
    };
    place = find("place");
    added = find("added");
    removed = find("removed");
  } else if (parsed->is_array() && parsed->size() == 3) {
    place = &(*parsed)[0];
    added = &(*parsed)[1];
    removed = &(*parsed)[2];
  }
  if (!place || !added || !removed || !place->is_string()) return std::nullopt;
  auto a = read_u32(*added);
  auto r = read_u32(*removed);
  if (!a || !r) return std::nullopt;
  return Summary{place->get<std::string>(), *a, *r};
}

// Label and summary are written as null when absent, so the keys are the same for every entry.
// file_id is left out.
Json version_entry_json(const VersionEntry& entry) {
  Json out = Json::object();
  out["id"] = entry.id;
  out["ts"] = entry.ts;
  out["source"] = entry.source;
  out["label"] = entry.label ? Json(*entry.label) : Json(nullptr);
  out["chars"] = entry.chars;
  out["summary"] = entry.summary ? summary_json_value(*entry.summary) : Json(nullptr);
  return out;
}

namespace {

// Computes and stores the summary of one listed version against the one
// before it; the entry gets it too.
Status fill_summary(sqlite3* conn, VersionEntry& entry) {
  std::string hash;
  std::string authors;
  {
    Stmt st(conn, "SELECT hash, authors FROM version WHERE id = ?1");
    st.bind(1, entry.id);
    auto row = st.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail("Query returned no rows");
    hash = st.text(0);
    authors = st.text(1);
  }
  auto text = load_version(conn, hash, authors);
  if (!text) return std::unexpected(text.error());
  auto before = previous_version(conn, entry.file_id, entry.ts, entry.id);
  if (!before) return std::unexpected(before.error());
  // The oldest version has nothing to be compared with, and its summary stays NULL.
  if (!*before) return {};
  Summary summary = summarize_change(**before, text->first);
  auto json = serialize_summary(summary);
  // Not an error: the entry goes out without a summary, and a later listing tries again.
  if (!json) return {};
  Stmt st(conn, "UPDATE version SET summary = ?1 WHERE id = ?2");
  st.bind(1, *json);
  st.bind(2, entry.id);
  if (auto ok = st.run(); !ok) return ok;
  // Set after the update has succeeded, so the entry does not show a summary that was not stored.
  entry.summary = std::move(summary);
  return {};
}

}  // namespace

Result<std::vector<VersionEntry>> list_versions(HistoryDb& db, std::string_view path) {
  auto lock = lock_history(db);
  if (!lock) return std::unexpected(lock.error());
  sqlite3* conn = lock->conn();
  std::vector<VersionEntry> entries;
  {
    // INDEXED BY makes SQLite use the index that already holds raw_len, and the statement fails to
    // prepare if that index is gone. The inner join leaves out a version whose blob is missing.
    Stmt st(conn,
            "SELECT v.id, v.ts, v.source, v.label, b.raw_len, v.summary, v.file_id FROM version v\n"
            "             JOIN file f ON f.id = v.file_id JOIN blob b INDEXED BY b_hash_len ON b.hash = v.hash\n"
            "             WHERE f.path = ?1 ORDER BY v.ts DESC, v.id DESC");
    st.bind(1, history_path_key(path));
    while (true) {
      auto row = st.step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      VersionEntry e;
      e.id = st.int64(0);
      e.ts = st.int64(1);
      e.source = st.text(2);
      if (st.type(3) != SQLITE_NULL) e.label = st.text(3);
      e.chars = st.int64(4);
      if (st.type(5) != SQLITE_NULL) e.summary = read_stored_summary(st.text(5));
      e.file_id = st.int64(6);
      entries.push_back(std::move(e));
    }
  }
  std::size_t handled = 0;
  // i + 1 leaves out the last entry, which is the oldest, and also copes with an empty list. The
  // limit keeps one listing from unpacking a long history at once; the rest are filled in by later
  // listings. An attempt that yields no summary counts too.
  for (std::size_t i = 0; i + 1 < entries.size() && handled < kSummariesPerListing; ++i) {
    if (entries[i].summary) continue;
    ++handled;
    if (auto ok = fill_summary(conn, entries[i]); !ok) return std::unexpected(ok.error());
  }
  return entries;
}

// --- Thinning ---------------------------------------------------------------

namespace {

constexpr std::int64_t kHourMs = 3'600'000;
constexpr std::int64_t kWeekMs = 604'800'000;
constexpr std::int64_t kHourTierUntilMs = 1'209'600'000;  // 14 days
constexpr std::int64_t kDayTierUntilMs = 7'776'000'000;   // 90 days

// Tier name and number; buckets of two tiers never coincide. Weeks count
// from Thursday 1970-01-01; division truncates toward zero.
using Bucket = std::pair<std::string_view, std::int64_t>;
Bucket bucket_of(std::int64_t ts, std::int64_t age) {
  // The bucket comes from the version's own time and not its age, so versions keep the same
  // neighbours from one run to the next within a tier. Times 7,200,000 and 10,799,999 both fall in
  // hour 2.
  if (age < kHourTierUntilMs) return {"time", ts / kHourMs};
  if (age < kDayTierUntilMs) return {"dag", ts / kDayMs};
  return {"uge", ts / kWeekMs};
}

struct PruneRow {
  std::int64_t id = 0;
  std::int64_t file_id = 0;
  std::int64_t ts = 0;
  std::string source;
  std::int64_t pinned = 0;
};

// Reads the columns by position, in the order of the SELECT in prune_in_transaction.
PruneRow read_prune_row(const Stmt& st) {
  return PruneRow{st.int64(0), st.int64(1), st.int64(2), st.text(3), st.int64(4)};
}

Result<std::int64_t> prune_in_transaction(sqlite3* conn, std::int64_t now) {
  // All rows are read before the first delete, so the scan does not run over a table that is
  // changing.
  std::map<std::int64_t, std::vector<PruneCandidate>> by_file;
  {
    Stmt st(conn, "SELECT id, file_id, ts, source, pinned FROM version ORDER BY file_id, ts DESC");
    while (true) {
      auto row = st.step();
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      PruneRow r = read_prune_row(st);
      // Only unpinned versions saved by the app may be thinned. Those with another source, such as
      // a restore, are protected.
      by_file[r.file_id].push_back({r.id, r.ts, r.source != kSourceApp || r.pinned != 0});
    }
  }
  std::int64_t total = 0;
  Stmt del(conn, "DELETE FROM version WHERE id = ?1");
  for (auto& [file_id, candidates] : by_file) {
    for (std::int64_t id : versions_to_drop(std::move(candidates), now)) {
      // A statement that has been stepped refuses new values until it is reset.
      del.reset();
      del.bind(1, id);
      if (auto ok = del.run(); !ok) return std::unexpected(ok.error());
      ++total;
    }
  }
  // After the deletes, since until then the dropped versions still name their texts.
  if (auto ok = delete_orphan_blobs(conn); !ok) return std::unexpected(ok.error());
  return total;
}

std::unexpected<Error> history_locked() {
  return fail(trs("historikken er låst efter en fejl", "version history is locked after an error"));
}

}  // namespace

std::vector<std::int64_t> versions_to_drop(std::vector<PruneCandidate> candidates,
                                           std::int64_t now) {
  // Newest first, so the version that claims a bucket below is the newest one in it.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const PruneCandidate& a, const PruneCandidate& b) { return a.ts > b.ts; });
  std::set<Bucket> seen;
  std::vector<std::int64_t> drop;
  for (const PruneCandidate& c : candidates) {
    // Saturates: a ts far in the past or future must not wrap the age.
    std::int64_t age = 0;
    if (__builtin_sub_overflow(now, c.ts, &age)) {
      age = c.ts < 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    // Versions younger than a day stay, and so do those dated in the future, whose age is
    // negative. A protected version does not claim its bucket, so an app version from the same
    // hour is kept beside it.
    if (age < kDayMs || c.is_protected) continue;
    // insert reports false when the bucket is already taken. For versions two days old from 10:05,
    // 10:40 and 11:10, only the one from 10:05 is dropped.
    if (!seen.insert(bucket_of(c.ts, age)).second) drop.push_back(c.id);
  }
  return drop;
}

Status delete_orphan_blobs(sqlite3* conn) {
  // version.hash is NOT NULL, and this depends on it: one NULL in the subquery would keep NOT IN
  // from being true for any row.
  return exec(conn, "DELETE FROM blob WHERE hash NOT IN (SELECT hash FROM version)");
}

// An empty optional means that thinning was not due, which differs from a run that removed 0
// versions.
Result<std::optional<std::int64_t>> prune_history(HistoryDb& db) {
  const std::int64_t now = std::max<std::int64_t>(0, wall_ms());
  {
    auto guard = db.prune_mutex.lock();
    if (!guard) return history_locked();
    // A last_prune_ms of 0 stands for no run yet. The guard is released before the database lock
    // is taken, and a second caller arriving meanwhile finds the new time and leaves.
    if (db.last_prune_ms != 0 && now - db.last_prune_ms < kPruneIntervalMs) {
      return std::optional<std::int64_t>();
    }
    // Stored before the work: a thinning that fails waits a day like any other.
    db.last_prune_ms = now;
  }
  auto lock = lock_history(db);
  if (!lock) return std::unexpected(lock.error());
  sqlite3* conn = lock->conn();
  // One transaction over every version: with the default page cache it
  // spills to the log and reads its own pages back many times.
  exec(conn, "PRAGMA cache_size = -65536");
  // Negative sizes are in KiB, so the cache goes from 64 MiB back to SQLite's usual 2000 KiB.
  // cache_back is declared after lock and is therefore destroyed first, while the connection is
  // still locked and the transaction has ended.
  struct CacheBack {
    sqlite3* conn;
    ~CacheBack() { exec(conn, "PRAGMA cache_size = -2000"); }
  } cache_back{conn};
  if (auto ok = exec(conn, "BEGIN DEFERRED"); !ok) return std::unexpected(ok.error());
  auto total = prune_in_transaction(conn, now);
  if (total) {
    if (auto ok = exec(conn, "COMMIT"); !ok) {
      exec(conn, "ROLLBACK");
      return std::unexpected(ok.error());
    }
    return std::optional<std::int64_t>(*total);
  }
  exec(conn, "ROLLBACK");
  return std::unexpected(total.error());
}

void prune_history_and_log(HistoryDb& db) {
  auto pruned = prune_history(db);
  // The second test asks whether a run took place, not whether the count is above zero; a run that
  // removed nothing is logged with 0.
  if (pruned && *pruned) write_log("historik udtyndet: " + std::to_string(**pruned) + " versioner");
}

void prune_history_thread() {
  // Shared: the thread may outlive the registration (a quit, a test).
  if (auto db = shared_history_db()) prune_history_and_log(*db);
}

void start_history_thinning() {
  spawn_guarded_thread("history-prune", prune_history_thread).detach();
}

// --- Commands ---------------------------------------------------------------

namespace {

Error unavailable() {
  return Error(trs("Historikken er ikke tilgængelig.", "Version history is not available."));
}

// An argument the dispatcher has checked; null when a caller left it out.
const Json& arg(const Json& args, const char* key) {
  // Allocated once and not freed, so the returned reference stays valid even during program exit.
  static const Json* none = new Json(nullptr);
  auto it = args.find(key);
  return it == args.end() ? *none : *it;
}

// A missing argument and one of another type both read as an empty string.
std::string string_arg(const Json& args, const char* key) {
  const Json& v = arg(args, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// A version id: a whole number that fits in 64 bits signed.
Result<std::int64_t> read_id(std::string_view command, const Json& args) {
  const Json& v = arg(args, "id");
  // is_number_integer holds for unsigned values too, so they are sent to the range check below.
  // 9223372036854775807 passes there and 9223372036854775808 is refused.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() &&
      v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  // Reaching this with an unsigned value means it was too large, so the message speaks of the
  // value and not of its type. 5.0 is refused as a float although it is whole.
  std::string reason = v.is_number_unsigned() ? "invalid value: integer `" + v.dump() + "`, expected i64"
                       : v.is_number_float()  ? "invalid type: floating point `" + v.dump() + "`, expected i64"
                                              : type_mismatch_reason(v, ArgType::Number);
  return std::unexpected(invalid_args_error(command, "id", reason));
}

Reply history_list(const CallContext&, const Json& args) {
  auto db = shared_history_db();
  // Without a database the list is empty and not an error, unlike in the other commands.
  if (!db) return Json::array();
  auto entries = list_versions(*db, path_from_page(string_arg(args, "path")));
  if (!entries) {
    return fail(trs("Versionerne kunne ikke hentes: ", "The versions could not be loaded: ") +
                entries.error().message);
  }
  Json out = Json::array();
  for (const VersionEntry& e : *entries) out.push_back(version_entry_json(e));
  return out;
}

Result<Json> get_version(HistoryDb& db, std::int64_t id) {
  // Held through load_version as well, so a save or thinning on the same HistoryDb cannot remove
  // the text between the two queries.
  auto lock = lock_history(db);
  if (!lock) return std::unexpected(lock.error());
  std::string hash;
  std::string authors;
  {
    Stmt st(lock->conn(), "SELECT hash, authors FROM version WHERE id = ?1");
    st.bind(1, id);
    auto row = st.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return fail("Query returned no rows");
    hash = st.text(0);
    authors = st.text(1);
  }
  auto loaded = load_version(lock->conn(), hash, authors);
  if (!loaded) return std::unexpected(loaded.error());
  Json out = Json::object();
  out["text"] = std::move(loaded->first);
  write_authors_field(out, loaded->second);
  return out;
}

Reply history_get(const CallContext&, const Json& args) {
  // Checked before the database, so a bad id is reported even when history is unavailable.
  auto id = read_id("history_get", args);
  if (!id) return std::unexpected(id.error());
  auto db = shared_history_db();
  if (!db) return std::unexpected(unavailable());
  auto got = get_version(*db, *id);
  if (!got) {
    return fail(trs("Versionen kunne ikke hentes: ", "The version could not be loaded: ") +
                got.error().message);
  }
  return got;
}

Status label_version(HistoryDb& db, std::int64_t id, std::string_view label) {
  auto lock = lock_history(db);
  if (!lock) return std::unexpected(lock.error());
  Stmt st(lock->conn(), "UPDATE version SET label = ?1, pinned = ?2 WHERE id = ?3");
  const std::string_view trimmed = trim_white_space(label);
  // A blank label removes the name and the pin together, so an app version can again be folded
  // over or thinned. An id without a row changes nothing and still succeeds.
  if (trimmed.empty()) {
    st.bind_null(1);
  } else {
    st.bind(1, trimmed);
  }
  st.bind(2, std::int64_t{trimmed.empty() ? 0 : 1});
  st.bind(3, id);
  return st.run();
}

Reply history_label(const CallContext&, const Json& args) {
  auto id = read_id("history_label", args);
  if (!id) return std::unexpected(id.error());
  auto db = shared_history_db();
  if (!db) return std::unexpected(unavailable());
  if (auto ok = label_version(*db, *id, string_arg(args, "label")); !ok) {
    return fail(trs("Versionen kunne ikke navngives: ", "The version could not be named: ") +
                ok.error().message);
  }
  return Json(nullptr);
}

// Keeps the user's current text as a version, so that a conflict or a restore
// never leaves it only in a backup copy.
Reply history_keep(const CallContext&, const Json& args) {
  auto authors = read_authorships(arg(args, "authors"));
  if (!authors) {
    return std::unexpected(invalid_args_error("history_keep", "authors", authors.error().message));
  }
  auto db = shared_history_db();
  if (!db) return std::unexpected(unavailable());
  // Saved as a restore, so later saves do not fold over it and thinning spares it. If the text
  // equals the latest version no row is added, but an app version is then closed to further
  // folding.
  auto saved = save_version(*db, path_from_page(string_arg(args, "path")), string_arg(args, "text"),
                            *authors, kSourceRestore);
  if (!saved) {
    return fail(trs("Den nuværende udgave kunne ikke gemmes som version: ",
                    "The current text could not be saved as a version: ") +
                saved.error().message);
  }
  return Json(nullptr);
}

}  // namespace

// The handlers look up the database at each call, so binding them does not need open_history_db to
// have run.
void register_history_commands() {
  bind_command("history_list", history_list);
  bind_command("history_get", history_get);
  bind_command("history_label", history_label);
  bind_command("history_keep", history_keep);
}

}  // namespace penvik
