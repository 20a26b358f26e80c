/*
 * Keeps the login entry as one value under the current user's Run key, holding the quoted program
 * path and the login argument. Reading rebuilds that command line, compares it with the stored
 * text, and then checks a second key for the user's own "disabled" mark. Switching on writes the
 * value first and clears that mark after it; switching off deletes only the Run value.
 */
#include <windows.h>

#include <cstdint>
#include <vector>

#include "build_config.hpp"
#include "platform/autostart.hpp"
#include "platform/os_error_windows.hpp"
#include "platform/registry_windows.hpp"
#include "platform/wide_text_windows.hpp"

namespace velotrix::platform {

namespace fs = std::filesystem;

namespace {

const wchar_t* const run_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Where Task Manager's Startup page keeps which Run values the user disabled.
const wchar_t* const approved_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

std::wstring value_name() { return widen(config::product_name); }

// Used for both writing and comparing, so the two agree. The quotes keep a path with spaces in one
// piece, and need no escaping since a Windows file name cannot contain one.
std::wstring command_line(const fs::path& program) {
    return L"\"" + program.wstring() + L"\" " + widen(login_start_argument);
}

std::expected<void, std::string> checked(const fs::path& program) {
    if (!program.is_absolute())
        return std::unexpected("a relative path cannot start the program at login: " + narrow(program.wstring()));
    return {};
}

// Task Manager marks a disabled value with an odd first byte (2: enabled, 3: disabled).
bool disabled_by_user() {
    // A value that is missing, of another type or longer than 64 bytes makes the call fail, and
    // counts as not disabled.
    std::uint8_t data[64] = {};
    DWORD bytes = sizeof data;
    if (RegGetValueW(HKEY_CURRENT_USER, approved_key, value_name().c_str(), RRF_RT_REG_BINARY, nullptr, data, &bytes) !=
        ERROR_SUCCESS)
        return false;
    return bytes > 0 && (data[0] & 1) != 0;
}

// A value or key that is not there counts as deleted, so switching off twice succeeds.
std::expected<void, std::string> delete_value(const wchar_t* key) {
    LSTATUS status = RegDeleteKeyValueW(HKEY_CURRENT_USER, key, value_name().c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND && status != ERROR_PATH_NOT_FOUND)
        return std::unexpected(windows_error_text(static_cast<DWORD>(status)));
    return {};
}

}  // namespace

std::expected<StartAtLogin, std::string> start_at_login(const fs::path& program) {
    if (auto ok = checked(program); !ok) return std::unexpected(ok.error());
    auto value = registry_text(HKEY_CURRENT_USER, run_key, value_name().c_str());
    if (!value) return StartAtLogin::Off;
    // File names on Windows do not tell case apart.
    const std::wstring expected = command_line(program);
    // TRUE ignores case over the whole command line, the argument included.
    if (CompareStringOrdinal(value->c_str(), static_cast<int>(value->size()), expected.c_str(),
                             static_cast<int>(expected.size()), TRUE) != CSTR_EQUAL)
        return StartAtLogin::Off;
    return disabled_by_user() ? StartAtLogin::Off : StartAtLogin::On;
}

std::expected<void, std::string> set_start_at_login(StartAtLogin state, const fs::path& program) {
    // Comes before the path check, so the entry can be removed whatever `program` holds.
    if (state == StartAtLogin::Off) return delete_value(run_key);
    if (auto ok = checked(program); !ok) return std::unexpected(ok.error());
    const std::wstring data = command_line(program);
    // The size is in bytes and includes the terminating null: 10 characters make (10 + 1) * 2 =
    // 22.
    LSTATUS status = RegSetKeyValueW(HKEY_CURRENT_USER, run_key, value_name().c_str(), REG_SZ, data.c_str(),
                                     static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) return std::unexpected(windows_error_text(static_cast<DWORD>(status)));
    // Switched on here, so an earlier "disabled" from Task Manager no longer holds.
    return delete_value(approved_key);
}

}  // namespace velotrix::platform
