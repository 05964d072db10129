/*
 * Decides which paths on disk the page may read or change, walks the library folders for texts,
 * and carries out the commands that list, read, create, rename, move and delete them. A command
 * resolves the path it is given and tests it against the libraries in the settings or the places
 * beside open texts; many then pass a check to the reading or creating call, so that the file
 * really opened is judged too. Listings take sizes and times from the disk and metadata from a
 * shared cache, which is loaded from and saved to an index file. Hooks, cache and open documents
 * each have their own lock.
 */
#include "library/library.h"

#include "platform/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/command.h"
#include "core/datafolder.h"
#include "core/dispatch.h"
#include "core/events.h"
#include "core/json.h"
#include "core/language.h"
#include "core/lock.h"
#include "core/log.h"
#include "core/text.h"
#include "document/untouched.h"
#include "files/diff.h"
#include "files/files.h"
#include "history/annotations.h"
#include "history/history.h"
#include "library/search.h"
#include "library/watcher.h"
#include "platform/filemanager.h"
#include "platform/fs.h"
#include "platform/trash.h"
#include "settings/settings.h"
#include "windows/session.h"

namespace penvik {
namespace fs = std::filesystem;

namespace {

// The mutex guards the three functions, not their calls: users copy the function out under the
// lock and call the copy after releasing it. A hook may therefore take its time, as the folder
// dialog does, or set another hook without a deadlock.
struct LibraryHooks {
  std::mutex mutex;
  std::function<void(const fs::path&)> allow_asset;
  std::function<std::optional<fs::path>(std::string_view)> folder_dialog;
  std::function<std::vector<fs::path>()> open_documents;
};
// Built on the first call, which C++ makes safe between threads, so a hook can be set before
// anything else here has run.
LibraryHooks& library_hooks() {
  static LibraryHooks h;
  return h;
}

// A path that does not resolve gets this same answer as one that resolves to a place outside, see
// ensure_inside_libraries and reachable_path.
std::unexpected<Error> outside_libraries() {
  return fail(
      trs("Stien ligger uden for dine biblioteker.", "The path is outside your libraries."));
}

// A path's components, with repeated and trailing separators counted once.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const auto& s = part.native();
    // A trailing separator shows up as an empty last part. "/x//Arkiv/" thus gives "/", "x",
    // "Arkiv", the same as "/x/Arkiv".
    if (s.empty()) continue;
    // "a/./b" equals "a/b", while a leading "." is kept, so that "." alone does not become an
    // empty list. ".." is kept as it stands and not worked out; paths that may contain it must be
    // resolved before they are compared.
    if (s == "." && !out.empty()) continue;
    out.push_back(s);
  }
  return out;
}

// Compares bytes, so case counts here, unlike in same_library_entry. Links are not followed: two
// spellings of one file are the same only after both have been resolved.
bool same_components(const fs::path& a, const fs::path& b) {
  return components(a) == components(b);
}

// Whole components: /x/Arkiv holds /x/Arkiv and /x/Arkiv/a but not /x/Arkiv2.
bool holds(const fs::path& folder, const fs::path& path) {
  auto f = components(folder);
  auto p = components(path);
  // The size test must come first, since std::equal reads as many parts from p as f has. An empty
  // folder has no parts and would hold every path, so callers pass resolved folders.
  return f.size() <= p.size() && std::equal(f.begin(), f.end(), p.begin());
}

// The path without trailing separators, so that its last component is its name.
fs::path without_trailing_separators(const fs::path& p) {
  // The size test keeps "/" from being stripped to nothing: "/x/Arkiv//" becomes "/x/Arkiv", and
  // "/" stays "/".
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

// True for "" and "/", which have no name after the root; false for a bare name such as "a".
bool is_root_or_empty(const fs::path& p) { return !p.has_relative_path(); }

// A path as the disk resolves it; one that does not exist, made absolute
// and without "." and "..".
fs::path resolved(const fs::path& p) {
  if (auto canon = canonical_path(p)) return *canon;
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  // This fallback works on the text alone: "/x/a/../b" becomes "/x/b" without asking whether "a"
  // is a link. If even the absolute form cannot be had, the path as given is tidied instead.
  return (ec ? p : abs).lexically_normal();
}

// The root, the home folder and every folder above it: never opened to the
// page or listed as a whole, however they are spelled.
bool holds_home_or_is_root(const fs::path& canon) {
  // Tested before HOME is read, so the root counts even when HOME is unset or empty; in that case
  // nothing else does.
  if (is_root_or_empty(canon)) return true;
  const char* h = std::getenv("HOME");
  // The question is whether the folder holds the home folder, not the reverse. With HOME at
  // /home/a, "/home" and "/home/a" answer true and "/home/a/Tekster" false. HOME is resolved first
  // because `canon` is, and a home reached through a link would otherwise not match.
  return h && *h && holds(canon, resolved(h));
}

// The last component serves as the name: "/x/Arkiv/" is shown as "Arkiv". Where there is no such
// name, as with "/" or a path ending in "..", the whole stored text is shown instead of an empty
// label.
std::string display_name(const fs::path& stored) {
  auto name = without_trailing_separators(stored).filename().native();
  if (name.empty() || name == "." || name == "..") return stored.native();
  return name;
}

// The part after the last dot; a name whose only dot leads has none.
std::optional<std::string> extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  // ".md" has no extension and "a.b.md" has "md". A name that ends in a dot has an empty
  // extension, which is not the same as none: check_new_name refuses "Brev." for a text because
  // the empty string is not among the permitted endings.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

// In UTF-8 the bytes of a letter outside ASCII lie above 0x7F, so they pass unchanged: "Å" and "å"
// remain different.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Paths go out through path_to_page and come back through path_from_page. Code that sends or takes
// a path must use the pair, or the page's answer may not name the same bytes.
Json path_list(const std::vector<fs::path>& paths) {
  Json out = Json::array();
  for (const auto& p : paths) out.push_back(path_to_page(p.native()));
  return out;
}

Reply list_libraries_command(const CallContext&, const Json&) {
  Json out = Json::array();
  for (const auto& lib : load_settings().libraries) {
    std::error_code ec;
    // The overload with an error code does not throw. A folder that is gone or cannot be queried
    // is still listed, with "exists" false, so the user can see it and remove it.
    const bool exists = fs::is_directory(lib, ec) && !ec;
    out.push_back(Json{{"path", path_to_page(lib.native())},
                       {"name", path_to_page(display_name(lib))},
                       {"exists", exists}});
  }
  return out;
}

Reply add_library_command(const CallContext&, const Json&) {
  std::function<std::optional<fs::path>(std::string_view)> dialog;
  {
    // Copied under the lock and called after it, since the dialog may stay open for long and
    // set_folder_dialog_hook must not wait for it.
    std::lock_guard lock(library_hooks().mutex);
    dialog = library_hooks().folder_dialog;
  }
  // The dialog waits for the user; the settings are not locked meanwhile.
  std::optional<fs::path> chosen;
  if (dialog)
    chosen = dialog(tr("Vælg en mappe til biblioteket", "Choose a folder for the library"));
  // Held from here to the answer, so the list returned is the one this call left behind.
  // add_library_folder takes the settings lock again on the same thread, so that lock has to allow
  // nesting. After a cancelled dialog the list is answered as it stands.
  auto lock = lock_settings();
  if (chosen) add_library_folder(*chosen);
  return path_list(load_settings().libraries);
}

// Takes the folder off the list in the settings; the folder on disk is not touched. Unlike
// add_library_folder, a failed save is reported here, and the list is answered only once it has
// been written.
Reply remove_library_command(const CallContext&, const Json& args) {
  if (!args.is_object() || !args.contains("path")) {
    return fail(
        "invalid args `path` for command `remove_library`: command remove_library missing "
        "required key path");
  }
  if (!args["path"].is_string()) {
    return fail("invalid args `path` for command `remove_library`: expected a string");
  }
  const fs::path path(path_from_page(args["path"].get<std::string>()));
  // The lock covers reading, changing and writing. Without it, a change saved by another thread
  // between the load and the write would be lost.
  auto lock = lock_settings();
  Settings s = load_settings();
  // Removes each entry that matches after ASCII folding, so "/x/arkiv" takes "/x/Arkiv" off the
  // list. A path that matches nothing is no error: the unchanged list is written and answered.
  std::erase_if(s.libraries, [&](const fs::path& e) { return same_library_entry(e, path); });
  if (auto written = write_settings(s); !written) return std::unexpected(written.error());
  return path_list(s.libraries);
}

}  // namespace

// Compares the stored texts and does not look at the disk, so an entry whose drive is offline can
// still be matched and removed. The other side of this is that a folder and a link to it count as
// two entries.
bool same_library_entry(const fs::path& a, const fs::path& b) {
  return ascii_lower(a.native()) == ascii_lower(b.native());
}

// Both sides are resolved before they are compared, so ".." and links are judged by where they
// lead. The answer is the library's root, not the path asked about. With /x and /x/Arkiv listed in
// that order, /x/Arkiv/a.md answers /x. The settings are loaded anew on each call, so a removed
// library stops counting at once.
Result<fs::path> ensure_inside_libraries(const fs::path& path) {
  const Settings s = load_settings();
  auto canon = canonical_path(path);
  if (!canon) return outside_libraries();
  for (const auto& lib : s.libraries) {
    auto root = canonical_path(lib);
    if (!root) continue;  // missing or offline for now
    if (holds(*root, *canon)) return *root;
  }
  return outside_libraries();
}

void allow_library_folder(const fs::path& folder) {
  if (is_root_or_empty(folder)) return;
  // The home folder as a whole is never opened to the page, though it may be a library.
  if (holds_home_or_is_root(resolved(folder))) return;
  std::function<void(const fs::path&)> allow;
  {
    // Copy under the lock, call without it: the hook then runs without blocking others that set or
    // read hooks.
    std::lock_guard lock(library_hooks().mutex);
    allow = library_hooks().allow_asset;
  }
  if (allow) allow(folder);
}

void add_library_folder(const fs::path& folder) {
  // Taken before the load, so that two folders added at the same time do not overwrite each
  // other's list.
  auto lock = lock_settings();
  Settings s = load_settings();
  for (const auto& entry : s.libraries) {
    // A folder already listed ends the call here, before the hook is called and before anything is
    // written.
    if (same_library_entry(entry, folder)) return;
  }
  // Done before the save: the page can load from the folder in this run even if the settings could
  // not be written.
  allow_library_folder(folder);
  s.libraries.push_back(folder);
  (void)write_settings(s);
}

namespace {

// The drive can neither rename without replacing nor make a hard link.
constexpr int kNoSafeRename = -1;

// Moves `from` to `to` and never replaces an entry there, also one that
// appeared after the caller's check. Without the no-replace flag a text is
// linked under its new name (the link fails when the name is taken) and then
// unlinked; a folder takes the place of an empty folder made for it just
// now, and a rename over a folder that is not empty fails.
SysStatus move_without_replacing(const fs::path& from, const fs::path& to) {
  FileSystem& fsys = file_system();
  auto moved = fsys.rename_noreplace(from, to);
  // EINVAL and ENOSYS tell that the system or the drive does not know the no-replace flag, and
  // lead on to the fallback. Any other failure, EEXIST among them, is already the final answer.
  if (moved || (moved.error() != EINVAL && moved.error() != ENOSYS)) return moved;
  // lstat and not stat: a link to a folder must go the way of files, since it is the link that
  // moves and not the folder it leads to.
  auto st = fsys.lstat(from);
  if (!st) return std::unexpected(st.error());
  if (S_ISDIR(st->st_mode)) {
    // mkdir fails with EEXIST whatever has the name, which is what makes claiming the name free of
    // a race. The rename may then replace the folder because it is empty. Mode 0700 keeps other
    // users from putting something in it during the short time it stands there.
    if (auto made = fsys.mkdir(to, 0700); !made) return made;
    auto renamed = fsys.rename(from, to);
    if (!renamed) ::rmdir(to.c_str());  // only while still empty: never another's content
    return renamed;
  }
  if (::link(from.c_str(), to.c_str()) != 0) {
    const int err = errno;
    // Errors that speak of the drive or the file's link count rather than of the name. They become
    // kNoSafeRename, which cannot be mistaken for an errno value because those are positive.
    // EEXIST is passed on below, so the caller can tell that the name was taken.
    if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK) {
      return std::unexpected(kNoSafeRename);
    }
    return std::unexpected(err);
  }
  // Link first, unlink second: between the two the text has both names, so there is no moment at
  // which it has none. If the old name cannot be removed, the new one is taken away again and the
  // move has failed as a whole.
  if (auto gone = fsys.unlink(from); !gone) {
    ::unlink(to.c_str());  // the new name is our own link: the text stays where it was
    return gone;
  }
  return {};
}

// A renamed or moved entry takes the versions of its texts along.
void move_versions(const fs::path& from, const fs::path& to) {
  // Called after the entry has moved on disk. Without a history database there is nothing to take
  // along, and a failure is written to the log but does not undo the rename or turn it into an
  // error for the user.
  auto db = shared_history_db();
  if (!db) return;
  if (auto moved = move_history(*db, from.native(), to.native()); !moved) {
    write_log("versionerne fulgte ikke med: " + moved.error().message);
  }
}

// The reason a move or rename failed, for the end of its message.
std::string move_failure(int err) {
  // Tested before errno_text, since the value is no error number of the system and would have no
  // text there.
  if (err == kNoSafeRename) {
    return trs("drevet kan ikke gøre det uden risiko for at erstatte en anden fil",
               "the drive cannot do it without the risk of replacing another file");
  }
  return errno_text(err);
}

}  // namespace

// Carries the rename out as well as checking the name. The order is library test, characters,
// extension, then the move, so a refusal leaves the disk untouched. The new path keeps the parent
// of the old one, and since a name with a separator is refused, it cannot lead into another
// folder. It does not follow up open texts or versions; rename_entry_command does that.
Result<fs::path> check_new_name(const fs::path& path, std::string_view new_name) {
  if (auto inside = ensure_inside_libraries(path); !inside) return std::unexpected(inside.error());

  // Trimmed before the tests, so a name of nothing but white space is refused as empty.
  const std::string name(trim_white_space(new_name));
  // A NUL cannot be part of a file name here; it would cut the name short.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\:*?\"<>|") != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return fail(trs("Navnet må ikke indeholde / \\ : * ? \" < > |",
                    "The name cannot contain / \\ : * ? \" < > |"));
  }

  const fs::path entry = without_trailing_separators(path);
  if (is_root_or_empty(entry)) return fail(trs("Ingen mappe over.", "There is no folder above."));
  const fs::path parent = entry.parent_path();

  std::error_code ec;
  const auto status = fs::status(entry, ec);
  // fs::status follows links, so a link to a text falls under the extension rules as the text
  // does. Folders do not: "v1.2" is a permitted folder name. An entry that cannot be queried is
  // not treated as a file either.
  const bool is_file = !ec && fs::exists(status) && !fs::is_directory(status);
  std::string final_name = name;
  if (is_file) {
    // A typed extension must be one of the four. "Plan 1.2" for a text is therefore refused, since
    // "2" counts as its extension.
    if (auto ext = extension_of(name)) {
      const auto lower = ascii_lower(*ext);
      if (lower != "md" && lower != "markdown" && lower != "txt" && lower != "docx") {
        return fail(trs("En tekst kan kun hedde .md, .markdown, .txt eller .docx.",
                        "A text can only end in .md, .markdown, .txt or .docx."));
      }
    } else if (auto old_ext = extension_of(entry.filename().native())) {
      // Keeps the kind of file when the user types only a name: "noter.txt" renamed to "Ideer"
      // becomes "Ideer.txt". If the old name had no extension, the new one gets none.
      final_name += "." + *old_ext;
    }
  }
  const fs::path target = parent / final_name;

  // The same name again is a success that does nothing. Without this test the entry would be found
  // in its own way and reported as already existing.
  const bool same = same_components(target, entry);
  // Gives the usual refusal early. exists() follows links, so a dangling link with that name is
  // not seen here; the move below has to refuse it.
  if (!same && fs::exists(target, ec)) {
    return fail(
        trs("Der findes allerede noget med det navn.", "Something with that name already exists."));
  }
  if (!same) {
    // Never replace an entry that appeared since the check above.
    if (auto moved = move_without_replacing(entry, target); !moved) {
      // EEXIST is a name taken in the meantime; ENOTEMPTY comes from the folder fallback, when
      // something was put into the folder made to hold the name.
      if (moved.error() == EEXIST || moved.error() == ENOTEMPTY) {
        return fail(trs("Der findes allerede noget med det navn.",
                        "Something with that name already exists."));
      }
      return fail(trs("Kunne ikke omdøbe: ", "Could not rename: ") + move_failure(moved.error()));
    }
  }
  return target;
}

namespace {

// What one open text opens beside it.
struct OpenTextPlace {
  // Folder and Media hold everything below their path, Self is one exact path and nothing below or
  // beside it. place_holds and ReachPlaces::holds must both keep to this difference.
  enum class Kind { Folder, Self, Media } kind;
  fs::path path;
};

// The places the open texts open, in the order of the texts.
std::vector<OpenTextPlace> open_text_places() {
  std::function<std::vector<fs::path>()> open_documents;
  {
    // The hook is called after the lock is released, since it asks code elsewhere for the open
    // texts and could itself come back for a hook.
    std::lock_guard lock(library_hooks().mutex);
    open_documents = library_hooks().open_documents;
  }
  std::vector<OpenTextPlace> out;
  if (!open_documents) return out;
  for (const auto& doc : open_documents()) {
    const fs::path text = without_trailing_separators(doc);
    if (is_root_or_empty(text)) continue;
    auto folder = canonical_path(text.parent_path());
    // A text whose folder is gone or offline opens no place; the others still count.
    if (!folder) continue;
    if (!holds_home_or_is_root(*folder)) {
      out.push_back({OpenTextPlace::Kind::Folder, *folder});
      continue;
    }
    // A text in the home folder, above it or in the root opens only itself
    // and its own "medier" folder, never its whole folder. Itself is the name
    // in its folder: were it a link, where it leads now would be no text the
    // writer opened.
    out.push_back({OpenTextPlace::Kind::Self, *folder / text.filename()});
    // Through a link "medier" could name any folder: only the real one counts.
    const fs::path media = *folder / "medier";
    if (auto real = canonical_path(media); real && same_components(*real, media)) {
      out.push_back({OpenTextPlace::Kind::Media, media});
    }
  }
  return out;
}

// With /home/a/brev.md open in the home folder /home/a, Self admits that one path, and Media
// admits /home/a/medier and what lies below it. /home/a/andet.md is held by neither.
bool place_holds(const OpenTextPlace& place, const fs::path& real) {
  return place.kind == OpenTextPlace::Kind::Self ? same_components(place.path, real)
                                                 : holds(place.path, real);
}

}  // namespace

// Answers the place that matched, in the order of the open texts: the text's folder, or for a text
// in the home folder the text itself or its "medier" folder. It does not ask whether the path is
// in a library; list_folder does that first and comes here when the answer is no.
std::optional<fs::path> path_allowed(const fs::path& path) {
  auto canon = canonical_path(path);
  if (!canon) return std::nullopt;
  for (const OpenTextPlace& place : open_text_places()) {
    if (place_holds(place, *canon)) return place.path;
  }
  return std::nullopt;
}

// The wide rule, libraries and places beside open texts together, answered with the resolved path.
// The places are gathered anew on each call, which asks the disk about each library and open text.
// For many paths in a row take one ReachPlaces::now() and ask that.
Result<fs::path> reachable_path(const fs::path& path) {
  auto canon = canonical_path(path);
  if (!canon) return outside_libraries();
  if (ReachPlaces::now().holds(*canon)) return *canon;
  return outside_libraries();
}

// A snapshot: libraries added and texts opened later do not show in it. Take it at the start of an
// operation and do not keep it for the next. Settings and open texts are read one after the other,
// not under a common lock.
ReachPlaces ReachPlaces::now() {
  ReachPlaces places;
  for (const auto& lib : load_settings().libraries) {
    // A library that does not resolve is left out, so it holds nothing while its drive is away.
    if (auto root = canonical_path(lib)) places.roots_.push_back(std::move(*root));
  }
  for (OpenTextPlace& place : open_text_places()) {
    // Kept in separate lists because the rules differ: selves_ is compared as whole paths, the
    // other lists as folders. Roots also stay apart from the rest, so that in_libraries can ask
    // about them alone.
    switch (place.kind) {
      case OpenTextPlace::Kind::Folder:
        places.beside_.push_back(std::move(place.path));
        break;
      case OpenTextPlace::Kind::Self:
        places.selves_.push_back(std::move(place.path));
        break;
      case OpenTextPlace::Kind::Media:
        places.media_.push_back(std::move(place.path));
        break;
    }
  }
  return places;
}

// The narrow rule: places beside open texts do not count. read_text and create_text use it, so an
// open text outside the libraries does not widen what they may touch. `real` must be resolved
// already, as the comparison is of text.
bool ReachPlaces::in_libraries(const fs::path& real) const {
  return std::any_of(roots_.begin(), roots_.end(),
                     [&](const fs::path& r) { return penvik::holds(r, real); });
}

// Expects a resolved path; a link or ".." in it would be compared as written. The calls say
// penvik::holds because inside this class the plain name finds this very member and hides the free
// function.
bool ReachPlaces::holds(const fs::path& real) const {
  auto any_holds = [&](const std::vector<fs::path>& folders) {
    return std::any_of(folders.begin(), folders.end(),
                       [&](const fs::path& f) { return penvik::holds(f, real); });
  };
  return any_holds(roots_) || any_holds(beside_) || any_holds(media_) ||
         std::any_of(selves_.begin(), selves_.end(),
                     [&](const fs::path& s) { return same_components(s, real); });
}

// The function carries a copy of the places and not a reference to this object. fill_folder_meta
// depends on that: it calls check() on a temporary that is gone when the worker threads use the
// result.
RealPathCheck ReachPlaces::check() const {
  return [places = *this](const fs::path& real) { return places.holds(real); };
}

// Replaces the hook set before. An empty function is permitted and brings back the default, as the
// callers test the copy before they call it. A call already under way finishes with the old hook.
void set_asset_allow_hook(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(library_hooks().mutex);
  library_hooks().allow_asset = std::move(hook);
}

// With an empty function add_library behaves as if the user had cancelled.
void set_folder_dialog_hook(std::function<std::optional<fs::path>(std::string_view)> hook) {
  std::lock_guard lock(library_hooks().mutex);
  library_hooks().folder_dialog = std::move(hook);
}

// With an empty function there are no places beside open texts, and what can be reached shrinks to
// the libraries.
void set_open_documents_hook(std::function<std::vector<fs::path>()> hook) {
  std::lock_guard lock(library_hooks().mutex);
  library_hooks().open_documents = std::move(hook);
}

// The strings are the names by which the page calls the commands, so a change here must be made in
// the page as well.
void register_library_folder_commands() {
  bind_command("list_libraries", list_libraries_command);
  bind_command("add_library", add_library_command);
  bind_command("remove_library", remove_library_command);
}

}  // namespace penvik

// ===========================================================================
// Library walk and project rules.
// ===========================================================================


namespace penvik {
namespace {

constexpr std::array<std::string_view, 40> kHouseFileStems = {
    "AGENTS",       "CLAUDE",       "README",        "STRATEGI",   "ARKITEKTUR",    "TODO",
    "todo",         "TODO-teknisk", "IDEER",         "HANDOFF",    "HANDOFF-ARKIV", "ARKIV",
    "CONTEXT",      "SKILL",        "KUNDE",         "LÆSMIG",     "LAESMIG",       "METODE",
    "SOA",          "POLITIK",      "HAENDELSESLOG", "HAENDELSER", "FORTEGNELSE",   "DRIFT",
    "DATAKLASSER",  "DATAFLOW",     "STANDARD",      "LESSONS",    "REGISTRY",      "SKRIVESTIL",
    "KALENDER",     "BACKUP",       "DEPLOY",        "MEMORY",     "LICENSE",       "CHANGELOG",
    "CONTRIBUTING", "SECURITY",     "TOOL-VERSIONS", "VENDOR",
};

// Written in lower case, because is_skipped_folder lowers the folder's name before it looks here;
// an entry with a capital would not be found.
constexpr std::array<std::string_view, 8> kProjectSkippedFolders = {
    "out", "dist", "build", "spejl", "target", "vendor", "__pycache__", "node_modules",
};

// Also lower case and without the dot, to match what walk_extension gives.
constexpr std::array<std::string_view, 4> kTextExtensions = {"md", "markdown", "txt", "docx"};

std::string walk_unicode_lower(std::string_view s) {
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale is ICU's root locale, so the result does not follow the language of the
  // system; under Turkish rules, for example, "I" would otherwise lower to another letter. If ICU
  // reports an error, the name is used as it stands.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink,
                            nullptr, status);
  if (U_FAILURE(status)) return std::string(s);
  return out;
}

bool walk_ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Far fewer folders than inside a project: one called "build" or "out" in an ordinary library is
// the user's own and is entered, while in a project is_skipped_folder leaves it out.
bool is_skipped_outside_project(std::string_view name) {
  return (!name.empty() && name.front() == '.') || walk_ascii_iequals(name, "node_modules");
}

bool is_house_file_name(std::string_view name) {
  // The length test makes the cut of three bytes valid. Only lower-case ".md" counts, so
  // "README.MD" is not a house file.
  if (name.size() < 3 || !name.ends_with(".md")) return false;
  const std::string_view stem = name.substr(0, name.size() - 3);
  // "HANDOFF-" followed by anything is accepted here, in addition to the exact names in the list.
  if (stem.starts_with("HANDOFF-")) return true;
  return std::find(kHouseFileStems.begin(), kHouseFileStems.end(), stem) != kHouseFileStems.end();
}

// The part after the last dot, lower-cased in ASCII; none for a name without
// a dot, whose only dot leads, or "..".
std::optional<std::string> walk_extension(std::string_view name) {
  // Needs its own test: the last dot of ".." is not the leading one, so the rule below would give
  // it an empty extension.
  if (name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

std::uint64_t modified_ms_of(const struct stat& st) {
  // A time before 1970 becomes 0; cast to unsigned it would turn into a huge number and look like
  // the newest text.
  if (st.st_mtim.tv_sec < 0) return 0;
  // Whole milliseconds, the rest cut off: 12 s and 345,678,901 ns give 12,345.
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000u;
}

// A folder that holds a ".git" file (not a folder) is a repository of its own.
bool holds_git_file(const std::string& folder) {
  struct stat st {};
  const std::string git = folder + "/.git";
  // Git writes such a file in linked worktrees and submodules. stat follows links, so a link to a
  // folder counts as a folder here; a missing ".git" gives false.
  return ::stat(git.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string strip_trailing_slashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Lists one folder and hands every entry with its own metadata (links not
// followed) to `visit`. False when the folder cannot be listed.
template <typename Visit>
bool list_folder_entries(const std::string& folder, Visit&& visit) {
  // `visit` gets a view into the directory record, which the next readdir may overwrite, so it
  // must copy a name it wants to keep. It returns true to go on and false to stop. Stopping early
  // still counts as listed.
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  const int fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Asked through the open folder's handle, so the answer belongs to the folder being listed
    // even if its path is renamed meanwhile. An entry that vanished since readdir is passed over
    // without failing the listing.
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!visit(name, st)) break;
  }
  ::closedir(dir);
  return true;
}

}  // namespace

std::span<const std::string_view> house_file_stems() { return kHouseFileStems; }

bool is_skipped_folder(std::string_view name) {
  if (name.empty()) return false;
  // Hidden folders such as ".git" are skipped before the costlier case mapping is done.
  // Lower-casing then makes "Build" and "BUILD" match "build".
  if (name.front() == '.') return true;
  const std::string lower = walk_unicode_lower(name);
  return std::find(kProjectSkippedFolders.begin(), kProjectSkippedFolders.end(), lower) !=
         kProjectSkippedFolders.end();
}

// Tests the folders on the way first and the file name last. In a project "src/Build/README.md" is
// Skipped because of "Build", "docs/README.md" is House, and "docs/plan.md" Ordinary. Outside a
// project "README.md" is Ordinary too, since house files are a project matter. The path must be
// relative to the library, or folders above it would count.
ProjectFileClass classify_project_file(std::string_view relative_path, bool in_project) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the end so that the last part is closed like the others. Empty parts are
  // dropped: "a//b.md" has two parts, and a path of separators alone has none and is Ordinary.
  for (std::size_t i = 0; i <= relative_path.size(); ++i) {
    if (i == relative_path.size() || relative_path[i] == '/' || relative_path[i] == '\\') {
      if (i > start) parts.push_back(relative_path.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.empty()) return ProjectFileClass::Ordinary;
  const std::string_view file_name = parts.back();
  parts.pop_back();
  if (in_project) {
    for (std::string_view folder : parts) {
      if (is_skipped_folder(folder)) return ProjectFileClass::Skipped;
    }
    return is_house_file_name(file_name) ? ProjectFileClass::House : ProjectFileClass::Ordinary;
  }
  for (std::string_view folder : parts) {
    if (is_skipped_outside_project(folder)) return ProjectFileClass::Skipped;
  }
  return ProjectFileClass::Ordinary;
}

// Nothing for a link that dangles or leads to something other than a regular file. A result with
// an empty target means that the text exists but lies outside `roots`; its status may be used, its
// content may not. With no roots given, as in list_folder_job, the target stays empty and only the
// status is of use.
std::optional<LinkedFile> follow_text_link(const std::string& path,
                                           const std::vector<std::string>& roots) {
  LinkedFile out{};
  if (::stat(path.c_str(), &out.status) != 0 || !S_ISREG(out.status.st_mode)) return std::nullopt;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string target(real);
  ::free(real);
  for (const std::string& root : roots) {
    // The character after the root must be a separator: with root /x/Arkiv the target
    // /x/Arkiv/a.md matches, and /x/Arkiv2/a.md has "2" there and does not. "/" is tested apart
    // because it already ends in one. The roots must be canonical and without a trailing
    // separator.
    if (root == "/" || (target.size() > root.size() && target.starts_with(root) &&
                        target[root.size()] == '/')) {
      out.target = std::move(target);
      break;
    }
  }
  return out;
}

// Tells where to read a walked text from, or null when it must not be read. A link is resolved
// again here and must still lead where the walk found it, so one pointed elsewhere since then
// gives null. The pointer refers into `file`, which has to outlive it.
const std::string* walked_text_source(const LibraryFile& file) {
  if (!file.link) return &file.path;
  if (file.target.empty()) return nullptr;
  char* real = ::realpath(file.path.c_str(), nullptr);
  if (real == nullptr) return nullptr;
  const bool same = file.target == real;
  ::free(real);
  return same ? &file.target : nullptr;
}

// Climbs from the folder to the root and stops at the first mark: /x/Arkiv, then /x, then "/". A
// library deep inside a repository is thus treated as a project. ".git" counts as a file or a
// folder, while AGENTS.md must be a regular file.
bool find_project_root(const fs::path& folder) {
  std::string current = strip_trailing_slashes(folder.native());
  while (!current.empty()) {
    // At the root the base is empty, so the tests ask for "/.git" and not "//.git".
    const std::string base = current == "/" ? std::string() : current;
    struct stat st {};
    if (::stat((base + "/.git").c_str(), &st) == 0) return true;
    if (::stat((base + "/AGENTS.md").c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    const auto slash = current.rfind('/');
    // Ends after the root has been tested; a relative path ends when no separator is left.
    if (current == "/" || slash == std::string::npos) break;
    current = slash == 0 ? std::string("/") : current.substr(0, slash);
  }
  return false;
}

std::vector<LibraryFile> walk_library(const std::vector<fs::path>& libraries) {
  return walk_library(libraries, nullptr);
}

namespace {

// One folder's entries as the walk uses them, in the order they were listed:
// folders to enter, folders passed over for their ".git" file, and texts.
struct FolderListing {
  // kGitHeld folders are not entered, but the walk reports them in WalkFolders::git_held, so that
  // the caller knows about places that would matter if their ".git" file went away.
  enum class Kind : std::uint8_t { kEnter, kGitHeld, kText };
  struct Entry {
    Kind kind;
    std::string full;
    LibraryFile file;  // texts only
  };
  std::vector<Entry> entries;
  // The number of kText entries, kept so that list_ahead can add it up without going through them
  // again.
  std::size_t texts = 0;
};

// Reads the disk and builds its own result; it changes nothing shared, which lets list_ahead run
// it on several threads at once. A folder that cannot be listed gives an empty listing, so one
// unreadable folder does not end the walk.
FolderListing list_walk_folder(const std::string& folder, const std::string& root,
                               bool in_project, const std::vector<std::string>& roots) {
  FolderListing out;
  const std::string prefix = folder == "/" ? folder : folder + "/";
  list_folder_entries(folder, [&](std::string_view name, const struct stat& st) {
    std::string full = prefix + std::string(name);
    if (S_ISDIR(st.st_mode)) {
      const bool skipped = in_project ? is_skipped_folder(name) : is_skipped_outside_project(name);
      // Returning true means go on to the next entry; the skipped folder is simply not recorded,
      // and nothing below it is looked at.
      if (skipped) return true;
      const auto kind =
          holds_git_file(full) ? FolderListing::Kind::kGitHeld : FolderListing::Kind::kEnter;
      out.entries.push_back({kind, std::move(full), {}});
      return true;
    }
    const auto ext = walk_extension(name);
    if (!ext ||
        std::find(kTextExtensions.begin(), kTextExtensions.end(), *ext) == kTextExtensions.end()) {
      return true;
    }
    // Word names its owner files "~$..." and gives them the extension of the document, so they
    // would pass the extension test.
    if (name.starts_with('~')) return true;
    // With root /x/Arkiv, the file /x/Arkiv/b/a.md becomes "b/a.md" and its folder "b". One
    // character more than the root is cut, for the separator; with "/" as root there is just the
    // one. A text directly in the root leaves `folder` empty.
    std::string relative = full.starts_with(root) && full.size() > root.size()
                               ? full.substr(root == "/" ? 1 : root.size() + 1)
                               : full;
    const ProjectFileClass cls = classify_project_file(relative, in_project);
    if (cls == ProjectFileClass::Skipped) return true;
    LibraryFile file;
    file.name = std::string(name);
    file.path = full;
    const auto slash = relative.rfind('/');
    if (slash != std::string::npos) file.folder = relative.substr(0, slash);
    // A link is described by the text it leads to, so that a change there
    // shows in the listing; a dangling one, or one to a folder, by itself.
    const struct stat* status = &st;
    std::optional<LinkedFile> linked;
    if (S_ISLNK(st.st_mode)) {
      file.link = true;
      linked = follow_text_link(full, roots);
      // When following fails, `status` still points at the link's own status and the target stays
      // empty, so walked_text_source will refuse to read it.
      if (linked) {
        status = &linked->status;
        file.target = std::move(linked->target);
      }
    }
    file.modifiedMs = modified_ms_of(*status);
    file.size = static_cast<std::uint64_t>(status->st_size);
    file.dimmed = cls == ProjectFileClass::House;
    out.entries.push_back({FolderListing::Kind::kText, std::move(full), std::move(file)});
    ++out.texts;
    return true;
  });
  return out;
}

// Lists the folders below `root` on several threads at once (reading the
// status of ten thousand texts one after another is most of a walk), until
// about `limit` texts are listed. The walk then takes the listings in its own
// order and lists any folder not reached here itself.
std::unordered_map<std::string, FolderListing> list_ahead(const std::string& root, bool in_project,
                                                          std::size_t limit,
                                                          const std::vector<std::string>& roots) {
  // Results, queue and counters below are shared by the workers and touched only with `mutex`
  // held. The disk is read without it.
  std::unordered_map<std::string, FolderListing> listed;
  std::mutex mutex;
  std::condition_variable more;
  std::vector<std::string> queue{root};
  std::size_t busy = 0;
  std::size_t texts = 0;
  bool done = false;
  auto work = [&] {
    std::unique_lock lock(mutex);
    while (true) {
      // An empty queue is not yet the end, since a worker still busy may add folders. The work is
      // over when the queue is empty and nobody is busy; the first worker to see that sets `done`
      // and wakes the rest.
      more.wait(lock, [&] { return done || !queue.empty() || busy == 0; });
      if (done || queue.empty()) {
        done = true;
        more.notify_all();
        return;
      }
      std::string folder = std::move(queue.back());
      queue.pop_back();
      ++busy;
      // Released while the folder is read, or the threads would take turns and gain nothing.
      // `busy` was raised first, so the others do not take the empty queue for the end.
      lock.unlock();
      FolderListing listing = list_walk_folder(folder, root, in_project, roots);
      lock.lock();
      --busy;
      texts += listing.texts;
      // Once enough texts are counted, no further folders are queued. Workers still reading finish
      // their folder and record it, so somewhat more than `limit` may be listed; walk_library does
      // the exact cut.
      if (texts < limit) {
        for (const auto& e : listing.entries) {
          if (e.kind == FolderListing::Kind::kEnter) queue.push_back(e.full);
        }
      } else {
        done = true;
      }
      // Comes after the loop above, which still reads `listing`; here it is moved away.
      listed.emplace(std::move(folder), std::move(listing));
      // Wakes the others in each case: there may be new folders, the limit may be reached, or this
      // may have been the last busy worker.
      more.notify_all();
    }
  };
  // hardware_concurrency may answer 0 when it does not know, hence the lower bound. The calling
  // thread is one of the workers: with 4, three are started and work() runs here as the fourth.
  const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
  {
    // In a scope of its own, so that the threads are joined before `listed` is returned; they hold
    // references to it and to the queue.
    std::vector<std::jthread> workers;
    for (unsigned i = 1; i < threads; ++i) workers.emplace_back(work);
    work();
  }
  return listed;
}

}  // namespace

std::vector<LibraryFile> walk_library(const std::vector<fs::path>& libraries,
                                      WalkFolders* folders) {
  std::vector<LibraryFile> result;
  // Full paths already taken. With /x and /x/Arkiv both listed, a text in /x/Arkiv turns up in
  // both walks; the first library gets it, and its folder is given relative to that one.
  std::unordered_set<std::string> seen;
  // Where a link may lead and still be searched.
  std::vector<std::string> roots;
  // One place for each library, empty where it does not resolve, so that the index matches
  // `libraries` below. `roots` has just the resolved ones and is complete before the first walk,
  // so a link may lead into a library further down the list.
  std::vector<std::optional<std::string>> canonical_of;
  for (const fs::path& library : libraries) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(library, ec);
    canonical_of.push_back(ec ? std::nullopt : std::optional<std::string>(canonical.native()));
    if (!ec) roots.push_back(canonical.native());
  }
  for (std::size_t li = 0; li < libraries.size(); ++li) {
    if (result.size() >= kLibraryWalkLimit) break;
    if (!canonical_of[li]) continue;
    const fs::path canonical(*canonical_of[li]);
    const std::string root = canonical.native();
    const bool in_project = find_project_root(canonical);
    if (folders != nullptr) folders->roots.push_back(root);
    // Only as many texts are asked for as are still missing up to the limit, counted over the
    // libraries before this one.
    auto ahead = list_ahead(root, in_project, kLibraryWalkLimit - result.size(), roots);
    // Last in, first out: the folder listed last is entered first, together with what lies below
    // it. The order of the result comes from this stack and not from the threads, so how fast they
    // were does not show.
    std::vector<std::string> stack{root};
    while (!stack.empty() && result.size() < kLibraryWalkLimit) {
      const std::string folder = std::move(stack.back());
      stack.pop_back();
      if (folders != nullptr) folders->entered.push_back(folder);
      FolderListing listing;
      if (auto it = ahead.find(folder); it != ahead.end()) {
        listing = std::move(it->second);
        ahead.erase(it);
      } else {
        // Reached when list_ahead stopped at its limit before this folder, for instance because
        // some of the texts it counted were duplicates and did not use up the walk's own limit.
        listing = list_walk_folder(folder, root, in_project, roots);
      }
      for (auto& entry : listing.entries) {
        if (entry.kind == FolderListing::Kind::kEnter) {
          stack.push_back(std::move(entry.full));
        } else if (entry.kind == FolderListing::Kind::kGitHeld) {
          if (folders != nullptr) folders->git_held.push_back(std::move(entry.full));
        } else if (seen.insert(std::move(entry.full)).second) {
          result.push_back(std::move(entry.file));
          if (result.size() >= kLibraryWalkLimit) break;
        }
      }
    }
  }
  // At the limit the walk counts as cut short, even if the last text happened to be the very last
  // one there is.
  if (folders != nullptr) folders->complete = result.size() < kLibraryWalkLimit;
  return result;
}

}  // namespace penvik

// ===========================================================================
// Library entries: reading, creating, renaming, moving, deleting, showing.
// ===========================================================================

namespace penvik {
namespace {

// One mapping for both directions, with ICU's root locale so that the result is the same on each
// system. Unlike ascii_lower it also maps letters such as "Æ". On an ICU error the text comes back
// unchanged.
std::string entry_case_map(std::string_view s, bool upper) {
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
  const icu::StringPiece piece(s.data(), static_cast<int32_t>(s.size()));
  if (upper) {
    icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, status);
  } else {
    icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status);
  }
  if (U_FAILURE(status)) return std::string(s);
  return out;
}

// A missing key and a value of another type both read as an empty string, so the command goes on
// and its own path or name test decides.
std::string text_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A path or a name as the page sends it, back in its own bytes.
fs::path path_arg(const Json& args, const char* key) { return path_from_page(text_arg(args, key)); }

// The text of a file error for the message prefixes: the system's own text.
std::string save_error_text(const SaveError& e) {
  if (!e.detail.empty()) return e.detail;
  if (e.os_error != 0) return errno_text(e.os_error);
  return e.message();
}

// The libraries that resolve at this moment, in list order. Callers hold the result for one
// command only, since drives and settings may change.
std::vector<fs::path> canonical_libraries() {
  std::vector<fs::path> out;
  for (const auto& lib : load_settings().libraries) {
    if (auto root = canonical_path(lib)) out.push_back(std::move(*root));
  }
  return out;
}

bool inside_any(const std::vector<fs::path>& roots, const fs::path& path) {
  return std::any_of(roots.begin(), roots.end(), [&](const fs::path& r) { return holds(r, path); });
}

// The entry as the commands act on it: its folder in canonical form joined
// with its own name. A link swapped into the folders above it later cannot
// lead the operation elsewhere, and an entry that is itself a link is acted
// on as the link.
std::optional<fs::path> entry_path(const fs::path& path) {
  const fs::path p = without_trailing_separators(path);
  const std::string name = p.filename().native();
  // A path without a name of its own, such as "/x/Arkiv/..", cannot be split into folder and name,
  // so it is resolved as a whole.
  if (is_root_or_empty(p) || name.empty() || name == "." || name == "..") {
    return canonical_path(p);
  }
  // A bare name has an empty parent, which cannot be resolved; it stands for the current folder.
  const fs::path parent = p.has_parent_path() ? p.parent_path() : fs::path(".");
  auto folder = canonical_path(parent);
  if (!folder) return std::nullopt;
  // The last name is joined on without a look at the disk, so a result here does not prove that
  // the entry exists. checked_entry has that from ensure_inside_libraries, which it asks first.
  return *folder / name;
}

// The library test, answering the path to act on: the entry's own path when
// that lies inside a library, else its fully resolved form when that does.
Result<fs::path> checked_entry(const fs::path& path) {
  // Refuses a link that leads out of the libraries, wherever the link itself lies, since the test
  // follows it.
  if (auto inside = ensure_inside_libraries(path); !inside) return std::unexpected(inside.error());
  const auto roots = canonical_libraries();
  // A link inside a library is answered as the link, so deleting or renaming it leaves the text it
  // leads to alone. Only when the link lies outside and leads in does the next step answer the
  // text itself.
  if (auto entry = entry_path(path); entry && inside_any(roots, *entry)) return *entry;
  if (auto canon = canonical_path(path); canon && inside_any(roots, *canon)) return *canon;
  return outside_libraries();
}

// The rule for opening a text, without its extension test: inside a
// library, allowed in this run, open already, or beside an open text.
Result<fs::path> checked_openable(const fs::path& path) {
  // Tried from the strictest to the widest rule. The library's own error is not passed on: if the
  // other rules fail too, they answer with the same message.
  if (auto entry = checked_entry(path)) return entry;
  const std::string key = document_key(path.native());
  bool chosen = false;  // by the user, in this run
  // If the set cannot be locked, the path counts as not chosen; the list of open documents is
  // still asked.
  if (auto set = app_state().allowed.lock(); set && (*set)->contains(key)) chosen = true;
  if (!chosen) {
    for (const auto& doc : open_document_list()) {
      if (document_key(doc) == key) chosen = true;
    }
  }
  if (chosen) {
    // A path the user chose is answered by its own name in its resolved folder, without asking
    // where it leads, because the choice was for that name.
    if (auto entry = entry_path(path)) return *entry;
    return outside_libraries();
  }
  // Beside an open text: by where it leads, so a link in that folder cannot
  // lead elsewhere.
  return reachable_path(path);
}

// Compared by document_key, the same key the document map uses, and not as written paths.
bool is_open_text(const fs::path& path) {
  const std::string key = document_key(path.native());
  for (const auto& doc : open_document_list()) {
    if (document_key(doc) == key) return true;
  }
  return false;
}

// Word files are left out on purpose of the callers' needs: what passes here is read as plain
// text. For the wider set that a listing shows, see is_text_name and kTextExtensions.
bool is_text_extension(std::string_view file_name) {
  auto ext = extension_of(file_name);
  if (!ext) return false;
  const std::string lower = entry_case_map(*ext, false);
  return lower == "md" || lower == "markdown" || lower == "txt";
}

// Follows links and answers false for folders, pipes, devices and anything that cannot be queried.
// Asked before a file is opened for reading, since opening a pipe can wait for a writer.
bool is_plain_file(const fs::path& path) {
  auto st = file_system().stat(path);
  return st && S_ISREG(st->st_mode);
}

std::string not_regular_text() {
  return trs("det er ikke en almindelig fil", "it is not a regular file");
}

// The body of a text file without its annotations trailer, read only when
// the file opened passes `check`.
SaveResult<std::string> read_body(const fs::path& path, const RealPathCheck& check) {
  auto loaded = read_text_file(path, check);
  if (!loaded) return std::unexpected(loaded.error());
  return parse_annotations(loaded->text, loaded->line_ending).body;
}

// ---- Reading ---------------------------------------------------------------

Reply read_text_command(const CallContext&, const Json& args) {
  const fs::path path(path_arg(args, "path"));
  auto entry = checked_entry(path);
  if (!entry) return std::unexpected(entry.error());
  // Both names are tested because they can differ: for a link outside the libraries, checked_entry
  // answers the text it leads to, which may have another extension than the path asked for.
  if (!is_text_extension(without_trailing_separators(path).filename().native()) ||
      !is_text_extension(entry->filename().native())) {
    return fail(trs("Kun tekstfiler kan læses her.", "Only text files can be read here."));
  }
  const std::string prefix = trs("Teksten kunne ikke læses: ", "The text could not be read: ");
  if (!is_plain_file(*entry)) return fail(prefix + not_regular_text());
  const ReachPlaces places = ReachPlaces::now();
  // The entry was checked by name, and the name may lead elsewhere by now. So the file that was
  // actually opened is judged again, against the libraries alone.
  auto body =
      read_body(*entry, [&places](const fs::path& real) { return places.in_libraries(real); });
  // The file moved out of reach between check and opening; the user gets the same answer as if the
  // first test had refused it.
  if (!body && body.error().kind == SaveError::Kind::Outside) return outside_libraries();
  if (!body) return fail(prefix + save_error_text(body.error()));
  return Json(std::move(*body));
}

// The file opened must be the one the name led to when it was checked.
RealPathCheck exactly(const fs::path& checked) {
  // Captures the path by value, so the check stays usable after the argument is gone.
  return [checked](const fs::path& real) { return same_components(real, checked); };
}

bool is_docx_name(std::string_view name) {
  auto ext = extension_of(name);
  return ext && ascii_lower(*ext) == "docx";
}

Reply read_docx_command(const CallContext&, const Json& args) {
  const fs::path path(path_arg(args, "path"));
  // The rule for opening, wider than the one in read_text_command: a Word file the user chose or
  // one beside an open text may be read as well.
  auto entry = checked_openable(path);
  if (!entry) return std::unexpected(entry.error());
  if (!is_docx_name(without_trailing_separators(path).filename().native()) ||
      !is_docx_name(entry->filename().native())) {
    return fail(
        trs("Kun Word-filer (.docx) kan hentes ind.", "Only Word files (.docx) can be imported."));
  }
  const std::string too_large = trs("Word-filen er over 50 MB og kan ikke hentes ind.",
                                    "The Word file is over 50 MB and cannot be imported.");
  const std::string prefix =
      trs("Word-filen kunne ikke læses: ", "The Word file could not be read: ");

  // Opened without waiting, so a pipe or device in its place cannot hold the
  // task; the file opened must be the one the check was about.
  FileSystem& fsys = file_system();
  // Where the entry leads is settled once, here. If the name leads to another file when it is
  // opened, open_checked refuses it.
  const auto decided = canonical_path(*entry);
  if (!decided) return fail(prefix + errno_text(ENOENT));
  auto opened =
      open_checked(*entry, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, exactly(*decided));
  if (!opened && opened.error() == kOutsideReach) return outside_libraries();
  if (!opened) return fail(prefix + errno_text(opened.error()));
  const int fd = opened->fd.get();
  // The tests below ask the open handle, not the path, so they are about the file that will be
  // read.
  auto meta = fsys.fstat(fd);
  if (!meta) return fail(prefix + errno_text(meta.error()));
  if (S_ISDIR(meta->st_mode)) return fail(prefix + errno_text(EISDIR));
  if (!S_ISREG(meta->st_mode)) return fail(prefix + not_regular_text());
  if (static_cast<std::uint64_t>(meta->st_size) > kWordFileLimit) return fail(too_large);

  std::vector<std::uint8_t> bytes;
  // Safe in size, as a file over the limit has been refused above. The size is just a starting
  // point; the loop reads until the end of the file.
  bytes.reserve(static_cast<std::size_t>(meta->st_size));
  std::array<std::uint8_t, 65536> buf{};
  for (;;) {
    auto got = fsys.read(fd, buf.data(), buf.size());
    if (!got) {
      // A signal interrupted the read before it got any bytes; nothing is lost by asking again.
      if (got.error() == EINTR) continue;
      return fail(prefix + errno_text(got.error()));
    }
    if (*got == 0) break;
    // A file that grows past the limit while it is read is refused as well.
    if (bytes.size() + *got > kWordFileLimit) return fail(too_large);
    bytes.insert(bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
  }
  return Json::binary(std::move(bytes));
}

// Plain relative parts only; "\" counts as a separator too, since chapter
// lines may come from texts written elsewhere.
bool is_plain_relative(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) {
    return false;
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    // Tests whole parts and not the text as such: "kap/1.md" and "a..b.md" pass, "kap/../x.md" and
    // "kap\..\x.md" are refused. The loop runs one step past the end to test the last part too.
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      const std::string_view part = name.substr(start, i - start);
      if (part == "." || part == "..") return false;
      start = i + 1;
    }
  }
  return true;
}

// Nothing for each kind of failure: a name that is not plain, another extension, a missing file,
// one outside the folder or one that cannot be read. The command turns this into null, so one bad
// chapter does not stop the others.
std::optional<std::string> chapter_text(const std::optional<fs::path>& folder,
                                        std::string_view name) {
  if (!folder || !is_plain_relative(name)) return std::nullopt;
  const fs::path relative{std::string(name)};
  if (!is_text_extension(without_trailing_separators(relative).filename().native())) {
    return std::nullopt;
  }
  auto target = canonical_path(*folder / relative);
  // The name had no "..", but a link on the way may still lead out of the folder, so the resolved
  // path is tested as well. holds() accepts the folder itself, which is no chapter, hence the last
  // condition.
  if (!target || !holds(*folder, *target) || same_components(*folder, *target)) return std::nullopt;
  if (!is_plain_file(*target)) return std::nullopt;
  // Pinned to the path just tested: if the name leads elsewhere when the file is opened, the read
  // fails and the chapter is null.
  auto body = read_body(*target, exactly(*target));
  if (!body) return std::nullopt;
  return std::move(*body);
}

Reply read_chapters_command(const CallContext&, const Json& args) {
  const fs::path path(path_arg(args, "path"));
  const Json& names = args.at("names");
  Json out = Json::array();
  const fs::path text = without_trailing_separators(path);
  // An answer without chapters and not an error when the text is not open: only an open text gives
  // access to files beside it.
  if (is_root_or_empty(text) || !text.has_parent_path() || !is_open_text(path)) return out;
  const auto folder = canonical_path(text.parent_path());
  // Names beyond the limit get no entry in the answer, which may thus be shorter than the list
  // sent.
  const std::size_t count = std::min(names.size(), kChapterNameLimit);
  for (std::size_t i = 0; i < count; ++i) {
    const Json& name = names[i];
    // A name of the wrong type fails the whole command, unlike a chapter that cannot be read.
    if (!name.is_string()) {
      return std::unexpected(invalid_args_error(
          "read_chapters", "names", type_mismatch_reason(name, ArgType::String)));
    }
    auto body = chapter_text(folder, name.get_ref<const std::string&>());
    // Keeps the order of the names and repeats a name that was sent twice, so the page can match
    // the answers by position.
    out.push_back(Json{{"name", name}, {"text", body ? Json(std::move(*body)) : Json(nullptr)}});
  }
  return out;
}

Reply sibling_clippings_command(const CallContext&, const Json& args) {
  const fs::path path(path_arg(args, "path"));
  Json out = Json::array();
  const fs::path text = without_trailing_separators(path);
  if (is_root_or_empty(text) || !text.has_parent_path() || !is_open_text(path)) return out;
  const fs::path folder = text.parent_path();
  auto names = file_system().list_dir(folder);
  if (!names) return out;
  for (const std::string& name : *names) {
    const fs::path entry = folder / name;
    // The open text may have a clippings name itself; it is not offered as its own sibling. The
    // names are only listed here, and read_clipping_command makes its own tests before it reads
    // one.
    if (!is_clipping_name(name) || same_path(entry, path)) continue;
    out.push_back(Json{{"name", path_to_page(name)}, {"path", path_to_page(entry.native())}});
  }
  return out;
}

Reply read_clipping_command(const CallContext&, const Json& args) {
  const fs::path path(path_arg(args, "path"));
  // Resolved first, so that name and folder below are those of the real file. A link named like a
  // clippings file but leading to something else is judged by what it leads to.
  auto canon = file_system().realpath(path);
  if (!canon) return fail(errno_text(canon.error()));
  const std::string upper = entry_case_map(canon->filename().native(), true);
  const fs::path folder = canon->parent_path();
  bool beside_open_text = false;
  for (const auto& doc : open_document_list()) {
    const fs::path open_text = without_trailing_separators(doc);
    if (is_root_or_empty(open_text) || !open_text.has_parent_path()) continue;
    auto open_folder = canonical_path(open_text.parent_path());
    // Both folders are resolved, so a text opened through a linked folder still counts as lying
    // beside the file. One open text in the same folder is enough.
    if (open_folder && same_components(*open_folder, folder)) {
      beside_open_text = true;
      break;
    }
  }
  // The same name rule as in is_clipping_name; the two must be changed together. "Fraklip 2.md"
  // passes, "Mine fraklip.md" does not.
  if (upper.size() < 7 || !upper.starts_with("FRAKLIP") || !upper.ends_with(".MD") ||
      !beside_open_text) {
    return fail(trs("Kun fraklipsfiler ved siden af den åbne tekst kan hentes ind.",
                    "Only clippings files next to the open text can be brought in."));
  }
  const std::string prefix =
      trs("Fraklipsfilen kunne ikke læses: ", "The clippings file could not be read: ");
  if (!is_plain_file(*canon)) return fail(prefix + not_regular_text());
  auto body = read_body(*canon, exactly(*canon));
  if (!body) return fail(prefix + save_error_text(body.error()));
  return Json(std::move(*body));
}

// ---- Creating ----------------------------------------------------------------

// What may follow the untitled stem in a reusable name: nothing, or white
// space and then a whole number that fits in 32 bits.
bool is_untitled_suffix(std::string_view rest) {
  if (rest.empty()) return true;
  const std::string_view trimmed = trim_white_space(rest);
  // Only leading white space may go.
  if (trimmed.empty() || trimmed.data() + trimmed.size() != rest.data() + rest.size()) return false;
  std::string_view digits = trimmed;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return false;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the value before the next step is at most 4,294,967,295; ten
    // times that fits easily in 64 bits, and a long row of digits cannot wrap round to a small
    // number.
    if (value > 0xFFFF'FFFFull) return false;
  }
  return true;
}

std::optional<fs::path> reusable_untitled(const fs::path& folder, std::string_view stem,
                                          const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    if (!name.ends_with(".md")) continue;
    const std::string_view base = std::string_view(name).substr(0, name.size() - 3);
    if (!base.starts_with(stem) || !is_untitled_suffix(base.substr(stem.size()))) continue;
    // lstat, so a link is not reused even if it leads to an empty file. Size 0 means that no
    // writing is lost. The first match in the order of `names` wins; this keeps repeated new texts
    // from piling up empty files.
    auto st = file_system().lstat(folder / name);
    if (st && S_ISREG(st->st_mode) && st->st_size == 0) return folder / name;
  }
  return std::nullopt;
}

std::unexpected<Error> no_new_text() {
  return fail(trs("Der kunne ikke laves en ny tekst. Tjek, at bibliotekets mappe findes.",
                  "A new text could not be created. Check that the library folder exists."));
}

Reply new_text_command(const CallContext&, const Json& args) {
  std::optional<fs::path> near;
  if (auto it = args.find("near"); it != args.end() && it->is_string()) {
    near = fs::path(path_from_page(it->get<std::string>()));
  }
  // The reasons for a failure are not passed on: the user gets one message, whichever step failed.
  auto made = create_untitled_text(near);
  if (!made) return no_new_text();
  note_new_empty_text(made->native());
  return Json(path_to_page(made->native()));
}

Reply create_text_command(const CallContext&, const Json& args) {
  auto folder = checked_entry(path_arg(args, "dir"));
  if (!folder) return std::unexpected(folder.error());
  const ReachPlaces places = ReachPlaces::now();
  // The page's name is made fit for a file name first. The check judges the file where it was
  // really made, in case the folder led elsewhere after it was tested.
  auto made = create_unique_file(*folder, word_text_stem(text_arg(args, "name")),
                                 text_arg(args, "text"), [&places](const fs::path& real) {
                                   return places.in_libraries(real);
                                 });
  if (!made) {
    return fail(trs("Teksten kunne ikke gemmes: ", "The text could not be saved: ") +
                save_error_text(made.error()));
  }
  return Json(path_to_page(made->native()));
}

Reply create_import_command(const CallContext&, const Json& args) {
  const fs::path source(path_arg(args, "source"));
  auto entry = checked_openable(source);
  if (!entry) return std::unexpected(entry.error());
  if (!entry->has_parent_path() || is_root_or_empty(*entry)) {
    return fail(trs("Mappen findes ikke.", "The folder does not exist."));
  }
  const std::string name = entry->filename().native();
  std::string stem = name;
  // "Brev.docx" gives "Brev". A name whose only dot leads is kept whole, as cutting there would
  // leave nothing.
  if (const auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) stem.resize(dot);
  if (stem.empty()) stem = trs("Fra Word", "From Word");
  // Beside the Word file as it was checked, in its canonical folder.
  const fs::path beside = entry->parent_path();
  // The libraries are not asked here, because the Word file may lie outside them. What is required
  // is that the new text ends up in the very folder of the checked file.
  auto made = create_unique_file(beside, stem, text_arg(args, "text"), [&beside](const fs::path& real) {
    return same_components(real.parent_path(), beside);
  });
  if (!made) return fail(save_error_text(made.error()));
  return Json(path_to_page(made->native()));
}

// ---- Renaming, moving, deleting, showing -------------------------------------

Reply rename_entry_command(const CallContext&, const Json& args) {
  auto entry = checked_entry(path_arg(args, "path"));
  if (!entry) return std::unexpected(entry.error());
  // The rename happens in this call. What follows only brings versions, open texts and the session
  // into line, and is skipped when the rename failed.
  auto renamed = check_new_name(*entry, path_arg(args, "newName").native());
  if (!renamed) return std::unexpected(renamed.error());
  move_versions(*entry, *renamed);
  // Renamed here, so no window is to take it for a change made outside.
  const fs::path asked(path_arg(args, "path"));
  // Both spellings are handed over, the one the page used and the checked one, since an open text
  // may be registered under either.
  follow_moved_texts(asked, *entry, *renamed, "aaben fil omdøbt i biblioteket, fulgt");
  follow_moved_in_session(asked, *entry, *renamed);
  return Json(path_to_page(renamed->native()));
}

Reply move_entry_command(const CallContext&, const Json& args) {
  const fs::path path(path_arg(args, "path"));
  auto entry = checked_entry(path);
  if (!entry) return std::unexpected(entry.error());
  const fs::path dir_arg(path_arg(args, "dir"));
  if (auto inside = ensure_inside_libraries(dir_arg); !inside) {
    return std::unexpected(inside.error());
  }
  // The destination is a folder: its links are followed, and the result checked.
  auto dir = canonical_path(dir_arg);
  // The folder is resolved and then tested in that form, and the resolved path is what the move
  // uses. A link changed after this point has no say in where the entry goes.
  if (!dir || !inside_any(canonical_libraries(), *dir)) return outside_libraries();
  // Refuses moving /x/Arkiv/a into /x/Arkiv/a/b and also into itself. Moving an entry to the
  // folder it is already in gets past this and is refused below, because its own name is found
  // there.
  if (holds(*entry, *dir)) {
    return fail(
        trs("En mappe kan ikke flyttes ind i sig selv.", "A folder cannot be moved into itself."));
  }
  const std::string name = entry->filename().native();
  if (name.empty() || name == "." || name == ".." || is_root_or_empty(*entry)) {
    return fail(trs("Intet navn.", "No name."));
  }
  const fs::path target = *dir / name;
  std::error_code ec;
  // The early answer for the usual case. An entry that turns up after this test is caught by the
  // move itself, which reports it in the same words.
  if (fs::exists(target, ec)) {
    return fail(trs("Der findes allerede noget med det navn i mappen.",
                    "Something with that name already exists in the folder."));
  }
  if (auto moved = move_without_replacing(*entry, target); !moved) {
    if (moved.error() == EEXIST || moved.error() == ENOTEMPTY) {
      return fail(trs("Der findes allerede noget med det navn i mappen.",
                      "Something with that name already exists in the folder."));
    }
    return fail(trs("Kunne ikke flytte: ", "Could not move: ") + move_failure(moved.error()));
  }
  move_versions(*entry, target);
  follow_moved_texts(path, *entry, target);
  follow_moved_in_session(path, *entry, target);
  return Json(path_to_page(target.native()));
}

Reply delete_entry_command(const CallContext&, const Json& args) {
  const fs::path path(path_arg(args, "path"));
  auto entry = checked_entry(path);
  if (!entry) return std::unexpected(entry.error());
  // No library, nor a folder that holds one, goes to the Trash from here.
  const auto roots = canonical_libraries();
  // The resolved path is tested beside the entry because the entry may be a link: a link to a
  // library does not itself hold the library, but what it leads to does.
  const auto canon = canonical_path(path);
  for (const auto& root : roots) {
    // holds(entry, root) is true for the library and for folders above it, not for those below.
    // With /x/Arkiv listed, /x and /x/Arkiv are refused and /x/Arkiv/a is not.
    if (holds(*entry, root) || (canon && holds(*canon, root))) {
      return fail(trs("Et helt bibliotek kan ikke slettes herfra.",
                      "A whole library cannot be deleted from here."));
    }
  }
  if (auto trashed = move_to_trash(*entry); !trashed) {
    return fail(trs("Kunne ikke lægge i papirkurven: ", "Could not move to the Trash: ") +
                trashed.error());
  }
  // Gone from the recent texts as well, by either spelling.
  forget_recent_document(path.native());
  if (*entry != path) forget_recent_document(entry->native());
  return Json(nullptr);
}

Reply reveal_entry_command(const CallContext&, const Json& args) {
  auto entry = checked_entry(path_arg(args, "path"));
  if (!entry) return std::unexpected(entry.error());
  if (auto shown = show_in_file_manager(*entry); !shown) {
    return fail(trs("Filhåndteringen kunne ikke åbnes: ", "The file manager could not be opened: ") +
                shown.error().message);
  }
  return Json(nullptr);
}

}  // namespace

bool is_clipping_name(std::string_view name) {
  // Upper-casing makes the test independent of case. The shortest name that passes is
  // "fraklip.md"; anything may stand between the stem and the extension.
  const std::string upper = entry_case_map(name, true);
  return upper.size() >= 7 && upper.starts_with("FRAKLIP") && upper.ends_with(".MD");
}

// Chooses the folder in three steps: the folder of `near` if it lies in a library, else the first
// library that exists on disk, else a folder made in the user's documents. Then it answers an
// empty untitled text already there, or makes a new one. The file answered may therefore be older
// than the call.
Result<fs::path> create_untitled_text(const std::optional<fs::path>& near) {
  const Settings settings = load_settings();
  std::optional<fs::path> folder;
  if (near) {
    const fs::path text = without_trailing_separators(*near);
    if (!is_root_or_empty(text) && text.has_parent_path()) {
      const fs::path parent = text.parent_path();
      auto st = file_system().stat(parent);
      // A text outside the libraries gives no folder, even though it is open: the new text goes to
      // a library instead.
      if (st && S_ISDIR(st->st_mode) && containing_root(settings.libraries, parent)) {
        folder = parent;
      }
    }
  }
  if (!folder) {
    for (const auto& lib : settings.libraries) {
      auto st = file_system().stat(lib);
      if (st && S_ISDIR(st->st_mode)) {
        folder = lib;
        break;
      }
    }
  }
  if (!folder) {
    auto docs = documents_dir();
    if (!docs) return std::unexpected(docs.error());
    const fs::path product = *docs / "Penvik";
    if (auto made = make_dirs(product, 0777); !made) return fail(errno_text(made.error()));
    // Added to the libraries before the text is made, so that the later library tests on the text
    // find it inside one.
    add_library_folder(product);
    folder = product;
  }
  auto names = file_system().list_dir(*folder);
  if (!names) return fail(errno_text(names.error()));
  const std::string stem = trs("Uden titel", "Untitled");
  // Asked before a new file is made. The stem follows the current language, so an empty text made
  // under the other language is not recognised here.
  if (auto reused = reusable_untitled(*folder, stem, *names)) return *reused;
  auto made = create_unique_file(*folder, stem, "");
  if (!made) return fail(made.error().message());
  return *made;
}

// Turns a name into one that files can have. " Brev: 3/4.docx " is trimmed, loses its extension
// and becomes "Brev- 3-4". The steps must keep this order: the ends are cleaned last, because
// replacing characters and cutting the length can leave new spaces or dots there.
std::string word_text_stem(std::string_view name) {
  std::string_view trimmed = trim_white_space(name);
  if (trimmed.ends_with(".docx") || trimmed.ends_with(".DOCX")) trimmed.remove_suffix(5);
  std::string cleaned;
  std::size_t count = 0;
  // Counts code points and not bytes, so the cut at 80 cannot fall inside a letter of several
  // bytes. A replaced character counts like any other.
  for (std::size_t i = 0; i < trimmed.size() && count < 80; ++count) {
    char32_t cp = 0;
    const std::size_t len = next_code_point(trimmed, i, cp);
    // Control characters, both the range below 0x20 and 0x7F to 0x9F, and the characters that
    // separators and other systems reserve. Each becomes one "-".
    const bool replaced = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) ||
                          std::u32string_view(U"\"*/:<>?\\|").find(cp) != std::u32string_view::npos;
    if (replaced) {
      cleaned.push_back('-');
    } else {
      cleaned.append(trimmed.substr(i, len));
    }
    i += len;
  }
  std::string stem(trim_white_space(cleaned));
  while (!stem.empty() && (stem.back() == '.' || stem.back() == ' ')) stem.pop_back();
  std::size_t lead = 0;
  while (lead < stem.size() && stem[lead] == '.') ++lead;
  // Leading dots go, or the text would be a hidden file that the listing leaves out: "..plan"
  // becomes "plan".
  stem.erase(0, lead);
  // Reached for names such as "..." or white space alone, of which nothing is left.
  if (stem.empty()) stem = trs("Fra Word", "From Word");
  return stem;
}

// Takes the document out of the map and hands it over. A caller that wants it to stay open must
// put it back with insert_open_document, as follow_moved_texts does.
std::optional<OpenDocument> find_open_document(DocumentMap& map, std::string_view path) {
  auto it = map.find(document_key(path));
  if (it == map.end()) return std::nullopt;
  OpenDocument doc = std::move(it->second);
  map.erase(it);
  return doc;
}

// Answers the document that stood under the key before, if there was one, so that the caller can
// decide about it; ignoring the result drops it.
std::optional<OpenDocument> insert_open_document(DocumentMap& map, std::string_view path,
                                                 OpenDocument doc) {
  const std::string key = document_key(path);
  std::optional<OpenDocument> replaced;
  if (auto it = map.find(key); it != map.end()) {
    replaced = std::move(it->second);
    it->second = std::move(doc);
  } else {
    map.emplace(key, std::move(doc));
  }
  return replaced;
}

// Gives open texts at or below a moved entry their new path. If /x/a became /x/b, the open text
// /x/a/k/1.md is found by its prefix, the rest "/k/1.md" is kept, and it goes on as /x/b/k/1.md.
// For a moved text the rest is empty. Call it after the move has succeeded, since windows and page
// are told of it.
std::vector<FollowedText> follow_moved_texts(const fs::path& moved, const fs::path& moved_canonical,
                                             const fs::path& target, std::string_view log_line) {
  std::vector<FollowedText> followed;
  {
    auto docs = app_state().documents.lock();
    if (!docs) return followed;
    const std::string prefixes[] = {document_key(moved.native()),
                                    document_key(moved_canonical.native())};
    // Keys are collected first, then moved, all under one holding of the lock.
    std::vector<std::pair<std::string, std::string>> collected;  // key, its part below the moved path
    for (const auto& [key, doc] : **docs) {
      for (const std::string& prefix : prefixes) {
        // An empty prefix or "/" would match each open text, so such a move follows nothing.
        if (prefix.empty() || prefix == "/") continue;
        // The separator after the prefix keeps /x/a from matching /x/ab.md. Looking at that
        // position is in range, as the key starts with the prefix and is not equal to it.
        if (key == prefix || (key.starts_with(prefix) && key[prefix.size()] == '/')) {
          collected.emplace_back(key, key.substr(prefix.size()));
          // The two prefixes are often equal; without the break such a text would be collected
          // twice.
          break;
        }
      }
    }
    for (auto& [key, rest] : collected) {
      auto doc = find_open_document(**docs, key);
      if (!doc) continue;
      const std::string to = target.native() + rest;
      followed.push_back({doc->entry.window, doc->path, to});
      doc->path = to;
      insert_open_document(**docs, to, std::move(*doc));
    }
  }
  // Done after the documents' lock is released, so that window titles, event listeners and the log
  // do not run under it and may ask for the documents themselves.
  for (const FollowedText& f : followed) {
    if (auto backed = app_state().backed_up.lock()) (*backed)->insert(document_key(f.to));
    retitle_document_window(f.window, fs::path(f.to));
    emit_event("document-moved", Json{{"from", path_to_page(f.from)}, {"to", path_to_page(f.to)}});
    write_log(std::string(log_line));
  }
  return followed;
}

void register_library_entry_commands() {
  bind_command("read_text", read_text_command);
  bind_command("read_docx", read_docx_command);
  bind_command("read_chapters", read_chapters_command);
  bind_command("sibling_clippings", sibling_clippings_command);
  bind_command("read_clipping", read_clipping_command);
  bind_command("new_text", new_text_command);
  bind_command("create_text", create_text_command);
  bind_command("create_import", create_import_command);
  bind_command("rename_entry", rename_entry_command);
  bind_command("move_entry", move_entry_command);
  bind_command("delete_entry", delete_entry_command);
  bind_command("reveal_entry", reveal_entry_command);
}

}  // namespace penvik

// ===========================================================================
// Library listings and the metadata cache
// ===========================================================================

namespace penvik {
namespace {

// What is known of one text, by its path in the map. The row counts only while size and time both
// equal the file's; otherwise the text must be read again.
struct CacheRow {
  std::uint64_t size = 0;
  std::uint64_t modifiedMs = 0;
  Meta meta;
};
using CacheMap = std::unordered_map<std::string, CacheRow>;

// The map is created on first use; `created` tells whether that happened.
struct MetaCache {
  // A lock can fail to be granted, which the callers test. They then work without the cache,
  // reading the texts directly. Where meta_write_lock is needed too, it is taken before this one;
  // the opposite order could deadlock.
  PoisonableMutex mutex;
  CacheMap map;
  bool created = false;
};
MetaCache& meta_cache() {
  // Made with new and not deleted, so threads still running while the program ends do not meet a
  // destroyed map.
  static MetaCache* c = new MetaCache();
  return *c;
}
// True when the map holds something the index file lacks. Set after changes to the map, cleared by
// write_meta_cache, which skips the disk when it is false.
std::atomic<bool> g_meta_dirty{false};
PoisonableMutex& meta_write_lock() {
  static PoisonableMutex* m = new PoisonableMutex();
  return *m;
}
// Guards the hook below, which run_split tells the sizes of the chunks.
std::mutex g_split_hook_mutex;
std::function<void(std::vector<std::size_t>)> g_split_hook;

std::unexpected<Error> folder_unreadable() {
  return fail(trs("Mappen kunne ikke læses.", "The folder could not be read."));
}

// Lock files with "~" and hidden names are left out, whichever extension they have. Word files are
// included: they are listed although read_text_command does not read them.
bool is_text_name(std::string_view name) {
  if (name.empty() || name.starts_with('~') || name.starts_with('.')) return false;
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == "md" || ext == "markdown" || ext == "txt" || ext == "docx";
}

// ---- the index file ----------------------------------------------------------

std::optional<std::string> string_or_null(const Json& v, bool& ok) {
  // Null is a valid value and gives nothing with `ok` unchanged; another type gives nothing and
  // sets `ok` to false. `ok` is not set back to true, so one flag can serve several calls and be
  // tested at the end.
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) {
    ok = false;
    return std::nullopt;
  }
  return v.get<std::string>();
}

// An empty array gives an empty list, which differs from nothing: nothing means that the value is
// no list of strings and the row is to be refused.
std::optional<std::vector<std::string>> string_list(const Json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const Json& t : v) {
    if (!t.is_string()) return std::nullopt;
    out.push_back(t.get<std::string>());
  }
  return out;
}

std::optional<Meta> meta_from_json(const Json& v) {
  Meta m;
  bool ok = true;
  // Two forms are accepted: an array in the fixed order preview, status, tags, deadline, and an
  // object with these keys. The object may lack status and deadline; in the array all four places
  // must be there, with null for a missing value.
  if (v.is_array()) {
    if (v.size() != 4 || !v[0].is_string()) return std::nullopt;
    m.preview = v[0].get<std::string>();
    m.status = string_or_null(v[1], ok);
    auto tags = string_list(v[2]);
    if (!tags) return std::nullopt;
    m.tags = std::move(*tags);
    m.deadline = string_or_null(v[3], ok);
    return ok ? std::optional<Meta>(std::move(m)) : std::nullopt;
  }
  if (!v.is_object()) return std::nullopt;
  if (!v.contains("preview") || !v["preview"].is_string() || !v.contains("tags")) return std::nullopt;
  m.preview = v["preview"].get<std::string>();
  auto tags = string_list(v["tags"]);
  if (!tags) return std::nullopt;
  m.tags = std::move(*tags);
  if (v.contains("status")) m.status = string_or_null(v["status"], ok);
  if (v.contains("deadline")) m.deadline = string_or_null(v["deadline"], ok);
  return ok ? std::optional<Meta>(std::move(m)) : std::nullopt;
}

std::optional<CacheMap> parse_index(std::string_view bytes) {
  auto doc = parse_json_strict(bytes);
  if (!doc || !doc->is_array()) return std::nullopt;
  CacheMap map;
  for (const Json& row : *doc) {
    // A row is path, size, time in milliseconds and metadata. One row out of shape rejects the
    // whole index, and the cache then starts empty: the texts are read again, which costs time but
    // loses nothing.
    if (!row.is_array() || row.size() != 4 || !row[0].is_string() ||
        !row[1].is_number_unsigned() || !row[2].is_number_unsigned())
      return std::nullopt;
    auto meta = meta_from_json(row[3]);
    if (!meta) return std::nullopt;
    // If a path occurs twice, the later row wins.
    map[row[0].get<std::string>()] =
        CacheRow{row[1].get<std::uint64_t>(), row[2].get<std::uint64_t>(), std::move(*meta)};
  }
  return map;
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // U8_NEXT moves `i` on and gives a negative value for an ill-formed sequence. Paths on disk
    // are plain bytes and need not be UTF-8, which is why write_meta_cache asks.
    if (c < 0) return false;
  }
  return true;
}

// ---- the worker split ---------------------------------------------------------

// Runs `work(first, count)` for each chunk on a thread of its own and waits
// for all; false when a worker failed.
bool run_split(std::size_t n, const std::function<void(std::size_t, std::size_t)>& work) {
  const auto chunks = worker_chunks(n);
  {
    std::lock_guard lock(g_split_hook_mutex);
    // Called with the hook's lock held and before the workers start, so a hook must not set the
    // hook anew.
    if (g_split_hook) {
      std::vector<std::size_t> sizes;
      for (const auto& c : chunks) sizes.push_back(c.second);
      g_split_hook(sizes);
    }
  }
  std::atomic<bool> failed{false};
  {
    std::vector<std::jthread> workers;
    try {
      for (const auto& [first, count] : chunks) {
        // `first` and `count` are copied, since they change with the loop; the rest is referred
        // to, which holds because the threads are joined before this function returns.
        workers.emplace_back([&, first, count] {
          try {
            work(first, count);
          } catch (...) {
            failed.store(true);
          }
        });
      }
    } catch (const std::system_error&) {
      failed.store(true);  // a worker could not be started
    }
  }  // joins every worker
  return !failed.load();
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> size_and_time(const fs::path& p) {
  auto st = file_system().stat(p);
  if (!st) return std::nullopt;
  return std::pair{static_cast<std::uint64_t>(st->st_size), modified_ms(st->st_mtim)};
}

// For each position, the text's Meta read afresh; a file that can no longer
// be queried gives nothing.
std::vector<std::pair<std::size_t, Meta>> read_meta_chunk(const std::vector<LibraryFile>& texts,
                                                          std::span<const std::size_t> positions) {
  std::vector<std::pair<std::size_t, Meta>> out;
  for (std::size_t pos : positions) {
    // Resolved at the time of reading, not taken from the walk: a link that leads elsewhere by now
    // gives nothing, and the caller falls back on what it had.
    const std::string* source = walked_text_source(texts[pos]);
    if (source == nullptr) continue;
    auto st = file_system().stat(*source);
    if (!st) continue;
    out.emplace_back(
        pos, read_text_meta(*source, static_cast<std::uint64_t>(st->st_size), 0, exactly(*source)));
  }
  return out;
}

// ---- listings ----------------------------------------------------------------

Json folder_entry(std::string name, std::string path, bool is_dir, std::uint64_t modified,
                  bool dimmed, const Meta& meta) {
  Json e = Json::object();
  e["name"] = std::move(name);
  e["path"] = std::move(path);
  e["isDir"] = is_dir;
  e["modifiedMs"] = modified;
  e["visibility"] = dimmed ? "dimmed" : "normal";
  add_meta_json(e, meta);
  return e;
}

// Counts off the root's parts: with root /x/Arkiv the path /x/Arkiv/b/a.md gives "b/a.md", and the
// root itself gives "". A path outside the root comes back whole.
std::string relative_to(const fs::path& root, const fs::path& path) {
  if (!holds(root, path)) return path.native();
  const auto r = components(root).size();
  std::string out;
  std::size_t i = 0;
  for (const auto& part : components(path)) {
    if (i++ < r) continue;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// Lists one folder in two passes. The first collects the entries and, for texts, a work item with
// the entry's position; fill_folder_meta then answers metadata by position, and the second pass
// joins the two into JSON. Both folder and root are expected in canonical form, as the relative
// path and the parent are worked out by comparing them.
Result<Json> list_folder_job(const fs::path& folder, const fs::path& root,
                             const std::optional<fs::path>& index_file, bool outside) {
  read_meta_cache(index_file);
  const bool in_project = find_project_root(root);

  // O_DIRECTORY makes the call fail at once for anything but a folder. When fdopendir succeeds,
  // the handle belongs to `dir` and closedir closes it; otherwise it must be closed here.
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = dfd >= 0 ? ::fdopendir(dfd) : nullptr;
  if (!dir) {
    // Saved before close, which may change errno.
    const int err = errno;
    if (dfd >= 0) ::close(dfd);
    return fail(trs("Mappen kunne ikke læses: ", "The folder could not be read: ") +
                error_text(std::error_code(err, std::generic_category())).value_or(""));
  }
  // Entries are made into JSON once their metadata is known.
  struct Pending {
    std::string name;
    std::string path;
    bool is_dir;
    std::uint64_t modified;
    bool dimmed;
  };
  std::vector<Pending> pending;
  std::vector<MetaWorkItem> items;
  while (dirent* d = ::readdir(dir)) {
    const std::string_view raw = d->d_name;
    if (raw == "." || raw == "..") continue;
    // One status call on the listing's own handle stands in for the
    // enumeration record: the entry itself, a link not followed.
    struct stat st {};
    if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const fs::path full = folder / std::string(raw);
    std::string name = path_to_page(raw);
    std::string path = path_to_page(full.native());
    // A link is described by the text it leads to; one that leads out of
    // reach is listed, but nothing of its target is read.
    bool out_of_reach = false;
    if (S_ISLNK(st.st_mode)) {
      // No roots are passed, since only the status is wanted. For a link to a folder or to
      // nothing, `st` remains the link's own status, so the folder branch below does not take it.
      if (auto linked = follow_text_link(full.native(), {})) st = linked->status;
      out_of_reach = !reachable_path(full);
    }
    const std::uint64_t modified = modified_ms(st.st_mtim);
    if (S_ISDIR(st.st_mode)) {
      pending.push_back({std::move(name), std::move(path), true, modified, false});
      continue;
    }
    if (!is_text_name(name)) continue;
    const bool dimmed = classify_project_file(relative_to(root, full), in_project) ==
                        ProjectFileClass::House;
    if (!out_of_reach) {
      // The position is the index the entry gets by the push_back below, so the two must stay in
      // this order. An entry out of reach gets no item and is shown with empty metadata.
      items.push_back({pending.size(), full, static_cast<std::uint64_t>(st.st_size), modified, 0});
    }
    pending.push_back({std::move(name), std::move(path), false, modified, dimmed});
  }
  ::closedir(dir);

  auto metas = fill_folder_meta(items);
  if (!metas) return std::unexpected(metas.error());
  // Pointers into `metas`, which stays unchanged until the entries are made. Folders and texts
  // without a result keep null and get `none`.
  std::vector<const Meta*> meta_of(pending.size(), nullptr);
  for (const auto& [pos, meta] : *metas) meta_of[pos] = &meta;
  const Meta none;
  Json entries = Json::array();
  entries.get_ref<Json::array_t&>().reserve(pending.size());
  for (std::size_t i = 0; i < pending.size(); ++i) {
    Pending& p = pending[i];
    entries.push_back(folder_entry(std::move(p.name), std::move(p.path), p.is_dir, p.modified,
                                   p.dimmed, meta_of[i] ? *meta_of[i] : none));
  }
  write_meta_cache(index_file);

  Json out = Json::object();
  out["path"] = path_to_page(folder.native());
  out["name"] = path_to_page(without_trailing_separators(folder).filename().native());
  const fs::path parent = without_trailing_separators(folder).parent_path();
  // The page can climb as far as the root and no further: with root /x/Arkiv, the folder
  // /x/Arkiv/b has the parent /x/Arkiv, and /x/Arkiv itself has null.
  const bool has_parent = !same_components(folder, root) && !is_root_or_empty(folder) &&
                          holds(root, parent);
  out["parent"] = has_parent ? Json(path_to_page(parent.native())) : Json(nullptr);
  out["outside"] = outside;
  out["entries"] = std::move(entries);
  return out;
}

Json library_entry(const LibraryFile& f, const Meta* meta) {
  Json e = Json::object();
  // Ten thousand entries: room for every key at once.
  e.get_ref<Json::object_t&>().reserve(meta ? 9 : 5);
  e["name"] = path_to_page(f.name);
  e["path"] = path_to_page(f.path);
  e["folder"] = path_to_page(f.folder);
  e["modifiedMs"] = f.modifiedMs;
  e["dimmed"] = f.dimmed;
  if (meta) add_meta_json(e, *meta);
  return e;
}

std::string error_detail(const SaveError& e) { return e.detail.empty() ? e.message() : e.detail; }

}  // namespace

// Must round just as modified_ms_of does. Both feed the same cache, and a row made by one would
// otherwise look stale to the other and be read again at each change between the two listings.
std::uint64_t modified_ms(const struct timespec& mtime) {
  if (mtime.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(mtime.tv_sec) * 1000u +
         static_cast<std::uint64_t>(mtime.tv_nsec) / 1'000'000u;
}

std::vector<std::pair<std::size_t, std::size_t>> worker_chunks(std::size_t n) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  if (n == 0) return out;
  // Rounded up, so there are at most eight chunks and a small number is not split further than one
  // text each. 20 texts give size 3 and seven chunks, the last with 2. The first chunk has the
  // full size, on which the callers rely when they divide by it to find a chunk's index.
  const std::size_t size = (n + 7) / 8;
  for (std::size_t first = 0; first < n; first += size) out.emplace_back(first, std::min(size, n - first));
  return out;
}

// Loads the index once, into an empty map. Rows already in memory are newer than the file and are
// not replaced. A missing or unreadable file is no error, as the cache then fills itself.
void read_meta_cache(const std::optional<fs::path>& index_file) {
  if (!index_file) return;
  MetaCache& c = meta_cache();
  auto guard = c.mutex.lock();
  if (!guard) return;
  c.created = true;
  if (!c.map.empty()) return;
  auto bytes = read_whole_file(*index_file);
  if (!bytes) return;
  if (auto map = parse_index(*bytes)) c.map = std::move(*map);
}

// Writes the index if something changed. The write lock is held to the end, so that of two calls
// an older state cannot land on top of a newer one.
void write_meta_cache(const std::optional<fs::path>& index_file) {
  if (!index_file) return;
  MetaCache& c = meta_cache();
  auto write_guard = meta_write_lock().lock();
  if (!write_guard) return;
  // Cleared before the map is read: a change made after that sets the flag again and is written
  // next time. Cleared afterwards, such a change could be forgotten. The paths below that give up
  // set it back.
  if (!g_meta_dirty.exchange(false)) return;
  std::string bytes;
  {
    auto guard = c.mutex.lock();
    if (!guard) return;
    if (!c.created) {
      g_meta_dirty.store(true, std::memory_order_release);
      return;
    }
    Json rows = Json::array();
    for (const auto& [path, row] : c.map) {
      // JSON text must be UTF-8, and a path altered to fit would no longer name its file. So
      // nothing is written, and the flag stays set.
      if (!valid_utf8(path)) {
        g_meta_dirty.store(true, std::memory_order_release);
        return;
      }
      rows.push_back(Json::array({path, row.size, row.modifiedMs, meta_to_json(row.meta)}));
    }
    // Turned into text while the map is locked, but written to disk after the lock is released, so
    // listings need not wait for the disk. Ill-formed bytes in the metadata are replaced, unlike
    // in paths.
    bytes = rows.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  if (!write_atomic(*index_file, bytes)) g_meta_dirty.store(true, std::memory_order_release);
}

// Answers from the cache where size and time match and reads the rest, item by item. It runs on
// several threads at once and therefore holds the cache's lock for the lookup and the storing, not
// while a text is read.
std::vector<std::pair<std::size_t, Meta>> cached_text_meta(std::span<const MetaWorkItem> items,
                                                           const RealPathCheck& check) {
  MetaCache& c = meta_cache();
  std::vector<std::pair<std::size_t, Meta>> out;
  out.reserve(items.size());
  for (const MetaWorkItem& item : items) {
    const std::string key = item.path.native();
    // When the lock was refused, the text is still read and answered, but no attempt is made to
    // store it.
    bool usable = true;
    {
      auto guard = c.mutex.lock();
      if (!guard) {
        usable = false;
      } else {
        c.created = true;
        if (auto it = c.map.find(key); it != c.map.end() && it->second.size == item.size &&
                                         it->second.modifiedMs == item.modifiedMs) {
          out.emplace_back(item.position, it->second.meta);
          continue;
        }
      }
    }
    Meta meta = read_text_meta(item.path, item.size, item.attributes, check);
    if (usable) {
      // Stored only when the file did not change while it was read.
      if (auto now = size_and_time(item.path);
          now && now->first == item.size && now->second == item.modifiedMs) {
        if (auto guard = c.mutex.lock()) {
          c.map[key] = CacheRow{item.size, item.modifiedMs, meta};
          g_meta_dirty.store(true, std::memory_order_release);
        }
      }
    }
    out.emplace_back(item.position, std::move(meta));
  }
  return out;
}

// Answers the metadata by position, sorted. Items that match the cache cost one lookup; the others
// are split among threads.
Result<std::vector<std::pair<std::size_t, Meta>>> fill_folder_meta(
    std::span<const MetaWorkItem> items) {
  std::vector<std::pair<std::size_t, Meta>> out;
  if (items.empty()) return out;
  // What the cache holds is taken here in one pass; threads are started only
  // for texts that must be read.
  std::vector<MetaWorkItem> misses;
  MetaCache& c = meta_cache();
  if (auto guard = c.mutex.lock()) {
    c.created = true;
    out.reserve(items.size());
    for (const MetaWorkItem& item : items) {
      auto it = c.map.find(item.path.native());
      if (it != c.map.end() && it->second.size == item.size &&
          it->second.modifiedMs == item.modifiedMs) {
        out.emplace_back(item.position, it->second.meta);
      } else {
        misses.push_back(item);
      }
    }
  } else {
    // Without the cache each item counts as a miss and is read.
    misses.assign(items.begin(), items.end());
  }
  if (misses.empty()) return out;
  const std::span<const MetaWorkItem> todo(misses);
  const auto chunks = worker_chunks(todo.size());
  // One slot for each chunk, made before the threads start. Each worker writes to its own slot, so
  // no lock is needed.
  std::vector<std::vector<std::pair<std::size_t, Meta>>> parts(chunks.size());
  // A text is read only where the rule lets it be reached, judged on the
  // file each read opened.
  const RealPathCheck reach = ReachPlaces::now().check();
  const bool ok = run_split(todo.size(), [&](std::size_t first, std::size_t count) {
    // `first` is a multiple of the first chunk's size: with size 3, the chunk that starts at 6 has
    // index 2.
    const std::size_t index = first / chunks.front().second;
    parts[index] = cached_text_meta(todo.subspan(first, count), reach);
  });
  // One failed worker fails the whole listing; a partial answer would show texts as if they had no
  // metadata.
  if (!ok) return folder_unreadable();
  for (auto& p : parts)
    for (auto& r : p) out.push_back(std::move(r));
  // The cache hits were added first and the texts read came after, chunk by chunk, so the order
  // has to be restored.
  std::sort(out.begin(), out.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// Brings the cache in line with a whole walk and answers one place for each text. Empty means that
// neither a fresh read nor an old row gave anything; library_index leaves such a text out. The
// paths in `texts` must be distinct, as walk_library makes them, because rows are counted against
// them below.
Result<std::vector<std::optional<Meta>>> refresh_library_meta(
    const std::vector<LibraryFile>& texts) {
  MetaCache& c = meta_cache();
  // One pass under the lock takes what the cache still knows; a stale row's
  // old metadata stands in when its text can no longer be read.
  std::vector<std::optional<Meta>> out(texts.size());
  // A link out of the libraries is listed with nothing of its target read:
  // no cached row stands in for it, and none is kept.
  std::vector<bool> hidden(texts.size(), false);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // Done before the cache is locked, since it asks the disk. An empty Meta and not nothing is
    // stored, so the link still shows up in the listing.
    if (texts[i].link && walked_text_source(texts[i]) == nullptr) {
      hidden[i] = true;
      out[i] = Meta{};
    }
  }
  std::vector<std::size_t> stale;
  if (auto guard = c.mutex.lock()) {
    c.created = true;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (hidden[i]) continue;
      auto it = c.map.find(texts[i].path);
      if (it == c.map.end()) {
        stale.push_back(i);
        continue;
      }
      if (it->second.size != texts[i].size || it->second.modifiedMs != texts[i].modifiedMs)
        stale.push_back(i);
      // Set for stale rows too. If the read below succeeds it is overwritten, and if not, the old
      // metadata remains.
      out[i] = it->second.meta;
    }
  } else {
    for (std::size_t i = 0; i < texts.size(); ++i)
      if (!hidden[i]) stale.push_back(i);
  }
  if (!stale.empty()) {
    const auto chunks = worker_chunks(stale.size());
    std::vector<std::vector<std::pair<std::size_t, Meta>>> parts(chunks.size());
    const std::span<const std::size_t> positions(stale);
    const bool ok = run_split(stale.size(), [&](std::size_t first, std::size_t count) {
      parts[first / chunks.front().second] = read_meta_chunk(texts, positions.subspan(first, count));
    });
    // Returns before the cache is touched, so a failed run neither drops rows nor stores half a
    // result.
    if (!ok) return folder_unreadable();
    for (auto& p : parts)
      for (auto& [pos, meta] : p) out[pos] = std::move(meta);
  }
  // The cache keeps exactly the listed texts that have metadata.
  if (auto guard = c.mutex.lock()) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (!out[i] || hidden[i]) continue;
      ++kept;
      auto it = c.map.find(texts[i].path);
      if (it == c.map.end()) {
        // Stored under the size and time of the walk. If the text changed after that, the next
        // walk finds other values and reads it again.
        c.map.emplace(texts[i].path, CacheRow{texts[i].size, texts[i].modifiedMs, *out[i]});
      } else if (it->second.size != texts[i].size || it->second.modifiedMs != texts[i].modifiedMs ||
                 it->second.meta != *out[i]) {
        it->second = CacheRow{texts[i].size, texts[i].modifiedMs, *out[i]};
      }
    }
    bool dropped = false;
    // After the loop each kept text has its row, so equal numbers mean that there are no others,
    // and the set of listed paths need not be built. More rows than that belong to texts gone from
    // the libraries.
    if (c.map.size() != kept) {
      // Views into `texts`, which outlives the set; copying thousands of paths is avoided.
      std::unordered_set<std::string_view> listed;
      listed.reserve(texts.size());
      for (std::size_t i = 0; i < texts.size(); ++i)
        if (out[i] && !hidden[i]) listed.insert(texts[i].path);
      dropped = std::erase_if(c.map, [&](const auto& row) { return !listed.contains(row.first); }) > 0;
    }
    if (!stale.empty() || dropped) g_meta_dirty.store(true, std::memory_order_release);
  }
  return out;
}

// Without a data folder there is no index file. read_meta_cache and write_meta_cache then do
// nothing, and the cache lives in memory for this run.
std::optional<fs::path> meta_index_file() {
  auto folder = data_folder();
  if (!folder) return std::nullopt;
  return *folder / "bibliotek-indeks.json";
}

// The libraries are asked first and the places beside open texts second. The root found is as far
// up as the page may climb. If both refuse, the error from the library test is answered.
Result<Json> list_folder(const fs::path& path) {
  std::optional<fs::path> root;
  if (auto lib = ensure_inside_libraries(path)) root = *lib;
  else if (auto beside = path_allowed(path)) root = *beside;
  else return std::unexpected(lib.error());
  const bool outside = !ensure_inside_libraries(path).has_value();
  const auto folder = canonical_path(path);
  if (!folder) return fail(trs("Mappen findes ikke.", "The folder does not exist."));
  try {
    // Works on the resolved folder from here on, so a link in the path asked for is not followed a
    // second time.
    return list_folder_job(*folder, *root, meta_index_file(), outside);
  } catch (...) {
    return folder_unreadable();
  }
}

// The order matters: the cache is loaded before the walk's texts are compared with it, and saved
// after they have been brought up to date. A failure at any step gives an empty list and no error,
// so the page cannot tell it from libraries without texts.
Json library_index() {
  const auto libraries = load_settings().libraries;
  try {
    const auto index_file = meta_index_file();
    read_meta_cache(index_file);
    const LibraryFileList walked = library_files_for_listing(libraries);
    // Refers into what `walked` holds, which must therefore stay alive to the end of the function.
    const std::vector<LibraryFile>& texts = *walked;
    auto metas = refresh_library_meta(texts);
    if (!metas) return Json::array();
    write_meta_cache(index_file);
    Json out = Json::array();
    for (std::size_t i = 0; i < texts.size(); ++i)
      if ((*metas)[i]) out.push_back(library_entry(texts[i], &*(*metas)[i]));
    return out;
  } catch (...) {
    return Json::array();
  }
}

// The quick variant of library_index: names, folders and times from the walk alone. No text is
// opened and the cache is left alone.
Json list_all_files() {
  const auto libraries = load_settings().libraries;
  try {
    Json out = Json::array();
    for (const LibraryFile& f : *library_files_for_listing(libraries))
      out.push_back(library_entry(f, nullptr));
    return out;
  } catch (...) {
    return Json::array();
  }
}

// Tries "Ny mappe", "Ny mappe 2", "Ny mappe 3" and so on until one is free. The name is not
// reserved: another program may take it before the folder is made, and the caller must handle
// that.
fs::path unique_folder_name(const fs::path& folder, std::string_view base) {
  fs::path candidate = folder / std::string(base);
  for (std::uint64_t n = 2;; ++n) {
    std::error_code ec;
    // Taken: anything there, a link only when its target exists.
    if (!fs::exists(candidate, ec)) return candidate;
    candidate = folder / (std::string(base) + " " + std::to_string(n));
  }
}

Result<fs::path> create_text_in(const fs::path& dir) {
  // The new text goes into the folder that was checked, not a path that a
  // link swapped in afterwards could send elsewhere.
  const auto canon = canonical_path(dir);
  if (!canon) return outside_libraries();
  // Tests the resolved path, the same one that is used below, and not `dir` as it was given.
  if (auto inside = ensure_inside_libraries(*canon); !inside) return std::unexpected(inside.error());
  auto made = create_unique_file(*canon, tr("Uden titel", "Untitled"), "",
                                [&canon](const fs::path& real) {
                                  // The parent of the file really made must be the checked folder;
                                  // a folder replaced by a link in the meantime fails this.
                                  return same_components(real.parent_path(), *canon);
                                });
  if (!made)
    return fail(trs("Filen kunne ikke oprettes: ", "The file could not be created: ") +
                error_detail(made.error()));
  return *made;
}

Result<fs::path> create_folder_in(const fs::path& dir) {
  const auto canon = canonical_path(dir);
  if (!canon) return outside_libraries();
  if (auto inside = ensure_inside_libraries(*canon); !inside) return std::unexpected(inside.error());
  const fs::path target = unique_folder_name(*canon, tr("Ny mappe", "New folder"));
  // mkdir does not take over something that exists. If the name was taken since it was chosen, or
  // by a dangling link, the user gets the system's error. The mode is narrowed by the process's
  // umask.
  if (auto made = file_system().mkdir(target, 0777); !made)
    return fail(trs("Mappen kunne ikke oprettes: ", "The folder could not be created: ") +
                error_text(std::error_code(made.error(), std::generic_category())).value_or(""));
  return target;
}

// Puts the cache back as before its first use. The dirty flag is cleared too, so that changes from
// an earlier test are not written to the index of the next.
void clear_meta_cache_for_testing() {
  MetaCache& c = meta_cache();
  if (auto guard = c.mutex.lock()) {
    c.map.clear();
    c.created = false;
  }
  g_meta_dirty.store(false);
}

void set_worker_split_hook_for_testing(std::function<void(std::vector<std::size_t>)> hook) {
  std::lock_guard lock(g_split_hook_mutex);
  g_split_hook = std::move(hook);
}

void register_library_listing_commands() {
  // Lets other code drop the row of one path without knowing the cache. The path must be spelled
  // as the listing spelled it, since rows are found by their exact text.
  set_forget_library_metadata_hook([](const fs::path& path) {
    MetaCache& c = meta_cache();
    auto guard = c.mutex.lock();
    if (!guard || !c.created) return;
    if (c.map.erase(path.native()) > 0) g_meta_dirty.store(true, std::memory_order_release);
  });
  // Unlike text_arg, the handlers here take the key as present and as a string, so the arguments
  // must have been checked before they are called.
  bind_command("list_folder", [](const CallContext&, const Json& args) -> Reply {
    return list_folder(path_from_page(args["path"].get<std::string>()));
  });
  bind_command("library_index", [](const CallContext&, const Json&) -> Reply { return library_index(); });
  bind_command("list_all_files",
               [](const CallContext&, const Json&) -> Reply { return list_all_files(); });
  bind_command("create_file", [](const CallContext&, const Json& args) -> Reply {
    auto made = create_text_in(path_from_page(args["dir"].get<std::string>()));
    if (!made) return std::unexpected(made.error());
    return Json(path_to_page(made->native()));
  });
  bind_command("create_folder", [](const CallContext&, const Json& args) -> Reply {
    auto made = create_folder_in(path_from_page(args["dir"].get<std::string>()));
    if (!made) return std::unexpected(made.error());
    return Json(path_to_page(made->native()));
  });
}

}  // namespace penvik
