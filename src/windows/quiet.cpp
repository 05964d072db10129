/*
 * Switches the Wi-Fi radios off for quiet mode and back on afterwards, and passes full screen on
 * to a hook set from outside. An atomic flag records that this run switched a radio off; a marker
 * file in the data folder tells the next run the same. The commands and the exit take the flag
 * before switching on, while start-up goes by the marker alone.
 */
#include "windows/quiet.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/command.h"
#include "core/datafolder.h"
#include "core/log.h"
#include "core/panic.h"
#include "files/files.h"
#include "platform/fs.h"
#include "platform/wifi.h"
#include "settings/settings.h"

namespace penvik {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMarker = "wifi-slukket";

std::atomic<bool> g_wifi_off{false};

std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}
QuietHooks& hooks() {
  static QuietHooks h;
  return h;
}

bool dry_run() { return std::getenv("KX_TEST") != nullptr; }

void write_marker() {
  auto dir = data_folder();
  if (!dir) return;
  (void)make_dirs(*dir, 0700);
  (void)write_file_atomic(*dir / kMarker, "");
}

void remove_marker() {
  auto dir = data_folder();
  if (!dir) return;
  std::error_code ec;
  fs::remove(*dir / kMarker, ec);
}

// The exchange lets one caller through: once "ro_wifi" with off=false has taken the flag, "ro_set"
// with on=false finds it false and leaves the radios alone.
void leave_wifi_off() {
  if (take_quiet_wifi_off()) quiet_wifi_on();
}

}  // namespace

void set_quiet_hooks(QuietHooks h) {
  std::lock_guard lock(hooks_mutex());
  hooks() = std::move(h);
}

void quiet_wifi_off() {
  if (dry_run()) {
    write_log("ro: wifi ville være slukket (testkørsel)");
    return;
  }
  // A repeated call that switches no radio gets 0 and returns below, with the flag and marker of
  // the first call still standing.
  auto changed = set_wifi_radios(false);
  if (!changed) {
    write_log("ro: wifi kunne ikke slukkes: " + changed.error().message);
    return;
  }
  if (*changed == 0) return;  // already off: nothing of ours to undo later
  g_wifi_off.store(true);
  write_marker();
  write_log("ro: wifi slukket");
}

void quiet_wifi_on() {
  auto changed = set_wifi_radios(true);
  if (!changed) {
    // The marker stays, so that the next start tries again.
    write_log("ro: wifi kunne ikke tændes: " + changed.error().message);
    return;
  }
  remove_marker();
  write_log("ro: wifi tændt igen");
}

bool take_quiet_wifi_off() { return g_wifi_off.exchange(false); }

void quiet_wifi_at_start() {
  auto dir = data_folder();
  if (!dir) return;
  std::error_code ec;
  if (!fs::exists(*dir / kMarker, ec)) return;
  if (dry_run()) {
    write_log("ro: wifi ville være tændt igen (testkørsel)");
    return;
  }
  spawn_guarded_thread("wifi", [] { quiet_wifi_on(); }).detach();
}

void quiet_wifi_at_exit() {
  // Waited for: the process ends right after.
  if (!g_wifi_off.load()) return;
  spawn_guarded_thread("wifi", [] { leave_wifi_off(); }).join();
}

void register_quiet_commands() {
  bind_command("ro_set", [](const CallContext& ctx, const Json& args) -> Reply {
    const bool on = args["on"].get<bool>();
    {
      // The hook runs under this lock, so it must not call set_quiet_hooks; the radio work below
      // runs after the release.
      std::lock_guard lock(hooks_mutex());
      if (hooks().set_fullscreen) hooks().set_fullscreen(ctx.window, on);
    }
    if (on) {
      if (load_settings().roWifi) quiet_wifi_off();
    } else {
      // The flag decides here, not roWifi: a setting turned off during quiet mode still brings
      // Wi-Fi back.
      leave_wifi_off();
    }
    return Json(on);
  });
  bind_command("ro_wifi", [](const CallContext&, const Json& args) -> Reply {
    if (args["off"].get<bool>()) {
      quiet_wifi_off();
    } else {
      leave_wifi_off();
    }
    return Json(nullptr);
  });
}

}  // namespace penvik
