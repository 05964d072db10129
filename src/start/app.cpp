#include "start/app.h"

#include <gio/gio.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include "core/assets.h"
#include "core/datafolder.h"
#include "core/dispatch.h"
#include "core/embedded.h"
#include "core/events.h"
#include "core/language.h"
#include "core/log.h"
#include "core/starttrace.h"
#include "document/document.h"
#include "document/draft.h"
#include "files/files.h"
#include "library/watcher.h"
#include "notes/notes.h"
#include "platform/account.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "shell/shell.h"
#include "update/update.h"
#include "windows/autostart.h"
#include "windows/desktop.h"
#include "windows/session.h"
#include "windows/textspare.h"
#include "windows/windows.h"

PENVIK_EMBED_FILE(embedded_licences, "LICENSES.txt")

namespace penvik {
namespace {

namespace stdfs = std::filesystem;

struct Shared {
  std::mutex mutex;
  AppShellHooks hooks;
  std::function<std::int64_t()> since_start;
};
Shared& shared() {
  static Shared s;
  return s;
}

AppShellHooks hooks() {
  std::lock_guard lock(shared().mutex);
  return shared().hooks;
}

bool env_exactly_one(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

bool valid_utf8(std::string_view text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) != 0;
}

std::string error_text_of(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

Status open_with_desktop(std::string_view uri) {
  if (auto fn = hooks().open_uri) return fn(uri);
  GError* error = nullptr;
  const std::string text(uri);
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error)) {
    return fail(error_text_of(error));
  }
  return {};
}

// The folder of the running executable.
std::optional<stdfs::path> program_folder() {
  std::error_code ec;
  stdfs::path exe = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

// ---- app_info, test_mode ---------------------------------------------------

Reply app_info(const CallContext&, const Json&) {
  Json out = Json::object();
  out["version"] = kProductVersion;
  out["windows"] = system_version_text();
  // The name the writer goes by when the settings name none.
  out["account"] = account_name();
  // Which settings can act in this copy, and which copy it is: "installed",
  // "portable" or "build" (a development build).
  const bool installed = installed_exe_path().has_value();
  out["edition"] = installed ? "installed" : is_portable() ? "portable" : "build";
  out["autostart"] = installed;
  out["updates"] = updates_can_run();
  return out;
}

Reply test_mode(const CallContext&, const Json&) {
  Json out = Json::object();
  out["panels"] = env_exactly_one("KX_TEST_PANELS");
  out["measure"] = env_exactly_one("KX_MEASURE");
  const char* scenario = std::getenv("KX_SCENARIE");
  if (scenario && *scenario && valid_utf8(scenario))
    out["scenario"] = scenario;
  else
    out["scenario"] = nullptr;
  // Tests only: the text page waits this long before it takes up its start
  // text, as on a loaded machine, so that the window is shown first; "hold"
  // waits until the test lets it go on (window.__kxReleaseStart()).
  out["startDelay"] = 0;
  out["startHeld"] = false;
  if (const char* delay = std::getenv("KX_TEST_START_DELAY_MS"); delay && std::getenv("KX_TEST")) {
    const int ms = std::atoi(delay);
    if (ms > 0 && ms <= 60000) out["startDelay"] = ms;
    out["startHeld"] = std::string_view(delay) == "hold";
  }
  return out;
}

// ---- opening things outside -----------------------------------------------

// A scheme is read without regard to case ("HTTP://" is a web address, as the
// page takes it); the desktop is handed the scheme in lower case.
std::optional<std::string> web_address(std::string url) {
  for (const std::string_view scheme : {"https://", "http://"}) {
    if (url.size() < scheme.size()) continue;
    if (g_ascii_strncasecmp(url.data(), scheme.data(), scheme.size()) != 0) continue;
    for (std::size_t i = 0; i < scheme.size(); ++i) url[i] = g_ascii_tolower(url[i]);
    return url;
  }
  return std::nullopt;
}

Reply open_url(const CallContext&, const Json& args) {
  const auto url = web_address(args.value("url", std::string()));
  if (!url) {
    return fail(trs("Kun web-adresser kan åbnes.", "Only web addresses can be opened."));
  }
  if (auto opened = open_with_desktop(*url); !opened) {
    return fail(trs("Linket kunne ikke åbnes: ", "The link could not be opened: ") +
                opened.error().message);
  }
  return Json(nullptr);
}

Reply open_licenses(const CallContext&, const Json&) {
  std::optional<stdfs::path> file;
  if (auto folder = program_folder()) {
    const stdfs::path shipped = *folder / "resources" / "LICENSES.txt";
    std::error_code ec;
    if (stdfs::is_regular_file(stdfs::symlink_status(shipped, ec))) file = shipped;
  }
  if (!file) {
    auto data = data_folder();
    if (!data) return std::unexpected(data.error());
    const std::string prefix =
        trs("Licensfilen kunne ikke lægges frem: ", "The license file could not be created: ");
    std::error_code ec;
    stdfs::create_directories(*data, ec);
    if (ec) return fail(prefix + error_text(ec).value_or(ec.message()));
    const stdfs::path target = *data / "LICENSES.txt";
    if (auto written = write_file_atomic(target, licence_text()); !written) {
      return fail(prefix + written.error().message);
    }
    file = target;
  }
  GFile* gfile = g_file_new_for_path(file->c_str());
  char* uri = g_file_get_uri(gfile);
  g_object_unref(gfile);
  const std::string text = uri ? uri : "";
  g_free(uri);
  if (auto opened = open_with_desktop(text); !opened) {
    return fail(trs("Licensfilen kunne ikke åbnes: ", "The license file could not be opened: ") +
                opened.error().message);
  }
  return Json(nullptr);
}

Reply write_feedback_mail(const CallContext&, const Json& args) {
  const std::string link = feedback_mail_link(args.value("subject", std::string()));
  if (auto opened = open_with_desktop(link); !opened) {
    const std::string address(kFeedbackAddress);
    return fail(ui_english() ? "Your mail program could not be opened. Write to " + address +
                                   ". (" + opened.error().message + ")"
                             : "Mailprogrammet kunne ikke åbnes. Skriv til " + address + ". (" +
                                   opened.error().message + ")");
  }
  return Json(nullptr);
}

// ---- window readiness and restore -------------------------------------------

std::int64_t since_start_ms() {
  std::function<std::int64_t()> fn;
  {
    std::lock_guard lock(shared().mutex);
    fn = shared().since_start;
  }
  return fn ? fn() : 0;
}

// Windows whose page ended and has not reported ready since.
std::set<std::string>& lost_pages() {
  static auto* lost = new std::set<std::string>();
  return *lost;
}

std::mutex& lost_pages_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

bool take_page_lost(std::string_view label) {
  std::lock_guard lock(lost_pages_mutex());
  return lost_pages().erase(std::string(label)) > 0;
}

Reply app_ready(const CallContext& ctx, const Json& args) {
  const std::string& label = ctx.window;
  if (take_page_lost(label)) {
    show_page_down(label, std::nullopt);
    emit_event("page-restored", Json(nullptr), label);
  }
  draft_page_ready(label);
  // The page's own steps of its start, as wall-clock times.
  if (args.is_object() && args.contains("marks") && args["marks"].is_object()) {
    for (const auto& [name, at] : args["marks"].items()) {
      if (!at.is_number() || name.size() > 40) continue;
      if (label == "main") {
        mark_start_step_at_wall(blank_controls(name), at.get<double>());
      } else {
        mark_window_step_at_wall(label, blank_controls(name), at.get<double>());
      }
    }
  }
  mark_window_step(label, "klar");
  if (label == "main") {
    mark_start_step("klar");
    write_log("klar efter " + std::to_string(std::max<std::int64_t>(0, since_start_ms())) + " ms");
    // Started into the tray: the first call leaves it hidden; a later one
    // shows it.
    if (take_keep_main_hidden()) return Json(nullptr);
    show_main_window();
  } else if (label.starts_with("note-")) {
    note_window_ready(label);
  } else if (!text_spare_ready(label)) {
    // A second text in a window of its own: a writer who opens one opens
    // more, so the next is prepared. One text alone keeps no prepared page
    // (a web process of its own).
    show_window_by_label(label);
    prepare_text_spare(kTextSpareFirstDelayMs);
  }
  return Json(nullptr);
}

Reply toggle_fullscreen(const CallContext& ctx, const Json&) {
  const AppShellHooks h = hooks();
  std::optional<bool> now = h.is_fullscreen ? h.is_fullscreen(ctx.window) : std::nullopt;
  const bool next = now ? !*now : true;
  if (h.set_fullscreen) h.set_fullscreen(ctx.window, next);
  return Json(next);
}

Reply restore_document_window(const CallContext& ctx, const Json& args) {
  const std::string path = args.value("path", std::string());
  {
    auto docs = app_state().documents.lock();
    if (!docs) return fail(trs("Teksten kunne ikke gendannes.", "The text could not be restored."));
    auto it = (*docs)->find(document_key(path));
    if (it == (*docs)->end() || it->second.entry.window != ctx.window) {
      return fail(
          trs("Teksten er ikke åben i dette vindue.", "The text is not open in this window."));
    }
  }
  // The window's title and the recent texts change only once the texts are
  // released: their handlers may come back for them.
  watch_document(ctx.window, stdfs::path(path));
  remember_window_path(ctx.window, path);
  if (!ctx.window.starts_with("note-")) note_recent_document(path, std::nullopt);
  const std::string name = stdfs::path(path).filename().native();
  if (!name.empty()) set_window_title(ctx.window, strip_markdown_extension(name));
  return Json(nullptr);
}

}  // namespace

std::string system_version_text() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string value = line.substr(12);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (!value.empty() && valid_utf8(value)) return value;
  }
  return "Linux";
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string feedback_mail_link(std::string_view subject) {
  // The first 120 characters (Unicode scalar values) of the subject.
  std::size_t cut = 0;
  for (int count = 0; cut < subject.size() && count < 120; ++count) {
    const unsigned char lead = static_cast<unsigned char>(subject[cut]);
    std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    cut = std::min(subject.size(), cut + len);
  }
  const std::string body = std::string("\n\n\n---\nPenvik ") + kProductVersion + " \u00b7 " +
                           system_version_text() + "\n";
  return "mailto:" + std::string(kFeedbackAddress) +
         "?subject=" + percent_encode(subject.substr(0, cut)) + "&body=" + percent_encode(body);
}

std::string licence_text() {
  std::string text(embedded_licences());
  // The interface build collects the notices of the packages it bundles.
  for (const AssetEntry& entry : embedded_assets().entries) {
    if (!entry.key.starts_with("/assets/licenses-bundled-")) continue;
    if (auto bytes = brotli_decompress(entry.brotli)) {
      text += "\n\n";
      text += *bytes;
    }
  }
  return text;
}

void set_app_shell_hooks(AppShellHooks h) {
  std::lock_guard lock(shared().mutex);
  shared().hooks = std::move(h);
}

void set_run_clock(std::function<std::int64_t()> since_start_ms) {
  std::lock_guard lock(shared().mutex);
  shared().since_start = std::move(since_start_ms);
}

void remember_page_lost(std::string_view label) {
  std::lock_guard lock(lost_pages_mutex());
  lost_pages().insert(std::string(label));
}

void register_app_commands() {
  {
    // Until start-up hands over its own clock, the run counts from here:
    // the commands are registered first thing in the run.
    const std::int64_t registered = monotonic_ms();
    std::lock_guard lock(shared().mutex);
    if (!shared().since_start)
      shared().since_start = [registered] { return monotonic_ms() - registered; };
  }
  bind_command("app_info", app_info);
  bind_command("test_mode", test_mode);
  bind_command("open_url", open_url);
  bind_command("open_licenses", open_licenses);
  bind_command("write_feedback_mail", write_feedback_mail);
  bind_command("app_ready", app_ready);
  bind_command("toggle_fullscreen", toggle_fullscreen);
  bind_command("restore_document_window", restore_document_window);
}

}  // namespace penvik
