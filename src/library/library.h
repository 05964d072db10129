// The user's library folders: the list in the settings, the test whether a
// path lies inside them, the folders the page may load files from, and the
// rules for naming entries and for paths outside the libraries.
#pragma once

#include <sys/stat.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "library/textmeta.h"
#include "platform/fs.h"

namespace penvik {

// Two entries of the library list are the same when their texts are equal
// after folding ASCII A-Z to lower case (nothing else is folded).
bool same_library_entry(const std::filesystem::path& a, const std::filesystem::path& b);

// The canonical path of the first library folder, in list order, that holds
// `path` (a library folder holds itself); or "The path is outside your
// libraries." when none does or the path does not exist.
Result<std::filesystem::path> ensure_inside_libraries(const std::filesystem::path& path);

// Lets the page load the folder and everything below it through the asset
// scheme; the user's home folder as a whole and root folders never.
void allow_library_folder(const std::filesystem::path& folder);

// Appends the folder to the libraries unless it is listed, allows it and
// saves the settings. A failed save is not reported.
void add_library_folder(const std::filesystem::path& folder);

// Gives an entry of a library a new name in its own folder and answers its
// new path, or one finished message; the entry is untouched on failure.
Result<std::filesystem::path> check_new_name(const std::filesystem::path& path,
                                             std::string_view new_name);

// The canonical folder of an open text that holds `path`, when the path lies
// outside the libraries but beside an open text; nothing otherwise.
std::optional<std::filesystem::path> path_allowed(const std::filesystem::path& path);

// The one rule for every way to a text's content (listing with previews,
// the index, search, opening, saving, the watch): where the path leads is
// what counts, a link's target and not the link, and that must lie inside a
// library or beside an open text. Answers the canonical path, or "The path
// is outside your libraries.".
Result<std::filesystem::path> reachable_path(const std::filesystem::path& path);

// The places of the rule above, taken once for the checks of one operation:
// the canonical library folders and what the open texts open beside them.
// The checks are made on a real path as an open descriptor gives it (see
// open_checked), so nothing is resolved between the check and the use. It
// asks for the open texts while it is made: never while their lock is held.
class ReachPlaces {
 public:
  static ReachPlaces now();
  // Inside a library.
  bool in_libraries(const std::filesystem::path& real) const;
  // Inside a library or beside an open text.
  bool holds(const std::filesystem::path& real) const;
  // holds() as the file layer's check.
  RealPathCheck check() const;

 private:
  std::vector<std::filesystem::path> roots_;   // library folders
  std::vector<std::filesystem::path> beside_;  // folders of open texts, whole
  std::vector<std::filesystem::path> selves_;  // open texts that open only themselves
  std::vector<std::filesystem::path> media_;   // their "medier" folders
};

// The shell's allow-list of the asset scheme: called with each folder to
// open with everything below it. Default: nothing.
void set_asset_allow_hook(std::function<void(const std::filesystem::path&)> hook);

// The native folder dialog of "add_library": called with the title, answers
// the chosen folder or nothing when cancelled. Default: always cancelled.
void set_folder_dialog_hook(
    std::function<std::optional<std::filesystem::path>(std::string_view title)> hook);

// The paths of the texts open in windows, in the document store's order.
// Default: none.
void set_open_documents_hook(std::function<std::vector<std::filesystem::path>()> hook);

// "list_libraries", "add_library", "remove_library"; bound by
// register_settings_commands().
void register_library_folder_commands();

}  // namespace penvik

// ===========================================================================
// Library walk and project rules: every text below the library folders, with
// the working notes of software and writing projects marked as house files.
// ===========================================================================


namespace penvik {

// One text found by the walk. Texts are lossily converted to UTF-8 (invalid
// sequences become U+FFFD).
struct LibraryFile {
  std::string name;              // file name with extension
  std::string path;              // full path; begins with the canonical library folder
  std::string folder;            // relative to the library folder, "/" between parts; "" at its top
  std::uint64_t modifiedMs = 0;  // last write, whole ms since 1970; 0 before 1970
  std::uint64_t size = 0;        // bytes; a link to a file: that file's
  bool dimmed = false;           // a house file of a project
  bool link = false;             // a symbolic link, described by the file it leads to
  std::string target;            // a link's canonical destination when that lies inside
                                 // the libraries; "" otherwise (never searched then)

  bool operator==(const LibraryFile&) const = default;
};

enum class ProjectFileClass : std::uint8_t { Ordinary = 0, House = 1, Skipped = 2 };

// One walk returns at most this many files over all libraries together.
inline constexpr std::size_t kLibraryWalkLimit = 20'000;

// The stems (before ".md") of the house files of a project, compared exactly.
std::span<const std::string_view> house_file_stems();

// Every text of the libraries, in the order of the list; each folder's
// entries in listing order, subfolders last-added first. Never fails: what
// cannot be read is left out. Links are listed as files, never entered.
std::vector<LibraryFile> walk_library(const std::vector<std::filesystem::path>& libraries);

// The folders one walk looked at, so that a watcher can follow them.
struct WalkFolders {
  std::vector<std::string> roots;     // the canonical library folders
  std::vector<std::string> entered;   // every folder whose entries were listed
  std::vector<std::string> git_held;  // folders passed over for their ".git" file
  bool complete = false;              // false when the walk stopped at its limit
};
std::vector<LibraryFile> walk_library(const std::vector<std::filesystem::path>& libraries,
                                      WalkFolders* folders);

// For a symbolic link to a regular file: the file's status, and its
// canonical path when that lies in one of `roots` (canonical library
// folders), else "". None for anything else, a dangling link included.
struct LinkedFile {
  struct stat status;
  std::string target;
};
std::optional<LinkedFile> follow_text_link(const std::string& path,
                                           const std::vector<std::string>& roots);

// The file a walked text is read from: its own path, or for a link the text
// inside the libraries it leads to, while it still leads there. Null for a
// link that leads elsewhere: nothing of such a text is read, for a preview,
// the index or a search.
const std::string* walked_text_source(const LibraryFile& file);

// True when the folder or a folder above it holds a ".git" entry of any kind
// or an "AGENTS.md" file.
bool find_project_root(const std::filesystem::path& folder);

// The folder-name rule inside a project.
bool is_skipped_folder(std::string_view name);

// The class of a file from its path relative to the library folder ("/" or
// "\" between parts) and whether the library is a project.
ProjectFileClass classify_project_file(std::string_view relative_path, bool in_project);

}  // namespace penvik

// ===========================================================================
// Library entries: reading texts and Word files for the interface, creating
// texts, and renaming, moving, deleting and showing entries.
// ===========================================================================

#include "document/document.h"

namespace penvik {

// Word files larger than this are not read.
inline constexpr std::uint64_t kWordFileLimit = 52'428'800;
// Chapter names read per call; the rest are ignored.
inline constexpr std::size_t kChapterNameLimit = 500;

// A clippings file: the name, upper-cased, begins "FRAKLIP" and ends ".MD".
bool is_clipping_name(std::string_view name);

// An empty untitled text ("Uden titel.md" / "Untitled.md", numbered when
// taken) beside `near` when that lies in a library, else in the first
// library folder that exists, else in Penvik under Documents, which then
// becomes a library. An empty untitled text already there is reused.
// Fails without a message of its own.
Result<std::filesystem::path> create_untitled_text(const std::optional<std::filesystem::path>& near);

// The stem "create_text" names a text after: the Word file's name cleaned
// of characters a file name cannot hold, at most 80 characters.
std::string word_text_stem(std::string_view name);

// Takes the entry stored under `path` (compared as document keys) out of the
// map; nothing when there is none.
std::optional<OpenDocument> find_open_document(DocumentMap& map, std::string_view path);
// Stores the entry under `path`; answers the entry it replaced, if any.
std::optional<OpenDocument> insert_open_document(DocumentMap& map, std::string_view path,
                                                 OpenDocument doc);

// One open text that followed a move of its file or of a folder above it.
struct FollowedText {
  std::string window;
  std::string from;
  std::string to;
};

// Re-registers every open text at or below `moved` (as stored, or as its
// canonical spelling `moved_canonical`) under `target`, retitles their
// windows, sends "document-moved" and logs `log_line` for each. Never fails.
std::vector<FollowedText> follow_moved_texts(
    const std::filesystem::path& moved, const std::filesystem::path& moved_canonical,
    const std::filesystem::path& target,
    std::string_view log_line = "aaben fil flyttet i biblioteket, fulgt");

// "read_text", "read_docx", "read_chapters", "read_clipping",
// "sibling_clippings", "new_text", "create_text", "create_import",
// "rename_entry", "move_entry", "delete_entry" and "reveal_entry".
void register_library_entry_commands();

}  // namespace penvik

// ===========================================================================
// Library listings: one folder with its texts' metadata, every text of the
// libraries, the metadata cache kept in bibliotek-indeks.json, and new
// folders and texts.
// ===========================================================================

namespace penvik {

// A text of a folder listing whose metadata is wanted.
struct MetaWorkItem {
  std::size_t position = 0;  // in the listing's entries
  std::filesystem::path path;
  std::uint64_t size = 0;
  std::uint64_t modifiedMs = 0;
  std::uint32_t attributes = 0;
};

// A file time as whole milliseconds since 1970; 0 before 1970.
std::uint64_t modified_ms(const struct timespec& mtime);

// The metadata cache. Reads the index file only while the cache is empty;
// writes it only when the cache changed. Without a file the cache lives in
// memory only.
void read_meta_cache(const std::optional<std::filesystem::path>& index_file);
void write_meta_cache(const std::optional<std::filesystem::path>& index_file);

// A Meta for each item, paired with its position, in item order; unchanged
// texts come from the cache, the others are read and stored.
// With a `check`, a text is read only when the file opened passes it.
std::vector<std::pair<std::size_t, Meta>> cached_text_meta(std::span<const MetaWorkItem> items,
                                                           const RealPathCheck& check = {});

// The same, spread over at most eight worker threads. Fails when a worker fails.
Result<std::vector<std::pair<std::size_t, Meta>>> fill_folder_meta(
    std::span<const MetaWorkItem> items);

// The Meta of each walked text (none: unreadable and not cached), and the
// cache replaced by the rows of this walk. Fails when a worker fails.
Result<std::vector<std::optional<Meta>>> refresh_library_meta(
    const std::vector<LibraryFile>& texts);

// The worker split: consecutive chunks of ceil(n/8) items, as (first, count).
std::vector<std::pair<std::size_t, std::size_t>> worker_chunks(std::size_t n);

// The path of bibliotek-indeks.json, when the data folder is known.
std::optional<std::filesystem::path> meta_index_file();

// "list_folder": the FolderListing of a folder inside the libraries or
// beside an open text.
Result<Json> list_folder(const std::filesystem::path& path);
// "library_index" (with metadata) and "list_all_files" (without); never fail.
Json library_index();
Json list_all_files();

// The first free "<base>", "<base> 2", "<base> 3" ... in the folder; creates nothing.
std::filesystem::path unique_folder_name(const std::filesystem::path& folder,
                                         std::string_view base);
// "create_file" and "create_folder": the new entry's path or one message.
Result<std::filesystem::path> create_text_in(const std::filesystem::path& dir);
Result<std::filesystem::path> create_folder_in(const std::filesystem::path& dir);

// "list_folder", "library_index", "list_all_files", "create_file",
// "create_folder"; also lets the folder watcher drop changed rows.
void register_library_listing_commands();

// Tests only.
void clear_meta_cache_for_testing();
void set_worker_split_hook_for_testing(std::function<void(std::vector<std::size_t>)> hook);

}  // namespace penvik
