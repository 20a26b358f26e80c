#include <windows.h>

#include "platform/idle.hpp"

namespace velotrix::platform {

std::optional<UserIdle> user_idle_time() {
    LASTINPUTINFO info{};
    info.cbSize = sizeof info;
    if (!GetLastInputInfo(&info)) return std::nullopt;
    // Both are milliseconds since start-up in 32 bits; the unsigned difference survives the wrap.
    const DWORD since = GetTickCount() - info.dwTime;
    return UserIdle{std::chrono::milliseconds(since), "last input"};
}

}  // namespace velotrix::platform
