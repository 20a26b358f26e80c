#pragma once
// Whether the machine runs on its battery. Linux asks UPower (OnBattery) on the system bus, or on
// the bus VELOTRIX_UPOWER_BUS names (a D-Bus address; tests start a bus of their own); Windows asks
// GetSystemPowerStatus.

#include <optional>

namespace velotrix::platform {

// true on battery, false on mains; nullopt when nothing here can tell (no UPower, no answer).
std::optional<bool> on_battery();

}  // namespace velotrix::platform
