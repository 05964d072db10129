// The user's settings: one record in settings.json in the data folder.
// Reading never fails (damaged files are rebuilt key by key, older keys are
// carried over); writing is atomic and tells every window.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace penvik {

// One library status; the last of the list means done.
struct StatusDef {
  std::string id;
  std::string name;
  bool operator==(const StatusDef&) const = default;
};

std::vector<StatusDef> default_statuses();

// Field names are the JSON keys; the order is the order of the file.
struct Settings {
  std::vector<std::filesystem::path> libraries;
  std::string font = "Recursive Halvmono";
  std::optional<std::string> authorName;
  std::optional<std::string> aiProvider;
  std::optional<std::filesystem::path> audioToolsDir;
  std::uint32_t lineLength = 72;
  std::string quotes = "low";
  bool alwaysShowCount = false;
  bool showAuthorship = true;
  bool dark = false;  // older flag, superseded by `theme`
  std::string theme = "lys";
  std::vector<StatusDef> statuses = default_statuses();
  bool startWithWindows = false;
  bool checkUpdates = true;
  std::string paragraphs = "luft";
  std::string bulletStyle = "streg";
  std::vector<std::string> wordClassesOff = {"n", "v", "c"};
  std::vector<std::string> hiddenWordClasses;  // older name of wordClassesOff; never written
  std::vector<std::string> starred;
  std::string language = "auto";
  std::optional<std::string> textLanguage;
  bool showHouseFiles = false;
  bool focusMode = false;
  bool typewriter = false;
  bool roWifi = false;
  bool hideMarks = false;  // older flag, superseded by `markMode`
  std::string markMode = "markoer";
  bool wordClasses = false;
  bool styleCheck = false;
  std::string commaStyle = "start";
  bool strictStyle = false;
  std::vector<std::string> hiddenStyle;
  std::map<std::string, std::uint32_t> styleNotUseful;
  bool preciseWords = false;
  std::uint8_t preciseLevel = 1;
  std::vector<std::string> preciseIgnore;
  std::string sortBy = "date";
  bool newestFirst = true;
  bool foldersFirst = true;
  std::optional<std::filesystem::path> commandsDir;
  std::vector<std::string> disabledCommands;
  std::optional<std::int64_t> firstStart;
  bool greetingShown = false;

  bool operator==(const Settings&) const = default;
};

inline constexpr int kSettingsFieldCount = 43;

Settings default_settings();

// The field number of a key, or kSettingsFieldCount for a key the record
// does not know. Exact comparison.
int settings_field_index(std::string_view key);

// Strict reader of settings text (no byte-order mark): refuses a known key
// given twice, a value of the wrong type or range, and anything but an object.
Result<Settings> parse_settings(std::string_view text);
// The same reader over a parsed value.
Result<Settings> settings_from_value(const Json& value);
// The same reader over the `settings` argument of "save_settings".
Result<Settings> read_settings_arg(const Json& value);

// The record as JSON, 42 keys in declared order (`hiddenWordClasses` is
// never written). Fails when a folder path is not valid UTF-8.
Result<Json> settings_to_json(const Settings& settings);

// Turns whatever settings.json holds into a complete record: rebuilds a
// damaged file key by key, carries older keys over, puts invalid values
// right. Absent input gives the defaults. Never fails, writes nothing.
Settings settings_from_text(std::optional<std::string_view> bytes);

// Reads settings.json afresh. Never fails: a missing file gives the defaults
// (and creates nothing), an unreadable one the record of the last successful
// read or write of this run, else the defaults. Rejected bytes are kept as
// settings.json.bad.
Settings load_settings();

// Writes the whole record atomically, remembers it and sends
// "settings-changed" to every window.
Status write_settings(const Settings& settings);

// The writer's name as others see it: the settings' author name, trimmed,
// when something is left of it; otherwise (no name, or an emptied one) the
// account's name from the system.
std::string author_name();

// Hold this around every load, change and write of the record, so that two
// callers changing the settings at once never lose each other's change.
// Reentrant on one thread; never hold it while waiting for the user.
[[nodiscard]] std::unique_lock<std::recursive_mutex> lock_settings();

// What the shell does when the settings are saved from the interface: the
// tray follows the new language before the write; after a successful write
// the autostart entry and the jump list follow the new record.
struct SettingsShellHooks {
  std::function<void()> language_applied;
  std::function<void(const Settings& stored, const Settings& saved)> saved;
};
void set_settings_shell_hooks(SettingsShellHooks hooks);

// Binds "get_settings", "save_settings", "greeting_due" and the library
// folder commands "list_libraries", "add_library", "remove_library".
void register_settings_commands();

// Tests only.
using SettingsFileReaderForTesting =
    std::function<std::expected<std::string, int>(const std::filesystem::path&)>;
// Replaces the file read of load_settings (bytes, or an errno). Empty: the real read.
void set_settings_reader_for_testing(SettingsFileReaderForTesting reader);
// Forgets the record remembered by earlier reads and writes.
void clear_settings_cache_for_testing();

}  // namespace penvik
