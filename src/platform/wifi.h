// The Wi-Fi radio, switched through NetworkManager's `WirelessEnabled` on the
// system bus (DBUS_SYSTEM_BUS_ADDRESS points tests at a bus of their own).
#pragma once

#include "core/result.h"

namespace penvik {

// Switches Wi-Fi on or off. The number of radios whose state changed: 0 when
// Wi-Fi already was as asked, 1 when it was switched. An error when
// NetworkManager cannot be reached, refuses, or leaves the switch as it was.
Result<int> set_wifi_radios(bool on);

}  // namespace penvik
