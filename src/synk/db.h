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

#include "core/result.h"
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

// What the hash cache compares of a file. Size and modification time alone
// miss an edit whose old time was put back (cp -p, tar, a restored backup, a
// clock set back); the change time cannot be set back that way, and a
// replaced file has another inode number.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::uint64_t ino = 0;

  bool operator==(const FileStamp&) const = default;
};

// The cached hash of a file with exactly this stamp, or nothing.
Result<std::optional<std::string>> cache_get(SynkDb& db, std::string_view key,
                                             const FileStamp& stamp);
Status cache_put(SynkDb& db, std::string_view key, const FileStamp& stamp, std::string_view hash);

// Every row; a value of the wrong type in any row fails the whole load.
Result<std::map<std::string, BaseRow>> load_base(SynkDb& db);
Result<std::map<std::string, Entry>> load_remote(SynkDb& db);

// Stores the server's entry unless the row holds a higher revision.
Status remote_put(SynkDb& db, std::string_view key, const Entry& entry);
// A state both sides now share: remote_put, then the base row. A failing
// remote_put leaves the base alone.
Status base_put(SynkDb& db, std::string_view key, const Entry& entry);
// The same, with the base row naming the file as it is spelt here, which can
// differ from the server's spelling in case or Unicode form.
Status base_put(SynkDb& db, std::string_view key, const Entry& entry, std::string_view path_here);
// remote_put of the server's current entry when there is one; hands the
// entry back unchanged.
Result<std::optional<Entry>> record_remote(SynkDb& db, std::string_view key,
                                           std::optional<Entry> current);

// Empties all four tables, the change feed's position included.
Status clear_synk_db(SynkDb& db);

}  // namespace penvik::synk
