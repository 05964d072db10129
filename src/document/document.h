// The open texts: which window holds which text, with the stamp and form the
// file had, so that a save can prove the caller owns the text and that no
// other program changed the file. Opening, saving and backup commands.
#pragma once

#include <atomic>
#include <cstdint>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/lock.h"
#include "core/result.h"
#include "document/draft.h"
#include "files/files.h"
#include "history/authorship.h"

namespace penvik {

struct ParsedTrailer;

struct DocumentEntry {
  Stamp stamp;                 // the file as last read or written
  std::uint64_t repaired = 0;  // bytes read as Windows-1252 when decoding
  bool mixed = false;          // mixed newlines, until a save may make them one
  LineEnding line_ending = LineEnding::Lf;
  TextEncoding encoding = TextEncoding::Utf8;
  std::string window;  // label of the window that holds the text
  // The trailer as last read or saved; absent for a file without one, whose
  // saves then write no trailer and store no authors.
  std::shared_ptr<const ParsedTrailer> trailer;
};

// An open text under the path it was opened with.
struct OpenDocument {
  std::string path;
  DocumentEntry entry;
};

// Keys compare component by component, exactly (see document_key).
using DocumentMap = std::map<std::string, OpenDocument, std::less<>>;

// The registry of open texts and the two sets of this run. Lock order:
// `documents`, then `backed_up`; `allowed` is never held with another.
struct AppState {
  // Monotonic milliseconds taken first thing at start; the program's start time.
  std::atomic<std::int64_t> start_ms{0};
  Poisonable<DocumentMap> documents;
  Poisonable<std::set<std::string, std::less<>>> backed_up;  // document keys
  // Document keys the writer chose in this run (the command line, the
  // system dialog), each with the real path it led to then: a name turned
  // elsewhere since is not what was chosen.
  Poisonable<std::map<std::string, std::string, std::less<>>> allowed;
};

AppState& app_state();

// The key a path is stored under: a leading "/" and the names joined by "/";
// repeated separators, a trailing one and "." do not count, letter case does.
std::string document_key(std::string_view path);

// The paths of all open texts; empty when the registry is poisoned.
std::vector<std::string> open_document_list();
// The labels of the windows that hold an open text.
std::set<std::string> open_document_windows();
// Lets a path outside the libraries be opened for the rest of the run: the
// file it leads to now (or, not there yet, the name in its real folder).
void allow_path(std::string_view path);
// "Kapitel 3.md" -> "Kapitel 3"; only an exact ".md" or ".markdown" goes.
std::string strip_markdown_extension(std::string_view file_name);
// Removes every entry held by the window (for a window that closed).
void release_window_documents(std::string_view label);
// The window follows its text to a new path: allowed, titled after the file
// name, remembered and watched there.
void retitle_document_window(std::string_view label, const std::filesystem::path& new_path);

// The document commands' failure for a file error.
inline Error save_error_code(const SaveError& error) { return to_error(error); }

// Nothing, or the failure of a path that may not be opened.
Status check_openable(std::string_view path);
// Opens the text into the window and registers it: the OpenResult, or a
// failure with a `kind`.
Result<Json> open_into_window(std::string_view label, std::string_view path);

// The text is not copied out of the call's arguments: it views the JSON
// string it was read from, which must outlive the request.
struct SaveRequest {
  std::string path;
  std::string_view text;  // LF newlines, no trailer
  // Instead of the text: the window's own copy of it (document/draft.h),
  // which is saved when it is the one named.
  std::optional<DraftName> draft;
  std::vector<Authorship> authors;
  std::uint64_t cursor = 0;
  // The page's number for the change the text holds (document/draft.h).
  std::optional<std::uint64_t> seq;
  bool force_utf8 = false;
  bool allow_eol_normalize = false;
  bool overwrite_external = false;
};
Result<SaveRequest> read_save_request(const Json& req);
// null on success; a failure with a `kind` otherwise.
Status save_document(std::string_view label, const SaveRequest& request);
// At an end the window's page could not save in time: the backend's copy of
// its text (document/draft.h) is saved as the page would have saved it, when
// it holds typing no save has caught up with and the text keeps no authors'
// trailer (whose spans only the page knows). True when the file holds it.
bool save_window_copy(std::string_view label);
// How many saves are being written now (any thread).
std::size_t saves_under_way();

// Looks for the file of an open text that another program renamed: the one
// text file in the old folder with the stamp's size, time and content.
// With a `check`, a file counts only when the one opened passes it.
std::optional<std::filesystem::path> find_moved_in_folder(const std::filesystem::path& old_path,
                                                          const Stamp& stamp,
                                                          const RealPathCheck& check = {});
// The folder search's answer, else the one such file in the library that
// holds the old path.
std::optional<std::filesystem::path> find_moved_in_libraries(
    std::optional<std::filesystem::path> found, const std::filesystem::path& old_path,
    const Stamp& stamp, const RealPathCheck& check = {});

// Services of other modules that are wired in by the program at start-up;
// each does nothing until set.
// The folder watcher: the window now shows this text.
void set_watch_document_hook(
    std::function<void(std::string_view label, std::string_view path)> hook);
// The search index: this path changed.
void set_mark_search_dirty_hook(std::function<void(std::string_view path)> hook);

// Binds "open_document", "pick_document", "release_document",
// "save_document" and "backup_text", and gives the library module the list
// of open texts.
void register_document_commands();

// Tests only: a fresh, empty registry.
void reset_app_state_for_testing();

}  // namespace penvik
