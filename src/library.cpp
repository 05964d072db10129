/*
 * Keeps the user's library folders in the settings, decides which paths may be reached, renames
 * entries inside the libraries and walks them for text files. Changes to the list hold the
 * settings lock from load to write. Access checks resolve paths on disk first and then compare
 * them component by component. The folder dialog, the asset grant and the list of open documents
 * come from hooks that must be set beforehand; an unset one is passed over or allows nothing. The
 * walk settles once per library whether project rules apply and classifies its files by them.
 */
#include "library.h"

#include "platform/paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_set>

#include "command.h"
#include "json.h"
#include "language.h"
#include "settings.h"
#include "text.h"

namespace penvik {
namespace fs = std::filesystem;

namespace {

// The mutex guards the three hooks, and an empty function means not set. Callers copy a hook under
// the lock and run the copy after releasing it, so a hook may block or set hooks without a
// deadlock.
struct LibraryHooks {
  std::mutex mutex;
  std::function<void(const fs::path&)> allow_asset;
  std::function<std::optional<fs::path>(std::string_view)> folder_dialog;
  std::function<std::vector<fs::path>()> open_documents;
};
LibraryHooks& library_hooks() {
  static LibraryHooks h;
  return h;
}

std::unexpected<Error> outside_libraries() {
  return fail(
      trs("Stien ligger uden for dine biblioteker.", "The path is outside your libraries."));
}

// A path's components, with repeated and trailing separators counted once.
std::vector<std::string> components(const fs::path& p) {
  // "/a//b/" gives "/", "a" and "b". A "." is kept only as the first component, and ".." stays as
  // written.
  std::vector<std::string> out;
  for (const auto& part : p) {
    const auto& s = part.native();
    if (s.empty()) continue;
    if (s == "." && !out.empty()) continue;
    out.push_back(s);
  }
  return out;
}

// Compares spelling only: links and ".." are not resolved here.
bool same_components(const fs::path& a, const fs::path& b) {
  return components(a) == components(b);
}

// Whole components: /x/Arkiv holds /x/Arkiv and /x/Arkiv/a but not /x/Arkiv2.
bool holds(const fs::path& folder, const fs::path& path) {
  auto f = components(folder);
  auto p = components(path);
  // The size test keeps std::equal from reading past the end of p. An empty folder has no
  // components and would hold every path, so it must be ruled out before this call.
  return f.size() <= p.size() && std::equal(f.begin(), f.end(), p.begin());
}

// The path without trailing separators, so that its last component is its name.
fs::path without_trailing_separators(const fs::path& p) {
  // "/x/a//" becomes "/x/a", while a lone "/" stays.
  std::string s = p.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

bool is_root_or_empty(const fs::path& p) { return !p.has_relative_path(); }

// A path as the disk resolves it; one that does not exist, made absolute
// and without "." and "..".
fs::path resolved(const fs::path& p) {
  // Resolving on disk also follows links, which the fallback below cannot do.
  if (auto canon = canonical_path(p)) return *canon;
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return (ec ? p : abs).lexically_normal();
}

// The root, the home folder and every folder above it: never opened to the
// page or listed as a whole, however they are spelled.
bool holds_home_or_is_root(const fs::path& canon) {
  if (is_root_or_empty(canon)) return true;
  const char* h = std::getenv("HOME");
  // The folder is tested for holding the home, not the reverse: with HOME=/home/a both /home and
  // /home/a match, but /home/a/Tekster does not. Without HOME only the root and the empty path are
  // caught.
  return h && *h && holds(canon, resolved(h));
}

std::string display_name(const fs::path& stored) {
  auto name = without_trailing_separators(stored).filename().native();
  // A last component that names nothing, as in "/" or "..", is replaced by the whole stored path.
  if (name.empty() || name == "." || name == "..") return stored.native();
  return name;
}

// The part after the last dot; a name whose only dot leads has none.
std::optional<std::string> extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  // "a.b.md" gives "md" and ".md" gives none, but "a." gives an empty extension, which is not the
  // same as none.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

// Only A to Z change, so the bytes of UTF-8 letters such as Æ are left alone.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

Json path_list(const std::vector<fs::path>& paths) {
  Json out = Json::array();
  for (const auto& p : paths) out.push_back(p.native());
  return out;
}

Reply list_libraries_command(const CallContext&, const Json&) {
  Json out = Json::array();
  for (const auto& lib : load_settings().libraries) {
    std::error_code ec;
    // A library that is missing or cannot be examined stays in the list with exists false; the
    // error code keeps is_directory from throwing.
    const bool exists = fs::is_directory(lib, ec) && !ec;
    out.push_back(Json{{"path", lib.native()}, {"name", display_name(lib)}, {"exists", exists}});
  }
  return out;
}

Reply add_library_command(const CallContext&, const Json&) {
  std::function<std::optional<fs::path>(std::string_view)> dialog;
  {
    std::lock_guard lock(library_hooks().mutex);
    dialog = library_hooks().folder_dialog;
  }
  // The dialog waits for the user; the settings are not locked meanwhile.
  std::optional<fs::path> chosen;
  if (dialog)
    chosen = dialog(tr("Vælg en mappe til biblioteket", "Choose a folder for the library"));
  // Held until the list has been read back, so the answer matches this change. add_library_folder
  // takes the same lock again inside, so lock_settings has to allow nesting on one thread.
  auto lock = lock_settings();
  // A cancelled dialog, or none set, adds nothing and the command answers with the list as it is.
  if (chosen) add_library_folder(*chosen);
  return path_list(load_settings().libraries);
}

Reply remove_library_command(const CallContext&, const Json& args) {
  // Presence is tested first because [] on a const Json with a missing key is undefined behaviour.
  if (!args.is_object() || !args.contains("path")) {
    return fail(
        "invalid args `path` for command `remove_library`: command remove_library missing "
        "required key path");
  }
  if (!args["path"].is_string()) {
    return fail("invalid args `path` for command `remove_library`: expected a string");
  }
  const fs::path path(args["path"].get<std::string>());
  // Covers load, change and write; without it a change made in between by another thread would be
  // overwritten.
  auto lock = lock_settings();
  Settings s = load_settings();
  // Removes all matching entries. When none matches, the list is written back and returned
  // unchanged.
  std::erase_if(s.libraries, [&](const fs::path& e) { return same_library_entry(e, path); });
  if (auto written = write_settings(s); !written) return std::unexpected(written.error());
  return path_list(s.libraries);
}

}  // namespace

// Ignores ASCII case only: "/x/Arkiv" and "/x/arkiv" are one entry, "/x/Æ" and "/x/æ" are two. The
// disk is not asked, and a trailing separator makes a different entry.
bool same_library_entry(const fs::path& a, const fs::path& b) {
  return ascii_lower(a.native()) == ascii_lower(b.native());
}

Result<fs::path> ensure_inside_libraries(const fs::path& path) {
  const Settings s = load_settings();
  auto canon = canonical_path(path);
  // A path that cannot be resolved gets the same answer as one that lies outside.
  if (!canon) return outside_libraries();
  for (const auto& lib : s.libraries) {
    auto root = canonical_path(lib);
    if (!root) continue;  // missing or offline for now
    // Both sides are resolved, so a link inside a library that leads out of it does not count as
    // inside. With nested libraries the first one in settings order is returned.
    if (holds(*root, *canon)) return *root;
  }
  return outside_libraries();
}

void allow_library_folder(const fs::path& folder) {
  // Tested before resolving, because an empty path made absolute could turn into the working
  // folder and no longer look empty.
  if (is_root_or_empty(folder)) return;
  // The home folder as a whole is never opened to the page, though it may be a library.
  if (holds_home_or_is_root(resolved(folder))) return;
  std::function<void(const fs::path&)> allow;
  {
    std::lock_guard lock(library_hooks().mutex);
    allow = library_hooks().allow_asset;
  }
  // Hands over the folder as it was given; the resolved form serves only the test above.
  if (allow) allow(folder);
}

void add_library_folder(const fs::path& folder) {
  auto lock = lock_settings();
  Settings s = load_settings();
  for (const auto& entry : s.libraries) {
    // A folder already listed keeps its stored spelling; nothing is granted or written again.
    if (same_library_entry(entry, folder)) return;
  }
  allow_library_folder(folder);
  s.libraries.push_back(folder);
  (void)write_settings(s);
}

// Carries out the rename as well as the checks and returns the entry's new path. The library test
// comes first, so a path outside is refused before its name or target is looked at.
Result<fs::path> check_new_name(const fs::path& path, std::string_view new_name) {
  if (auto inside = ensure_inside_libraries(path); !inside) return std::unexpected(inside.error());

  // Trimmed before the tests, so a name of blanks only counts as empty. Refusing the separators
  // keeps the target in the entry's own folder.
  const std::string name(trim_white_space(new_name));
  // A NUL cannot be part of a file name here; it would cut the name short.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of("/\\:*?\"<>|") != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return fail(trs("Navnet må ikke indeholde / \\ : * ? \" < > |",
                    "The name cannot contain / \\ : * ? \" < > |"));
  }

  // With the separator kept, "/x/a/" would have "/x/a" as its parent and the renamed folder would
  // be aimed inside itself.
  const fs::path entry = without_trailing_separators(path);
  if (is_root_or_empty(entry)) return fail(trs("Ingen mappe over.", "There is no folder above."));
  const fs::path parent = entry.parent_path();

  std::error_code ec;
  const auto status = fs::status(entry, ec);
  // The status follows links, so a link to a file is a file here. Folders and entries whose status
  // cannot be read skip the extension rules below.
  const bool is_file = !ec && fs::exists(status) && !fs::is_directory(status);
  std::string final_name = name;
  if (is_file) {
    // For "old.docx", the name "brev" becomes "brev.docx" and "brev.txt" is taken as it is. "v1.2"
    // is refused, since "2" counts as its extension.
    if (auto ext = extension_of(name)) {
      const auto lower = ascii_lower(*ext);
      if (lower != "md" && lower != "markdown" && lower != "txt" && lower != "docx") {
        return fail(trs("En tekst kan kun hedde .md, .markdown, .txt eller .docx.",
                        "A text can only end in .md, .markdown, .txt or .docx."));
      }
    } else if (auto old_ext = extension_of(entry.filename().native())) {
      final_name += "." + *old_ext;
    }
  }
  const fs::path target = parent / final_name;

  // An unchanged name is a success without touching the disk; otherwise the test below would find
  // the entry itself and report a clash.
  const bool same = same_components(target, entry);
  if (!same && fs::exists(target, ec)) {
    return fail(
        trs("Der findes allerede noget med det navn.", "Something with that name already exists."));
  }
  if (!same) {
    // Never replace an entry that appeared since the check above.
    int rc = ::renameat2(AT_FDCWD, entry.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without the no-replace flag: the check above must do.
      rc = ::rename(entry.c_str(), target.c_str());
    }
    if (rc != 0) {
      return fail(trs("Kunne ikke omdøbe: ", "Could not rename: ") +
                  std::system_category().message(errno));
    }
  }
  return target;
}

// Returns what an open document makes reachable and what holds the path: the document's folder,
// the document itself or its "medier" folder. Nothing comes back when the path cannot be resolved
// or no document covers it.
std::optional<fs::path> path_allowed(const fs::path& path) {
  auto canon = canonical_path(path);
  if (!canon) return std::nullopt;

  std::function<std::vector<fs::path>()> open_documents;
  {
    std::lock_guard lock(library_hooks().mutex);
    open_documents = library_hooks().open_documents;
  }
  // Without the hook no open document is known, so nothing is allowed.
  if (!open_documents) return std::nullopt;
  for (const auto& doc : open_documents()) {
    const fs::path text = without_trailing_separators(doc);
    if (is_root_or_empty(text)) continue;
    auto folder = canonical_path(text.parent_path());
    if (!folder) continue;
    // With HOME=/home/a, the open text /home/a/Tekster/b.md opens all of /home/a/Tekster, but
    // /home/a/b.md does not open /home/a.
    if (!holds_home_or_is_root(*folder)) {
      if (holds(*folder, *canon)) return folder;
      // Another open document may still cover the path, so the search goes on.
      continue;
    }
    // A text in the home folder, above it or in the root opens only itself
    // and its own "medier" folder, never its whole folder.
    if (auto self = canonical_path(text); self && same_components(*self, *canon)) return self;
    // Through a link "medier" could name any folder: only the real one counts.
    const fs::path media = *folder / "medier";
    // folder is already resolved, so media resolves to itself unless "medier" is a link.
    if (auto real = canonical_path(media); real && same_components(*real, media) &&
                                           holds(media, *canon)) {
      return media;
    }
  }
  return std::nullopt;
}

// This setter and the two below replace the earlier hook. A caller that has already copied the old
// one still finishes with it.
void set_asset_allow_hook(std::function<void(const fs::path&)> hook) {
  std::lock_guard lock(library_hooks().mutex);
  library_hooks().allow_asset = std::move(hook);
}

void set_folder_dialog_hook(std::function<std::optional<fs::path>(std::string_view)> hook) {
  std::lock_guard lock(library_hooks().mutex);
  library_hooks().folder_dialog = std::move(hook);
}

void set_open_documents_hook(std::function<std::vector<fs::path>()> hook) {
  std::lock_guard lock(library_hooks().mutex);
  library_hooks().open_documents = std::move(hook);
}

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

// Entries must be in lower case, because is_skipped_folder lowers the name before it searches
// here.
constexpr std::array<std::string_view, 8> kProjectSkippedFolders = {
    "out", "dist", "build", "spejl", "target", "vendor", "__pycache__", "node_modules",
};

// Lower case and without the dot, the form that walk_extension returns.
constexpr std::array<std::string_view, 4> kTextExtensions = {"md", "markdown", "txt", "docx"};

// Lowers letters beyond ASCII too, and the result may differ in length. If ICU fails, the text
// comes back unchanged.
std::string walk_unicode_lower(std::string_view s) {
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode status = U_ZERO_ERROR;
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

// Milder than is_skipped_folder: a folder named "build" or "out" is walked here but left out in a
// project.
bool is_skipped_outside_project(std::string_view name) {
  return (!name.empty() && name.front() == '.') || walk_ascii_iequals(name, "node_modules");
}

bool is_house_file_name(std::string_view name) {
  // The ending is matched in lower case only, so "README.MD" is an ordinary file.
  if (name.size() < 3 || !name.ends_with(".md")) return false;
  const std::string_view stem = name.substr(0, name.size() - 3);
  // Any name of this form counts, whatever follows the hyphen, so dated or numbered ones need no
  // entry in the list.
  if (stem.starts_with("HANDOFF-")) return true;
  return std::find(kHouseFileStems.begin(), kHouseFileStems.end(), stem) != kHouseFileStems.end();
}

// The part after the last dot, lower-cased in ASCII; none for a name without
// a dot, whose only dot leads, or "..".
std::optional<std::string> walk_extension(std::string_view name) {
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
  // The result is unsigned, so a time before 1970 becomes 0 rather than a huge number. Otherwise 5
  // s and 250,000,000 ns give 5250.
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000u;
}

// A folder that holds a ".git" file (not a folder) is a repository of its own.
bool holds_git_file(const std::string& folder) {
  // Git puts such a file in linked worktrees and submodules. Their folders are left out of the
  // walk, while one with an ordinary ".git" folder is entered.
  struct stat st {};
  const std::string git = folder + "/.git";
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
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  // The descriptor belongs to dir and is closed by closedir, so it must not be closed separately
  // or used afterwards.
  const int fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry may vanish between being read and being examined; it is passed over and the listing
    // goes on.
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The visitor ends the listing by returning false; the folder still counts as listed.
    if (!visit(name, st)) break;
  }
  ::closedir(dir);
  return true;
}

}  // namespace

std::span<const std::string_view> house_file_stems() { return kHouseFileStems; }

bool is_skipped_folder(std::string_view name) {
  if (name.empty()) return false;
  if (name.front() == '.') return true;
  const std::string lower = walk_unicode_lower(name);
  return std::find(kProjectSkippedFolders.begin(), kProjectSkippedFolders.end(), lower) !=
         kProjectSkippedFolders.end();
}

// Judges a file by its path relative to the library. In a project "build/README.md" is Skipped,
// "docs/README.md" is House and "docs/a.md" is Ordinary; outside one there are no House files.
ProjectFileClass classify_project_file(std::string_view relative_path, bool in_project) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the end so that the last part is closed too. Empty parts are dropped:
  // "a//b" gives "a" and "b".
  for (std::size_t i = 0; i <= relative_path.size(); ++i) {
    if (i == relative_path.size() || relative_path[i] == '/' || relative_path[i] == '\\') {
      if (i > start) parts.push_back(relative_path.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.empty()) return ProjectFileClass::Ordinary;
  const std::string_view file_name = parts.back();
  // The file name is taken off first, so a file is never skipped for bearing a skipped folder's
  // name.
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

// Tells whether the folder or one above it marks a project; it does not say which. For /x/a it
// tries /x/a, /x and /. A ".git" of any kind will do, but AGENTS.md must be a regular file.
bool find_project_root(const fs::path& folder) {
  std::string current = strip_trailing_slashes(folder.native());
  while (!current.empty()) {
    // The root becomes an empty base, so the names tried are "/.git" and "/AGENTS.md" without a
    // doubled separator.
    const std::string base = current == "/" ? std::string() : current;
    struct stat st {};
    if (::stat((base + "/.git").c_str(), &st) == 0) return true;
    if (::stat((base + "/AGENTS.md").c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    const auto slash = current.rfind('/');
    if (current == "/" || slash == std::string::npos) break;
    current = slash == 0 ? std::string("/") : current.substr(0, slash);
  }
  return false;
}

// The limit counts files over all libraries together, so earlier libraries are served first.
// Missing libraries and folders that cannot be listed are left out without an error.
std::vector<LibraryFile> walk_library(const std::vector<fs::path>& libraries) {
  std::vector<LibraryFile> result;
  std::unordered_set<std::string> seen;
  for (const fs::path& library : libraries) {
    if (result.size() >= kLibraryWalkLimit) break;
    std::error_code ec;
    // The resolved form gives a file reached through two overlapping libraries the same full path,
    // which the seen set relies on.
    const fs::path canonical = fs::canonical(library, ec);
    if (ec) continue;
    const std::string root = canonical.native();
    // Decided at the library's root and kept for everything below it, so a project nested deeper
    // does not change the rules.
    const bool in_project = find_project_root(canonical);
    // Folders still to be listed. A stack of our own instead of recursion keeps deep trees off the
    // call stack.
    std::vector<std::string> stack{root};
    while (!stack.empty() && result.size() < kLibraryWalkLimit) {
      const std::string folder = std::move(stack.back());
      stack.pop_back();
      const std::string prefix = folder == "/" ? folder : folder + "/";
      list_folder_entries(folder, [&](std::string_view name, const struct stat& st) {
        const std::string full = prefix + std::string(name);
        // The metadata is the link's own, so a link to a folder is not entered and links cannot
        // make the walk go in circles.
        if (S_ISDIR(st.st_mode)) {
          const bool skipped =
              in_project ? is_skipped_folder(name) : is_skipped_outside_project(name);
          // The ".git" test applies to subfolders only; a library that is itself such a repository
          // is still walked.
          if (!skipped && !holds_git_file(full)) stack.push_back(full);
          return true;
        }
        const auto ext = walk_extension(name);
        if (!ext || std::find(kTextExtensions.begin(), kTextExtensions.end(), *ext) ==
                        kTextExtensions.end()) {
          return true;
        }
        if (name.starts_with('~')) return true;
        // With the root /x/Arkiv, 8 bytes long, cutting 9 from /x/Arkiv/a/b.md leaves "a/b.md".
        // The root "/" already ends in its separator, so only 1 is cut.
        std::string relative =
            full.starts_with(root) && full.size() > root.size()
                ? utf8_lossy(std::string_view(full).substr(root == "/" ? 1 : root.size() + 1))
                : utf8_lossy(full);
        const ProjectFileClass cls = classify_project_file(relative, in_project);
        if (cls == ProjectFileClass::Skipped) return true;
        // Keyed on the raw bytes, since two names that differ only in invalid UTF-8 could look
        // alike after utf8_lossy. The first library to reach a file decides its relative folder.
        if (!seen.insert(full).second) return true;
        LibraryFile file;
        file.name = utf8_lossy(name);
        file.path = utf8_lossy(full);
        const auto slash = relative.rfind('/');
        // A file directly in the library's root has no separator in its relative path and leaves
        // folder unset.
        if (slash != std::string::npos) file.folder = relative.substr(0, slash);
        file.modifiedMs = modified_ms_of(st);
        file.size = static_cast<std::uint64_t>(st.st_size);
        file.dimmed = cls == ProjectFileClass::House;
        result.push_back(std::move(file));
        // Stops the listing at the limit; the loops over folders and libraries test the same limit
        // and end as well.
        return result.size() < kLibraryWalkLimit;
      });
    }
  }
  return result;
}

}  // namespace penvik
