#pragma once
// What the tray icon's hidden window answers besides the shell's own messages (platform files and
// their tests only).

#include <windows.h>

namespace velotrix::platform::tray {

inline constexpr const wchar_t* window_class = L"VelotrixTrayWindow";
inline constexpr UINT icon_id = 1;
// The shell's notices about the icon (NOTIFYICON_VERSION_4: the event in the low word of lParam).
inline constexpr UINT callback_message = WM_APP + 1;
// Answer the menu (an HMENU) and the tip (a const wchar_t*) the icon shows now; same process only.
inline constexpr UINT menu_query = WM_APP + 2;
inline constexpr UINT tip_query = WM_APP + 3;

}  // namespace velotrix::platform::tray
