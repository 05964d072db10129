/*
 * Keeps the sync's local state in a SQLite file with four tables: base, remote, cache and meta.
 * Each access goes through one prepared statement, which takes its values as bound parameters and
 * checks column types on reading. exec, query_text and load_all prepare, bind and step that
 * statement, and the public functions add only the SQL and the mapping of fields. open_synk_db
 * must come first, since it creates the tables the others rely on. SQLite failures come back as a
 * Result or Status carrying the engine's own text behind one prefix.
 */
#include "synk/db.h"

#include <sqlite3.h>

#include "core/datafolder.h"

namespace penvik::synk {
namespace {

// How long SQLite retries a database locked by another connection before it gives up with a busy
// error.
constexpr int kBusyTimeoutMs = 5000;
constexpr const char* kFileName = "synk.sqlite";
constexpr std::string_view kPrefix = "Synkroniseringens database: ";

// Runs at each open, so every statement must leave an existing table as it is. The hash may be
// NULL in base and remote but not in cache.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS base(key TEXT PRIMARY KEY, path TEXT NOT NULL, rev INTEGER NOT "
    "NULL,"
    " hash TEXT);"
    "CREATE TABLE IF NOT EXISTS remote(key TEXT PRIMARY KEY, path TEXT NOT NULL, rev INTEGER NOT "
    "NULL,"
    " hash TEXT, size INTEGER NOT NULL, device TEXT NOT NULL, seq INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS cache(key TEXT PRIMARY KEY, size INTEGER NOT NULL,"
    " mtime_ns INTEGER NOT NULL, ctime_ns INTEGER NOT NULL, ino INTEGER NOT NULL,"
    " hash TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v TEXT NOT NULL);";

constexpr const char* kMetaGet = "SELECT v FROM meta WHERE k = ?1";
constexpr const char* kMetaPut =
    "INSERT INTO meta(k, v) VALUES (?1, ?2) ON CONFLICT(k) DO UPDATE SET v = ?2";
// The whole stamp is part of the condition, so a file changed since its hash was stored finds no
// row and counts as not cached.
constexpr const char* kCacheGet =
    "SELECT hash FROM cache WHERE key = ?1 AND size = ?2 AND mtime_ns = ?3 AND ctime_ns = ?4"
    " AND ino = ?5";
constexpr const char* kCachePut =
    "INSERT INTO cache(key, size, mtime_ns, ctime_ns, ino, hash) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
    " ON CONFLICT(key) DO UPDATE SET size = ?2, mtime_ns = ?3, ctime_ns = ?4, ino = ?5, hash = ?6";
// A cache table of an older version, without the change time and inode
// number, is dropped: its rows would be trusted on size and time alone.
constexpr const char* kCacheColumns = "SELECT ctime_ns, ino FROM cache LIMIT 0";
constexpr const char* kDropCache = "DROP TABLE cache;";
constexpr const char* kLoadBase = "SELECT key, path, rev, hash FROM base";
constexpr const char* kLoadRemote = "SELECT key, path, rev, hash, size, device, seq FROM remote";
// The WHERE applies to the update only. With rev 7 stored, an incoming 6 changes nothing and an
// incoming 7 rewrites the row. Both end as SQLITE_DONE, so the caller sees success either way.
constexpr const char* kRemotePut =
    "INSERT INTO remote(key, path, rev, hash, size, device, seq) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
    "?7)"
    " ON CONFLICT(key) DO UPDATE SET path = ?2, rev = ?3, hash = ?4, size = ?5, device = ?6, seq = "
    "?7"
    " WHERE excluded.rev >= remote.rev";
// Has no revision check, unlike the statement for remote: the latest call decides the row.
constexpr const char* kBasePut =
    "INSERT INTO base(key, path, rev, hash) VALUES (?1, ?2, ?3, ?4)"
    " ON CONFLICT(key) DO UPDATE SET path = ?2, rev = ?3, hash = ?4";
constexpr const char* kClear =
    "DELETE FROM base; DELETE FROM remote; DELETE FROM cache; DELETE FROM meta;";

std::unexpected<Error> db_fail(std::string_view what) {
  return fail(std::string(kPrefix) + std::string(what));
}
// SQLite keeps the message of the latest call on the connection only, so this must run before
// anything else uses that connection.
std::unexpected<Error> db_fail(sqlite3* conn) { return db_fail(sqlite3_errmsg(conn)); }

// The database keeps signed 64-bit integers; the protocol's unsigned values
// go in and come out bit for bit.
std::int64_t as_db(std::uint64_t v) { return static_cast<std::int64_t>(v); }
// The largest unsigned value, 18446744073709551615, is stored as -1 and becomes the same number
// again here.
std::uint64_t from_db(std::int64_t v) { return static_cast<std::uint64_t>(v); }

// One prepared statement; every value reaches SQLite as a bound parameter.
class Stmt {
 public:
  Stmt(sqlite3* conn, const char* sql) : conn_(conn) {
    rc_ = sqlite3_prepare_v2(conn, sql, -1, &stmt_, nullptr);
  }
  // Finalizing a null statement does nothing, so a failed prepare needs no case of its own.
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool prepared() const { return rc_ == SQLITE_OK && stmt_ != nullptr; }

  Stmt& text(int i, std::string_view v) {
    // Once a prepare or bind has failed, later binds are skipped and rc_ keeps the first error.
    // That is why calls can be chained without checks between them. SQLITE_TRANSIENT makes SQLite
    // copy the bytes, so the view need not outlive the call.
    if (ok())
      rc_ = sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& opt_text(int i, const std::optional<std::string>& v) {
    if (!v) {
      if (ok()) rc_ = sqlite3_bind_null(stmt_, i);
      return *this;
    }
    return text(i, std::string_view(*v));
  }
  Stmt& integer(int i, std::int64_t v) {
    if (ok()) rc_ = sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }

  // SQLITE_ROW, SQLITE_DONE, or a failure (whose text errmsg gives).
  int step() {
    // A statement whose prepare or binding failed is not run, so it cannot write a row with
    // parameters left unset.
    if (!ok()) return rc_;
    return sqlite3_step(stmt_);
  }
  Status run() {
    const int rc = step();
    // Steps once only. A row counts as success but is not read, so queries belong in query_text or
    // load_all.
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return db_fail(conn_);
    return {};
  }

  // A column of the declared type; anything else fails the read.
  Result<std::string> text_col(int i) const {
    // The type is checked before the value is fetched, because sqlite3_column_text may convert the
    // value in place, after which its type is no longer reliable.
    if (sqlite3_column_type(stmt_, i) != SQLITE_TEXT) return wrong_type(i);
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    // The length comes from SQLite rather than from a terminator, so text with a zero byte in it
    // is read whole. It is asked for after the text, since it then counts the bytes of that same
    // form.
    return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
  }
  Result<std::optional<std::string>> opt_text_col(int i) const {
    // NULL becomes an empty optional and stays distinct from an empty text.
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::optional<std::string>();
    auto v = text_col(i);
    if (!v) return std::unexpected(v.error());
    return std::optional<std::string>(std::move(*v));
  }
  Result<std::int64_t> int_col(int i) const {
    if (sqlite3_column_type(stmt_, i) != SQLITE_INTEGER) return wrong_type(i);
    return sqlite3_column_int64(stmt_, i);
  }

 private:
  bool ok() const { return rc_ == SQLITE_OK && stmt_ != nullptr; }
  std::unexpected<Error> wrong_type(int i) const {
    const char* name = sqlite3_column_name(stmt_, i);
    return db_fail(std::string("kolonnen »") + (name ? name : "?") +
                   "« har en værdi af forkert type.");
  }

  // Borrowed for error messages; the SynkDb that owns the connection must outlive the statement.
  sqlite3* conn_;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

// Runs a statement that answers no rows.
template <typename Bind>
Status exec(SynkDb& db, const char* sql, Bind bind) {
  Stmt st(db.handle(), sql);
  // The error text is copied into the result before st is destroyed, so finalizing cannot disturb
  // it.
  if (!st.prepared()) return db_fail(db.handle());
  bind(st);
  return st.run();
}

// The single text column of the first row, or nothing when there is none.
template <typename Bind>
Result<std::optional<std::string>> query_text(SynkDb& db, const char* sql, Bind bind) {
  Stmt st(db.handle(), sql);
  if (!st.prepared()) return db_fail(db.handle());
  bind(st);
  const int rc = st.step();
  // No row is an ordinary answer, kept apart from a failure: a missing meta key gives nothing,
  // while a stored empty value gives an empty text.
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return db_fail(db.handle());
  auto v = st.text_col(0);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::string>(std::move(*v));
}

// Every row of a query, each turned into a map entry by `read`.
template <typename T, typename Read>
Result<std::map<std::string, T>> load_all(SynkDb& db, const char* sql, Read read) {
  Stmt st(db.handle(), sql);
  if (!st.prepared()) return db_fail(db.handle());
  std::map<std::string, T> rows;
  while (true) {
    const int rc = st.step();
    if (rc == SQLITE_DONE) return rows;
    if (rc != SQLITE_ROW) return db_fail(db.handle());
    // Column 0 must be the key in every query used here; `read` takes the columns from 1 on. An
    // error in any row drops the rows gathered so far, so a caller cannot mistake part of a table
    // for all of it.
    auto key = st.text_col(0);
    if (!key) return std::unexpected(key.error());
    auto row = read(st);
    if (!row) return std::unexpected(row.error());
    rows.insert_or_assign(std::move(*key), std::move(*row));
  }
}

}  // namespace

// Unlike sqlite3_close, the v2 form accepts a connection with unfinished statements and frees it
// when the last of them is finalized.
void SynkDb::Close::operator()(sqlite3* conn) const { sqlite3_close_v2(conn); }

Result<SynkDb> open_synk_db() {
  // The data folder usually exists already; a first connection creates it.
  auto folder = ensure_data_folder();
  if (!folder) return std::unexpected(folder.error());
  const std::string file = (*folder / kFileName).string();
  // Comes before the open, since SQLite would otherwise create a missing file itself.
  prepare_private_file(file);
  sqlite3* raw = nullptr;
  const int rc =
      sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  // Takes ownership before rc is looked at: a failed open usually still yields a handle, which has
  // to be closed. It is null only when SQLite could not allocate one, and then the text must come
  // from the code.
  SynkDb db(raw);
  if (rc != SQLITE_OK) {
    if (raw == nullptr) return db_fail(sqlite3_errstr(rc));
    return db_fail(raw);
  }
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  if (sqlite3_exec(raw, "PRAGMA journal_mode = WAL;", nullptr, nullptr, nullptr) != SQLITE_OK ||
      sqlite3_exec(raw, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK)
    return db_fail(raw);
  // Preparing is enough to learn whether the columns exist; the query is never stepped. Dropping
  // the table costs only cached hashes, and running the schema again recreates cache while the
  // other three tables stay.
  if (!Stmt(raw, kCacheColumns).prepared() &&
      (sqlite3_exec(raw, kDropCache, nullptr, nullptr, nullptr) != SQLITE_OK ||
       sqlite3_exec(raw, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK))
    return db_fail(raw);
  return db;
}

// A data folder that cannot be found and a failing file system check both count as no database.
bool synk_db_exists() {
  auto folder = data_folder();
  if (!folder) return false;
  std::error_code ec;
  return std::filesystem::exists(*folder / kFileName, ec);
}

Result<std::optional<std::string>> meta_get(SynkDb& db, std::string_view k) {
  return query_text(db, kMetaGet, [&](Stmt& st) { st.text(1, k); });
}

Status meta_put(SynkDb& db, std::string_view k, std::string_view v) {
  return exec(db, kMetaPut, [&](Stmt& st) { st.text(1, k).text(2, v); });
}

Result<std::optional<std::string>> cache_get(SynkDb& db, std::string_view key,
                                             const FileStamp& stamp) {
  return query_text(db, kCacheGet, [&](Stmt& st) {
    st.text(1, key)
        .integer(2, as_db(stamp.size))
        .integer(3, stamp.mtime_ns)
        .integer(4, stamp.ctime_ns)
        .integer(5, as_db(stamp.ino));
  });
}

Status cache_put(SynkDb& db, std::string_view key, const FileStamp& stamp, std::string_view hash) {
  return exec(db, kCachePut, [&](Stmt& st) {
    st.text(1, key)
        .integer(2, as_db(stamp.size))
        .integer(3, stamp.mtime_ns)
        .integer(4, stamp.ctime_ns)
        .integer(5, as_db(stamp.ino))
        .text(6, hash);
  });
}

Result<std::map<std::string, BaseRow>> load_base(SynkDb& db) {
  return load_all<BaseRow>(db, kLoadBase, [](const Stmt& st) -> Result<BaseRow> {
    BaseRow row;
    auto path = st.text_col(1);
    if (!path) return std::unexpected(path.error());
    auto rev = st.int_col(2);
    if (!rev) return std::unexpected(rev.error());
    auto hash = st.opt_text_col(3);
    if (!hash) return std::unexpected(hash.error());
    // Columns count from 0 here, while bound parameters count from 1. The order must follow the
    // SELECT in kLoadBase.
    row.path = std::move(*path);
    row.rev = from_db(*rev);
    row.hash = std::move(*hash);
    return row;
  });
}

Result<std::map<std::string, Entry>> load_remote(SynkDb& db) {
  return load_all<Entry>(db, kLoadRemote, [](const Stmt& st) -> Result<Entry> {
    Entry e;
    auto path = st.text_col(1);
    if (!path) return std::unexpected(path.error());
    auto rev = st.int_col(2);
    if (!rev) return std::unexpected(rev.error());
    auto hash = st.opt_text_col(3);
    if (!hash) return std::unexpected(hash.error());
    auto size = st.int_col(4);
    if (!size) return std::unexpected(size.error());
    auto device = st.text_col(5);
    if (!device) return std::unexpected(device.error());
    auto seq = st.int_col(6);
    if (!seq) return std::unexpected(seq.error());
    // The row is filled only after all six columns have passed their type checks.
    e.path = std::move(*path);
    e.rev = from_db(*rev);
    e.hash = std::move(*hash);
    e.size = from_db(*size);
    e.device = std::move(*device);
    e.seq = from_db(*seq);
    return e;
  });
}

Status remote_put(SynkDb& db, std::string_view key, const Entry& entry) {
  return exec(db, kRemotePut, [&](Stmt& st) {
    st.text(1, key)
        .text(2, entry.path)
        .integer(3, as_db(entry.rev))
        .opt_text(4, entry.hash)
        .integer(5, as_db(entry.size))
        .text(6, entry.device)
        .integer(7, as_db(entry.seq));
  });
}

Status base_put(SynkDb& db, std::string_view key, const Entry& entry) {
  return base_put(db, key, entry, entry.path);
}

Status base_put(SynkDb& db, std::string_view key, const Entry& entry, std::string_view path_here) {
  // Two separate statements, remote first. Remote keeps the server's spelling from entry.path
  // while base gets path_here; revision and hash are the same in both calls.
  if (auto r = remote_put(db, key, entry); !r) return r;
  return exec(db, kBasePut, [&](Stmt& st) {
    st.text(1, key).text(2, path_here).integer(3, as_db(entry.rev)).opt_text(4, entry.hash);
  });
}

Result<std::optional<Entry>> record_remote(SynkDb& db, std::string_view key,
                                           std::optional<Entry> current) {
  if (current) {
    if (auto r = remote_put(db, key, *current); !r) return std::unexpected(r.error());
  }
  return current;
}

Status clear_synk_db(SynkDb& db) {
  // Only the rows go. The tables remain, so the same connection can be used on without running the
  // schema again.
  if (sqlite3_exec(db.handle(), kClear, nullptr, nullptr, nullptr) != SQLITE_OK)
    return db_fail(db.handle());
  return {};
}

}  // namespace penvik::synk
