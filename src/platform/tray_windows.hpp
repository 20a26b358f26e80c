#pragma once
// What the tray icon's hidden window answers besides the shell's own messages (platform files and
// their tests only).

#include <windows.h>

#include <string>
#include <vector>

namespace velotrix::platform::tray {

inline constexpr const wchar_t* window_class = L"VelotrixTrayWindow";
inline constexpr UINT icon_id = 1;
// The shell's notices about the icon (NOTIFYICON_VERSION_4: the event in the low word of lParam).
inline constexpr UINT callback_message = WM_APP + 1;
// Answer the menu (an HMENU) and the tip (a const wchar_t*) the icon shows now; same process only.
inline constexpr UINT menu_query = WM_APP + 2;
inline constexpr UINT tip_query = WM_APP + 3;

// ---- Reading an icon's window back, for tests ----

struct ShownEntry {
    std::wstring label;  // empty for a separator
    UINT id = 0;
    bool grayed = false;
    bool separator = false;
};

// The menu the icon's window would open now, entry by entry.
inline std::vector<ShownEntry> shown_menu(HWND window) {
    HMENU menu = reinterpret_cast<HMENU>(SendMessageW(window, menu_query, 0, 0));
    std::vector<ShownEntry> entries;
    for (int i = 0; i < GetMenuItemCount(menu); ++i) {
        wchar_t text[256] = {};
        MENUITEMINFOW info{};
        info.cbSize = sizeof info;
        info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_ID | MIIM_STRING;
        info.dwTypeData = text;
        info.cch = 255;
        GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info);
        // A separator's own state says nothing (some systems report it grayed).
        if (info.fType & MFT_SEPARATOR)
            entries.push_back({.separator = true});
        else
            entries.push_back({text, info.wID, (info.fState & MFS_GRAYED) != 0, false});
    }
    DestroyMenu(menu);
    return entries;
}

inline std::wstring shown_tip(HWND window) {
    return reinterpret_cast<const wchar_t*>(SendMessageW(window, tip_query, 0, 0));
}

}  // namespace velotrix::platform::tray
