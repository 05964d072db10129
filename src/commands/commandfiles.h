// The user's own slash commands: one Markdown file per command in the
// commands folder. The backend treats every file as opaque text; it keeps the
// names usable on Windows too (the files travel to other computers), caps
// sizes and counts, and never reaches outside the folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace penvik {

inline constexpr std::size_t kMaxCommandFiles = 200;
inline constexpr std::size_t kMaxCommandBytes = 20480;
inline constexpr std::size_t kMaxCommandNameChars = 100;

// The folder as the settings name it when that is an existing folder (a link
// to one counts), else Documents/Penvik/Kommandoer ("Commands" in English).
// Never creates anything.
Result<std::filesystem::path> commands_folder();

// commands_folder(), created when missing; a folder made here is stored as
// `commandsDir`, so a later change of language does not move it. The only
// writer of `commandsDir`.
Result<std::filesystem::path> ensure_commands_folder();

// The resolved path of `file` when it is a regular file (not a link, checked
// on the path as given) directly inside `folder`; else the user's message.
Result<std::filesystem::path> check_in_commands_folder(const std::filesystem::path& folder,
                                                       const std::filesystem::path& file);

// The names in `folder` that are command files (regular files whose names
// are UTF-8 and end in ".md" in any case), in the listing order: by the bytes
// of the lower-cased names. None when the folder cannot be read.
std::optional<std::vector<std::string>> list_command_files(const std::filesystem::path& folder);

struct CommandFile {
  std::string path;  // the folder as configured joined with the name, page form
  std::string file_name;
  std::string text;
  std::optional<std::string> error;
};

// "commands_list": the first 200 command files with their texts.
Result<std::vector<CommandFile>> list_commands();
// "command_save": writes (and renames when `previous_path` is a file of the
// folder) one command; answers the saved file's resolved path.
Result<std::filesystem::path> save_command(std::string_view file_name, std::string_view text,
                                           std::optional<std::filesystem::path> previous_path);
// "command_delete": moves one file of the folder to the Trash.
Status delete_command(const std::filesystem::path& path);

// Binds "commands_dir", "commands_list", "command_save" and "command_delete".
void register_command_file_commands();

}  // namespace penvik
