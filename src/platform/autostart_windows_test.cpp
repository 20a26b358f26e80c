/*
 * Exercises the login entry on the current user's real registry keys, with no redirection. The
 * test is one sequence in which each step builds on the state before it: off, on, disabled by
 * hand, on again, off. It ends with the Run value removed.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/autostart.hpp"

namespace velotrix::platform {
namespace {

const wchar_t* const run_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
const wchar_t* const approved_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

std::wstring run_value() {
    wchar_t value[1024] = {};
    DWORD bytes = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, run_key, L"Velotrix", RRF_RT_REG_SZ, nullptr, value, &bytes) != ERROR_SUCCESS)
        return L"<none>";
    return value;
}

StartAtLogin state(const std::filesystem::path& program) {
    auto s = start_at_login(program);
    EXPECT_TRUE(s) << s.error();
    return s.value_or(StartAtLogin::Off);
}

TEST(Autostart, TheRunValueNamesTheProgramAndGoesWhenOff) {
    const std::filesystem::path program = L"C:\\Program Files\\Velotrix\\velotrix.exe";
    // Removes what an earlier run may have left, so the first reading starts from a known state.
    ASSERT_TRUE(set_start_at_login(StartAtLogin::Off, program));
    EXPECT_EQ(state(program), StartAtLogin::Off);

    ASSERT_TRUE(set_start_at_login(StartAtLogin::On, program));
    EXPECT_EQ(run_value(), L"\"C:\\Program Files\\Velotrix\\velotrix.exe\" --hidden");
    EXPECT_EQ(state(program), StartAtLogin::On);
    EXPECT_EQ(state(L"c:\\program files\\velotrix\\VELOTRIX.EXE"), StartAtLogin::On) << "names ignore case";
    EXPECT_EQ(state(L"D:\\Velotrix\\velotrix.exe"), StartAtLogin::Off) << "another copy of the program";

    // Disabled on Task Manager's Startup page: off, and on again clears that.
    const BYTE disabled[12] = {3};
    // Only the first byte is set, to 3, which is odd and so reads as disabled; the other eleven
    // are zero. The Run value itself stays in place.
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, approved_key, L"Velotrix", REG_BINARY, disabled, sizeof disabled),
              ERROR_SUCCESS);
    EXPECT_EQ(state(program), StartAtLogin::Off);
    ASSERT_TRUE(set_start_at_login(StartAtLogin::On, program));
    EXPECT_EQ(state(program), StartAtLogin::On);

    ASSERT_TRUE(set_start_at_login(StartAtLogin::Off, program));
    EXPECT_EQ(run_value(), L"<none>");
    EXPECT_EQ(state(program), StartAtLogin::Off);
    EXPECT_TRUE(set_start_at_login(StartAtLogin::Off, program)) << "already off";
}

}  // namespace
}  // namespace velotrix::platform
