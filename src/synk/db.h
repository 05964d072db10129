// synk.sqlite in the data folder: the last state shared with the server, the
// server's change feed as last read, the local hash cache and the connection
// settings. Every statement commits by itself; a connection belongs to one
// thread at a time and is closed when its user is done.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "result.h"
#include "synk/kerne/records.h"

struct sqlite3;

namespace penvik::synk {

class SynkDb {
 public:
  explicit SynkDb(sqlite3* conn) : conn_(conn) {}
  sqlite3* handle() const { return conn_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* conn) const;
  };
  std::unique_ptr<sqlite3, Close> conn_;
};

// Opens synk.sqlite in the data folder, creating the file and its tables
// when missing. Failures: the data folder's message, or the database message
// ("Synkroniseringens database: " and the engine's text, Danish only).
Result<SynkDb> open_synk_db();

// Whether synk.sqlite exists: a device never connected has none, and a start
// should not make one.
bool synk_db_exists();

Result<std::optional<std::string>> meta_get(SynkDb& db, std::string_view k);
Status meta_put(SynkDb& db, std::string_view k, std::string_view v);

// The cached hash of a file with exactly this size and time, or nothing.
Result<std::optional<std::string>> cache_get(SynkDb& db, std::string_view key, std::uint64_t size,
                                             std::int64_t mtime_ns);
Status cache_put(SynkDb& db, std::string_view key, std::uint64_t size, std::int64_t mtime_ns,
                 std::string_view hash);

// Every row; a value of the wrong type in any row fails the whole load.
Result<std::map<std::string, BaseRow>> load_base(SynkDb& db);
Result<std::map<std::string, Entry>> load_remote(SynkDb& db);

// Stores the server's entry unless the row holds a higher revision.
Status remote_put(SynkDb& db, std::string_view key, const Entry& entry);
// A state both sides now share: remote_put, then the base row. A failing
// remote_put leaves the base alone.
Status base_put(SynkDb& db, std::string_view key, const Entry& entry);
// remote_put of the server's current entry when there is one; hands the
// entry back unchanged.
Result<std::optional<Entry>> record_remote(SynkDb& db, std::string_view key,
                                           std::optional<Entry> current);

// Empties all four tables, the change feed's position included.
Status clear_synk_db(SynkDb& db);

}  // namespace penvik::synk
