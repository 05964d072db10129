/*
 * Keeps one record of the last text, the recent texts and the cursors in memory, filled from
 * session.json on first use and written back after changes. Functions that need the record take
 * the session lock, let load_locked fill it, and work on it in place or copy a value out.
 * save_session takes the same lock, so a change first releases it, then saves, then tells the jump
 * list and the desktop's recent files. may_be_recent decides what enters the recent list and
 * may_offer_recent what is shown from it. For the start screen, each recent text that may be
 * offered is opened again and its first characters are read.
 */
#include "windows/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <mutex>
#include <set>
#include <utility>

#include "core/command.h"
#include "core/datafolder.h"
#include "core/text.h"
#include "document/backup.h"
#include "document/document_trailer.h"
#include "document/untouched.h"
#include "files/files.h"
#include "library/library.h"
#include "platform/paths.h"
#include "windows/jumplist.h"

namespace penvik {
namespace {

namespace stdfs = std::filesystem;

// All fields are used under `mutex`. It is not recursive: code that holds it must not call
// save_session, named_in_run or another function that locks it, or the thread blocks on itself.
struct Session {
  std::mutex mutex;
  bool loaded = false;  // under `mutex`; the lock makes the load happen once
  SessionRecord record;
  std::function<void()> jump_list_for_testing;
  // The texts the writer named in this run, by recent_key.
  std::set<std::string> named;
};

// Made on first use and never destroyed, so it can still be used while static objects are torn
// down at exit.
Session& session() {
  static Session* s = new Session();
  return *s;
}

// Being set is what counts: KX_TEST with an empty value switches test mode on too.
bool kx_test() { return std::getenv("KX_TEST") != nullptr; }

// Unicode lower case of the path's page form, which keeps names that differ
// only in bytes that are not UTF-8 apart.
std::string recent_key(std::string_view path) {
  const std::string text = path_to_page(path);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  // The root locale keeps keys independent of the user's language: "I" becomes "i" here, where
  // Turkish rules would give a dotless one.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Overwrites in place, so a known path keeps its position, and appends otherwise. The caller holds
// the lock. Paths compare exactly here, unlike in the recent list: "/n/A.md" and "/n/a.md" have
// separate cursors but share one recent entry.
void store_cursor(SessionRecord& r, std::string_view path, std::uint64_t cursor) {
  for (auto& [p, c] : r.cursors) {
    if (same_path(p, stdfs::path(path))) {
      c = cursor;
      return;
    }
  }
  r.cursors.emplace_back(std::string(path), cursor);
}

std::optional<stdfs::path> session_file() {
  auto dir = data_folder();
  if (!dir) return std::nullopt;
  return *dir / "session.json";
}

// Reads the file into the record; the caller holds the lock.
void load_locked(Session& s) {
  if (s.loaded) return;
  // Set before anything can fail, so a missing or refused file counts as an empty session for the
  // rest of the run and is not read again at each call.
  s.loaded = true;
  s.record = {};
  auto file = session_file();
  if (!file) return;
  // O_NONBLOCK keeps the open from hanging on a pipe with no writer; the S_ISREG test below then
  // refuses it, as it does a folder.
  const int fd = ::open(file->c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  std::string bytes;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  char buf[16384];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error drops what was read so far, while a result of 0 is the normal end of the file
    // and leaves `ok` true.
    if (n < 0) ok = false;
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return;
  if (auto parsed = parse_session(bytes)) s.record = std::move(*parsed);
}

// The hook is copied under the lock but called after its release, so it may use the session
// functions itself.
void refresh_jump_list_now() {
  std::function<void()> fake;
  {
    Session& s = session();
    std::lock_guard lock(s.mutex);
    fake = s.jump_list_for_testing;
  }
  if (fake) {
    fake();
  } else {
    refresh_jump_list();
  }
}

// Only ASCII letters are folded, by adding 32: "Notes.MD" counts as "md". A name such as ".md",
// whose only dot leads, has no extension.
bool has_text_extension(const stdfs::path& path) {
  const std::string name = path.filename().native();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return ext == "md" || ext == "markdown" || ext == "txt";
}

// The file name without its last extension; a name whose only dot leads counts whole.
std::string name_without_extension(const stdfs::path& path) {
  const std::string name = path.filename().native();
  const std::size_t dot = name.rfind('.');
  return utf8_lossy(dot == std::string::npos || dot == 0 ? name : name.substr(0, dot));
}

// The first `count` characters (scalar values) of valid UTF-8 text.
std::string first_chars(const std::string& text, std::size_t count) {
  // The lead byte gives the length of each character: 0xC3 (as in "é") is below 0xE0 and steps 2
  // bytes, so the cut never falls inside a character. A stray continuation byte would be stepped
  // over wrongly, hence the need for valid text.
  std::size_t i = 0;
  for (std::size_t n = 0; i < text.size() && n < count; ++n) {
    const auto lead = static_cast<unsigned char>(text[i]);
    i += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  }
  return text.substr(0, std::min(i, text.size()));
}

// Works on a copy of the list, so the lock is not held while files are read. A text that cannot be
// read is left out of the reply but stays in the session.
Reply recent_documents_command(const CallContext&, const Json&) {
  Json out = Json::array();
  for (const std::string& path : recent_snapshot()) {
    // A link turned elsewhere is not read for its first lines.
    if (!may_offer_recent(path)) continue;
    if (auto doc = read_text_head(path)) out.push_back(recent_document_json(*doc));
  }
  return out;
}

// Whether `p` lies in `folder` or below it, component by component.
bool lies_in(const stdfs::path& folder, const stdfs::path& p) {
  const stdfs::path f = folder.lexically_normal();
  // An empty folder or the root holds nothing by this test; otherwise every absolute path would
  // lie in "/".
  if (f.empty() || f == f.root_path()) return false;
  const stdfs::path here = p.lexically_normal();
  auto [end, rest] = std::mismatch(f.begin(), f.end(), here.begin(), here.end());
  // Either all components of the folder matched, or only the empty one left by a trailing
  // separator did not: "/a/b/" still holds "/a/b/c". "/a/bc" is not in "/a/b", as "bc" and "b"
  // differ as components.
  return end == f.end() || (std::next(end) == f.end() && end->empty());
}

// An emergency copy: in one of the places the program keeps them, as
// spelled or where it leads.
bool in_emergency_place(const stdfs::path& p) {
  const auto real = canonical_path(p);
  for (const stdfs::path& place : emergency_places()) {
    if (lies_in(place, p)) return true;
    // Without a resolved path only the spelling can be compared.
    if (!real) continue;
    if (auto real_place = canonical_path(place); real_place && lies_in(*real_place, *real)) {
      return true;
    }
  }
  return false;
}

// lstat looks at the entry itself, so only a link in the last component counts, not one among the
// parent folders.
bool is_link(const stdfs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool named_in_run(std::string_view path) {
  Session& s = session();
  std::lock_guard lock(s.mutex);
  return s.named.contains(recent_key(path));
}

}  // namespace

// ---- the file ---------------------------------------------------------------

Result<SessionRecord> parse_session(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::unexpected(parsed.error());
  const Json& v = *parsed;
  if (!v.is_object()) return fail("session: not an object");
  // Filled locally and returned only when complete, so a file refused halfway leaves nothing
  // behind in the session.
  SessionRecord r;
  if (auto it = v.find("last"); it != v.end()) {
    if (it->is_string()) {
      r.last = path_from_page(it->get<std::string>());
    } else if (!it->is_null()) {
      return fail("session: last");
    }
  }
  if (auto it = v.find("recent"); it != v.end()) {
    if (!it->is_array()) return fail("session: recent");
    for (const Json& p : *it) {
      if (!p.is_string()) return fail("session: recent");
      r.recent.push_back(path_from_page(p.get<std::string>()));
    }
  }
  auto cursors = v.find("cursors");
  if (cursors == v.end() || !cursors->is_object()) return fail("session: cursors");
  for (const auto& [path, c] : cursors->items()) {
    if (c.is_number_unsigned()) {
      r.cursors.emplace_back(path_from_page(path), c.get<std::uint64_t>());
    } else if (c.is_number_integer() && c.get<std::int64_t>() >= 0) {
      r.cursors.emplace_back(path_from_page(path),
                             static_cast<std::uint64_t>(c.get<std::int64_t>()));
    } else {
      return fail("session: cursor");
    }
  }
  return r;
}

std::string session_to_text(const SessionRecord& record) {
  Json out = Json::object();
  // Paths in the page form: a name that is not UTF-8 reads back as its own bytes.
  out["last"] = record.last ? Json(path_to_page(*record.last)) : Json(nullptr);
  Json recent = Json::array();
  for (const std::string& p : record.recent) recent.push_back(path_to_page(p));
  out["recent"] = std::move(recent);
  Json cursors = Json::object();
  for (const auto& [p, c] : record.cursors) cursors[path_to_page(p)] = c;
  out["cursors"] = std::move(cursors);
  return to_pretty(out);
}

// ---- the record -------------------------------------------------------------

void load_session() {
  Session& s = session();
  std::lock_guard lock(s.mutex);
  load_locked(s);
}

void save_session() {
  if (kx_test()) return;
  Session& s = session();
  std::lock_guard lock(s.mutex);
  // Without this test, a run that never loaded the session would replace the file with an empty
  // record.
  if (!s.loaded) return;
  auto dir = ensure_data_folder();
  if (!dir) return;
  (void)write_file_atomic(*dir / "session.json", session_to_text(s.record));
}

// Kept in memory only, so it ends with the run. It has to come before may_be_recent is asked, or a
// text outside the libraries is turned down.
void note_named_text(std::string_view path) {
  Session& s = session();
  std::lock_guard lock(s.mutex);
  s.named.insert(recent_key(path));
}

bool may_be_recent(std::string_view path) {
  const stdfs::path p(path);
  // These refusals come first, so that neither naming a text nor finding it in the list overrides
  // them.
  if (in_emergency_place(p) || is_untouched_new_text(p)) return false;
  {
    Session& s = session();
    std::lock_guard lock(s.mutex);
    load_locked(s);
    const std::string key = recent_key(path);
    if (s.named.contains(key)) return true;
    const SessionRecord& r = s.record;
    if (std::any_of(r.recent.begin(), r.recent.end(),
                    [&](const std::string& q) { return recent_key(q) == key; })) {
      return true;
    }
  }
  // A text neither named nor listed must lie inside the libraries. The lock is already released
  // here.
  return ensure_inside_libraries(p).has_value();
}

bool may_offer_recent(std::string_view path) {
  const stdfs::path p(path);
  if (in_emergency_place(p)) return false;
  // Only links are checked again, since where they lead can change after they were listed; a plain
  // file is offered wherever it lies.
  if (is_link(p) && !ensure_inside_libraries(p) && !named_in_run(path)) return false;
  return true;
}

void note_recent_document(std::string_view path, std::optional<std::uint64_t> cursor) {
  if (kx_test()) return;
  // Asked before the lock is taken, because may_be_recent takes it itself.
  if (!may_be_recent(path)) {
    if (!cursor) return;
    {
      Session& s = session();
      std::lock_guard lock(s.mutex);
      load_locked(s);
      store_cursor(s.record, path, *cursor);
    }
    save_session();
    return;
  }
  Session& s = session();
  bool first_already = false;
  {
    std::lock_guard lock(s.mutex);
    load_locked(s);
    SessionRecord& r = s.record;
    r.last = std::string(path);
    const std::string key = recent_key(path);
    // Has to be worked out before the list changes: after the insert below, the front is this text
    // in every case.
    first_already = !r.recent.empty() && recent_key(r.recent.front()) == key;
    // Erasing before inserting moves a known text instead of doubling it: noting C in [A, B, C]
    // gives [C, A, B]. An eleventh text pushes the oldest off the end.
    std::erase_if(r.recent, [&](const std::string& p) { return recent_key(p) == key; });
    r.recent.insert(r.recent.begin(), std::string(path));
    if (r.recent.size() > kRecentTextsKept) r.recent.resize(kRecentTextsKept);
    if (cursor) store_cursor(r, path, *cursor);
  }
  save_session();
  if (!first_already) refresh_jump_list_now();
}

namespace {

// The path `p` takes when what lay at one of `from` now lies at `to`: the
// same entry, or one below it (the rest of its components kept); none when
// `p` lies elsewhere. Components compare exactly.
std::optional<std::string> moved_along(const std::string& p,
                                       std::initializer_list<const stdfs::path*> from,
                                       const stdfs::path& to) {
  const stdfs::path here = stdfs::path(p).lexically_normal();
  for (const stdfs::path* f : from) {
    const stdfs::path prefix = f->lexically_normal();
    // An empty or root prefix would match far too much, so it is skipped; an empty resolved
    // spelling is thus harmless.
    if (prefix.empty() || prefix == prefix.root_path()) continue;
    auto [end, rest] = std::mismatch(prefix.begin(), prefix.end(), here.begin(), here.end());
    // A trailing separator leaves an empty last component.
    if (end != prefix.end() && !(std::next(end) == prefix.end() && end->empty())) continue;
    // `rest` stands at the first component below the prefix. With "/n/old" moved to "/n/new",
    // "/n/old/sub/a.md" leaves "sub" and "a.md" and becomes "/n/new/sub/a.md"; the moved entry
    // itself leaves nothing and becomes `to`.
    stdfs::path out = to;
    for (; rest != here.end(); ++rest) {
      // Skipping the empty component keeps a trailing separator out of the result.
      if (!rest->empty()) out /= *rest;
    }
    return out.native();
  }
  return std::nullopt;
}

}  // namespace

void follow_moved_in_session(const stdfs::path& from, const stdfs::path& from_resolved,
                             const stdfs::path& to) {
  if (kx_test()) return;
  Session& s = session();
  // Old and new paths are collected under the lock and passed to the desktop's recent files after
  // its release.
  std::vector<std::pair<std::string, std::string>> recent_moved;
  bool changed = false;
  {
    std::lock_guard lock(s.mutex);
    load_locked(s);
    SessionRecord& r = s.record;
    auto along = [&](const std::string& p) { return moved_along(p, {&from, &from_resolved}, to); };
    if (r.last) {
      if (auto next = along(*r.last)) {
        r.last = *next;
        changed = true;
      }
    }
    std::vector<std::string> recent;
    for (const std::string& p : r.recent) {
      auto next = along(p);
      if (next) recent_moved.emplace_back(p, *next);
      const std::string& now = next ? *next : p;
      // Two entries that now name one text keep the newer place in the list.
      const std::string key = recent_key(now);
      if (std::none_of(recent.begin(), recent.end(),
                       [&](const std::string& q) { return recent_key(q) == key; })) {
        recent.push_back(now);
      }
    }
    // The rebuilt list is taken over only when an entry moved; otherwise the old one stays as it
    // was.
    if (!recent_moved.empty()) {
      r.recent = std::move(recent);
      changed = true;
    }
    // A cursor stored for the new path is older than the moved text's own.
    std::vector<std::pair<std::string, std::uint64_t>> moved_cursors;
    // The moved cursors are taken out first and added back afterwards, as the vector cannot grow
    // while erase_if walks it. With "/a.md" at 5 moved onto "/b.md" at 9, only "/b.md" at 5
    // remains.
    std::erase_if(r.cursors, [&](const auto& entry) {
      auto next = along(entry.first);
      if (next) moved_cursors.emplace_back(*next, entry.second);
      return next.has_value();
    });
    for (const auto& [p, c] : moved_cursors) {
      std::erase_if(r.cursors,
                    [&](const auto& entry) { return same_path(entry.first, stdfs::path(p)); });
      r.cursors.emplace_back(p, c);
    }
    changed = changed || !moved_cursors.empty();
  }
  if (!changed) return;
  save_session();
  for (const auto& [old_path, new_path] : recent_moved) move_recent_file(old_path, new_path);
  if (!recent_moved.empty()) refresh_jump_list_now();
}

void forget_recent_document(std::string_view path) {
  if (kx_test()) return;
  Session& s = session();
  const stdfs::path gone(path);
  const std::string key = recent_key(path);
  // The text itself, and the texts below it when it was a folder.
  const auto goes = [&](const std::string& p) {
    return recent_key(p) == key || lies_in(gone, stdfs::path(p));
  };
  // Starts with the path itself, so the desktop's recent files drop it even when the session does
  // not hold it. A listed text can be in here twice.
  std::vector<std::string> leaving{std::string(path)};
  bool changed = false;
  {
    std::lock_guard lock(s.mutex);
    load_locked(s);
    SessionRecord& r = s.record;
    // Collected before the erase below, which would lose the spellings the list holds.
    for (const std::string& p : r.recent) {
      if (goes(p)) leaving.push_back(p);
    }
    changed = std::erase_if(r.recent, goes) > 0;
    // Comes after the erase, so that the front of the list is a text that stays.
    if (r.last && goes(*r.last)) {
      // The next start opens the text used before it, not a new empty one.
      r.last = r.recent.empty() ? std::nullopt : std::optional<std::string>(r.recent.front());
      changed = true;
    }
    // The erase stands left of the ||, so it runs even when `changed` is already true.
    changed = std::erase_if(r.cursors, [&](const auto& entry) { return goes(entry.first); }) > 0 ||
              changed;
  }
  for (const std::string& p : leaving) remove_recent_file(p);
  if (!changed) return;
  save_session();
  refresh_jump_list_now();
}

std::optional<std::uint64_t> session_cursor(std::string_view path) {
  Session& s = session();
  std::lock_guard lock(s.mutex);
  load_locked(s);
  for (const auto& [p, c] : s.record.cursors) {
    if (same_path(p, stdfs::path(path))) return c;
  }
  return std::nullopt;
}

std::optional<std::string> session_last_text() {
  Session& s = session();
  std::lock_guard lock(s.mutex);
  load_locked(s);
  return s.record.last;
}

// A copy lets the caller walk the list without the lock, and so call may_offer_recent, which may
// take it.
std::vector<std::string> recent_snapshot() {
  Session& s = session();
  std::lock_guard lock(s.mutex);
  load_locked(s);
  return s.record.recent;
}

// ---- the start screen's records --------------------------------------------

std::optional<RecentDocument> read_text_head(const stdfs::path& path) {
  if (!has_text_extension(path)) return std::nullopt;
  // Opened without waiting, so that a pipe put in the text's place cannot block.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Checks the opened file, not the path, so what is tested is what gets read even if the path is
  // replaced meanwhile. Exactly 16 MiB still passes.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kRecentHeadMaxBytes) {
    ::close(fd);
    return std::nullopt;
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  bool ok = true;
  // One byte past the limit is enough to see a file that grew meanwhile.
  while (bytes.size() <= kRecentHeadMaxBytes) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok || bytes.size() > kRecentHeadMaxBytes) return std::nullopt;
  auto decoded = decode_text(bytes);
  if (!decoded) return std::nullopt;
  // Newlines are made uniform before the trailer is split off, and the line ending found is handed
  // on to the split.
  NormalizedText normalized = normalize_newlines(decoded->text);
  TrailerSplit split = split_trailer(std::move(normalized.text), normalized.line_ending);

  RecentDocument doc;
  doc.path = path.native();
  doc.name = name_without_extension(path);
  doc.folder = utf8_lossy(path.parent_path().filename().native());
  // Whole seconds and the rest in milliseconds: 12 s and 345,678,901 ns give 12345. A time before
  // 1970 is shown as 0.
  const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 +
                          static_cast<std::int64_t>(st.st_mtim.tv_nsec / 1'000'000);
  doc.modified_ms = st.st_mtim.tv_sec < 0 ? 0 : std::max<std::int64_t>(0, ms);
  // The lossy conversion comes first because first_chars relies on valid UTF-8.
  doc.head = first_chars(utf8_lossy(split.body), kRecentHeadChars);
  return doc;
}

Json recent_document_json(const RecentDocument& doc) {
  Json out = Json::object();
  // The path goes out in page form, which can be turned back into the file's bytes; the name and
  // folder are for display and may have lost bytes that are not UTF-8.
  out["path"] = path_to_page(doc.path);
  out["name"] = doc.name;
  out["folder"] = doc.folder;
  out["modifiedMs"] = doc.modified_ms;
  out["head"] = doc.head;
  return out;
}

void register_session_commands() { bind_command("recent_documents", recent_documents_command); }

// ---- tests ------------------------------------------------------------------

void reset_session_for_testing(bool reload) {
  // Only the record is emptied: named texts and the jump list hook stay as they are.
  Session& s = session();
  std::lock_guard lock(s.mutex);
  s.record = {};
  s.loaded = !reload;
}

void set_session_cursor_for_testing(std::string_view path, std::uint64_t cursor) {
  Session& s = session();
  std::lock_guard lock(s.mutex);
  // Marks the session as loaded, since a later first load would empty the record and lose this
  // cursor.
  s.loaded = true;
  store_cursor(s.record, path, cursor);
}

void set_jump_list_refresher_for_testing(std::function<void()> refresher) {
  Session& s = session();
  std::lock_guard lock(s.mutex);
  s.jump_list_for_testing = std::move(refresher);
}

}  // namespace penvik
