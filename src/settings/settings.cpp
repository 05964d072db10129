/*
 * Turns settings.json into a Settings record and back, and answers the page's commands that read,
 * save and date-check it. Loading reads the file each time, repairs what it can and caches the
 * result; the cache is the fallback when the file cannot be read. Writing replaces the file, then
 * the cache, then announces the change. A caller that changes one value must hold lock_settings()
 * from load_settings() through write_settings(), or a change made in between is lost. The cache
 * and the hooks have mutexes of their own, held just long enough to copy a value in or out.
 */
#include "settings/settings.h"

#include <fcntl.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <set>
#include <thread>

#include "core/command.h"
#include "core/datafolder.h"
#include "core/events.h"
#include "core/language.h"
#include "core/text.h"
#include "files/files.h"
#include "library/library.h"
#include "library/textmeta.h"
#include "platform/account.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "windows/autostart.h"
#include "windows/jumplist.h"

namespace penvik {
namespace fs = std::filesystem;

namespace {

// The order here is the index that settings_field_index returns and that for_each_field uses, so a
// new key needs its place in both lists and a matching kSettingsFieldCount.
constexpr std::array<std::string_view, kSettingsFieldCount> kKeys = {
    "libraries",
    "font",
    "authorName",
    "aiProvider",
    "audioToolsDir",
    "lineLength",
    "quotes",
    "alwaysShowCount",
    "showAuthorship",
    "dark",
    "theme",
    "statuses",
    "startWithWindows",
    "checkUpdates",
    "paragraphs",
    "bulletStyle",
    "wordClassesOff",
    "hiddenWordClasses",
    "starred",
    "language",
    "textLanguage",
    "showHouseFiles",
    "focusMode",
    "typewriter",
    "roWifi",
    "hideMarks",
    "markMode",
    "wordClasses",
    "styleCheck",
    "commaStyle",
    "strictStyle",
    "hiddenStyle",
    "styleNotUseful",
    "preciseWords",
    "preciseLevel",
    "preciseIgnore",
    "sortBy",
    "newestFirst",
    "foldersFirst",
    "commandsDir",
    "disabledCommands",
    "firstStart",
    "greetingShown",
};

// Calls f(key, field) for every field in declared order; S is Settings or const Settings.
template <class S, class F>
void for_each_field(S& s, F&& f) {
  // Reading and writing both go through this list, so a field left out is neither loaded nor
  // saved. The compiler does not check that a key and its field belong together: two fields of the
  // same type could be swapped here and still build.
  f(kKeys[0], s.libraries);
  f(kKeys[1], s.font);
  f(kKeys[2], s.authorName);
  f(kKeys[3], s.aiProvider);
  f(kKeys[4], s.audioToolsDir);
  f(kKeys[5], s.lineLength);
  f(kKeys[6], s.quotes);
  f(kKeys[7], s.alwaysShowCount);
  f(kKeys[8], s.showAuthorship);
  f(kKeys[9], s.dark);
  f(kKeys[10], s.theme);
  f(kKeys[11], s.statuses);
  f(kKeys[12], s.startWithWindows);
  f(kKeys[13], s.checkUpdates);
  f(kKeys[14], s.paragraphs);
  f(kKeys[15], s.bulletStyle);
  f(kKeys[16], s.wordClassesOff);
  f(kKeys[17], s.hiddenWordClasses);
  f(kKeys[18], s.starred);
  f(kKeys[19], s.language);
  f(kKeys[20], s.textLanguage);
  f(kKeys[21], s.showHouseFiles);
  f(kKeys[22], s.focusMode);
  f(kKeys[23], s.typewriter);
  f(kKeys[24], s.roWifi);
  f(kKeys[25], s.hideMarks);
  f(kKeys[26], s.markMode);
  f(kKeys[27], s.wordClasses);
  f(kKeys[28], s.styleCheck);
  f(kKeys[29], s.commaStyle);
  f(kKeys[30], s.strictStyle);
  f(kKeys[31], s.hiddenStyle);
  f(kKeys[32], s.styleNotUseful);
  f(kKeys[33], s.preciseWords);
  f(kKeys[34], s.preciseLevel);
  f(kKeys[35], s.preciseIgnore);
  f(kKeys[36], s.sortBy);
  f(kKeys[37], s.newestFirst);
  f(kKeys[38], s.foldersFirst);
  f(kKeys[39], s.commandsDir);
  f(kKeys[40], s.disabledCommands);
  f(kKeys[41], s.firstStart);
  f(kKeys[42], s.greetingShown);
}

// This key is read from older files but left out by settings_to_json; carry_over moves its value
// to wordClassesOff.
constexpr std::string_view kHiddenWordClasses = "hiddenWordClasses";

// ---- reading one value by its field's type -------------------------------

using Read = std::expected<void, std::string>;

// settings_from_value puts the key in front, so a number in authorName gives "`authorName`:
// expected a string or null".
Read wrong(std::string_view expected) {
  return std::unexpected("expected " + std::string(expected));
}

Read read_value(const Json& v, std::string& out) {
  if (!v.is_string()) return wrong("a string");
  out = v.get<std::string>();
  return {};
}

// An explicit null clears the field. A missing key does not get here, as settings_from_value skips
// it and the default stays.
Read read_value(const Json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return wrong("a string or null");
  out = v.get<std::string>();
  return {};
}

Read read_value(const Json& v, std::optional<fs::path>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_string()) return wrong("a path or null");
  out = fs::path(v.get<std::string>());
  return {};
}

Read read_value(const Json& v, bool& out) {
  if (!v.is_boolean()) return wrong("true or false");
  out = v.get<bool>();
  return {};
}

Read read_value(const Json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return wrong("an array of strings");
  // Collected in a local list first, so that a wrong element halfway through leaves `out` as it
  // was.
  std::vector<std::string> items;
  items.reserve(v.size());
  for (const auto& e : v) {
    if (!e.is_string()) return wrong("an array of strings");
    items.push_back(e.get<std::string>());
  }
  out = std::move(items);
  return {};
}

Read read_value(const Json& v, std::vector<fs::path>& out) {
  std::vector<std::string> items;
  if (auto r = read_value(v, items); !r) return wrong("an array of paths");
  out.assign(items.begin(), items.end());
  return {};
}

// Both `id` and `name` must be there and be strings; other keys in a status are ignored. One bad
// status fails the whole list, and whether the id is a usable one is left to carry_over.
Read read_value(const Json& v, std::vector<StatusDef>& out) {
  if (!v.is_array()) return wrong("an array of statuses");
  std::vector<StatusDef> items;
  for (const auto& e : v) {
    if (!e.is_object()) return wrong("an array of statuses");
    auto id = e.find("id");
    if (id == e.end()) return std::unexpected(std::string("missing key `id` in a status"));
    auto name = e.find("name");
    if (name == e.end()) return std::unexpected(std::string("missing key `name` in a status"));
    if (!id->is_string() || !name->is_string()) return wrong("a string for `id` and `name`");
    items.push_back({id->get<std::string>(), name->get<std::string>()});
  }
  out = std::move(items);
  return {};
}

// A JSON integer within [0, max]; fractions, exponents and signs below zero fail.
std::optional<std::uint64_t> unsigned_value(const Json& v, std::uint64_t max) {
  // The JSON library stores 3.0 as a floating-point number, so it fails here although its value is
  // whole.
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) {
    auto x = v.get<std::uint64_t>();
    return x <= max ? std::optional(x) : std::nullopt;
  }
  auto x = v.get<std::int64_t>();
  // The sign is tested before the cast, since -1 cast to unsigned would become the largest 64-bit
  // value. With max 255, 255 passes and 256 gives nothing.
  if (x < 0 || static_cast<std::uint64_t>(x) > max) return std::nullopt;
  return static_cast<std::uint64_t>(x);
}

Read read_value(const Json& v, std::uint32_t& out) {
  auto x = unsigned_value(v, std::numeric_limits<std::uint32_t>::max());
  if (!x) return wrong("an unsigned 32-bit integer");
  out = static_cast<std::uint32_t>(*x);
  return {};
}

Read read_value(const Json& v, std::uint8_t& out) {
  auto x = unsigned_value(v, std::numeric_limits<std::uint8_t>::max());
  if (!x) return wrong("an unsigned 8-bit integer");
  out = static_cast<std::uint8_t>(*x);
  return {};
}

Read read_value(const Json& v, std::map<std::string, std::uint32_t>& out) {
  if (!v.is_object()) return wrong("an object of counts");
  std::map<std::string, std::uint32_t> items;
  for (const auto& [key, count] : v.items()) {
    auto x = unsigned_value(count, std::numeric_limits<std::uint32_t>::max());
    if (!x) return wrong("unsigned 32-bit counts");
    items[key] = static_cast<std::uint32_t>(*x);
  }
  out = std::move(items);
  return {};
}

Read read_value(const Json& v, std::optional<std::int64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_number_integer()) return wrong("a signed 64-bit integer or null");
  if (v.is_number_unsigned()) {
    auto x = v.get<std::uint64_t>();
    // Above 9223372036854775807 the cast below would not keep the value, so 9223372036854775808 is
    // refused instead of turning negative.
    if (x > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return wrong("a signed 64-bit integer or null");
    }
    out = static_cast<std::int64_t>(x);
  } else {
    out = v.get<std::int64_t>();
  }
  return {};
}

// ---- writing one value -----------------------------------------------------

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    // U8_NEXT itself moves i past the bytes it read, which is why the loop has no increment; it
    // sets c negative for an ill-formed sequence.
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

using Written = std::expected<Json, std::string>;
constexpr std::string_view kBadPath = "path contains invalid UTF-8 characters";

Written to_value(const std::string& v) { return Json(v); }
Written to_value(bool v) { return Json(v); }
Written to_value(std::uint32_t v) { return Json(static_cast<std::uint64_t>(v)); }
Written to_value(std::uint8_t v) { return Json(static_cast<std::uint64_t>(v)); }
Written to_value(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
Written to_value(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
// A Linux file name may hold bytes that are not UTF-8, but JSON text must be UTF-8. Such a path is
// refused instead of altered, as an altered one would point to another file.
Written to_value(const fs::path& v) {
  if (!valid_utf8(v.native())) return std::unexpected(std::string(kBadPath));
  return Json(v.native());
}
Written to_value(const std::optional<fs::path>& v) {
  if (!v) return Json(nullptr);
  return to_value(*v);
}
Written to_value(const std::vector<std::string>& v) {
  Json out = Json::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}
Written to_value(const std::vector<fs::path>& v) {
  Json out = Json::array();
  for (const auto& p : v) {
    auto e = to_value(p);
    // One path that cannot be written fails the whole list, so no folder is dropped from the file
    // unnoticed.
    if (!e) return e;
    out.push_back(std::move(*e));
  }
  return out;
}
Written to_value(const std::vector<StatusDef>& v) {
  Json out = Json::array();
  for (const auto& s : v) out.push_back(Json{{"id", s.id}, {"name", s.name}});
  return out;
}
Written to_value(const std::map<std::string, std::uint32_t>& v) {
  Json out = Json::object();
  for (const auto& [k, n] : v) out[k] = static_cast<std::uint64_t>(n);
  return out;
}

// ---- Unicode helpers -------------------------------------------------------

std::vector<UChar32> code_points(std::string_view s) {
  std::vector<UChar32> out;
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  for (std::int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    // Ill-formed bytes become U+FFFD, which is not white space, so a name made of them does not
    // count as blank.
    out.push_back(c < 0 ? 0xFFFD : c);
  }
  return out;
}

// True for an empty string too. White space is Unicode's property, so a name of nothing but
// no-break spaces (U+00A0) is blank.
bool is_blank_after_trim(std::string_view s) {
  for (UChar32 c : code_points(s)) {
    if (!u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return false;
  }
  return true;
}

bool starts_with_bom(std::string_view bytes) { return bytes.starts_with("\xEF\xBB\xBF"); }

// Removes one mark at most; parse_settings rejects text that still begins with a second one.
std::string_view strip_bom(std::string_view bytes) {
  if (starts_with_bom(bytes)) bytes.remove_prefix(3);
  return bytes;
}

// ---- carry-over of older keys and repair of unusable values ----------------

void carry_over(Settings& s, const Json& generic) {
  // Looks in the raw JSON because the record cannot tell a missing key from one set to its
  // default. When `generic` is not an object, no key counts as present.
  auto present = [&](std::string_view key) {
    return generic.is_object() && generic.contains(std::string(key));
  };
  // The older switch counts only while the newer key is missing: {"hideMarks":true} gives "skjul",
  // but with "markMode":"alle" beside it the mode stays "alle". The check for unknown modes comes
  // after, so it covers both sources.
  if (!present("markMode") && s.hideMarks) s.markMode = "skjul";
  if (s.markMode != "raa" && s.markMode != "alle" && s.markMode != "skjul" &&
      s.markMode != "markoer") {
    s.markMode = "markoer";
  }
  // Same rule as for markMode: {"dark":true} alone gives "moerk", and an explicit theme wins over
  // `dark`.
  if (!present("theme") && s.dark) s.theme = "moerk";
  if (s.theme != "lys" && s.theme != "auto" && s.theme != "moerk" && s.theme != "aften") {
    s.theme = "lys";
  }
  // An empty wordClassesOff in the file still counts as present, so a user who has cleared the
  // list does not get the old one back.
  if (!present("wordClassesOff") && !s.hiddenWordClasses.empty()) {
    s.wordClassesOff = std::move(s.hiddenWordClasses);
    s.hiddenWordClasses.clear();
  }
  std::erase_if(s.statuses, [](const StatusDef& st) {
    return !is_valid_status(st.id) || is_blank_after_trim(st.name);
  });
  // Fewer than two usable statuses bring back the full default list. Three statuses of which two
  // have blank names leave one, and the result is the four defaults, without the one that was
  // left.
  if (s.statuses.size() <= 1) s.statuses = default_statuses();
}

// ---- the process-wide cache and lock ---------------------------------------

struct Cache {
  // Holds the record last loaded from the file or written to it, and nothing until then.
  // load_settings hands it out when the file cannot be read.
  std::mutex mutex;
  std::optional<Settings> record;
};
Cache& cache() {
  static Cache c;
  return c;
}

void cache_settings(const Settings& s) {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  c.record = s;
}

bool cache_holds_record() {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  return c.record.has_value();
}

// Recursive because save_settings_command and greeting_due_command hold this lock while
// write_settings takes it again; a plain mutex would deadlock there.
std::recursive_mutex& change_mutex() {
  static std::recursive_mutex m;
  return m;
}

struct Hooks {
  std::mutex mutex;
  SettingsShellHooks shell;
  SettingsFileReaderForTesting reader;
};
Hooks& hooks() {
  static Hooks h;
  return h;
}

// The settings file is small; anything that is not a regular file of a
// sane size (a FIFO, a link to /dev/zero) is a file that cannot be read.
constexpr std::size_t kSettingsLimit = 16u << 20;

// The limit works out to 16 x 1,048,576 = 16,777,216 bytes.
std::expected<std::string, int> read_settings_bytes(const fs::path& path) {
  return penvik::read_whole_file(path, nullptr, kSettingsLimit);
}

std::expected<std::string, int> read_settings_file(const fs::path& path) {
  SettingsFileReaderForTesting reader;
  {
    // The reader is copied out under the lock and run after it, so a slow read does not block
    // whoever sets the hooks.
    std::lock_guard lock(hooks().mutex);
    reader = hooks().reader;
  }
  return reader ? reader(path) : read_settings_bytes(path);
}

// "da" and "en" fix the language; anything else follows the system's
// language (Danish gives Danish, any other English).
bool english_for_language(std::string_view language) {
  if (language == "da") return false;
  if (language == "en") return true;
  // The first variable that is set and not empty decides, even if a later one says Danish.
  // LANGUAGE may be a list, so "da:en" is cut to "da". "da_DK.UTF-8" is Danish because "_"
  // follows; "dav" is not. The length test keeps v[2] from being read in a two-letter value.
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(name);
    if (!value || !*value) continue;
    std::string_view v(value);
    v = v.substr(0, v.find(':'));
    const bool danish =
        v.starts_with("da") &&
        (v.size() == 2 || std::string_view("_.@-").find(v[2]) != std::string_view::npos);
    return !danish;
  }
  return true;
}

std::string invalid_args(std::string_view command, std::string_view key, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}
std::string missing_arg(std::string_view command, std::string_view key) {
  return invalid_args(
      command, key,
      "command " + std::string(command) + " missing required key " + std::string(key));
}

// 14 days: 14 x 86,400,000 ms.
constexpr std::int64_t kGreetingDelayMs = 1'209'600'000;

// A stored time outside [0, now] (damaged, or from a clock set wrong) is
// never due; inside it the difference cannot overflow.
bool greeting_delay_passed(std::int64_t now, std::int64_t first) {
  // With first 0, now 1,209,599,999 is too early and 1,209,600,000 is due.
  if (first < 0 || first > now) return false;
  return now - first >= kGreetingDelayMs;
}

Reply get_settings_command(const CallContext&, const Json&) {
  auto json = settings_to_json(load_settings());
  if (!json) return std::unexpected(json.error());
  return *json;
}

// Parses the record, applies the language, merges and writes under the settings lock, then tells
// the rest of the program with the lock released. An argument that cannot be read fails before
// anything has changed.
Reply save_settings_command(const CallContext&, const Json& args) {
  constexpr std::string_view kName = "save_settings";
  if (!args.is_object() || !args.contains("settings")) return fail(missing_arg(kName, "settings"));
  auto incoming = read_settings_arg(args["settings"]);
  if (!incoming) return fail(invalid_args(kName, "settings", incoming.error().message));

  // The language and the tray change first, so that a failed write is
  // already reported in the new language.
  set_ui_english(english_for_language(incoming->language));
  SettingsShellHooks shell;
  {
    std::lock_guard lock(hooks().mutex);
    // Copied so that the hooks run without this mutex; a hook that called set_settings_shell_hooks
    // would otherwise deadlock.
    shell = hooks().shell;
  }
  if (shell.language_applied) shell.language_applied();

  Settings stored;
  // `incoming` is moved from here on, so its language had to be read above.
  Settings next = std::move(*incoming);
  {
    // Loading and writing share one lock, so that a greeting_due call cannot store its two values
    // in between and have them overwritten by older ones.
    auto lock = lock_settings();
    stored = load_settings();
    // Keys the backend alone sets keep their stored values.
    next.firstStart = stored.firstStart;
    // Whatever the page sent for these keys is replaced here, but it must still have a readable
    // type, since the whole argument was parsed first.
    next.greetingShown = stored.greetingShown;
    next.libraries = stored.libraries;
    next.audioToolsDir = stored.audioToolsDir;
    next.commandsDir = stored.commandsDir;
    // A failed write returns here, before the saved hook, the autostart change and the jump list.
    if (auto written = write_settings(next); !written) return std::unexpected(written.error());
  }
  if (shell.saved) shell.saved(stored, next);
  if (next.startWithWindows != stored.startWithWindows) apply_autostart_setting(next.startWithWindows);
  refresh_jump_list();
  return Json(nullptr);
}

// Answers true when the greeting should be shown now. That answer comes after greetingShown has
// been written, so a failed write gives an error instead of a greeting and a later call can try
// again.
Reply greeting_due_command(const CallContext&, const Json& args) {
  constexpr std::string_view kName = "greeting_due";
  if (!args.is_object()) return fail(missing_arg(kName, "legacyShown"));
  std::optional<std::int64_t> legacy_first;
  if (auto it = args.find("legacyFirst"); it != args.end()) {
    // A null legacyFirst reads as no date, just like a missing one.
    if (auto r = read_value(*it, legacy_first); !r) {
      return fail(invalid_args(kName, "legacyFirst", r.error()));
    }
  }
  auto shown = args.find("legacyShown");
  if (shown == args.end()) return fail(missing_arg(kName, "legacyShown"));
  if (!shown->is_boolean()) return fail(invalid_args(kName, "legacyShown", "expected a boolean"));
  const bool legacy_shown = shown->get<bool>();

  // Held until the answer is given, so two calls at the same time cannot both find the greeting
  // due.
  auto lock = lock_settings();
  Settings s = load_settings();
  // A clock before 1970 counts as 0, since greeting_delay_passed treats a negative stored time as
  // never due.
  const std::int64_t now = std::max<std::int64_t>(0, wall_ms());

  if (legacy_shown || s.greetingShown) {
    // Nothing to add, so the file is not rewritten and no "settings-changed" goes out.
    if (s.firstStart && s.greetingShown) return Json(false);
    // A stored date wins over the page's older one, and the present time is the last resort.
    s.firstStart = s.firstStart ? *s.firstStart : legacy_first ? *legacy_first : now;
    s.greetingShown = true;
    if (auto w = write_settings(s); !w) return std::unexpected(w.error());
    return Json(false);
  }
  if (s.firstStart) {
    if (!greeting_delay_passed(now, *s.firstStart)) return Json(false);
    s.greetingShown = true;
    if (auto w = write_settings(s); !w) return std::unexpected(w.error());
    return Json(true);
  }
  // The first call of this version never greets.
  s.firstStart = legacy_first ? *legacy_first : now;
  // An older date that is already 14 days back marks the greeting as shown, so later calls stay
  // silent too. With a date 3 days back it stays open and falls due 11 days from now. Without a
  // date the 14 days start now.
  s.greetingShown = legacy_first && greeting_delay_passed(now, *legacy_first);
  if (auto w = write_settings(s); !w) return std::unexpected(w.error());
  return Json(false);
}

}  // namespace

// ---- the record ---------------------------------------------------------------

std::vector<StatusDef> default_statuses() {
  return {
      {"ide", "Idé"}, {"igang", "Kladde"}, {"gennemsyn", "Til gennemsyn"}, {"faerdig", "Færdig"}};
}

Settings default_settings() { return Settings{}; }

// An unknown key gives kSettingsFieldCount, one past the last index, which parse_settings takes as
// "not a settings key".
int settings_field_index(std::string_view key) {
  for (int i = 0; i < kSettingsFieldCount; ++i) {
    if (kKeys[static_cast<size_t>(i)] == key) return i;
  }
  return kSettingsFieldCount;
}

// Starts from the defaults and overwrites the fields whose keys are present; unknown keys are
// ignored. The older keys are not carried over here, as that is done by settings_from_text.
Result<Settings> settings_from_value(const Json& value) {
  if (!value.is_object()) return fail("the settings must be a JSON object");
  Settings s = default_settings();
  std::string error;
  for_each_field(s, [&](std::string_view key, auto& field) {
    // for_each_field cannot be stopped early, so the remaining calls return at once and the first
    // error in field order is the one reported.
    if (!error.empty()) return;
    auto it = value.find(std::string(key));
    if (it == value.end()) return;
    if (auto r = read_value(*it, field); !r) error = "`" + std::string(key) + "`: " + r.error();
  });
  if (!error.empty()) return fail(error);
  return s;
}

Result<Settings> read_settings_arg(const Json& value) { return settings_from_value(value); }

Result<Settings> parse_settings(std::string_view text) {
  // The JSON library would skip a byte-order mark; only the file reader removes one.
  if (starts_with_bom(text)) return fail("invalid JSON: byte-order mark");
  if (json_nested_too_deep(text)) return fail("invalid JSON: nested too deeply");
  // A known key given twice, in the record or in one of its statuses, is an
  // error; anywhere else the later value stands.
  enum class Kind { Other, Record, Status };
  // One frame for each object or array still open. `kind` tells which keys are watched for
  // repeats, and `key` is the latest key seen, which tells a nested value where it belongs.
  struct Frame {
    bool object;
    Kind kind;
    std::set<std::string> seen;
    std::string key;
  };
  std::vector<Frame> stack;
  std::string duplicate;
  auto cb = [&](int, Json::parse_event_t event, Json& parsed) -> bool {
    switch (event) {
      case Json::parse_event_t::object_start: {
        Kind kind = Kind::Other;
        if (stack.empty()) {
          // The outermost object is the record. An object counts as a status when exactly two
          // frames are open: the record, with "statuses" as its latest key, and an array. So
          // {"statuses":[{"id":"a","id":"b"}]} fails with "duplicate key `id`", while an object
          // nested inside a status is not checked.
          kind = Kind::Record;
        } else if (stack.size() == 2 && stack[0].kind == Kind::Record &&
                   stack[0].key == "statuses" && !stack[1].object) {
          kind = Kind::Status;
        }
        stack.push_back({true, kind, {}, {}});
        break;
      }
      case Json::parse_event_t::array_start:
        // Arrays get a frame too, so that each end event removes the frame its own start added.
        stack.push_back({false, Kind::Other, {}, {}});
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case Json::parse_event_t::key: {
        if (stack.empty()) break;
        Frame& f = stack.back();
        f.key = parsed.get<std::string>();
        const bool known =
            (f.kind == Kind::Record && settings_field_index(f.key) < kSettingsFieldCount) ||
            (f.kind == Kind::Status && (f.key == "id" || f.key == "name"));
        // insert reports false for a key already seen in this object; the first repeat is the one
        // named in the error.
        if (known && !f.seen.insert(f.key).second && duplicate.empty()) duplicate = f.key;
        break;
      }
      default:
        break;
    }
    // Returning false would make the library drop the value from the result; the callback just
    // watches.
    return true;
  };
  // With exceptions off, a syntax error comes back as a discarded value.
  Json value = Json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    // Parsed again just for the error text, which the discarded value does not carry.
    auto reason = parse_json(text);
    return fail(reason ? std::string("invalid JSON") : reason.error().message);
  }
  if (!duplicate.empty()) return fail("duplicate key `" + duplicate + "`");
  return settings_from_value(value);
}

Result<Json> settings_to_json(const Settings& settings) {
  Json out = Json::object();
  std::string error;
  for_each_field(settings, [&](std::string_view key, const auto& field) {
    // Skips the older key, and does no more work once a field has failed.
    if (!error.empty() || key == kHiddenWordClasses) return;
    auto v = to_value(field);
    if (!v) {
      error = v.error();
      return;
    }
    out[std::string(key)] = std::move(*v);
  });
  if (!error.empty()) return fail(error);
  return out;
}

// Gives a usable record for any input. A strict parse is tried first, then each key on its own if
// the text is at least a JSON object, and otherwise the defaults stand. Without bytes the defaults
// go through carry_over as well.
Settings settings_from_text(std::optional<std::string_view> bytes) {
  Settings s = default_settings();
  Json generic;
  if (bytes) {
    const auto text = strip_bom(*bytes);
    // One mark is already gone; the JSON library would skip a second, so text that still starts
    // with one is treated as unreadable and `generic` stays null.
    if (auto parsed = parse_json(text); parsed && !starts_with_bom(text))
      generic = std::move(*parsed);
    if (auto strict = parse_settings(text)) {
      s = std::move(*strict);
    } else if (generic.is_object()) {
      // Keep every key whose own value can be read; a known key with a
      // value of the wrong type or range takes its default.
      std::vector<std::string> keys;
      for (const auto& [key, value] : generic.items()) keys.push_back(key);
      std::sort(keys.begin(), keys.end());
      Json kept = Json::object();
      for (const auto& key : keys) {
        // Each key is tried in a record of its own, so one bad value cannot spoil the others:
        // {"firstStart":"x","greetingShown":true} loses firstStart and keeps greetingShown.
        Json single = Json::object();
        single[key] = generic[key];
        if (settings_from_value(single)) kept[key] = generic[key];
      }
      if (auto rebuilt = settings_from_value(kept)) s = std::move(*rebuilt);
    }
  }
  // Gets the full JSON, not `kept`, so a key with an unusable value still counts as present:
  // {"theme":5,"dark":true} leaves the theme at its default instead of "moerk".
  carry_over(s, generic);
  return s;
}

// ---- the file -------------------------------------------------------------------

std::string author_name() {
  // Kept in a local because `set` below only views its characters; a view into the temporary
  // record would dangle.
  const auto name = load_settings().authorName;
  // An emptied name field means the account's name, as no name at all does.
  const std::string_view set = name ? trim_white_space(*name) : std::string_view{};
  return set.empty() ? account_name() : std::string(set);
}

// Reads the file on each call, so changes made by another program are seen. Without a data folder
// it returns the defaults and does not look at the cache.
Settings load_settings() {
  auto dir = data_folder();
  if (!dir) return settings_from_text(std::nullopt);
  const fs::path path = *dir / "settings.json";

  // Returns the cached record, or the defaults if there is none, and leaves the cache as it is.
  auto give_up = [] {
    auto& c = cache();
    std::lock_guard lock(c.mutex);
    return c.record ? *c.record : settings_from_text(std::nullopt);
  };

  // Another writer's replace shows as a brief "not found" or "busy"; ride
  // it out for about 60 ms.
  int budget = 4;
  std::expected<std::string, int> bytes;
  for (;;) {
    bytes = read_settings_file(path);
    if (bytes) break;
    if (budget == 0) return give_up();
    // A budget of 4 allows five reads with four pauses of 15 ms between them, 60 ms in all.
    --budget;
    const int err = bytes.error();
    if (err == ENOENT || err == ENOTDIR) {
      // With nothing cached, a missing file most likely means a first start, so the defaults come
      // at once without the wait. With a record cached, the file may just be in the middle of
      // being replaced.
      if (!cache_holds_record()) return give_up();
    } else if (err != EBUSY && err != ETXTBSY) {
      // Other errors, such as missing permission, are not expected to pass in a few milliseconds.
      return give_up();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
  }

  // settings_from_text repairs without saying so, and the next write would replace the damaged
  // file. The strict parse is therefore repeated here to decide whether a copy is needed.
  if (!parse_settings(strip_bom(*bytes))) {
    // Keep the rejected bytes for whoever wants to look; a failure here changes nothing.
    (void)write_file_atomic(*dir / "settings.json.bad", *bytes);
  }
  Settings s = settings_from_text(*bytes);
  cache_settings(s);
  return s;
}

// The steps run from folder to JSON to file to cache, and a failure at any of them returns before
// the cache and the event, so the cache does not show settings that were not stored.
Status write_settings(const Settings& settings) {
  {
    auto lock = lock_settings();
    auto dir = data_folder();
    if (!dir) {
      return fail(trs("Programmets datamappe kunne ikke findes.",
                      "The app's data folder could not be found."));
    }
    if (auto made = make_dirs(*dir, 0700); !made) {
      return fail(trs("Programmets datamappe kunne ikke laves: ",
                      "The app's data folder could not be created: ") +
                  errno_text(made.error()));
    }
    // Converted before the file is touched, so a path that cannot be written as JSON leaves the
    // old settings.json in place.
    auto json = settings_to_json(settings);
    if (!json) {
      return fail(trs("Indstillingerne kunne ikke gemmes: ", "The settings could not be saved: ") +
                  json.error().message);
    }
    if (auto written = write_file_atomic(*dir / "settings.json", to_pretty(*json)); !written) {
      return fail(trs("Indstillingerne kunne ikke gemmes: ", "The settings could not be saved: ") +
                  written.error().message);
    }
    cache_settings(settings);
  }
  // The block above has given up this function's own hold on the lock, but a caller that took it
  // first, such as greeting_due_command, still holds it while the event is sent.
  emit_event("settings-changed", Json(nullptr));
  return {};
}

// The caller must keep the returned object, as the lock ends with it. The same thread may lock
// again while holding it.
std::unique_lock<std::recursive_mutex> lock_settings() { return std::unique_lock(change_mutex()); }

void set_settings_shell_hooks(SettingsShellHooks shell) {
  std::lock_guard lock(hooks().mutex);
  hooks().shell = std::move(shell);
}

void register_settings_commands() {
  bind_command("get_settings", get_settings_command);
  bind_command("save_settings", save_settings_command);
  bind_command("greeting_due", greeting_due_command);
  register_library_folder_commands();
}

void set_settings_reader_for_testing(SettingsFileReaderForTesting reader) {
  // An empty reader switches read_settings_file back to the real file.
  std::lock_guard lock(hooks().mutex);
  hooks().reader = std::move(reader);
}

void clear_settings_cache_for_testing() {
  auto& c = cache();
  std::lock_guard lock(c.mutex);
  // Without a cached record, the next load that finds no file returns the defaults without
  // waiting.
  c.record.reset();
}

}  // namespace penvik
