/*
 * Maps the mains flag of GetSystemPowerStatus: 0 is battery, 1 is mains, anything else or a failed
 * call is nullopt.
 */
#include <windows.h>

#include "platform/power.hpp"

namespace velotrix::platform {

std::optional<bool> on_battery() {
    SYSTEM_POWER_STATUS status{};
    if (!GetSystemPowerStatus(&status)) return std::nullopt;
    // 255: the system does not know.
    if (status.ACLineStatus == 0) return true;
    if (status.ACLineStatus == 1) return false;
    return std::nullopt;
}

}  // namespace velotrix::platform
