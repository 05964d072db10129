// Backup copies of a file before it is overwritten, and emergency copies of
// a text that could not be saved. Both live in "backup" in the data folder.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "files.h"
#include "result.h"

namespace penvik {

inline constexpr std::size_t kSafeNameChars = 80;
// Copies older than this are deleted when the next copy is made.
inline constexpr std::int64_t kBackupKeepSeconds = 2'592'000;

// The data folder joined with "backup"; fails with the data folder's message.
Result<std::filesystem::path> backup_folder();

// The file name of `path` (invalid UTF-8 replaced), or "tekst.md"; at most
// 80 characters, a long name keeping an extension of up to ten characters.
std::string safe_file_name(const std::filesystem::path& path);

// "ikke-gemt-", the first 8 hex digits of the BLAKE3 of the path's text, "-"
// and the safe file name. One name per path, so the newest copy replaces the
// one before.
std::string emergency_copy_name(const std::filesystem::path& path);

// Deletes files (never folders or links) in the folder whose last change is
// more than 30 days old. Never fails.
void prune_backups(const std::filesystem::path& folder);

// Copies the file at `path` into the folder as "<ms since 1970>-<safe name>",
// after creating the folder and pruning it.
SaveStatus backup_file(const std::filesystem::path& path, const std::filesystem::path& folder);

// The emergency copy that a failed save writes: the full text as UTF-8 into
// the folder (created when missing). Does not prune.
SaveStatus write_emergency_copy(const std::filesystem::path& folder,
                                const std::filesystem::path& path, std::string_view text);

// "backup_text" (`path`, `text`): the text as the emergency copy of the path.
Status backup_text(std::string_view path, std::string_view text);

}  // namespace penvik
