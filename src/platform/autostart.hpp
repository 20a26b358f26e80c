#pragma once
// Starting the program when the user logs in, for this user only. Linux: an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/<identifier>.desktop (XDG_CONFIG_HOME defaults to ~/.config);
// Windows: the value "Velotrix" under HKCU\Software\Microsoft\Windows\CurrentVersion\Run.
//
// What is on is read back from the system each time, never kept elsewhere, so the answer is what
// the next login will do: an entry naming another program file (one moved or removed since), or one
// the user disabled in the desktop's own settings, counts as off.

#include <expected>
#include <filesystem>
#include <string>

namespace velotrix::platform {

// The argument the program is started with at login.
inline constexpr const char* login_start_argument = "--hidden";

enum class StartAtLogin { Off, On };

// Whether the next login starts `program` (an absolute path) with `login_start_argument`.
std::expected<StartAtLogin, std::string> start_at_login(const std::filesystem::path& program);

// On: writes the entry naming `program`, replacing whatever was there (the file in one rename, a
// link put in its place replaced rather than followed). Off: removes it; already gone is fine.
std::expected<void, std::string> set_start_at_login(StartAtLogin state, const std::filesystem::path& program);

}  // namespace velotrix::platform
