// The process-wide interface language and the Danish/English message pairs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace penvik {

// True when the interface shows English; one flag for the whole process.
// Danish until set-up decides.
bool ui_english();
void set_ui_english(bool english);

// Picks the Danish or the English text of a message pair.
inline std::string_view tr(std::string_view da, std::string_view en) {
  return ui_english() ? en : da;
}
inline std::string trs(std::string_view da, std::string_view en) { return std::string(tr(da, en)); }

// The values of the locale variables, unset ones empty.
struct LocaleVars {
  std::optional<std::string> language = std::nullopt;     // LANGUAGE
  std::optional<std::string> lc_all = std::nullopt;       // LC_ALL
  std::optional<std::string> lc_messages = std::nullopt;  // LC_MESSAGES
  std::optional<std::string> lang = std::nullopt;         // LANG
};
LocaleVars locale_vars_from_env();

// The system's interface language: the first of LANGUAGE, LC_ALL, LC_MESSAGES,
// LANG that is set and not empty decides; Danish gives false, anything else
// (or nothing set) English.
bool os_english_for(const LocaleVars& vars);
bool os_english();

// The rule of the `language` setting: "da" Danish, "en" English (exactly);
// anything else, a missing value included, the system language.
bool english_for(std::optional<std::string_view> setting_language, bool system_english);

// The decision at start. Under test (`kx_test` present) with KX_SPROG present,
// "da"/"en" decide and anything else gives the system language; the settings
// are then not read. Otherwise `load_setting_language` gives the `language`
// setting (nullopt when missing).
using SettingLanguageLoader = std::function<std::optional<std::string>()>;
bool english_at_start(bool kx_test, std::optional<std::string_view> kx_sprog,
                      const SettingLanguageLoader& load_setting_language, bool system_english);

// Set-up: decides from the environment (KX_TEST, KX_SPROG, locale variables)
// and the settings, and stores the flag.
void set_ui_language_at_start(const SettingLanguageLoader& load_setting_language);

// Saving the settings: the new `language` decides, test variables or not.
void set_ui_language_from_setting(std::optional<std::string_view> setting_language);

// Binds "ui_language".
void register_language_commands();

}  // namespace penvik
