#include "document/document.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "core/command.h"
#include "core/dispatch.h"
#include "core/language.h"
#include "core/log.h"
#include "core/text.h"
#include "document/backup.h"
#include "document/document_trailer.h"
#include "document/draft.h"
#include "document/untouched.h"
#include "files/diff.h"
#include "files/merge.h"
#include "history/history.h"
#include "library/library.h"
#include "platform/fs.h"
#include "platform/hash.h"
#include "platform/paths.h"
#include "settings/settings.h"
#include "shell/dialogs.h"
#include "windows/session.h"
#include "windows/windows.h"

namespace penvik {
namespace {

namespace stdfs = std::filesystem;

std::mutex g_state_mutex;
std::unique_ptr<AppState> g_state = std::make_unique<AppState>();

struct Hooks {
  std::mutex mutex;
  std::function<void(std::string_view, std::string_view)> watch_document;
  std::function<void(std::string_view)> mark_search_dirty;
};
Hooks& hooks() {
  static Hooks h;
  return h;
}

void watch_document(std::string_view label, std::string_view path) {
  std::function<void(std::string_view, std::string_view)> fn;
  {
    std::lock_guard lock(hooks().mutex);
    fn = hooks().watch_document;
  }
  if (fn) fn(label, path);
}

void mark_search_dirty(std::string_view path) {
  std::function<void(std::string_view)> fn;
  {
    std::lock_guard lock(hooks().mutex);
    fn = hooks().mark_search_dirty;
  }
  if (fn) fn(path);
}

bool kx_test() {
  const char* v = std::getenv("KX_TEST");
  return v != nullptr && std::string_view(v) == "1";
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The extension of a file name: the text after its last "." when that "."
// is not the first character.
std::optional<std::string> extension_of(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(file_name.substr(dot + 1));
}

bool is_text_file_name(std::string_view file_name) {
  auto ext = extension_of(file_name);
  if (!ext) return false;
  const std::string lower = ascii_lower(*ext);
  return lower == "md" || lower == "markdown" || lower == "txt";
}

std::unexpected<Error> list_locked() {
  return fail("io", trs("Intern fejl: dokumentlisten er låst.",
                        "Internal error: the document list is locked."));
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool only_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    i += next_code_point(text, i, cp);
    if (!is_white_space(cp)) return false;
  }
  return true;
}

// Sorts spans by start and joins those that overlap or touch.
std::vector<Span> merge_spans(std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.start < b.start; });
  std::vector<Span> out;
  for (const Span& s : spans) {
    if (!out.empty() && s.start <= out.back().end) {
      out.back().end = std::max(out.back().end, s.end);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

struct CarriedOver {
  std::vector<Authorship> authors;
  std::vector<Span> added;
};

// Moves the stored version's authorship onto the changed text, and gives the
// stretches that were added outside to the author "Claude".
CarriedOver carry_authorship(std::string_view old_text, std::string_view body,
                             const std::vector<Authorship>& old_authors) {
  struct Segment {
    std::uint64_t old_pos, new_pos, length;
  };
  std::vector<Segment> segments;
  CarriedOver out;
  std::uint64_t old_pos = 0;
  std::uint64_t new_pos = 0;
  for (const DiffChunk& chunk : diff_chunks(old_text, body)) {
    const std::uint64_t n = utf16_length(chunk.text);
    switch (chunk.op) {
      case DiffOp::Equal:
        segments.push_back({old_pos, new_pos, n});
        old_pos += n;
        new_pos += n;
        break;
      case DiffOp::Delete:
        old_pos += n;
        break;
      case DiffOp::Insert:
        if (!only_white_space(chunk.text)) out.added.push_back({new_pos, new_pos + n});
        new_pos += n;
        break;
    }
  }

  for (const Authorship& author : old_authors) {
    std::vector<Span> spans;
    for (const Span& s : author.spans) {
      for (const Segment& g : segments) {
        const std::uint64_t from = std::max(s.start, g.old_pos);
        const std::uint64_t to = std::min(s.end, g.old_pos + g.length);
        if (from < to) spans.push_back({from - g.old_pos + g.new_pos, to - g.old_pos + g.new_pos});
      }
    }
    spans = merge_spans(std::move(spans));
    if (spans.empty()) continue;
    out.authors.push_back({author.author, std::move(spans)});
  }

  if (!out.added.empty()) {
    auto claude = std::find_if(out.authors.begin(), out.authors.end(), [](const Authorship& a) {
      return a.author.kind == AuthorKind::Ai && a.author.name == "Claude" && !a.author.identifier;
    });
    if (claude != out.authors.end()) {
      std::vector<Span> joined = claude->spans;
      joined.insert(joined.end(), out.added.begin(), out.added.end());
      claude->spans = merge_spans(std::move(joined));
    } else {
      out.authors.push_back({Author{AuthorKind::Ai, "Claude", std::nullopt}, out.added});
    }
  }
  return out;
}

struct StoredVersion {
  std::string hash;          // BLAKE3 of the stored text
  std::string authors_json;  // as stored
};

// The newest version of the path in the history; none when there is none or
// it cannot be read.
std::optional<StoredVersion> latest_stored_version(sqlite3* conn, std::string_view path) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(conn,
                         "SELECT v.hash, v.authors FROM version v JOIN file f ON f.id = v.file_id"
                         " WHERE f.path = ?1 ORDER BY v.ts DESC, v.id DESC LIMIT 1",
                         -1, &st, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st);
    return std::nullopt;
  }
  const std::string key = history_path_key(path);
  sqlite3_bind_text(st, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  std::optional<StoredVersion> row;
  if (sqlite3_step(st) == SQLITE_ROW) {
    auto column = [&](int i) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(st, i)))
                  : std::string();
    };
    row = StoredVersion{column(0), column(1)};
  }
  sqlite3_finalize(st);
  return row;
}

// How the body compares with the newest stored version.
struct VersionComparison {
  enum class Case { NoVersion, Same, Differs, OwnWrite } kind = Case::NoVersion;
  std::string text;                 // Differs: the stored text
  std::vector<Authorship> authors;  // Same, Differs: the stored authors; OwnWrite: the written ones
};

VersionComparison compare_with_latest(HistoryDb& db, std::string_view path, std::string_view body) {
  VersionComparison out;
  auto lock = lock_history(db);
  if (!lock) return out;
  auto latest = latest_stored_version(lock->conn(), path);
  if (!latest) return out;
  // Texts are stored under their BLAKE3 digest: an equal digest is an equal
  // text, and the stored text need not be read at all.
  if (latest->hash == blake3_hex(body)) {
    out.kind = VersionComparison::Case::Same;
    out.authors = read_authorships_text(latest->authors_json).value_or(std::vector<Authorship>{});
    return out;
  }
  // The program's own last write whose version was never stored (it was
  // killed in between) is no change from outside.
  if (auto own = program_write(lock->conn(), path); own && own->hash == blake3_hex(body)) {
    out.kind = VersionComparison::Case::OwnWrite;
    out.authors = std::move(own->authors);
    return out;
  }
  auto loaded = load_version(lock->conn(), latest->hash, latest->authors_json);
  if (!loaded) return out;
  out.kind =
      loaded->first == body ? VersionComparison::Case::Same : VersionComparison::Case::Differs;
  out.text = std::move(loaded->first);
  out.authors = std::move(loaded->second);
  return out;
}

void store_version(std::string_view path, std::string_view text,
                   const std::vector<Authorship>& authors, std::string_view source) {
  HistoryDb* db = history_db();
  if (!db) return;
  if (auto saved = save_version(*db, path, text, authors, source); !saved) {
    write_log("version kunne ikke gemmes: " + saved.error().message);
  }
}

Error read_failure(const stdfs::path& path, const SaveError& e) {
  if (e.kind != SaveError::Kind::Io) return Error("io", e.message());
  if (auto st = file_system().lstat(path); st && S_ISDIR(st->st_mode)) {
    return Error("io", trs("Det er en mappe, ikke en tekst. Åbn den i biblioteket.",
                           "That is a folder, not a text. Open it in the Library."));
  }
  if (e.invalid_data) return Error("io", e.detail);
  if (e.is_permission_denied()) {
    return Error("io",
                 trs("Du har ikke lov til at læse filen. Se filens rettigheder i filhåndteringen.",
                     "You are not allowed to read the file. See the file's permissions in the "
                     "file manager."));
  }
  if (e.is_locked()) {
    return Error("io", trs("Filen er låst af et andet program. Luk den dér, og prøv igen.",
                           "The file is locked by another program. Close it there and try again."));
  }
  std::string detail = e.detail;
  if (auto cut = detail.find(" (os error"); cut != std::string::npos) detail.resize(cut);
  return Error("io",
               trs("Filen kunne ikke åbnes: ", "The file could not be opened: ") + detail + ".");
}

// The folder that a page may load a text's images from. The home folder and
// the folders above it are never opened as a whole: there only the text's
// own "medier" folder is.
stdfs::path media_scope(const stdfs::path& folder) {
  const stdfs::path canon = canonical_path(folder).value_or(folder);
  std::optional<stdfs::path> home;
  if (const char* h = std::getenv("HOME"); h && *h) home = canonical_path(h).value_or(h);
  const bool is_root = canon == canon.root_path();
  bool holds_home = false;
  if (home) {
    auto c = canon.begin();
    auto h = home->begin();
    for (; c != canon.end() && h != home->end() && *c == *h; ++c, ++h) {
    }
    holds_home = c == canon.end();
  }
  if (is_root || holds_home) return folder / "medier";
  return folder;
}

}  // namespace

// The service that a library move of an open text uses: the window follows
// the text to its new path.
void retitle_document_window(std::string_view label, const stdfs::path& new_path) {
  draft_moved(label, document_key(new_path.native()));
  allow_path(new_path.native());
  set_window_title(label, strip_markdown_extension(new_path.filename().native()));
  remember_window_path(label, new_path.native());
  watch_document(label, new_path.native());
}

namespace {

// Whether `candidate` can be the renamed file of `old_path`: a text file (not
// a folder or link) with the stamp's size, time and content.
bool is_moved_twin(const stdfs::path& candidate, const stdfs::path& old_path, const Stamp& stamp,
                   const RealPathCheck& check) {
  if (same_path(candidate, old_path)) return false;
  FileSystem& fs = file_system();
  auto st = fs.lstat(candidate);
  if (!st || S_ISDIR(st->st_mode) || S_ISLNK(st->st_mode)) return false;
  if (!is_text_file_name(candidate.filename().native())) return false;
  if (static_cast<std::uint64_t>(st->st_size) != stamp.size ||
      mtime_ns_of(st->st_mtim) != stamp.mtime_ns) {
    return false;
  }
  // Not a link when looked at; read only as the file it still is.
  auto bytes = read_whole_file_checked(candidate, [&](const stdfs::path& real) {
    return real.filename() == candidate.filename() && (!check || check(real));
  });
  return bytes && blake3_hex(*bytes) == stamp.hash;
}

// A string argument; the dispatcher has checked it before the body runs.
std::string string_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

stdfs::path with_slash(std::string text) {
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text != "/") text += '/';
  return text;
}

}  // namespace

AppState& app_state() {
  std::lock_guard lock(g_state_mutex);
  return *g_state;
}

void reset_app_state_for_testing() {
  std::lock_guard lock(g_state_mutex);
  g_state = std::make_unique<AppState>();
}

std::string document_key(std::string_view path) {
  std::string key;
  key.reserve(path.size());
  const bool absolute = !path.empty() && path.front() == '/';
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") {
      if (absolute || !key.empty()) key.push_back('/');
      key.append(part);
    }
    i = j + 1;
  }
  if (absolute && key.empty()) key.push_back('/');
  return key;
}

std::vector<std::string> open_document_list() {
  std::vector<std::string> out;
  auto docs = app_state().documents.lock();
  if (!docs) return out;
  for (const auto& [key, doc] : **docs) out.push_back(doc.path);
  return out;
}

std::set<std::string> open_document_windows() {
  std::set<std::string> out;
  auto docs = app_state().documents.lock();
  if (!docs) return out;
  for (const auto& [key, doc] : **docs) out.insert(doc.entry.window);
  return out;
}

void allow_path(std::string_view path) {
  const stdfs::path named(path);
  std::string place;
  if (auto real = canonical_path(named)) {
    place = real->native();
  } else if (named.has_parent_path() && named.parent_path() != named) {
    if (auto folder = canonical_path(named.parent_path())) {
      place = (*folder / named.filename()).native();
    }
  }
  if (place.empty()) place = document_key(path);
  auto allowed = app_state().allowed.lock();
  if (!allowed) return;
  (**allowed)[document_key(path)] = std::move(place);
}

std::string strip_markdown_extension(std::string_view file_name) {
  for (std::string_view ext : {std::string_view(".md"), std::string_view(".markdown")}) {
    if (file_name.ends_with(ext))
      return std::string(file_name.substr(0, file_name.size() - ext.size()));
  }
  return std::string(file_name);
}

void release_window_documents(std::string_view label) {
  auto docs = app_state().documents.lock();
  if (!docs) return;
  std::vector<std::string> released;
  std::erase_if(**docs, [&](const auto& item) {
    if (item.second.entry.window != label) return false;
    released.push_back(item.second.path);
    return true;
  });
  docs.reset();
  draft_forget(label);
  for (const std::string& path : released) drop_untouched_new_text(path);
}

void set_watch_document_hook(std::function<void(std::string_view, std::string_view)> hook) {
  std::lock_guard lock(hooks().mutex);
  hooks().watch_document = std::move(hook);
}

void set_mark_search_dirty_hook(std::function<void(std::string_view)> hook) {
  std::lock_guard lock(hooks().mutex);
  hooks().mark_search_dirty = std::move(hook);
}

namespace {

std::unexpected<Error> outside_text() {
  return fail("io", trs("Filen ligger uden for dine biblioteker. Åbn den med Ctrl+Shift+O.",
                        "The file is outside your libraries. Open it with Ctrl+Shift+O."));
}

bool is_link(const stdfs::path& path) {
  auto st = file_system().lstat(path);
  return st && S_ISLNK(st->st_mode);
}

// Where the writer chose that this name leads, in this run (the system
// dialog, the command line).
std::optional<std::string> chosen_place(const std::string& key) {
  auto allowed = app_state().allowed.lock();
  if (!allowed) return std::nullopt;
  auto it = (*allowed)->find(key);
  if (it == (*allowed)->end()) return std::nullopt;
  return it->second;
}

bool private_test_text(const stdfs::path& path) {
  return kx_test() && ascii_lower(path.native()).find("/tests/private/") != std::string::npos;
}

// Chosen by the user in this run and still leading where it led then, or
// where the text may be reached by the library rule: a link by the file it
// leads to now. A first look by the name; the read or write itself checks
// the file it opened (text_rule).
bool may_reach(const stdfs::path& path, const std::string& key) {
  if (auto chosen = chosen_place(key)) {
    auto now = canonical_path(path);
    if (!now || now->native() == *chosen) return true;
  }
  if (private_test_text(path)) return true;
  return reachable_path(path).has_value();
}

// The rule the file a text's name leads to is read and written by, judged on
// the real path of the file each step opened. Taken once per operation,
// before the document list is locked (the library rule asks for the open
// texts).
RealPathCheck text_rule(const stdfs::path& path, const std::string& key) {
  if (private_test_text(path)) return {};
  return [chosen = chosen_place(key), places = ReachPlaces::now()](const stdfs::path& real) {
    return (chosen && real.native() == *chosen) || places.holds(real);
  };
}

// The text open in this window now leads where it may not be read.
std::unexpected<Error> now_outside() {
  return fail("outside",
              trs("Filen fører nu uden for dine biblioteker, så den hentes ikke ind. Det, du har "
                  "skrevet, står stadig i vinduet.",
                  "The file now leads outside your libraries, so it is not loaded. What you have "
                  "written is still in the window."));
}

bool open_in_window(std::string_view label, const std::string& key) {
  auto docs = app_state().documents.lock();
  if (!docs) return false;
  auto it = (*docs)->find(key);
  return it != (*docs)->end() && it->second.entry.window == label;
}

}  // namespace

Status check_openable(std::string_view path_text) {
  const stdfs::path path(path_text);
  if (!is_text_file_name(path.filename().native())) {
    return fail("io", trs("Kun tekstfiler (.md, .markdown, .txt) kan åbnes her.",
                          "Only text files (.md, .markdown, .txt) can be opened here."));
  }
  const std::string key = document_key(path_text);
  const bool link = is_link(path);
  // An open text opens again (an outside change is read that way), unless it
  // is a link: that may lead elsewhere by now.
  if (!link) {
    if (auto docs = app_state().documents.lock(); docs && (*docs)->contains(key)) return {};
  }
  if (may_reach(path, key)) return {};
  // Nothing there at all: its folder decides, and the reading then says it is gone.
  if (!link && !file_system().lstat(path) && path.has_parent_path() &&
      path.parent_path() != path && path_allowed(path.parent_path())) {
    return {};
  }
  return outside_text();
}

Result<Json> open_into_window(std::string_view label, std::string_view path_text) {
  const stdfs::path path(path_text);
  const std::string key = document_key(path_text);
  if (auto ok = check_openable(path_text); !ok) {
    // Read again (an outside change) after its name was turned elsewhere.
    if (open_in_window(label, key)) return now_outside();
    return std::unexpected(ok.error());
  }
  const RealPathCheck rule = text_rule(path, key);

  Json answer = Json::object();
  std::optional<std::string> kept_draft;
  std::optional<stdfs::path> canon;
  std::uint64_t file_mtime_ns = 0;
  {
    auto docs = app_state().documents.lock();
    if (!docs) return list_locked();
    // One open of the name: what is checked, shown and stored in the history
    // is the file it reached.
    auto loaded = read_text_file(path, rule);
    if (!loaded && loaded.error().kind == SaveError::Kind::Outside) {
      auto open = (*docs)->find(key);
      if (open != (*docs)->end() && open->second.entry.window == label) return now_outside();
      return outside_text();
    }
    if (!loaded) return std::unexpected(read_failure(path, loaded.error()));
    file_mtime_ns = loaded->stamp.mtime_ns;
    // The same file under another spelling (a "..", a link) is the same
    // text: two windows on it would overwrite each other's saves.
    canon = loaded->real;
    for (const auto& [other_key, doc] : **docs) {
      if (doc.entry.window == label) continue;
      bool same = other_key == key;
      if (!same && canon) {
        auto other = canonical_path(stdfs::path(doc.path));
        same = other && same_path(*other, *canon);
      }
      if (same) {
        return fail("already-open", trs("Teksten er allerede åben i et andet vindue.",
                                        "The text is already open in another window."));
      }
    }

    TrailerSplit split = split_trailer(std::move(loaded->text), loaded->line_ending);
    const std::vector<Authorship> trusted =
        split.verified ? split.entries : std::vector<Authorship>{};

    std::vector<Authorship> authors = trusted;
    std::vector<Span> external;
    std::optional<std::string_view> source;
    if (HistoryDb* db = history_db()) {
      VersionComparison v = compare_with_latest(*db, path_text, split.body);
      switch (v.kind) {
        case VersionComparison::Case::NoVersion:
          source = kSourceFirst;
          break;
        case VersionComparison::Case::Same:
          if (!split.verified) authors = std::move(v.authors);
          break;
        case VersionComparison::Case::OwnWrite:
          source = kSourceApp;
          if (!split.verified) authors = std::move(v.authors);
          break;
        case VersionComparison::Case::Differs:
          source = kSourceExternal;
          if (!split.verified) {
            CarriedOver carried = carry_authorship(v.text, split.body, v.authors);
            external = std::move(carried.added);
            authors = split.present ? std::move(carried.authors) : std::vector<Authorship>{};
          }
          break;
      }
    }
    if (source) store_version(path_text, split.body, authors, *source);

    Author me{AuthorKind::Human, "", std::nullopt};
    const auto humans = std::count_if(authors.begin(), authors.end(), [](const Authorship& a) {
      return a.author.kind == AuthorKind::Human;
    });
    if (humans == 1) {
      me = std::find_if(authors.begin(), authors.end(), [](const Authorship& a) {
             return a.author.kind == AuthorKind::Human;
           })->author;
    } else {
      me.name = author_name();
    }

    // After the page died, the caret goes back where the writer was typing.
    std::optional<std::uint64_t> cursor = draft_lost_cursor(label, key);
    if (!cursor) cursor = session_cursor(path_text);

    // The page that held this text died: what it had typed comes back only
    // onto the file as this window last read or wrote it; otherwise it is
    // kept as a copy and the file is shown as it is now.
    if (auto lost = draft_take_lost(label, key); lost && *lost != split.body) {
      auto before = (*docs)->find(key);
      if (before != (*docs)->end() && before->second.entry.window == label &&
          before->second.entry.stamp.hash == loaded->stamp.hash) {
        answer["draft"] = std::move(*lost);
      } else {
        kept_draft = std::move(*lost);
      }
    }
    std::optional<std::string> taken_back;
    if (auto it = answer.find("draft"); it != answer.end()) taken_back = it->get<std::string>();
    const std::uint64_t generation = draft_begin(label, key, split.body, std::move(taken_back));

    answer["path"] = path_to_page(path_text);
    answer["name"] = path_to_page(path.filename().native());
    answer["text"] = std::move(split.body);
    answer["authors"] = authorships_json(authors);
    answer["me"] = author_to_json(me);
    answer["staleBlocks"] = spans_to_json(split.stale_blocks);
    answer["mixedEol"] = loaded->mixed;
    answer["repaired"] = loaded->repaired;
    answer["cursor"] = cursor ? Json(*cursor) : Json(nullptr);
    answer["hasBlock"] = split.present;
    answer["external"] = spans_to_json(external);
    answer["draftGen"] = generation;

    DocumentEntry entry;
    entry.stamp = loaded->stamp;
    entry.repaired = loaded->repaired;
    entry.mixed = loaded->mixed;
    entry.line_ending = loaded->line_ending;
    entry.encoding = loaded->encoding;
    entry.window = std::string(label);
    entry.trailer = split.trailer;
    (**docs)[key] = OpenDocument{std::string(path_text), std::move(entry)};
  }

  // An ending that could not save left the typing in an emergency copy: the
  // window says so and offers it; nothing is taken into the text.
  if (auto copy = newer_emergency_copy(path, canon.value_or(stdfs::path()), file_mtime_ns,
                                       answer["text"].get_ref<const std::string&>())) {
    allow_path(copy->path.native());
    answer["newerCopy"] = Json{{"path", path_to_page(copy->path.native())},
                               {"name", path_to_page(copy->path.filename().native())},
                               {"folder", path_to_page(copy->path.parent_path().native())},
                               {"modifiedMs", copy->modified_ms}};
    write_log("nødkopi nyere end filen fundet ved åbning");
  }
  if (kept_draft) {
    auto copied = backup_text(path_text, *kept_draft);
    if (!copied) write_log("FEJL kopi af det skrevne: " + copied.error().message);
    answer["draftKept"] = copied.has_value();
  }
  if (!label.starts_with("note-")) note_recent_document(path_text, std::nullopt);
  watch_document(label, path_text);
  remember_window_path(label, path_text);
  if (path.has_parent_path() && path.parent_path() != path) {
    allow_library_folder(media_scope(path.parent_path()));
  }
  set_window_title(label, strip_markdown_extension(path.filename().native()));
  write_log("aabnet en fil");
  return answer;
}

Result<SaveRequest> read_save_request(const Json& req) {
  auto bad = [](std::string reason) {
    return std::unexpected(invalid_args_error("save_document", "req", reason));
  };
  if (!req.is_object()) return bad("expected an object");
  SaveRequest out;
  // The text, or the name of the window's own copy of it.
  const bool named = req.contains("draft") && !req.contains("text");
  for (const char* key : {"path", "text"}) {
    if (named && std::string_view(key) == "text") continue;
    auto it = req.find(key);
    if (it == req.end()) return bad(std::string("missing field `") + key + "`");
    if (!it->is_string()) return bad(type_mismatch_reason(*it, ArgType::String));
    const std::string& value = it->get_ref<const std::string&>();
    if (std::string_view(key) == "path") {
      out.path = path_from_page(value);
    } else {
      out.text = value;
    }
  }
  if (named) {
    const Json& draft = req.at("draft");
    if (!draft.is_object()) return bad(type_mismatch_reason(draft, ArgType::Object));
    DraftName name;
    for (const auto& [field, into] :
         {std::pair{"gen", &name.generation}, std::pair{"length", &name.length}}) {
      auto it = draft.find(field);
      if (it == draft.end() || !it->is_number_unsigned()) {
        return bad(std::string("`draft.") + field + "` must be a whole number");
      }
      *into = it->get<std::uint64_t>();
    }
    auto digest = draft.find("digest");
    if (digest == draft.end() || !digest->is_string()) {
      return bad("`draft.digest` must be a string");
    }
    name.digest = digest->get<std::string>();
    out.draft = std::move(name);
  }
  auto authors = req.find("authors");
  if (authors == req.end()) return bad("missing field `authors`");
  auto read = read_authorships(*authors);
  if (!read) return bad(read.error().message);
  out.authors = std::move(*read);
  auto cursor = req.find("cursor");
  if (cursor == req.end()) return bad("missing field `cursor`");
  if (cursor->is_number_unsigned()) {
    out.cursor = cursor->get<std::uint64_t>();
  } else if (cursor->is_number_integer() && cursor->get<std::int64_t>() >= 0) {
    out.cursor = static_cast<std::uint64_t>(cursor->get<std::int64_t>());
  } else {
    return bad(type_mismatch_reason(*cursor, ArgType::Number));
  }
  if (auto seq = req.find("seq"); seq != req.end() && !seq->is_null()) {
    if (!seq->is_number_unsigned()) return bad(type_mismatch_reason(*seq, ArgType::Number));
    out.seq = seq->get<std::uint64_t>();
  }
  struct Flag {
    const char* key;
    bool* value;
  };
  for (Flag f :
       {Flag{"forceUtf8", &out.force_utf8}, Flag{"allowEolNormalize", &out.allow_eol_normalize},
        Flag{"overwriteExternal", &out.overwrite_external}}) {
    auto it = req.find(f.key);
    if (it == req.end() || it->is_null()) continue;
    if (!it->is_boolean()) return bad(type_mismatch_reason(*it, ArgType::Bool));
    *f.value = it->get<bool>();
  }
  return out;
}

namespace {
std::atomic<std::size_t> g_saves_under_way{0};
}  // namespace

std::size_t saves_under_way() { return g_saves_under_way.load(); }

Status save_document(std::string_view label, const SaveRequest& req) {
  // An ending waits for a save while it is being written.
  ++g_saves_under_way;
  struct Done {
    ~Done() { --g_saves_under_way; }
  } done;
  const stdfs::path path(req.path);
  const std::string key = document_key(req.path);
  std::vector<Authorship> stored_authors;
  // A link is written through only while it leads where a text may be
  // reached: one turned elsewhere since it was opened keeps its target. (The
  // rule asks for the open texts: before their lock is taken.)
  if (is_link(path) && !may_reach(path, key)) {
    return std::unexpected(save_error_code(SaveError::of(SaveError::Kind::Outside)));
  }
  // The write itself goes by the file it opens (and the backup of the old
  // text, and a renamed text's search, by what they read).
  const RealPathCheck rule = text_rule(path, key);
  // A save that names the window's copy takes the text from there.
  std::string named_text;
  std::string_view text = req.text;
  std::optional<std::uint64_t> seq = req.seq;
  if (req.draft) {
    auto found = draft_text_named(label, key, *req.draft, &seq);
    if (!found) {
      return fail("draft-stale", trs("Vinduets kopi af teksten var ikke den nyeste.",
                                     "The window's copy of the text was not the latest."));
    }
    named_text = std::move(*found);
    text = named_text;
  }
  {
    auto docs = app_state().documents.lock();
    if (!docs) return list_locked();
    auto it = (*docs)->find(key);
    if (it == (*docs)->end()) {
      return fail("not-open", trs("Filen er ikke åben.", "The file is not open."));
    }
    if (it->second.entry.window != label) {
      return fail("not-open", trs("Filen er ikke åben i dette vindue.",
                                  "The file is not open in this window."));
    }
    DocumentEntry work = it->second.entry;
    if (req.force_utf8 && work.encoding == TextEncoding::Windows1252) {
      work.encoding = TextEncoding::Utf8;
    }
    if (work.trailer) stored_authors = req.authors;
    const std::string full =
        join_trailer(text, stored_authors, work.trailer.get(), work.line_ending);

    auto folder = backup_folder();
    if (!folder) return fail("io", folder.error().message);

    FileSystem& fs = file_system();
    bool needs_backup = req.overwrite_external;
    if (!needs_backup) {
      auto backed = app_state().backed_up.lock();
      needs_backup = backed && !(*backed)->contains(key);
    }
    // An I/O failure keeps the text as an emergency copy, and the message
    // says where it is now, or plainly that it is nowhere but in the window.
    const auto failed = [&](const SaveError& why) {
      Error error = save_error_code(why);
      if (why.kind != SaveError::Kind::Io) return std::unexpected(std::move(error));
      if (auto kept = keep_emergency_copy(label, path, full)) {
        error.message += trs(" Nødkopi er lagt i mappen ", " An emergency copy was saved in ") +
                         utf8_lossy(kept->native()) + ".";
      } else {
        error.message = without_not_lost(std::move(error.message)) + " " + kept.error().message;
      }
      return std::unexpected(std::move(error));
    };
    // The first save in a run keeps the file as it was, taken from the very
    // file the write checked, just before it is replaced.
    BeforeReplace keep_old;
    if (needs_backup) {
      keep_old = [&](std::string_view present) -> SaveStatus {
        if (auto copied = backup_bytes(path, present, *folder); !copied) return copied;
        if (auto backed = app_state().backed_up.lock()) (*backed)->insert(key);
        return {};
      };
    }

    if (!req.overwrite_external && !fs.stat(path)) {
      auto found = find_moved_in_libraries(find_moved_in_folder(path, work.stamp, rule), path,
                                           work.stamp, rule);
      if (found) {
        OpenDocument moved = std::move(it->second);
        (*docs)->erase(it);
        moved.path = found->native();
        (**docs)[document_key(found->native())] = std::move(moved);
        docs.reset();
        retitle_document_window(label, *found);
        follow_moved_in_session(path, path, *found);
        write_log("aaben fil flyttet udefra, fulgt");
        return fail("moved", path_to_page(found->native()));
      }
    }

    if (HistoryDb* db = history_db()) {
      if (auto noted = note_program_write(*db, req.path, text, stored_authors); !noted) {
        write_log("skrivningen kunne ikke noteres: " + noted.error().message);
      }
    }
    const RecordedForm form{work.mixed, work.line_ending, work.encoding};
    auto written = write_text_checked(
        path, full, form, req.overwrite_external ? std::nullopt : std::optional(work.stamp),
        req.allow_eol_normalize, rule, keep_old);
    if (!written) return failed(written.error());
    // Under the lock, so the copy learns of the saves in the order they were written.
    draft_saved(label, key, seq);

    work.stamp = std::move(*written);
    if (req.allow_eol_normalize) work.mixed = false;
    work.trailer = may_end_in_trailer(full)
                       ? split_trailer(full, work.line_ending).trailer
                       : nullptr;
    it->second.entry = std::move(work);
  }

  mark_search_dirty(req.path);
  if (!label.starts_with("note-")) note_recent_document(req.path, req.cursor);
  store_version(req.path, text, stored_authors, kSourceApp);
  // Thinning is due at most once a day; saves are what keep a long run going.
  if (auto db = shared_history_db()) prune_history_and_log(*db);
  return {};
}

bool save_window_copy(std::string_view label) {
  auto copy = draft_unsaved(label);
  if (!copy) return false;
  SaveRequest req;
  {
    auto docs = app_state().documents.lock();
    if (!docs) return false;
    auto it = (*docs)->find(copy->key);
    if (it == (*docs)->end() || it->second.entry.window != label || it->second.entry.trailer) {
      return false;
    }
    req.path = it->second.path;
  }
  req.text = copy->text;
  req.cursor = copy->cursor;
  req.seq = copy->seq;
  if (auto saved = save_document(label, req); !saved) {
    write_log("vinduets kopi kunne ikke gemmes: " + saved.error().message);
    return false;
  }
  return true;
}

std::optional<stdfs::path> find_moved_in_folder(const stdfs::path& old_path, const Stamp& stamp,
                                                const RealPathCheck& check) {
  if (!old_path.has_parent_path()) return std::nullopt;
  const stdfs::path folder = old_path.parent_path();
  auto names = file_system().list_dir(folder);
  if (!names) return std::nullopt;
  std::optional<stdfs::path> found;
  for (const std::string& name : *names) {
    const stdfs::path candidate = folder / name;
    if (!is_moved_twin(candidate, old_path, stamp, check)) continue;
    if (found) return std::nullopt;  // two twins: no telling which one it is
    found = candidate;
  }
  return found;
}

std::optional<stdfs::path> find_moved_in_libraries(std::optional<stdfs::path> found,
                                                   const stdfs::path& old_path, const Stamp& stamp,
                                                   const RealPathCheck& check) {
  if (found) return found;
  const Settings settings = load_settings();
  const std::string old_text = old_path.native();
  std::optional<stdfs::path> library;
  for (const stdfs::path& lib : settings.libraries) {
    auto canon = canonical_path(lib);
    const bool holds = old_text.starts_with(with_slash(lib.native()).native()) ||
                       (canon && old_text.starts_with(with_slash(canon->native()).native()));
    if (holds && canon) library = canon;  // the last library that holds it wins
  }
  if (!library) return std::nullopt;

  // The library walk's own rules: hidden folders, version stores and the
  // folders it skips hold copies, not the moved text.
  std::optional<stdfs::path> match;
  for (const LibraryFile& file : walk_library({*library})) {
    const stdfs::path entry(file.path);
    if (!is_moved_twin(entry, old_path, stamp, check)) continue;
    if (match) return std::nullopt;
    match = entry;
  }
  return match;
}

void register_document_commands() {
  set_open_documents_hook([] {
    std::vector<stdfs::path> out;
    for (auto& p : open_document_list()) out.emplace_back(std::move(p));
    return out;
  });

  bind_command("release_document", [](const CallContext& ctx, const Json& args) -> Reply {
    const std::string key = document_key(path_from_page(string_arg(args, "path")));
    std::optional<std::string> released;
    if (auto docs = app_state().documents.lock()) {
      if (auto it = (*docs)->find(key);
          it != (*docs)->end() && it->second.entry.window == ctx.window) {
        released = it->second.path;
        (*docs)->erase(it);
      }
    }
    draft_forget(ctx.window, key);
    if (released) drop_untouched_new_text(*released);
    return Json(nullptr);
  });

  bind_command("open_document", [](const CallContext& ctx, const Json& args) -> Reply {
    return open_into_window(ctx.window, path_from_page(string_arg(args, "path")));
  });

  bind_command("pick_document", [](const CallContext& ctx, const Json&) -> Reply {
    OpenFileRequest request;
    request.owner = ctx.window;
    request.title = trs("Åbn en tekst", "Open a text");
    request.filters.push_back({trs("Tekst", "Text"), {"md", "markdown", "txt"}});
    auto picked = dialogs().pick_file(request);
    if (!picked) return fail("io", picked.error().message);
    if (!*picked) return Json(nullptr);
    allow_path((*picked)->native());
    note_named_text((*picked)->native());
    return open_into_window(ctx.window, (*picked)->native());
  });

  bind_command("save_document", [](const CallContext& ctx, const Json& args) -> Reply {
    static const Json kNone;
    auto it = args.find("req");
    auto req = read_save_request(it != args.end() ? *it : kNone);
    if (!req) return std::unexpected(req.error());
    if (auto saved = save_document(ctx.window, *req); !saved) return std::unexpected(saved.error());
    return Json(nullptr);
  });

  bind_command("backup_text", [](const CallContext& ctx, const Json& args) -> Reply {
    auto done =
        backup_text(path_from_page(string_arg(args, "path")), string_arg(args, "text"), ctx.window);
    if (!done) return std::unexpected(done.error());
    return Json{{"folder", path_to_page(done->native())}};
  });
}

}  // namespace penvik
