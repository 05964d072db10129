// Starting with the desktop session: the per-user autostart entry
// ($XDG_CONFIG_HOME/autostart/<id>.desktop, started hidden with "--skjult"),
// and which edition of the program is running.
//
// The installed edition is a copy installed into the system or the user's
// prefix (an executable under /usr/, /opt/ or ~/.local/, or one with the
// install rule's file "installed-edition" beside it); any other copy is
// portable and never writes or removes the autostart entry. A build folder
// (a CMake build folder, or a path with a component "target") is neither.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"

namespace penvik {

// True for a development build: a path component "target" (ASCII letter case
// ignored), or a CMakeCache.txt beside the executable.
bool is_dev_build(const std::filesystem::path& exe);
// True when the running copy is portable; false for an installed copy, for a
// development build and when the executable's path cannot be found.
bool is_portable();
// The file this process runs (the full program, not the launcher beside
// it); none when it cannot be found.
std::optional<std::filesystem::path> running_program_file();
// The running executable in the installed edition, else none.
std::optional<std::filesystem::path> installed_exe_path();

std::filesystem::path autostart_file();
// The Exec value wanted for `exe`: the quoted path and " --skjult"; none for
// a path that cannot be written safely (see quote_exec_argument).
std::optional<std::string> autostart_exec_line(const std::filesystem::path& exe);
// Writes the autostart entry with this Exec value, or removes it for none
// (a missing entry is no failure).
Status set_autostart(const std::optional<std::string>& exec_line);
// The Exec value of the present entry, if there is one that can be read.
std::optional<std::string> read_autostart_exec();
// Older versions kept no other autostart form on this system: nothing to remove.
void delete_legacy_autostart_task();

// Start-up with the setting on: rewrites the entry when it differs from the
// wanted one, logging "autostart: autostart-filen skrevet", or
// "FEJL autostart: " and the reason when that fails.
void check_autostart_at_start();
// After a saved change of the setting: writes or removes the entry in the
// installed edition; silent.
void apply_autostart_setting(bool on);

// Binds "portable" (answers is_portable).
void register_edition_commands();

// Tests only: the executable path the edition checks and `running_program_file`
// see (none: the real ones).
void set_executable_for_testing(std::optional<std::filesystem::path> exe);
// Tests only: `installed_exe_path` answers this instead (none: the real rule).
void set_installed_exe_for_testing(std::optional<std::filesystem::path> exe);

}  // namespace penvik
