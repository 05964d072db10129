// Quiet mode's backend side: the calling window full screen, and Wi-Fi
// switched off for as long as quiet mode lasts when the writer wants that.
// Whether quiet mode switched Wi-Fi off is kept in memory and, so that a
// crash cannot leave the radio off for good, in the marker "wifi-slukket".
#pragma once

#include <functional>
#include <string_view>

namespace penvik {

struct QuietHooks {
  std::function<void(std::string_view label, bool on)> set_fullscreen;
};
void set_quiet_hooks(QuietHooks hooks);

// Switches Wi-Fi off (a logged dry run under KX_TEST); sets the flag and the
// marker only when a radio was switched.
void quiet_wifi_off();
// Switches Wi-Fi back on; removes the marker when that worked. Leaves the
// flag alone: callers take it first.
void quiet_wifi_on();
// True when quiet mode had switched Wi-Fi off; the flag is false afterwards.
bool take_quiet_wifi_off();

// Start-up: a marker left by an earlier run switches Wi-Fi back on, on a
// thread of its own. Under KX_TEST only a log line (a stale marker must not
// switch a real radio in a test).
void quiet_wifi_at_start();
// End of the run: Wi-Fi back on when quiet mode had switched it off.
void quiet_wifi_at_exit();

// Binds "ro_set" and "ro_wifi".
void register_quiet_commands();

}  // namespace penvik
