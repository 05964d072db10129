// Backup copies of a file before it is overwritten, and emergency copies of
// a text that could not be saved. Both live in "backup" in the data folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "files/files.h"

namespace penvik {

inline constexpr std::size_t kSafeNameChars = 80;
// Copies older than this are deleted when the next copy is made.
inline constexpr std::int64_t kBackupKeepSeconds = 2'592'000;

// The data folder joined with "backup"; fails with the data folder's message.
Result<std::filesystem::path> backup_folder();

// The file name of `path` (invalid UTF-8 replaced), or "tekst.md"; at most
// 80 characters, a long name keeping an extension of up to ten characters.
std::string safe_file_name(const std::filesystem::path& path);

// "ikke-gemt-", the first 8 hex digits of the BLAKE3 of the path's text, "-",
// `stamp` (ms since 1970), "-" when `n` > 1 that number and "-", and the safe
// file name. Each copy gets a name of its own: the copies of one text sort
// together and by time, and none replaces another.
std::string emergency_copy_name(const std::filesystem::path& path, std::int64_t stamp, int n = 1);

// Deletes files (never folders or links) in the folder whose last change is
// more than 30 days old. Never fails.
void prune_backups(const std::filesystem::path& folder);

// Copies the file at `path` into the folder as "<ms since 1970>-<safe name>",
// after creating the folder and pruning it.
SaveStatus backup_file(const std::filesystem::path& path, const std::filesystem::path& folder);
// The same for bytes already read from the file `path` names (by a save,
// from the very file it checked).
SaveStatus backup_bytes(const std::filesystem::path& path, std::string_view bytes,
                        const std::filesystem::path& folder);

// A new emergency copy of `path`: the full text as UTF-8 into the folder
// (created when missing) under a name no other copy has. Does not prune.
SaveStatus write_emergency_copy(const std::filesystem::path& folder,
                                const std::filesystem::path& path, std::string_view text);

// The emergency copy of a text a window keeps while it cannot save: the
// window's later copies of the same text replace its own earlier one (it
// still shows that text), never a copy made by anything else. With an empty
// `label`, always a new copy. Does not prune.
SaveStatus write_window_copy(const std::filesystem::path& folder, std::string_view label,
                             const std::filesystem::path& path, std::string_view text);

// The places an emergency copy may go, in this order: the backup folder in
// the data folder, then a folder of the program's own in the runtime folder
// ($XDG_RUNTIME_DIR) and in the temporary folder. A full or unwritable data
// folder then still leaves the typing somewhere.
std::vector<std::filesystem::path> emergency_places();

// The text as an emergency copy of `path` (see write_window_copy) in the
// first of the places that takes it: answers that folder. When none does,
// the error says plainly that no copy was made anywhere.
Result<std::filesystem::path> keep_emergency_copy(std::string_view label,
                                                  const std::filesystem::path& path,
                                                  std::string_view text);
// The same, answering the copy itself.
Result<std::filesystem::path> keep_emergency_copy_file(std::string_view label,
                                                       const std::filesystem::path& path,
                                                       std::string_view text);

// The emergency copy the window `label` wrote last (see write_window_copy),
// when it wrote one in this run.
std::optional<std::filesystem::path> window_copy_of(std::string_view label);

// "backup_text" (`path`, `text`): the text as an emergency copy of the path,
// the window's own (see write_window_copy) when `label` is given, in the
// first place that takes it (see keep_emergency_copy); answers the folder.
Result<std::filesystem::path> backup_text(std::string_view path, std::string_view text,
                                          std::string_view label = {});

// An emergency copy of a text that holds more than its file.
struct NewerCopy {
  std::filesystem::path path;
  std::int64_t modified_ms = 0;
};

// The newest emergency copy of `path` (by the names emergency_copy_name
// gives, as `path` is spelled or as `also`) in any of the emergency places,
// when it was written after the file's last change (`file_mtime_ns`) and
// holds another text than the file's `body`. Copies that are links, not
// this user's, or in a shared place someone else made are passed over.
std::optional<NewerCopy> newer_emergency_copy(const std::filesystem::path& path,
                                              const std::filesystem::path& also,
                                              std::uint64_t file_mtime_ns, std::string_view body);

// " Din tekst er ikke væk." and its English taken off a message whose text
// turned out to be kept nowhere.
std::string without_not_lost(std::string message);

}  // namespace penvik
