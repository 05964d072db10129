#include "library/search.h"

#include "history/annotations.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/stat.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <latch>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/command.h"
#include "core/datafolder.h"
#include "core/json.h"
#include "core/lock.h"
#include "core/log.h"
#include "core/panic.h"
#include "core/runtime.h"
#include "core/text.h"
#include "files/files.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/treewatch.h"
#include "settings/settings.h"

namespace penvik {

std::string search_body(std::string_view lf_text) {
  return parse_annotations(lf_text, LineEnding::Lf).body;
}
namespace fs = std::filesystem;

class SearchIndex {
 public:
  explicit SearchIndex(sqlite3* db) : db_(db) {}
  ~SearchIndex() { sqlite3_close_v2(db_); }
  SearchIndex(const SearchIndex&) = delete;
  SearchIndex& operator=(const SearchIndex&) = delete;

  // The connection; reached only while `connection` is held.
  sqlite3* db() const { return db_; }
  PoisonableMutex connection;
  // Path text -> changes seen since the index last took the path up.
  Poisonable<std::unordered_map<std::string, std::uint64_t>> changed;

  // A copy of the (path, size, stamp) columns of `docs`, so that a run over
  // unchanged texts does not read the whole table again. Reached only while
  // `connection` is held; brought in step after every commit and dropped
  // when a commit's outcome is unknown.
  struct Row {
    std::uint64_t size = 0;
    std::uint64_t stamp = 0;   // the stamp text as a number
    bool stamp_valid = false;  // false: the stored text was no canonical number
    std::uint64_t seen = 0;    // the last run that found the path among the files
    bool linked = true;        // not known to have one name only
  };
  bool rows_loaded = false;
  std::uint64_t runs = 0;
  std::unordered_map<std::string, Row> rows;

  // Every text lowered character by character, for queries too short for
  // the trigram table: read once, then kept in step with `docs` after every
  // commit. Reached only while `connection` is held.
  struct Lowered {
    bool loaded = false;
    std::unordered_map<std::string, std::string> by_path;
    // (path, id) in the order of the short query's statement; empty when a
    // change made it out of date.
    std::vector<std::pair<std::string, std::int64_t>> order;
  };
  Lowered lowered;

 private:
  sqlite3* db_;
};

namespace {

constexpr std::int64_t kWalkReuseMs = 30'000;
constexpr std::size_t kIndexReadLimit = kLargestIndexedFile + 1;
constexpr std::size_t kSnippetBefore = 50;
constexpr std::size_t kSnippetAfter = 90;

constexpr const char* kSchema =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA journal_size_limit=67108864;"
    "PRAGMA wal_checkpoint(TRUNCATE);"
    "CREATE TABLE IF NOT EXISTS docs ("
    "  id INTEGER PRIMARY KEY, path TEXT UNIQUE NOT NULL,"
    "  size INTEGER NOT NULL, stamp TEXT NOT NULL, body TEXT NOT NULL);"
    "CREATE VIRTUAL TABLE IF NOT EXISTS terms USING fts5("
    "  body, content='docs', content_rowid='id', tokenize='trigram');"
    "CREATE TRIGGER IF NOT EXISTS docs_insert AFTER INSERT ON docs BEGIN"
    "  INSERT INTO terms(rowid,body) VALUES(new.id,new.body); END;"
    "CREATE TRIGGER IF NOT EXISTS docs_delete AFTER DELETE ON docs BEGIN"
    "  INSERT INTO terms(terms,rowid,body) VALUES('delete',old.id,old.body); END;"
    "CREATE TRIGGER IF NOT EXISTS docs_update AFTER UPDATE ON docs BEGIN"
    "  INSERT INTO terms(terms,rowid,body) VALUES('delete',old.id,old.body);"
    "  INSERT INTO terms(rowid,body) VALUES(new.id,new.body); END;";

// The candidate texts in path order; their bodies are read one by one, only
// until the hits are complete, so a frequent word never sorts every body.
constexpr const char* kAllTexts = "SELECT id,path FROM docs ORDER BY path COLLATE NOCASE";
constexpr const char* kMatchingTexts =
    "SELECT docs.id,docs.path FROM terms JOIN docs ON docs.id=terms.rowid "
    "WHERE terms MATCH ?1 ORDER BY docs.path COLLATE NOCASE";
constexpr const char* kBody = "SELECT body FROM docs WHERE id=?1";

// ---- Text helpers -------------------------------------------------------------

// Full Unicode lower-casing of UTF-8 text (invalid bytes become U+FFFD).
std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink,
                            nullptr, status);
  if (U_FAILURE(status)) return std::string(s);
  return out;
}

// The characters of UTF-8 text; an invalid sequence counts as one U+FFFD.
std::vector<char32_t> decode_chars(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

char32_t lower_one(char32_t c);

// One line's characters and their lowered copy into reused buffers; answers
// the line's length in UTF-16 units.
std::uint64_t decode_line(std::string_view bytes, std::vector<char32_t>& line,
                          std::vector<char32_t>& lowered) {
  line.resize(bytes.size());
  lowered.resize(bytes.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  const auto n = static_cast<std::int32_t>(bytes.size());
  std::size_t count = 0;
  std::uint64_t units = 0;
  for (std::int32_t i = 0; i < n;) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      line[count] = b;
      lowered[count] = (b >= 'A' && b <= 'Z') ? b + 32 : b;
      ++count;
      ++units;
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(p, i, n, c);
    const char32_t ch = c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
    line[count] = ch;
    lowered[count] = lower_one(ch);
    ++count;
    units += ch > 0xFFFF ? 2 : 1;
  }
  line.resize(count);
  lowered.resize(count);
  return units;
}

void append_utf8(std::string& out, char32_t c) {
  char buf[4];
  int32_t len = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<std::uint8_t*>(buf), len, 4, static_cast<UChar32>(c), error);
  if (error) {
    out += "\xEF\xBF\xBD";
  } else {
    out.append(buf, static_cast<std::size_t>(len));
  }
}

// One character for one character, so positions in the copy are positions
// in the line: A-Z folded, and from U+00C0 up the first character of the
// lower-case mapping.
char32_t lower_one(char32_t c) {
  if (c >= U'A' && c <= U'Z') return c - U'A' + U'a';
  if (c >= 0xC0) return static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
  return c;
}

// The text lowered as `find_matches` lowers it, one character at a time, so
// the copy holds a lowered query exactly where a line of the text does.
std::string lowered_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < n;) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      out += static_cast<char>((b >= 'A' && b <= 'Z') ? b + 32 : b);
      ++i;
      continue;
    }
    UChar32 c;
    U8_NEXT(p, i, n, c);
    append_utf8(out, lower_one(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c)));
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t count = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++count;
  }
  return count;
}

// A path's text as the walk writes it: "/" between the parts, no empty or
// "." parts, lossily converted.
std::string path_text(const fs::path& path) {
  const std::string& native = path.native();
  std::string out;
  if (!native.empty() && native.front() == '/') out = "/";
  std::size_t start = 0;
  for (std::size_t i = 0; i <= native.size(); ++i) {
    if (i == native.size() || native[i] == '/') {
      const std::string_view part = std::string_view(native).substr(start, i - start);
      if (!part.empty() && part != ".") {
        if (!out.empty() && out.back() != '/') out += '/';
        out += part;
      }
      start = i + 1;
    }
  }
  return out;
}

std::string lf_newlines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Opens a regular file without following a link or waiting on a pipe and
// reads at most `limit` bytes. `size`, when given, gets the size of the
// opened file (none when it cannot be read).
std::optional<std::string> read_limited(const std::string& path, std::size_t limit,
                                        bool follow_links, std::optional<std::uint64_t>* size) {
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
  if (!follow_links) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  const bool have_stat = ::fstat(fd, &st) == 0;
  if (have_stat && !S_ISREG(st.st_mode)) {  // a pipe or device would never end
    ::close(fd);
    return std::nullopt;
  }
  // The file opened must be the one the caller checked: a folder on the way
  // swapped for a link meanwhile leads elsewhere.
  if (auto real = real_path_of(fd, path); !real || real->native() != path) {
    ::close(fd);
    return std::nullopt;
  }
  if (have_stat && size != nullptr) *size = static_cast<std::uint64_t>(st.st_size);
  std::string bytes;
  bytes.resize(limit);
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::read(fd, bytes.data() + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  return bytes;
}

// Size and stamp of a file's own metadata (links not followed), when the
// file may be indexed.
struct FileMeta {
  std::uint64_t size = 0;
  std::uint64_t stamp = 0;  // nanoseconds since 1970
  bool linked = false;      // more names than one: it can change through another folder
};

std::optional<FileMeta> indexable_meta(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > kLargestIndexedFile) return std::nullopt;
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return FileMeta{static_cast<std::uint64_t>(st.st_size),
                  static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1'000'000'000u +
                      static_cast<std::uint64_t>(st.st_mtim.tv_nsec),
                  st.st_nlink > 1};
}

// The metadata look-ups of one run, done before it on a few threads: the
// files of one folder share its handle, so each look-up is one name.
std::vector<std::optional<FileMeta>> look_up_metadata(
    const std::vector<const LibraryFile*>& files) {
  std::vector<std::optional<FileMeta>> out(files.size());
  auto work = [&](std::size_t begin, std::size_t end) {
    std::string_view open_folder;
    int dir = -1;
    for (std::size_t i = begin; i < end; ++i) {
      const std::string& path = files[i]->path;
      const auto slash = path.rfind('/');
      if (slash == std::string::npos) continue;
      const std::string_view folder(path.data(), slash == 0 ? 1 : slash);
      if (dir < 0 || folder != open_folder) {
        if (dir >= 0) ::close(dir);
        dir = ::open(std::string(folder).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        open_folder = folder;
        if (dir < 0) continue;
      }
      if (dir < 0) continue;
      struct stat st {};
      if (::fstatat(dir, path.c_str() + slash + 1, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        // Looked at on every run: no event in its own folder tells of a
        // change to the text it leads to.
        const std::string* source = walked_text_source(*files[i]);
        if (source == nullptr || ::lstat(source->c_str(), &st) != 0) continue;
        out[i] = indexable_meta(st);
        if (out[i]) out[i]->linked = true;
        continue;
      }
      out[i] = indexable_meta(st);
    }
    if (dir >= 0) ::close(dir);
  };
  constexpr std::size_t kPerThread = 1024;
  const std::size_t threads =
      std::clamp<std::size_t>(files.size() / kPerThread, 1,
                              std::max(1u, std::min(8u, std::thread::hardware_concurrency())));
  if (threads == 1) {
    work(0, files.size());
    return out;
  }
  // On the runtime's blocking threads, which stay alive between searches:
  // starting fresh threads for every search would cost more than the work.
  const std::size_t chunk = (files.size() + threads - 1) / threads;
  const std::size_t chunks = (files.size() + chunk - 1) / chunk;
  std::latch done(static_cast<std::ptrdiff_t>(chunks));
  for (std::size_t b = chunk; b < files.size(); b += chunk) {
    runtime().spawn_blocking([&, b] {
      work(b, std::min(files.size(), b + chunk));
      done.count_down();
    });
  }
  work(0, std::min(files.size(), chunk));
  done.arrive_and_wait();
  return out;
}

std::optional<std::uint64_t> parse_stamp(std::string_view text) {
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

// ---- SQLite helpers -------------------------------------------------------------

class Statement {
 public:
  Statement() = default;
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt** out() { return &stmt_; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

std::unexpected<Error> db_error(sqlite3* db) { return fail(sqlite3_errmsg(db)); }

Status prepare(sqlite3* db, const char* sql, Statement& stmt) {
  if (sqlite3_prepare_v2(db, sql, -1, stmt.out(), nullptr) != SQLITE_OK) return db_error(db);
  return {};
}

Status exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return db_error(db);
  return {};
}

std::string_view column_text(sqlite3_stmt* stmt, int col) {
  const auto* p = sqlite3_column_text(stmt, col);
  const int n = sqlite3_column_bytes(stmt, col);
  if (p == nullptr) return {};
  return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)};
}

// Rolls back unless committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {}
  ~Transaction() {
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Status begin() {
    if (auto s = exec(db_, "BEGIN DEFERRED"); !s) return s;
    open_ = true;
    return {};
  }
  Status commit() {
    if (auto s = exec(db_, "COMMIT"); !s) return s;
    open_ = false;
    return {};
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

// ---- Process-wide state ---------------------------------------------------------

std::atomic<std::uint64_t> g_search_generation{0};

std::mutex g_index_mutex;
std::shared_ptr<SearchIndex> g_index;

struct WalkCache {
  bool filled = false;
  std::vector<fs::path> libraries;
  std::int64_t made_ms = 0;
  LibraryFileList files;
};

Poisonable<WalkCache>& walk_cache() {
  static Poisonable<WalkCache> cache;
  return cache;
}

bool same_libraries(const std::vector<fs::path>& a, const std::vector<fs::path>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_path(a[i], b[i])) return false;
  }
  return true;
}

// ---- The library watch ----------------------------------------------------------
// Once a full check has looked at every text with the watch in place, the
// watch vouches for the libraries: a search then walks again only after an
// entry came or went, and reads the status of only the texts that changed.

constexpr std::int64_t kFullCheckEveryMs = 10 * 60'000;
constexpr std::int64_t kRetryWatchMs = 60'000;

struct LibraryVouch {
  std::unique_ptr<TreeWatch> watch;
  std::vector<fs::path> libraries;
  LibraryFileList files;   // the walk the watch follows
  bool stale = true;       // an entry came or went since that walk
  bool trusted = false;    // a full check has run since the watch was set
  std::uint64_t epoch = 0; // counts the watches set, so a late full check is not taken for a new one
  std::int64_t checked_ms = 0;
  std::int64_t retry_ms = 0;  // no watch before this time after one could not be set
};

Poisonable<LibraryVouch>& library_vouch() {
  static Poisonable<LibraryVouch> vouch;
  return vouch;
}

bool same_libraries(const std::vector<fs::path>& a, const std::vector<fs::path>& b);

// Each folder above a library, with the names in it that change the walk:
// the next folder down (a link re-pointed or a folder renamed) and the
// marks of a project.
void add_folders_above(const std::string& path, std::map<std::string, std::vector<std::string>>& named) {
  std::string current = path;
  while (current.size() > 1 && current.back() == '/') current.pop_back();
  while (true) {
    const auto slash = current.rfind('/');
    if (slash == std::string::npos || current == "/") break;
    const std::string parent = slash == 0 ? "/" : current.substr(0, slash);
    auto& names = named[parent];
    names.push_back(current.substr(slash + 1));
    names.push_back(".git");
    names.push_back("AGENTS.md");
    current = parent;
  }
}

void mark_changed_text(const std::string& path) {
  if (auto index = search_index()) {
    if (auto changed = index->changed.lock()) ++(**changed)[path];
  }
}

struct SearchFiles {
  LibraryFileList files;
  bool vouched = false;
  std::uint64_t epoch = 0;  // the watch a full check of these files confirms; 0: none
};

// The walked texts with the size and time of the changed ones read again;
// null when one of them is gone (its folder's event then asks for a walk).
// Links are looked at every time: the text one leads to may lie in a folder
// the watch does not follow, and a change there raises no event here.
LibraryFileList with_fresh_status(const LibraryFileList& files,
                                  const std::vector<std::string>& changed) {
  if (!files) return files;
  const std::unordered_set<std::string_view> names(changed.begin(), changed.end());
  std::shared_ptr<std::vector<LibraryFile>> copy;
  for (std::size_t i = 0; i < files->size(); ++i) {
    const LibraryFile& f = (*files)[i];
    if (!f.link && (names.empty() || !names.contains(f.path))) continue;
    struct stat st {};
    if (f.link) {
      // Its text changed through its own name: the link's row is read again.
      if (!f.target.empty() && names.contains(f.target)) mark_changed_text(f.path);
      if (::stat(f.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        if (::lstat(f.path.c_str(), &st) != 0) return nullptr;
        if (f.target.empty() && f.size == static_cast<std::uint64_t>(st.st_size) &&
            f.modifiedMs == modified_ms(st.st_mtim)) {
          continue;
        }
        return nullptr;  // it led to a text and no longer does: walk again
      }
    } else if (::lstat(f.path.c_str(), &st) != 0) {
      return nullptr;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t modified = modified_ms(st.st_mtim);
    if (f.size == size && f.modifiedMs == modified) continue;
    // A link that may lead elsewhere now is walked again, which also tells
    // whether it leads into the libraries.
    if (f.link && walked_text_source(f) == nullptr) return nullptr;
    if (!copy) copy = std::make_shared<std::vector<LibraryFile>>(*files);
    (*copy)[i].size = size;
    (*copy)[i].modifiedMs = modified;
  }
  if (!copy) return files;
  return copy;
}

// How a caller without a watch gets the texts: a search reuses a recent walk,
// a listing walks again.
enum class Unwatched { Reuse, Walk };

LibraryFileList unwatched_files(const std::vector<fs::path>& libraries, Unwatched unwatched) {
  if (unwatched == Unwatched::Walk) {
    return std::make_shared<const std::vector<LibraryFile>>(walk_library(libraries));
  }
  return collect_library_files(libraries);
}

// The texts of the libraries for one search, walking only when the watch
// cannot say that nothing came or went.
SearchFiles files_for_search(const std::vector<fs::path>& libraries,
                             Unwatched unwatched = Unwatched::Reuse) {
  auto slot = library_vouch().lock();
  if (!slot) return {unwatched_files(libraries, unwatched), false, 0};
  LibraryVouch& v = **slot;
  const std::int64_t now = monotonic_ms();
  if (v.watch && same_libraries(v.libraries, libraries)) {
    TreeWatch::Changes changes = v.watch->take();
    for (const std::string& path : changes.changed_files) mark_changed_text(path);
    if (changes.entries_changed) v.stale = true;
    // After lost events, and now and then in any case, the walk and every
    // text's status are looked at again.
    if (changes.lost || (v.trusted && now - v.checked_ms > kFullCheckEveryMs)) {
      v.trusted = false;
      v.stale = true;
    }
    // A folder a file system was mounted over is watched anew, so that its
    // watch follows what lies there now and its kind is looked at again.
    if (changes.lost) v.watch = TreeWatch::create();
    // A listing shows each text's size and time: those of changed texts are
    // read again rather than walking every folder.
    if (!v.stale && v.files) {
      v.files = with_fresh_status(v.files, changes.changed_files);
      if (!v.files) v.stale = true;
    }
    if (!v.stale && v.files) return {v.files, v.trusted, v.trusted ? 0 : v.epoch};
  } else {
    if (!v.watch && same_libraries(v.libraries, libraries) && now < v.retry_ms) {
      return {unwatched_files(libraries, unwatched), false, 0};
    }
    v = LibraryVouch{};
    v.libraries = libraries;
    v.watch = TreeWatch::create();
  }
  // Walk, follow the folders the walk saw, and walk again while following
  // them added folders: what changed before a folder was followed is then
  // in the later walk.
  bool followed = v.watch != nullptr;
  std::vector<LibraryFile> files;
  for (int round = 0;; ++round) {
    WalkFolders folders;
    files = walk_library(libraries, &folders);
    if (!followed) break;
    std::map<std::string, std::vector<std::string>> named;
    for (const std::string& root : folders.roots) add_folders_above(root, named);
    for (const fs::path& library : libraries) add_folders_above(library.lexically_normal().native(), named);
    for (const std::string& held : folders.git_held) named[held].push_back(".git");
    const TreeWatch::Set set = v.watch->set_folders(folders.entered, named);
    followed = set.ok && folders.complete;
    if (!set.added) break;
    if (round == 2) {
      followed = false;
      break;
    }
  }
  if (!followed) {
    v.watch.reset();
    v.retry_ms = now + kRetryWatchMs;
  }
  v.files = std::make_shared<const std::vector<LibraryFile>>(std::move(files));
  v.stale = false;
  if (!followed) {
    v.trusted = false;
    return {v.files, false, 0};
  }
  if (v.trusted) return {v.files, true, 0};
  v.checked_ms = now;
  return {v.files, false, ++v.epoch};
}

// A full check of the files of that watch ran to its end.
void confirm_full_check(const std::vector<fs::path>& libraries, std::uint64_t epoch) {
  if (epoch == 0) return;
  auto slot = library_vouch().lock();
  if (!slot) return;
  LibraryVouch& v = **slot;
  if (v.watch && v.epoch == epoch && same_libraries(v.libraries, libraries)) v.trusted = true;
}

Status delete_row(sqlite3_stmt* del, const std::string& path) {
  sqlite3_reset(del);
  sqlite3_bind_text(del, 1, path.data(), static_cast<int>(path.size()), SQLITE_STATIC);
  const int rc = sqlite3_step(del);
  sqlite3_reset(del);
  if (rc != SQLITE_DONE) return db_error(sqlite3_db_handle(del));
  return {};
}

std::string fts_phrase(std::string_view query) {
  std::string out = "\"";
  for (char c : query) {
    out += c;
    if (c == '"') out += '"';
  }
  out += '"';
  return out;
}

std::vector<SearchHit> scan_search(const std::string& query, std::uint64_t generation,
                                   const std::vector<LibraryFile>& files) {
  const QuerySearcher searcher(query);
  std::vector<const LibraryFile*> candidates;
  candidates.reserve(files.size());
  for (const LibraryFile& f : files) {
    if (!f.dimmed) candidates.push_back(&f);
  }
  unsigned threads = std::thread::hardware_concurrency();
  if (threads == 0) threads = 4;
  threads = std::min(threads, 8u);
  const std::size_t chunk = std::max<std::size_t>(1, (candidates.size() + threads - 1) / threads);
  std::vector<std::vector<const LibraryFile*>> chunks;
  for (std::size_t i = 0; i < candidates.size(); i += chunk) {
    chunks.emplace_back(
        candidates.begin() + static_cast<std::ptrdiff_t>(i),
        candidates.begin() + static_cast<std::ptrdiff_t>(std::min(candidates.size(), i + chunk)));
  }
  std::atomic<std::uint64_t> hit_count{0};
  const auto stop = [generation] { return !search_is_current(generation); };
  std::vector<std::vector<SearchHit>> results(chunks.size());
  {
    std::vector<std::jthread> workers;
    workers.reserve(chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      workers.emplace_back(
          [&, i] { results[i] = scan_text_file(chunks[i], stop, hit_count, query, searcher); });
    }
  }
  if (!search_is_current(generation)) return {};
  std::vector<SearchHit> hits;
  for (auto& part : results) {
    for (auto& hit : part) {
      if (hits.size() >= kMaxSearchHits) break;
      hits.push_back(std::move(hit));
    }
  }
  return hits;
}

// The searchable texts of one walk by path. Kept for the latest walk, which
// searches reuse for 30 seconds, so typing does not hash every path again.
struct SearchableFiles {
  LibraryFileList list;
  std::unordered_map<std::string_view, const LibraryFile*> by_path;
};

std::shared_ptr<const SearchableFiles> searchable_files(const LibraryFileList& list) {
  static std::mutex mutex;
  static std::shared_ptr<const SearchableFiles> latest;
  {
    std::lock_guard lock(mutex);
    if (latest && latest->list == list) return latest;
  }
  auto made = std::make_shared<SearchableFiles>();
  made->list = list;
  made->by_path.reserve(list->size());
  for (const LibraryFile& f : *list) {
    if (is_indexable(f)) made->by_path.emplace(f.path, &f);
  }
  std::lock_guard lock(mutex);
  latest = made;
  return made;
}

// The copy of the table's paths, sizes and stamps, read once; the
// connection is held.
Status load_rows(SearchIndex& index, sqlite3* db) {
  if (index.rows_loaded) return {};
  index.rows.clear();
  Statement select;
  if (auto s = prepare(db, "SELECT path,size,stamp FROM docs", select); !s) return s;
  int rc;
  while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
    const auto stamp = parse_stamp(column_text(select.get(), 2));
    index.rows.emplace(
        std::string(column_text(select.get(), 0)),
        SearchIndex::Row{static_cast<std::uint64_t>(sqlite3_column_int64(select.get(), 1)),
                         stamp.value_or(0), stamp.has_value()});
  }
  if (rc != SQLITE_DONE) {
    index.rows.clear();
    return db_error(db);
  }
  index.rows_loaded = true;
  return {};
}

// Hits from the index; none when the index cannot be used.
Result<std::uint64_t> update_index(SearchIndex& index, const std::vector<LibraryFile>& files,
                                   const std::function<bool()>& should_stop, bool vouched);

// Reads the lowered copies and the order of the short query's statement;
// the connection is held.
bool load_lowered(SearchIndex& index, sqlite3* db) {
  SearchIndex::Lowered& low = index.lowered;
  if (!low.loaded) {
    Statement all;
    if (!prepare(db, "SELECT path,body FROM docs", all)) return false;
    std::unordered_map<std::string, std::string> by_path;
    int rc;
    while ((rc = sqlite3_step(all.get())) == SQLITE_ROW) {
      by_path.emplace(std::string(column_text(all.get(), 0)),
                      lowered_text(column_text(all.get(), 1)));
    }
    if (rc != SQLITE_DONE) return false;
    low.by_path = std::move(by_path);
    low.order.clear();
    low.loaded = true;
  }
  if (low.order.empty() && !low.by_path.empty()) {
    Statement order;
    if (!prepare(db, kAllTexts, order)) return false;
    int rc;
    while ((rc = sqlite3_step(order.get())) == SQLITE_ROW) {
      low.order.emplace_back(std::string(column_text(order.get(), 1)),
                             sqlite3_column_int64(order.get(), 0));
    }
    if (rc != SQLITE_DONE) {
      low.order.clear();
      return false;
    }
  }
  return true;
}

// For the texts [from, to) of the short query's order: whether each one's
// lowered copy holds the needle (a text without a copy is read to find out).
// The copies of a library are tens of megabytes, so a long stretch is looked
// through on several threads.
std::vector<char> texts_holding(const SearchIndex::Lowered& low, const std::string& needle,
                                std::size_t from, std::size_t to) {
  std::vector<char> held(to - from, 1);
  const auto look = [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) {
      const auto copy = low.by_path.find(low.order[from + i].first);
      if (copy != low.by_path.end() &&
          ::memmem(copy->second.data(), copy->second.size(), needle.data(), needle.size()) ==
              nullptr) {
        held[i] = 0;
      }
    }
  };
  const std::size_t n = held.size();
  const std::size_t threads = n < 512 ? 1 : std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  const std::size_t chunk = (n + threads - 1) / threads;
  std::vector<std::jthread> workers;
  for (std::size_t first = chunk; first < n; first += chunk) {
    workers.emplace_back(look, first, std::min(n, first + chunk));
  }
  look(0, std::min(n, chunk));
  return held;
}

std::optional<std::vector<SearchHit>> index_search(SearchIndex& index, const std::string& query,
                                                   std::uint64_t generation,
                                                   const std::vector<fs::path>& libraries,
                                                   const SearchFiles& found) {
  const LibraryFileList& list = found.files;
  const std::vector<LibraryFile>& files = *list;
  const auto stop = [generation] { return !search_is_current(generation); };
  if (!update_index(index, files, stop, found.vouched)) return std::nullopt;
  if (search_is_current(generation)) confirm_full_check(libraries, found.epoch);
  auto guard = index.connection.lock();
  if (!guard) return std::nullopt;
  sqlite3* db = index.db();

  const auto searchable_list = searchable_files(list);
  const auto& searchable = searchable_list->by_path;
  Statement stmt;
  Statement body_stmt;
  const bool short_query = char_count(query) < 3;
  if (!short_query && !prepare(db, kMatchingTexts, stmt)) return std::nullopt;
  if (!prepare(db, kBody, body_stmt)) return std::nullopt;
  std::string phrase;
  if (!short_query) {
    phrase = fts_phrase(query);
    if (sqlite3_bind_text(stmt.get(), 1, phrase.data(), static_cast<int>(phrase.size()),
                          SQLITE_STATIC) != SQLITE_OK) {
      return std::nullopt;
    }
  }
  std::vector<SearchHit> hits;
  sqlite3_stmt* body = body_stmt.get();
  // A text's hits, read from its body; false when the body cannot be read.
  auto take_text = [&](std::int64_t id, const LibraryFile& file) {
    sqlite3_reset(body);
    sqlite3_bind_int64(body, 1, id);
    if (sqlite3_step(body) != SQLITE_ROW) return false;
    for (TextMatch& m : find_matches(column_text(body, 0), query)) {
      hits.push_back(
          SearchHit{file.path, file.name, file.folder, std::move(m.snippet), m.at, m.len, m.pos});
    }
    return true;
  };
  if (short_query || index.lowered.loaded) {
    // The texts in the statement's order, kept in memory: a short query
    // rules texts out by their lowered copies, a longer one by the ids the
    // trigram table gives, so that no query sorts its matching texts.
    if (!load_lowered(index, db)) return std::nullopt;
    std::string needle;
    std::unordered_set<std::int64_t> matching;
    if (short_query) {
      for (char32_t c : decode_chars(unicode_lower(query))) append_utf8(needle, c);
    } else {
      Statement ids;
      if (!prepare(db, "SELECT rowid FROM terms WHERE terms MATCH ?1", ids) ||
          sqlite3_bind_text(ids.get(), 1, phrase.data(), static_cast<int>(phrase.size()),
                            SQLITE_STATIC) != SQLITE_OK) {
        return std::nullopt;
      }
      int rc;
      while ((rc = sqlite3_step(ids.get())) == SQLITE_ROW) {
        matching.insert(sqlite3_column_int64(ids.get(), 0));
      }
      if (rc != SQLITE_DONE) return std::nullopt;
      if (!search_is_current(generation)) return std::vector<SearchHit>{};
    }
    const SearchIndex::Lowered& low = index.lowered;
    // A short query looks through the first few hundred copies, where a
    // frequent pair has its hits, and then through all the rest at once.
    std::vector<char> held;
    std::size_t held_from = 0;
    std::size_t stretch = 256;
    for (std::size_t i = 0; i < low.order.size(); ++i) {
      const auto& [path, id] = low.order[i];
      if (!search_is_current(generation)) return std::vector<SearchHit>{};
      if (!short_query && !matching.contains(id)) continue;
      if (short_query) {
        if (i >= held_from + held.size()) {
          held_from = i;
          held = texts_holding(low, needle, i, std::min(low.order.size(), i + stretch));
          stretch = low.order.size();
        }
        if (!held[i - held_from]) continue;
      }
      const auto it = searchable.find(path);
      if (it == searchable.end()) continue;
      if (!take_text(id, *it->second)) return std::nullopt;
      if (hits.size() > kMaxSearchHits - 1) {
        hits.resize(kMaxSearchHits);
        break;
      }
    }
    return hits;
  }
  while (true) {
    if (!search_is_current(generation)) return std::vector<SearchHit>{};
    const int rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::nullopt;
    const auto it = searchable.find(column_text(stmt.get(), 1));
    if (it == searchable.end()) continue;
    if (!take_text(sqlite3_column_int64(stmt.get(), 0), *it->second)) return std::nullopt;
    if (hits.size() > kMaxSearchHits - 1) {
      hits.resize(kMaxSearchHits);
      break;
    }
  }
  return hits;
}

Json hit_json(const SearchHit& hit) {
  Json o = Json::object();
  o["path"] = path_to_page(hit.path);
  o["name"] = path_to_page(hit.name);
  o["folder"] = path_to_page(hit.folder);
  o["snippet"] = hit.snippet;
  o["at"] = hit.at;
  o["len"] = hit.len;
  o["pos"] = hit.pos;
  return o;
}

Reply search_library_command(const CallContext&, const Json& args) {
  const std::string query = args.contains("query") && args["query"].is_string()
                                ? args["query"].get<std::string>()
                                : std::string();
  const std::uint64_t generation = begin_search();
  const std::string trimmed(trim_white_space(query));
  if (char_count(trimmed) < 2) return Json::array();
  const std::vector<fs::path> libraries = load_settings().libraries;
  std::vector<SearchHit> hits;
  try {
    hits = search_job(trimmed, generation, libraries);
  } catch (...) {
    return Json::array();
  }
  Json out = Json::array();
  for (const SearchHit& hit : hits) out.push_back(hit_json(hit));
  return out;
}

}  // namespace

// ---- Library file list ----------------------------------------------------------

LibraryFileList collect_library_files(const std::vector<fs::path>& libraries) {
  {
    auto slot = walk_cache().lock();
    if (!slot) return std::make_shared<const std::vector<LibraryFile>>(walk_library(libraries));
    WalkCache& cache = **slot;
    if (cache.filled && same_libraries(cache.libraries, libraries)) {
      const std::int64_t age = std::max<std::int64_t>(0, monotonic_ms() - cache.made_ms);
      if (age < kWalkReuseMs) return cache.files;
    }
  }
  auto files = std::make_shared<const std::vector<LibraryFile>>(walk_library(libraries));
  if (auto slot = walk_cache().lock()) {
    WalkCache& cache = **slot;
    cache.filled = true;
    cache.libraries = libraries;
    cache.made_ms = monotonic_ms();
    cache.files = files;
  }
  return files;
}

LibraryFileList library_files_for_listing(const std::vector<fs::path>& libraries) {
  return files_for_search(libraries, Unwatched::Walk).files;
}

void forget_library_file_list() {
  if (auto slot = walk_cache().lock()) **slot = WalkCache{};
  if (auto slot = library_vouch().lock()) (*slot)->stale = true;
}

void mark_search_dirty(const fs::path& path) {
  const std::string key = path_text(path);
  if (auto index = search_index()) {
    if (auto changed = index->changed.lock()) ++(**changed)[key];
  }
  auto slot = walk_cache().lock();
  if (!slot) {
    forget_library_file_list();
    return;
  }
  WalkCache& cache = **slot;
  if (cache.filled && cache.files) {
    for (const LibraryFile& f : *cache.files) {
      if (f.path == key) return;
    }
  }
  cache = WalkCache{};
  slot.reset();
  if (auto vouch = library_vouch().lock()) (*vouch)->stale = true;
}

// ---- Search index -----------------------------------------------------------------

bool is_indexable(const LibraryFile& file) {
  if (file.dimmed) return false;
  const std::string_view path = file.path;
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "..") return false;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  auto is = [&](std::string_view want) {
    if (ext.size() != want.size()) return false;
    for (std::size_t i = 0; i < ext.size(); ++i) {
      char c = ext[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != want[i]) return false;
    }
    return true;
  };
  return is("md") || is("markdown") || is("txt");
}

std::optional<IndexableInfo> indexable_file_info(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  const auto meta = indexable_meta(st);
  if (!meta) return std::nullopt;
  return IndexableInfo{meta->size, std::to_string(meta->stamp)};
}

bool open_search_index() {
  if (!data_folder()) return false;
  auto folder = ensure_data_folder();
  if (!folder) return false;
  const fs::path file = *folder / "search.sqlite";
  prepare_private_file(file);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(
      file.c_str(), &db,
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  std::optional<std::string> error;
  if (rc != SQLITE_OK) {
    error = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  } else {
    sqlite3_busy_timeout(db, 5000);
    if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) {
      error = sqlite3_errmsg(db);
    } else {
      // Sorting a query's bodies stays in memory, and the pages of a library
      // of some thousand texts stay in the connection's cache between searches.
      // The index can always be built again from the texts, so a commit need
      // not wait for the disk: WAL with NORMAL still never corrupts it.
      sqlite3_exec(db,
                   "PRAGMA temp_store=MEMORY; PRAGMA cache_size=-65536; "
                   "PRAGMA synchronous=NORMAL;",
                   nullptr, nullptr, nullptr);
    }
  }
  if (error) {
    sqlite3_close_v2(db);
    write_log("søgeindeks: " + *error);
    return false;
  }
  auto index = std::make_shared<SearchIndex>(db);
  std::lock_guard lock(g_index_mutex);
  if (!g_index) g_index = std::move(index);
  return true;
}

std::shared_ptr<SearchIndex> search_index() {
  std::lock_guard lock(g_index_mutex);
  return g_index;
}

namespace {

// `vouched`: the library watch saw every change since the last full check,
// so only texts it marked, new texts and texts with more names than one are
// looked at; the others cannot have changed.
Result<std::uint64_t> update_index(SearchIndex& index, const std::vector<LibraryFile>& files,
                                   const std::function<bool()>& should_stop, bool vouched) {
  if (should_stop()) return 0;
  std::unordered_map<std::string, std::uint64_t> marks;
  if (auto changed = index.changed.lock()) marks = **changed;

  auto guard = index.connection.lock();
  if (!guard) return fail("søgeindekset er låst efter en fejl");
  sqlite3* db = index.db();
  // After a failure the copy of the rows is read again from the table.
  struct KeepRowsOnlyOnSuccess {
    SearchIndex& index;
    bool success = false;
    ~KeepRowsOnlyOnSuccess() {
      if (!success) {
        index.rows_loaded = false;
        index.lowered = {};
      }
    }
  } keep_rows{index};
  Transaction tx(db);
  if (auto s = tx.begin(); !s) return std::unexpected(s.error());

  std::vector<const LibraryFile*> indexable;
  indexable.reserve(files.size());
  for (const LibraryFile& f : files) {
    if (is_indexable(f)) indexable.push_back(&f);
  }

  if (auto s = load_rows(index, db); !s) return std::unexpected(s.error());
  // What this run changes in `docs`, applied to the copy once committed.
  std::vector<std::pair<std::string, std::optional<SearchIndex::Row>>> changes;
  std::unordered_map<std::string, std::string> lowered_changes;

  Statement del;
  if (auto s = prepare(db, "DELETE FROM docs WHERE path=?1", del); !s) {
    return std::unexpected(s.error());
  }
  auto remove = [&](const std::string& path) -> Status {
    if (!index.rows.contains(path)) return {};
    if (auto s = delete_row(del.get(), path); !s) return s;
    changes.emplace_back(path, std::nullopt);
    return {};
  };
  // Rows of texts no longer among the files go first.
  const std::uint64_t run = ++index.runs;
  std::vector<SearchIndex::Row*> row_of(indexable.size(), nullptr);
  for (std::size_t i = 0; i < indexable.size(); ++i) {
    if (auto row = index.rows.find(indexable[i]->path); row != index.rows.end()) {
      row->second.seen = run;
      row_of[i] = &row->second;
    }
  }
  for (const auto& [path, row] : index.rows) {
    if (row.seen != run) {
      if (auto s = delete_row(del.get(), path); !s) return std::unexpected(s.error());
      changes.emplace_back(path, std::nullopt);
    }
  }

  Statement upsert;
  if (auto s = prepare(db,
                       "INSERT INTO docs(path,size,stamp,body) VALUES(?1,?2,?3,?4) "
                       "ON CONFLICT(path) DO UPDATE SET size=excluded.size,"
                       "stamp=excluded.stamp,body=excluded.body",
                       upsert);
      !s) {
    return std::unexpected(s.error());
  }

  if (vouched) {
    std::vector<const LibraryFile*> examined;
    std::vector<SearchIndex::Row*> examined_rows;
    for (std::size_t i = 0; i < indexable.size(); ++i) {
      const SearchIndex::Row* row = row_of[i];
      if (row != nullptr && !row->linked && row->stamp_valid && !marks.contains(indexable[i]->path)) {
        continue;
      }
      examined.push_back(indexable[i]);
      examined_rows.push_back(row_of[i]);
    }
    indexable = std::move(examined);
    row_of = std::move(examined_rows);
  }
  const auto metadata = look_up_metadata(indexable);
  std::uint64_t read = 0;
  for (std::size_t i = 0; i < indexable.size(); ++i) {
    const LibraryFile& file = *indexable[i];
    if (should_stop()) {  // rolled back by `tx`; the copy still matches
      keep_rows.success = true;
      return read;
    }
    if (!metadata[i]) {
      if (auto s = remove(file.path); !s) return std::unexpected(s.error());
      continue;
    }
    SearchIndex::Row* row = row_of[i];
    if (row != nullptr) row->linked = metadata[i]->linked;
    if (row != nullptr && row->stamp_valid && row->size == metadata[i]->size &&
        row->stamp == metadata[i]->stamp && !marks.contains(file.path)) {
      continue;
    }
    const std::string* source = walked_text_source(file);
    const auto info = source ? indexable_file_info(*source) : std::nullopt;
    if (!info) {
      if (auto s = remove(file.path); !s) return std::unexpected(s.error());
      continue;
    }
    ++read;
    const auto bytes = read_limited(*source, kIndexReadLimit, false, nullptr);
    if (!bytes || bytes->size() > kLargestIndexedFile) {
      if (auto s = remove(file.path); !s) return std::unexpected(s.error());
      continue;
    }
    auto decoded = decode_text(*bytes);
    if (!decoded) {
      if (auto s = remove(file.path); !s) return std::unexpected(s.error());
      continue;
    }
    const std::string body = search_body(lf_newlines(decoded->text));
    const auto after = indexable_file_info(*source);
    if (!after || *after != *info || walked_text_source(file) == nullptr) {
      if (auto s = remove(file.path); !s) return std::unexpected(s.error());
      continue;
    }
    sqlite3_stmt* up = upsert.get();
    sqlite3_reset(up);
    sqlite3_bind_text(up, 1, file.path.data(), static_cast<int>(file.path.size()), SQLITE_STATIC);
    sqlite3_bind_int64(up, 2, static_cast<sqlite3_int64>(info->size));
    sqlite3_bind_text(up, 3, info->stamp.data(), static_cast<int>(info->stamp.size()),
                      SQLITE_STATIC);
    sqlite3_bind_text(up, 4, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(up);
    sqlite3_reset(up);
    if (rc != SQLITE_DONE) return db_error(db);
    if (index.lowered.loaded) lowered_changes.insert_or_assign(file.path, lowered_text(body));
    changes.emplace_back(file.path,
                         SearchIndex::Row{info->size, *parse_stamp(info->stamp), true, run,
                                          metadata[i]->linked});
  }
  if (should_stop()) {
    keep_rows.success = true;
    return read;
  }
  if (auto s = tx.commit(); !s) return std::unexpected(s.error());
  keep_rows.success = true;
  // A text written again keeps its row and its place; only a text that came
  // or went changes the short query's order.
  bool order_changed = false;
  for (auto& [path, row] : changes) {
    if (row) {
      if (!index.rows.contains(path)) order_changed = true;
      index.rows.insert_or_assign(path, *row);
    } else {
      if (index.rows.erase(path) != 0) order_changed = true;
    }
    if (index.lowered.loaded) {
      if (row) {
        index.lowered.by_path.insert_or_assign(path, std::move(lowered_changes[path]));
      } else {
        index.lowered.by_path.erase(path);
      }
    }
  }
  if (order_changed) index.lowered.order.clear();
  // A large run leaves a large log behind; a few texts are left to the
  // automatic checkpoint rather than paid for in this search.
  if (read >= 64) sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE);", nullptr, nullptr, nullptr);

  if (auto changed = index.changed.lock()) {
    for (const auto& [path, count] : marks) {
      const auto live = (*changed)->find(path);
      if (live != (*changed)->end() && live->second == count) (*changed)->erase(live);
    }
  }
  return read;
}

}  // namespace

Result<std::uint64_t> update_search_index(SearchIndex& index, const std::vector<LibraryFile>& files,
                                          const std::function<bool()>& should_stop) {
  return update_index(index, files, should_stop, false);
}

bool index_stop_requested() { return g_search_generation.load() != 0; }

namespace {

// The status check of the first search after a start, made ahead of it and
// without writing: each text whose size or stamp differs from its row, or
// that can no longer be indexed, is marked as changed, so that the search,
// with the watch then vouching for the rest, reads only those.
bool check_index_ahead(SearchIndex& index, const std::vector<LibraryFile>& files) {
  auto guard = index.connection.lock();
  if (!guard) return false;
  if (!load_rows(index, index.db())) return false;
  std::vector<const LibraryFile*> indexable;
  indexable.reserve(files.size());
  for (const LibraryFile& f : files) {
    if (is_indexable(f)) indexable.push_back(&f);
  }
  const auto metadata = look_up_metadata(indexable);
  std::vector<const std::string*> differ;
  for (std::size_t i = 0; i < indexable.size(); ++i) {
    const std::string& path = indexable[i]->path;
    const auto row = index.rows.find(path);
    if (row == index.rows.end()) continue;  // a new text is read in any case
    SearchIndex::Row& r = row->second;
    if (!metadata[i]) {
      differ.push_back(&path);
      continue;
    }
    r.linked = metadata[i]->linked;
    if (!r.stamp_valid || r.size != metadata[i]->size || r.stamp != metadata[i]->stamp) {
      differ.push_back(&path);
    }
  }
  if (auto changed = index.changed.lock()) {
    for (const std::string* path : differ) ++(**changed)[*path];
  } else {
    return false;
  }
  return true;
}

}  // namespace

void warm_library_files() {
  const std::vector<fs::path> libraries = load_settings().libraries;
  if (!libraries.empty()) {
    const SearchFiles found = files_for_search(libraries);
    // A search that began meanwhile makes its own check.
    if (found.epoch != 0 && !index_stop_requested()) {
      if (auto index = search_index(); index && check_index_ahead(*index, *found.files)) {
        confirm_full_check(libraries, found.epoch);
      }
    }
  }
  read_meta_cache(meta_index_file());
}

void refresh_search_index(std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  const std::vector<fs::path> libraries = load_settings().libraries;
  const SearchFiles found = files_for_search(libraries);
  if (auto index = search_index()) {
    auto result = update_index(*index, *found.files, index_stop_requested, found.vouched);
    if (!result) {
      write_log("søgeindeks: " + result.error().message);
    } else if (!index_stop_requested()) {
      confirm_full_check(libraries, found.epoch);
      // The first short query would otherwise read every text.
      if (auto guard = index->connection.lock()) load_lowered(*index, index->db());
    }
  }
}

void start_search_refresh() {
  if (!search_index()) return;
  if (std::getenv("KX_TEST") == nullptr) {
    spawn_guarded_thread("search-refresh", [] { refresh_search_index(); }).detach();
  }
}

// ---- Matches ------------------------------------------------------------------------

std::vector<TextMatch> find_matches(std::string_view text, std::string_view query) {
  const std::vector<char32_t> needle = decode_chars(unicode_lower(query));
  const std::size_t m = needle.size();
  std::vector<TextMatch> matches;
  if (m == 0) return matches;

  std::uint64_t offset = 0;
  // Reused for every line: the characters and their lowered copy.
  std::vector<char32_t> line;
  std::vector<char32_t> lowered;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::uint64_t units = decode_line(text.substr(start, end - start), line, lowered);
    const std::size_t n = line.size();

    std::uint64_t units_before = 0;  // UTF-16 units of line[0 .. counted)
    std::size_t counted = 0;
    std::size_t s = 0;
    while (s + m <= n) {
      if (lowered[s] != needle[0] ||
          !std::equal(needle.begin() + 1, needle.end(),
                      lowered.begin() + static_cast<std::ptrdiff_t>(s) + 1)) {
        ++s;
        continue;
      }
      for (; counted < s; ++counted) units_before += line[counted] > 0xFFFF ? 2 : 1;
      const std::size_t from = s >= kSnippetBefore ? s - kSnippetBefore : 0;
      const std::size_t to = std::min(n, s + m + kSnippetAfter);
      TextMatch match;
      if (from > 0) match.snippet = "\u2026";
      for (std::size_t i = from; i < to; ++i) append_utf8(match.snippet, line[i]);
      match.pos = offset + units_before;
      match.at = (s - from) + (from > 0 ? 1 : 0);
      match.len = m;
      matches.push_back(std::move(match));
      if (matches.size() >= kMatchesPerText) return matches;
      s += m;
    }
    offset += units + 1;
    start = end + 1;
  }
  return matches;
}

QuerySearcher::QuerySearcher(std::string_view query) : needle_(unicode_lower(query)) {}

bool QuerySearcher::found_in(std::string_view lowered_text) const {
  if (needle_.empty()) return true;
  return ::memmem(lowered_text.data(), lowered_text.size(), needle_.data(), needle_.size()) !=
         nullptr;
}

std::vector<SearchHit> scan_text_file(const std::vector<const LibraryFile*>& files,
                                      const std::function<bool()>& should_stop,
                                      std::atomic<std::uint64_t>& hit_count, std::string_view query,
                                      const QuerySearcher& searcher) {
  std::vector<SearchHit> hits;
  for (const LibraryFile* file : files) {
    if (should_stop() || hit_count.load() >= kMaxSearchHits) break;
    const std::string lower_path = unicode_lower(file->path);
    if (!lower_path.ends_with(".md") && !lower_path.ends_with(".markdown") &&
        !lower_path.ends_with(".txt")) {
      continue;
    }
    // A link is read through the text it leads to, only when that lies in
    // the libraries, as the index reads it.
    const std::string* source = walked_text_source(*file);
    if (source == nullptr) continue;
    std::optional<std::uint64_t> size;
    auto bytes = read_limited(*source, kIndexReadLimit, false, &size);
    if (!bytes || (size && *size > kLargestIndexedFile) || bytes->size() > kLargestIndexedFile) {
      continue;
    }
    // Decoded as opening decodes it, so a Windows-1252 or UTF-16 text is
    // found by its own words; one that cannot be opened is not searched.
    auto decoded = decode_text(*bytes);
    if (!decoded) continue;
    std::string text = std::move(decoded->text);
    if (!searcher.found_in(unicode_lower(text))) continue;
    std::string body;
    body.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      body += text[i];
    }
    if (const auto cut = body.find("\n---\nAnnotations:"); cut != std::string::npos) {
      body.resize(cut);
    }
    const std::size_t before = hits.size();
    for (TextMatch& m : find_matches(body, query)) {
      hits.push_back(SearchHit{file->path, file->name, file->folder, std::move(m.snippet), m.at,
                               m.len, m.pos});
    }
    hit_count.fetch_add(hits.size() - before);
  }
  return hits;
}

// ---- The search command ---------------------------------------------------------

std::uint64_t begin_search() { return g_search_generation.fetch_add(1) + 1; }

bool search_is_current(std::uint64_t generation) {
  return g_search_generation.load() == generation;
}

std::vector<SearchHit> search_job(const std::string& query, std::uint64_t generation,
                                  const std::vector<fs::path>& libraries) {
  const SearchFiles found = files_for_search(libraries);
  if (!search_is_current(generation)) return {};
  if (auto index = search_index()) {
    if (auto hits = index_search(*index, query, generation, libraries, found)) {
      return std::move(*hits);
    }
  }
  return scan_search(query, generation, *found.files);
}

void register_search_commands() { bind_command("search_library", search_library_command); }

void reset_search_for_testing() {
  {
    std::lock_guard lock(g_index_mutex);
    g_index.reset();
  }
  forget_library_file_list();
  if (auto slot = library_vouch().lock()) **slot = LibraryVouch{};
}

}  // namespace penvik
