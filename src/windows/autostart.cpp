/*
 * Works out which edition is running from where its executable lies, and keeps the autostart entry
 * in step with that. Outside tests, only an installed copy yields a path from
 * installed_exe_path(); that path becomes an Exec value and is written to the entry. The start-up
 * check and the changed setting both take this route, the first comparing with the entry on disk
 * before it writes. The two test paths share g_mutex, which is not recursive and so is released
 * before another function here that locks it is called.
 */
#include "windows/autostart.h"

#include <glib.h>

#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "core/command.h"
#include "core/datafolder.h"
#include "core/launcher.h"
#include "core/log.h"
#include "files/files.h"
#include "platform/desktop_entry.h"

namespace penvik {
namespace {

namespace stdfs = std::filesystem;

std::mutex g_mutex;
std::optional<stdfs::path> g_exe_for_testing;
std::optional<stdfs::path> g_installed_for_testing;

std::optional<stdfs::path> executable() {
  {
    std::lock_guard lock(g_mutex);
    if (g_exe_for_testing) return g_exe_for_testing;
  }
  // The launcher: a start from the entry while the program runs is then
  // handed over without loading the whole program.
  return program_to_start();
}

bool ascii_equal_fold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Compares whole components, so /usr/bin/x lies under /usr but /usrlocal/x does not. Nothing is
// resolved: links and ".." count as written.
bool under(const stdfs::path& path, const stdfs::path& root) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

bool installed_location(const stdfs::path& exe) {
  if (under(exe, "/usr") || under(exe, "/opt")) return true;
  // The install rule leaves this file beside the program, in any prefix.
  std::error_code ec;
  if (stdfs::is_regular_file(exe.parent_path() / "installed-edition", ec)) return true;
  const char* home = std::getenv("HOME");
  // An unset, empty or relative HOME gives no match.
  return home != nullptr && *home == '/' && under(exe, stdfs::path(home) / ".local");
}

}  // namespace

bool is_dev_build(const stdfs::path& exe) {
  for (const stdfs::path& part : exe) {
    // The whole component must match: "Target" counts, "targets" does not.
    if (ascii_equal_fold(part.native(), "target")) return true;
  }
  std::error_code ec;
  return stdfs::exists(exe.parent_path() / "CMakeCache.txt", ec);
}

bool is_portable() {
  auto exe = executable();
  if (!exe || is_dev_build(*exe)) return false;
  return !installed_location(*exe);
}

std::optional<stdfs::path> installed_exe_path() {
  {
    std::lock_guard lock(g_mutex);
    if (g_installed_for_testing) return g_installed_for_testing;
  }
  // A false answer here also covers a development build and an unknown path, so both are ruled out
  // again below.
  if (is_portable()) return std::nullopt;
  auto exe = executable();
  if (!exe || is_dev_build(*exe)) return std::nullopt;
  return exe;
}

stdfs::path autostart_file() {
  return user_config_dir() / "autostart" / (std::string(kAppIdentifier) + ".desktop");
}

std::optional<std::string> autostart_exec_line(const stdfs::path& exe) {
  auto quoted = quote_exec_argument(exe.native());
  if (!quoted) return std::nullopt;
  return *quoted + " --skjult";
}

namespace {

// The program an Exec value starts (its first argument, unquoted).
std::optional<std::string> exec_program(const std::string& exec_line) {
  gint argc = 0;
  gchar** argv = nullptr;
  // GLib reports an empty command line as a failure, so after success argv[0] exists.
  if (!g_shell_parse_argv(exec_line.c_str(), &argc, &argv, nullptr)) return std::nullopt;
  std::string program = argv[0];
  g_strfreev(argv);
  // Undoes the doubled percent sign of an Exec value, since TryExec takes a plain path:
  // /opt/50%%/app becomes /opt/50%/app. The search resumes after the kept sign, so "%%%%" gives
  // "%%" and not "%".
  for (std::size_t at = program.find("%%"); at != std::string::npos;
       at = program.find("%%", at + 1)) {
    program.erase(at, 1);
  }
  return program;
}

}  // namespace

Status set_autostart(const std::optional<std::string>& exec_line) {
  const stdfs::path file = autostart_file();
  // Checked before either branch, so removing is held to the same limit as writing.
  if (!desktop_file_allowed(file)) return fail(file.string() + ": outside the test HOME");
  std::error_code ec;
  if (!exec_line) {
    // Removing a file that is not there sets no error, so switching autostart off twice succeeds.
    stdfs::remove(file, ec);
    if (ec) return fail(error_text(ec).value_or(ec.message()));
    return {};
  }
  stdfs::create_directories(file.parent_path(), ec);
  if (ec) return fail(error_text(ec).value_or(ec.message()));
  std::vector<std::pair<std::string, std::string>> keys = {
      {"Type", "Application"}, {"Name", kProductName}, {"Exec", *exec_line}};
  // A session ignores the entry once the program is gone.
  if (auto program = exec_program(*exec_line)) keys.emplace_back("TryExec", *program);
  keys.emplace_back("Terminal", "false");
  keys.emplace_back("X-GNOME-Autostart-enabled", "true");
  const std::string text = desktop_entry_text({{"Desktop Entry", std::move(keys)}});
  return write_file_atomic(file, text);
}

std::optional<std::string> read_autostart_exec() {
  GKeyFile* key_file = g_key_file_new();
  std::optional<std::string> out;
  // A missing or unparsable file and an entry without Exec all give none, which
  // check_autostart_at_start() sees as different from the wanted value and therefore rewrites.
  if (g_key_file_load_from_file(key_file, autostart_file().c_str(), G_KEY_FILE_NONE, nullptr)) {
    gchar* exec = g_key_file_get_string(key_file, "Desktop Entry", "Exec", nullptr);
    if (exec != nullptr) out = exec;
    g_free(exec);
  }
  g_key_file_free(key_file);
  return out;
}

void delete_legacy_autostart_task() {}

void check_autostart_at_start() {
  auto exe = installed_exe_path();
  if (!exe) return;
  auto wanted = autostart_exec_line(*exe);
  if (!wanted) {
    write_log("FEJL autostart: programmets sti kan ikke skrives i en autostart-fil");
    return;
  }
  // Only Exec is compared, so an entry whose other keys were changed, such as
  // X-GNOME-Autostart-enabled set to false, is kept. A program moved to another prefix gives
  // another Exec value and so a new file.
  if (read_autostart_exec() == wanted) return;
  if (auto written = set_autostart(wanted); !written) {
    write_log("FEJL autostart: " + written.error().message);
    return;
  }
  write_log("autostart: autostart-filen skrevet");
  delete_legacy_autostart_task();
}

void apply_autostart_setting(bool on) {
  auto exe = installed_exe_path();
  if (!exe) return;
  if (on) {
    // The test matters: none passed on to set_autostart() would delete the entry, whereas a path
    // that cannot be quoted should leave it as it is.
    if (auto wanted = autostart_exec_line(*exe)) (void)set_autostart(wanted);
  } else {
    (void)set_autostart(std::nullopt);
  }
  delete_legacy_autostart_task();
}

std::optional<stdfs::path> running_program_file() {
  {
    std::lock_guard lock(g_mutex);
    if (g_exe_for_testing) return g_exe_for_testing;
  }
  std::error_code ec;
  stdfs::path exe = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

void register_edition_commands() {
  bind_command("portable",
               [](const CallContext&, const Json&) -> Reply { return Json(is_portable()); });
}

void set_executable_for_testing(std::optional<stdfs::path> exe) {
  std::lock_guard lock(g_mutex);
  g_exe_for_testing = std::move(exe);
}

void set_installed_exe_for_testing(std::optional<stdfs::path> exe) {
  std::lock_guard lock(g_mutex);
  g_installed_for_testing = std::move(exe);
}

}  // namespace penvik
