// The user's library folders: the list in the settings, the test whether a
// path lies inside them, the folders the page may load files from, and the
// rules for naming entries and for paths outside the libraries.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "result.h"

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
