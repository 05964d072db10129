/*
 * Decides between Danish and English and keeps the answer in one process-wide flag. At start the
 * test variables come first, then the stored setting, then the locale; a setting saved later
 * follows the same rule without the test variables. The deciding functions take their inputs as
 * arguments, while thin wrappers read the environment and store the flag.
 */
#include "core/language.h"

#include <atomic>
#include <cstdlib>

#include "core/command.h"

namespace penvik {
namespace {
// Relaxed order is enough: the flag stands alone, and no other data is published through it.
std::atomic<bool> g_english{false};

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// "da", "da_DK.UTF-8", "da_DK@euro", and for LANGUAGE a list "da:en".
bool is_danish_locale(std::string_view value) {
  // Without a separator `end` is npos and the whole value is compared: "da_DK.UTF-8" is cut to
  // "da", but "dan" stays whole and is not Danish.
  auto end = value.find_first_of(":_.@");
  return value.substr(0, end) == "da";
}
}  // namespace

bool ui_english() { return g_english.load(std::memory_order_relaxed); }
void set_ui_english(bool english) { g_english.store(english, std::memory_order_relaxed); }

LocaleVars locale_vars_from_env() {
  return {env("LANGUAGE"), env("LC_ALL"), env("LC_MESSAGES"), env("LANG")};
}

bool os_english_for(const LocaleVars& vars) {
  for (const auto* v : {&vars.language, &vars.lc_all, &vars.lc_messages, &vars.lang}) {
    // The first non-empty value ends the search, so LANGUAGE "en:da" gives English even when LANG
    // is "da_DK".
    if (v->has_value() && !(*v)->empty()) return !is_danish_locale(**v);
  }
  return true;
}

bool os_english() { return os_english_for(locale_vars_from_env()); }

bool english_for(std::optional<std::string_view> setting_language, bool system_english) {
  if (setting_language == "da") return false;
  if (setting_language == "en") return true;
  return system_english;
}

bool english_at_start(bool kx_test, std::optional<std::string_view> kx_sprog,
                      const SettingLanguageLoader& load_setting_language, bool system_english) {
  if (kx_test && kx_sprog) {
    if (*kx_sprog == "da") return false;
    if (*kx_sprog == "en") return true;
    return system_english;
  }
  std::optional<std::string> setting;
  if (load_setting_language) setting = load_setting_language();
  return english_for(setting, system_english);
}

void set_ui_language_at_start(const SettingLanguageLoader& load_setting_language) {
  auto sprog = env("KX_SPROG");
  set_ui_english(english_at_start(std::getenv("KX_TEST") != nullptr, sprog, load_setting_language,
                                  os_english()));
}

void set_ui_language_from_setting(std::optional<std::string_view> setting_language) {
  set_ui_english(english_for(setting_language, os_english()));
}

void register_language_commands() {
  bind_command("ui_language", [](const CallContext&, const Json&) -> Reply {
    return Json(ui_english() ? "en" : "da");
  });
}

}  // namespace penvik
