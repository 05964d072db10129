#include "services.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "datafolder.h"
#include "files.h"
#include "log.h"
#include "panic.h"

namespace penvik {
namespace {

namespace fs = std::filesystem;

Status wifi_enable() {
  if (std::getenv("KX_TEST") != nullptr) return {};  // dry run
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (bus == nullptr) {
    std::string text = error ? error->message : "no system bus";
    g_clear_error(&error);
    return fail(text);
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.NetworkManager", "/org/freedesktop/NetworkManager",
      "org.freedesktop.DBus.Properties", "Set",
      g_variant_new("(ssv)", "org.freedesktop.NetworkManager", "WirelessEnabled",
                    g_variant_new_boolean(TRUE)),
      nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    std::string text = error ? error->message : "no answer";
    g_clear_error(&error);
    return fail(text);
  }
  g_variant_unref(reply);
  return {};
}

// Desktop Entry quoting: the argument in double quotes, with ", `, $ and \ escaped.
std::string quote_exec_argument(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

void quiet_wifi_on() {
  spawn_guarded_thread("wifi", [] {
    if (auto on = wifi_enable(); on) {
      write_log("ro: wifi tændt igen");
    } else {
      write_log("ro: wifi kunne ikke tændes: " + on.error().message);
    }
    if (auto dir = data_folder()) {
      std::error_code ec;
      fs::remove(*dir / "wifi-slukket", ec);
    }
  }).detach();
}

void refresh_jump_list() {}

std::optional<fs::path> installed_exe_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const std::string text = exe.string();
  if (text.starts_with("/usr/") || text.starts_with("/opt/")) return exe;
  return std::nullopt;
}

fs::path autostart_file() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  fs::path base;
  if (config != nullptr && *config == '/') {
    base = config;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home ? home : "") / ".config";
  }
  return base / "autostart" / (std::string(kAppIdentifier) + ".desktop");
}

std::string autostart_exec_line(const fs::path& exe) {
  return quote_exec_argument(exe.string()) + " --skjult";
}

Status set_autostart(const std::optional<fs::path>& exe) {
  const fs::path file = autostart_file();
  std::error_code ec;
  if (!exe) {
    fs::remove(file, ec);
    if (ec) return fail(ec.message());
    return {};
  }
  fs::create_directories(file.parent_path(), ec);
  if (ec) return fail(ec.message());
  std::string text = "[Desktop Entry]\nType=Application\nName=" + std::string(kProductName) +
                     "\nExec=" + autostart_exec_line(*exe) + "\nX-GNOME-Autostart-enabled=true\n";
  return write_file_atomic(file, text);
}

std::optional<std::string> read_autostart_exec() {
  std::ifstream in(autostart_file());
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Exec=")) return line.substr(5);
  }
  return std::nullopt;
}

void start_update_check() {}

void restore_synk_status() {}

void start_history_thinning() {}

void hook_main_context_menu() {}

void start_desktop_keeper() {}

}  // namespace penvik
