/*
 * Keeps versions of texts in an SQLite database, with each distinct text stored once, compressed,
 * under its hash. A save takes the database lock, opens a transaction and then returns the latest
 * version if its text is the same, folds the text into that version, or adds a new row. Loading
 * goes the other way, from hash to compressed bytes to text. The shared database pointer has a
 * mutex of its own, separate from the one that serialises work on the connection. An exception
 * thrown while that connection lock is held marks the database as poisoned, and later attempts to
 * lock it fail.
 */
#include "history.h"

#include <sqlite3.h>
#include <zstd.h>

#include <algorithm>
#include <exception>
#include <system_error>

#include "authorship.h"
#include "change_summary.h"
#include "command.h"
#include "datafolder.h"
#include "language.h"
#include "platform/clock.h"
#include "platform/hash.h"
#include "text.h"

namespace penvik {
namespace {

constexpr int kZstdLevel = 3;
constexpr std::size_t kCompressBuffer = 32 * 1024;
// Lower bound for the first output buffer when decompressing. A frame that declares 0 bytes would
// otherwise start with an empty buffer, and doubling 0 gives no room.
constexpr std::size_t kMinPresize = 8;
// Upper bound for memory reserved on the word of a frame header. Longer texts still decompress, as
// the buffer doubles when it is full.
constexpr std::size_t kMaxPresize = 32 * 1024 * 1024;
constexpr int kBusyTimeoutMs = 5000;

// Runs at every open, so each statement must do no harm on a database that already has its tables.
// The columns `summary` and `started` come from the migrations, for new databases too.
constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
    "CREATE TABLE IF NOT EXISTS file(id INTEGER PRIMARY KEY, path TEXT UNIQUE NOT NULL);"
    "CREATE TABLE IF NOT EXISTS blob(hash TEXT PRIMARY KEY, zdata BLOB NOT NULL,"
    " raw_len INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS version(id INTEGER PRIMARY KEY, file_id INTEGER NOT NULL,"
    " ts INTEGER NOT NULL, hash TEXT NOT NULL, source TEXT NOT NULL, authors TEXT NOT NULL,"
    " label TEXT, pinned INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX IF NOT EXISTS v_file_ts ON version(file_id, ts);"
    "CREATE INDEX IF NOT EXISTS v_hash ON version(hash);";

// `check` yields a row when the change is already in place; `change` runs when it yields none.
struct Migration {
  const char* check;
  const char* change;
};

// The update gives existing rows their own time as the start. With the default of 0 alone they
// would appear to have begun at the epoch.
constexpr Migration kMigrations[] = {
    {"SELECT 1 FROM pragma_table_info('version') WHERE name = 'summary'",
     "ALTER TABLE version ADD COLUMN summary TEXT;"},
    {"SELECT 1 FROM pragma_table_info('version') WHERE name = 'started'",
     "ALTER TABLE version ADD COLUMN started INTEGER NOT NULL DEFAULT 0;"
     " UPDATE version SET started = ts;"},
};

// SQLite keeps the message of the latest call on the connection, so this must run before another
// call replaces it.
std::unexpected<Error> db_error(sqlite3* conn) { return fail(sqlite3_errmsg(conn)); }

// One prepared statement; every value reaches SQLite as a bound parameter.
class Stmt {
 public:
  // A failed prepare is remembered in `rc_` and reported by the first step(), so callers can bind
  // without checking each call.
  Stmt(sqlite3* conn, const char* sql) : conn_(conn) {
    rc_ = sqlite3_prepare_v2(conn, sql, -1, &stmt_, nullptr);
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  // Two copies would finalize the same statement twice.
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool prepared() const { return rc_ == SQLITE_OK && stmt_ != nullptr; }
  int parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

  void bind(int i, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's string may go
    // away before the statement runs.
    keep(sqlite3_bind_text64(stmt_, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  void bind(int i, std::int64_t value) { keep(sqlite3_bind_int64(stmt_, i, value)); }
  void bind_blob(int i, std::string_view bytes) {
    keep(sqlite3_bind_blob64(stmt_, i, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
  }
  void bind_null(int i) { keep(sqlite3_bind_null(stmt_, i)); }

  // SQLITE_ROW or SQLITE_DONE; anything else is an error.
  Result<bool> step() {
    if (!prepared() || rc_ != SQLITE_OK) return db_error(conn_);
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return db_error(conn_);
  }
  Status run() {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    return {};
  }

  std::int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string text(int col) const {
    // The text is fetched before its length, because this call may convert the value and the byte
    // count must describe the converted form. NULL comes back as an empty string.
    const auto* p = sqlite3_column_text(stmt_, col);
    if (!p) return {};
    return std::string(reinterpret_cast<const char*>(p),
                       static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
  }
  int type(int col) const { return sqlite3_column_type(stmt_, col); }
  // The view points at memory owned by SQLite and becomes invalid at the next step or when the
  // statement is finalized. Use or copy it before then.
  std::string_view blob(int col) const {
    const void* p = sqlite3_column_blob(stmt_, col);
    auto n = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col));
    if (!p) return {};
    return {static_cast<const char*>(p), n};
  }

 private:
  void keep(int rc) {
    // Keeps the first failure, so a later successful bind cannot hide it.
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
  // The tables must exist before the migrations look at their columns.
  if (auto ok = exec(conn, kSchema); !ok) return ok;
  for (const auto& m : kMigrations) {
    Stmt check(conn, m.check);
    // The parameter count is read from the statement, so a failed prepare is handled first.
    if (!check.prepared()) return db_error(conn);
    if (check.parameter_count() != 0) return fail("the migration check has parameters");
    auto has = check.step();
    if (!has) return std::unexpected(has.error());
    if (*has) continue;
    if (auto ok = exec(conn, m.change); !ok) return ok;
  }
  return {};
}

// Guards the pointer `g_history`, not the database behind it; work on the connection takes a
// HistoryLock.
std::mutex g_registry_mutex;
std::unique_ptr<HistoryDb> g_history;

// A summary that cannot be serialised becomes NULL in the row, and the save goes on without it.
std::optional<std::string> summary_json(std::string_view older, std::string_view newer) {
  auto json = serialize_summary(summarize_change(older, newer));
  if (!json) return std::nullopt;
  return std::move(*json);
}

void bind_optional(Stmt& st, int i, const std::optional<std::string>& value) {
  if (value) {
    st.bind(i, *value);
  } else {
    st.bind_null(i);
  }
}

// Expects an open transaction and leaves ending it to the caller. An error return may come after
// some rows were written, so the caller has to roll back.
Result<std::int64_t> save_in_transaction(sqlite3* conn, std::int64_t now, std::string_view path,
                                         std::string_view text,
                                         const std::vector<Authorship>& authors,
                                         std::string_view source) {
  const std::string key = history_path_key(path);
  {
    // For a known path the insert is ignored and creates no row id, which is why the id is read
    // back with a separate query in both cases.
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

  // Hashing the uncompressed text makes equal texts share a blob, across files as well.
  // Compression is skipped when the blob exists.
  const std::string hash = blake3_hex(text);
  {
    Stmt st(conn, "SELECT 1 FROM blob WHERE hash = ?1");
    st.bind(1, hash);
    auto row = st.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) {
      std::string zdata = compress_text(text);
      Stmt ins(conn, "INSERT INTO blob(hash, zdata, raw_len) VALUES (?1, ?2, ?3)");
      ins.bind(1, hash);
      ins.bind_blob(2, zdata);
      ins.bind(3, static_cast<std::int64_t>(text.size()));
      if (auto ok = ins.run(); !ok) return std::unexpected(ok.error());
    }
  }

  const std::string authors_json = authorships_to_json(authors).value_or("[]");

  auto latest = latest_version(conn, file_id);
  if (!latest) return std::unexpected(latest.error());

  std::optional<std::string> summary;
  if (*latest) {
    const LatestVersion& last = **latest;
    // Saving unchanged text returns the existing id and leaves that row's time, authors and source
    // as they were. Its blob was already there, so the step above added nothing.
    if (last.hash == hash) return last.id;

    // Quick successive app saves share one row. The window is measured from `started`, which
    // folding leaves unchanged, so steady saving cannot stretch a version for ever. A pinned
    // version is left alone, and a clock that has gone backwards starts a new row.
    const bool fold = source == kSourceApp && last.source == kSourceApp && last.pinned == 0 &&
                      now >= last.ts && now - last.started <= kFoldWindowMs;
    if (fold) {
      // The folded text is about to be replaced, so the summary compares with the version before
      // it. If there is none, the summary stays NULL.
      auto before = previous_version(conn, file_id, last.ts, last.id);
      if (!before) return std::unexpected(before.error());
      if (*before) summary = summary_json(**before, text);
      {
        Stmt st(conn, "UPDATE version SET ts = ?1, hash = ?2, authors = ?3, summary = ?4 WHERE id = ?5");
        st.bind(1, now);
        st.bind(2, hash);
        st.bind(3, authors_json);
        bind_optional(st, 4, summary);
        st.bind(5, last.id);
        if (auto ok = st.run(); !ok) return std::unexpected(ok.error());
      }
      {
        // This must follow the update. Until then the folded row still refers to the old hash, and
        // NOT EXISTS would keep the blob. Another version with the same text, in this file or
        // another, keeps it as well.
        Stmt st(conn,
                "DELETE FROM blob WHERE hash = ?1 AND NOT EXISTS (SELECT 1 FROM version WHERE hash = ?1)");
        st.bind(1, last.hash);
        if (auto ok = st.run(); !ok) return std::unexpected(ok.error());
      }
      return last.id;
    }

    // The hash comes from the latest row, so a missing blob is an error here and stops the save.
    // Just the text of the loaded pair is used.
    auto older = load_version(conn, last.hash, "");
    if (!older) return std::unexpected(older.error());
    summary = summary_json(older->first, text);
  }

  // ?2 is used twice, so a new version starts at its own save time. `pinned` takes its default of
  // 0, which leaves the row open to folding.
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

HistoryDb::~HistoryDb() { sqlite3_close_v2(conn_); }

// The number of exceptions in flight is recorded at the start, because a lock may be taken by
// cleanup code while another exception is already unwinding. Only an increase since then marks the
// database.
HistoryLock::HistoryLock(HistoryDb& db)
    : db_(&db), lock_(db.mutex_), exceptions_at_start_(std::uncaught_exceptions()) {}

// After the move `other.lock_` owns nothing, so the destructor of the emptied object neither
// unlocks nor poisons. The exception count moves along with the ownership.
HistoryLock::HistoryLock(HistoryLock&& other) noexcept
    : db_(other.db_), lock_(std::move(other.lock_)), exceptions_at_start_(other.exceptions_at_start_) {}

// The body runs before `lock_` is destroyed, so the flag is written while the mutex is still held.
HistoryLock::~HistoryLock() {
  // Unwinding out of a holder: whatever it was doing may be half done.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_start_) db_->poisoned_ = true;
}

Result<HistoryLock> lock_history(HistoryDb& db) {
  // The flag is read after the mutex is taken, so a holder that fails while this call waits is
  // noticed. On the error return the local lock releases the mutex.
  HistoryLock lock(db);
  if (lock.poisoned()) {
    return fail(trs("historikken er låst efter en fejl", "version history is locked after an error"));
  }
  return lock;
}

Result<std::unique_ptr<HistoryDb>> open_history_file(const std::filesystem::path& file) {
  sqlite3* conn = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so callers must hold the HistoryLock
  // while they use it from several threads.
  int rc = sqlite3_open_v2(file.c_str(), &conn,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                               SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still produce a handle that has to be closed, or none at all when memory
    // ran out. The message is copied first, since closing frees it.
    std::string message = conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc);
    sqlite3_close_v2(conn);
    return fail(std::move(message));
  }
  // From here the object owns the connection, so a failure in the schema step closes it on return.
  // The busy timeout is set before that step, so it waits up to 5,000 ms for another connection's
  // lock.
  auto db = std::make_unique<HistoryDb>(conn);
  sqlite3_busy_timeout(conn, kBusyTimeoutMs);
  if (auto ok = prepare_schema(conn); !ok) return std::unexpected(ok.error());
  return db;
}

Status open_history_db() {
  auto folder = data_folder();
  // Having no data folder counts as success. The registry then stays as it was, and callers of
  // history_db() must handle null.
  if (!folder) return {};
  std::filesystem::path file = *folder / kHistoryFileName;
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);  // the open reports a failure
  auto db = open_history_file(file);
  if (!db) return fail("historikken kunne ikke åbnes: " + db.error().message);
  std::lock_guard guard(g_registry_mutex);
  // A database already registered stays in place, so pointers handed out earlier remain valid. The
  // one just opened is closed on return.
  if (!g_history) g_history = std::move(*db);
  return {};
}

// The registry keeps ownership; callers get a plain pointer, or null if no database has been set.
HistoryDb* history_db() {
  std::lock_guard guard(g_registry_mutex);
  return g_history.get();
}

// Replacing the database destroys the previous one, so pointers obtained from history_db() before
// this call must no longer be used.
void set_history_db_for_testing(std::unique_ptr<HistoryDb> db) {
  std::lock_guard guard(g_registry_mutex);
  g_history = std::move(db);
}

// The path is used byte for byte, so "a.md" and "./a.md" have separate histories.
std::string history_path_key(std::string_view path) { return std::string(path); }

Result<std::int64_t> save_version(HistoryDb& db, std::string_view path, std::string_view text,
                                  const std::vector<Authorship>& authors, std::string_view source) {
  // A clock set before the epoch is stored as 0, which keeps times from being negative.
  const std::int64_t now = std::max<std::int64_t>(0, wall_ms());
  auto lock = lock_history(db);
  if (!lock) return std::unexpected(lock.error());
  sqlite3* conn = lock->conn();
  // A deferred transaction takes no lock by itself. The first statement inside is an insert, so
  // the write lock is requested before anything is read.
  if (auto ok = exec(conn, "BEGIN DEFERRED"); !ok) return std::unexpected(ok.error());
  auto saved = save_in_transaction(conn, now, path, text, authors, source);
  if (saved) {
    if (auto ok = exec(conn, "COMMIT"); !ok) {
      // A failed commit can leave the transaction open, and the next BEGIN on this connection
      // would then fail. `ok` already holds the commit's message, so the rollback cannot overwrite
      // it.
      exec(conn, "ROLLBACK");
      return std::unexpected(ok.error());
    }
    return saved;
  }
  exec(conn, "ROLLBACK");
  return saved;
}

// A file without versions gives a successful result holding an empty optional, which callers must
// tell apart from a database error. Equal times are settled by the higher id.
Result<std::optional<LatestVersion>> latest_version(sqlite3* conn, std::int64_t file_id) {
  Stmt st(conn,
          "SELECT id, ts, source, hash, pinned, started FROM version WHERE file_id = ?1"
          " ORDER BY ts DESC, id DESC LIMIT 1");
  st.bind(1, file_id);
  auto row = st.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<LatestVersion>();
  return LatestVersion{st.int64(0), st.int64(1), st.text(2), st.text(3), st.int64(4), st.int64(5)};
}

// Finds the row just before (ts, id) in the order used by latest_version. With rows (10, 4) and
// (10, 5), the one before id 5 is id 4, although their times are equal.
Result<std::optional<std::string>> previous_version(sqlite3* conn, std::int64_t file_id,
                                                    std::int64_t ts, std::int64_t id) {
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

Result<std::pair<std::string, std::vector<Authorship>>> load_version(sqlite3* conn,
                                                                     std::string_view hash,
                                                                     std::string_view authors_text) {
  Stmt st(conn, "SELECT zdata FROM blob WHERE hash = ?1");
  st.bind(1, hash);
  auto row = st.step();
  if (!row) return std::unexpected(row.error());
  // A hash without a blob is an error, not an empty text.
  if (!*row) return fail("Query returned no rows");
  if (st.type(0) != SQLITE_BLOB) return fail("Invalid column type at index 0, name zdata");
  // The blob view is consumed while `st` is still alive. Invalid UTF-8 is made valid here, so the
  // returned text may differ from the stored bytes.
  std::string text = utf8_lossy(decompress_text(st.blob(0)));
  auto authors = read_authorships_text(authors_text);
  // Author data that cannot be read gives an empty list and does not keep the text from loading.
  return std::pair{std::move(text), authors ? std::move(*authors) : std::vector<Authorship>()};
}

// Returns the text itself when compression fails. This works together with decompress_text, which
// hands back bytes it cannot decode as they are.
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
    // The whole input is offered at once, and the return value tells how much output is still
    // waiting. Output of 70 KiB needs at least three rounds of the 32 KiB buffer, and 0 ends the
    // loop.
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
  // Both markers are very large numbers, so without this test the clamp would take them for sizes
  // and reserve the maximum.
  if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR) {
    capacity = static_cast<std::size_t>(
        std::clamp<unsigned long long>(declared, kMinPresize, kMaxPresize));
  }
  std::string out(capacity, '\0');
  std::size_t used = 0;
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  bool ok = true;
  while (true) {
    // Decoding needs free room to make progress. Growing by doubling keeps the number of
    // reallocations low when the header gives no size or a capped one.
    if (used == out.size()) out.resize(out.size() * 2);
    ZSTD_outBuffer o{out.data() + used, out.size() - used, 0};
    std::size_t ret = ZSTD_decompressStream(dctx, &o, &in);
    if (ZSTD_isError(ret)) {
      ok = false;
      break;
    }
    used += o.pos;
    // 0 means that a frame is complete. If input is left over, the loop goes on with it as a
    // further frame and appends its output.
    if (ret == 0 && in.pos == in.size) break;
    // All input taken, room left, frame unfinished: the data was cut short.
    if (in.pos == in.size && o.pos < o.size) {
      ok = false;
      break;
    }
  }
  ZSTD_freeDCtx(dctx);
  // On failure the partly decoded output is dropped and the stored bytes are returned unchanged.
  if (!ok) return std::string(stored);
  out.resize(used);
  return out;
}

namespace {

// Keeps the user's current text as a version, so that a conflict or a restore
// never leaves it only in a backup copy.
Reply history_keep(const CallContext&, const Json& args) {
  // Missing authors count as an empty list, but a list that cannot be read stops the command
  // before anything is saved.
  auto authors = read_authorships(args.contains("authors") ? args["authors"] : Json::array());
  if (!authors) return std::unexpected(authors.error());
  HistoryDb* db = history_db();
  if (db == nullptr) {
    return fail(trs("Historikken er ikke tilgængelig.", "Version history is not available."));
  }
  auto saved = save_version(*db, args.value("path", std::string()),
                            args.value("text", std::string()), *authors, "restore");
  if (!saved) {
    return fail(trs("Den nuværende udgave kunne ikke gemmes som version: ",
                    "The current text could not be saved as a version: ") +
                saved.error().message);
  }
  // The version id is not passed on. The reply is also null when the text matched the latest
  // version and no row was added.
  return Json(nullptr);
}

}  // namespace

void register_history_commands() { bind_command("history_keep", history_keep); }

}  // namespace penvik
