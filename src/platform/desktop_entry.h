// Desktop Entry files (.desktop) the program writes for the launcher and for
// autostart: quoting of Exec arguments and the key-file text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace penvik {

// One argument of an Exec line: in double quotes, with `"`, backtick, `$` and
// `\` escaped by a backslash and `%` doubled. None for text that is not valid
// UTF-8 or holds a control character: such a path is left out rather than
// written in a form that could end the line or the argument.
std::optional<std::string> quote_exec_argument(std::string_view arg);

// A group of keys, written in order.
struct DesktopGroup {
  std::string name;
  std::vector<std::pair<std::string, std::string>> keys;
};
// The file text, each value escaped as the key-file format asks. With `base`
// (the text of a desktop entry), every group and key of it, translations
// included, comes first and `groups` set their keys over it.
std::string desktop_entry_text(const std::vector<DesktopGroup>& groups, std::string_view base = {});

// Whether the desktop entry `text` starts `program`: the program of its Exec
// line and its TryExec, where it has one, are that very file (named by a
// path, through a link, or by a name found on the PATH). False for a text
// that is no desktop entry.
bool desktop_entry_starts(std::string_view text, const std::filesystem::path& program);
// The program the Exec line of the desktop entry `text` names, as written
// there (a name or a path); none when it names none.
std::optional<std::string> desktop_entry_program(std::string_view text);

// Under KX_TEST a file outside $HOME is never written or removed, and after
// keep_off_desktop_files none at all; this says whether `path` may be touched.
bool desktop_file_allowed(const std::filesystem::path& path);
// For a process that runs the program's commands in the user's own HOME
// without being the program (the test invoker): the launcher, autostart and
// recent-files entries are left alone from here on.
void keep_off_desktop_files();

// $XDG_CONFIG_HOME, else $HOME/.config; $XDG_DATA_HOME, else $HOME/.local/share;
// $XDG_CACHE_HOME, else $HOME/.cache. A relative value is ignored, as the base
// directory rules ask.
std::filesystem::path user_config_dir();
std::filesystem::path user_data_dir();
std::filesystem::path user_cache_dir();

}  // namespace penvik
