/*
 * Checks the link registration and the browser search against the real registry, environment and
 * file system of the user running the tests. Names carry the process id so that runs at the same
 * time do not meet, and each test removes what it created.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/desktop.hpp"

namespace velotrix::platform {
namespace {

std::wstring read_text(const std::wstring& key, const wchar_t* name) {
    wchar_t value[1024] = {};
    DWORD bytes = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_REG_SZ, nullptr, value, &bytes) != ERROR_SUCCESS)
        return L"<none>";
    return value;
}

TEST(LinkScheme, RegisteredForThisUserOnceAndAgainWhenTheProgramMoved) {
    const std::string scheme = "velotrix-test-" + std::to_string(GetCurrentProcessId());
    const std::wstring key = L"Software\\Classes\\" + std::wstring(scheme.begin(), scheme.end());

    auto first = register_link_scheme(scheme, "Velotrix", L"C:\\Apps\\Velotrix\\velotrix.exe");
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(*first);
    EXPECT_EQ(read_text(key + L"\\shell\\open\\command", nullptr), L"\"C:\\Apps\\Velotrix\\velotrix.exe\" \"%1\"");
    EXPECT_EQ(read_text(key, L"URL Protocol"), L"");
    EXPECT_EQ(read_text(key, nullptr), L"URL:Velotrix");

    auto again = register_link_scheme(scheme, "Velotrix", L"C:\\Apps\\Velotrix\\velotrix.exe");
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again) << "an unchanged registration is left alone";

    // A different path changes the command, so the registration is written again; the blank in the
    // folder name also exercises the quoting.
    auto moved = register_link_scheme(scheme, "Velotrix", L"D:\\Velotrix 2\\velotrix.exe");
    ASSERT_TRUE(moved);
    EXPECT_TRUE(*moved);
    EXPECT_EQ(read_text(key + L"\\shell\\open\\command", nullptr), L"\"D:\\Velotrix 2\\velotrix.exe\" \"%1\"");
    // Takes the subkeys with it, which a plain key deletion would refuse to do.
    RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
}

TEST(AppBrowser, FindsEdgeInTheUsersOwnInstallation) {
    const auto folder =
        std::filesystem::temp_directory_path() / ("velotrix_edge_" + std::to_string(GetCurrentProcessId()));
    const auto edge = folder / "Microsoft" / "Edge" / "Application" / "msedge.exe";
    std::filesystem::create_directories(edge.parent_path());
    // The content does not matter, as the search only asks whether a regular file is there.
    std::ofstream(edge) << "MZ";
    const wchar_t* saved = _wgetenv(L"LOCALAPPDATA");
    // Copied before the variable is changed, since the pointer from _wgetenv may not survive that.
    const std::wstring before = saved ? saved : L"";
    _wputenv_s(L"LOCALAPPDATA", folder.wstring().c_str());
    auto found = app_browser();
    // The environment and the folder are put back before the assertions, so a failing one leaves
    // neither behind.
    _wputenv_s(L"LOCALAPPDATA", before.c_str());
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(found);
    // The system's own installation, when there is one, comes first.
    if (*found != edge) EXPECT_EQ(found->filename(), "msedge.exe");
}

}  // namespace
}  // namespace velotrix::platform
