// Files on Windows: owner-only key files, atomic replacement, regular files only.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/files.hpp"

namespace velotrix::platform {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder named after it, emptied before use. TearDown passes an error code, so a
// file that cannot be removed does not throw out of the fixture.
class WindowsFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               (std::string("velotrix-files-") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path dir_;
};

// Returns the SID of the account running the test as text, for comparison with the one in the
// file's access list.
std::wstring current_user_sid() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    // The first call passes no buffer and only yields the size needed; the second fills the
    // buffer.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buf(size);
    GetTokenInformation(token, TokenUser, buf.data(), size, &size);
    CloseHandle(token);
    wchar_t* text = nullptr;
    // User.Sid points into buf, so buf must live until the conversion is done. The text is
    // allocated by the system and must go back through LocalFree.
    ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text);
    std::wstring sid = text;
    LocalFree(text);
    return sid;
}

// Wine's ntdll exports this function and the one in Windows does not.
bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

// The old content is longer than the new, so comparing the whole file also shows that no tail of
// the old one remains.
TEST_F(WindowsFiles, PrivateFileReplacesWhatWasThere) {
    const auto key = dir_ / "id_velotrix";
    std::ofstream(key) << "old, maybe readable by all";
    ASSERT_TRUE(write_private_file(key, "-----BEGIN KEY-----\n"));
    EXPECT_EQ(read(key), "-----BEGIN KEY-----\n");
}

// The access list is part of the creation, so no moment exists in which others could read the key.
// Wine answers with an access list made up from the Unix mode bits, whatever was set, so this
// runs on Windows only.
TEST_F(WindowsFiles, PrivateFileAccessListNamesOnlyTheUser_NotShownUnderWine) {
    if (under_wine()) GTEST_SKIP() << "Wine does not keep a file's access list; shown on Windows only";
    const auto key = dir_ / "id_velotrix";
    ASSERT_TRUE(write_private_file(key, "-----BEGIN KEY-----\n"));

    PACL dacl = nullptr;
    // dacl will point into the memory of sd, so sd is freed last, after the entries have been
    // read.
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetNamedSecurityInfoW(key.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                    nullptr, &sd),
              ERROR_SUCCESS);
    ASSERT_NE(dacl, nullptr);
    // Exactly one entry, checked below to be an allowing one for the current user: nobody else is
    // granted access, not even through a group or an inherited entry.
    EXPECT_EQ(dacl->AceCount, 1);
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, 0, &ace));
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    wchar_t* sid = nullptr;
    // The SID is stored inside the entry, starting at SidStart, so its address serves as the SID
    // pointer.
    ASSERT_TRUE(ConvertSidToStringSidW(reinterpret_cast<PSID>(&allowed->SidStart), &sid));
    EXPECT_EQ(std::wstring(sid), current_user_sid());
    LocalFree(sid);
    LocalFree(sd);
}

// The first call finds no target and goes through MoveFileExW, the second finds one and goes
// through ReplaceFileW.
TEST_F(WindowsFiles, AtomicReplaceCreatesAndReplaces) {
    const auto config = dir_ / "config";
    ASSERT_TRUE(replace_file_atomically(config, "first\n"));
    EXPECT_EQ(read(config), "first\n");
    ASSERT_TRUE(replace_file_atomically(config, "second\n"));
    EXPECT_EQ(read(config), "second\n");
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(WindowsFiles, OnlyRegularFilesAreOpened) {
    std::ofstream(dir_ / "frame.png", std::ios::binary) << "12345";
    auto file = open_regular_no_follow(dir_ / "frame.png");
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->size(), 5u);
    // Reads through the resolved name while the RegularFile is still open, which works because it
    // shares read access.
    EXPECT_EQ(read(file->path()), "12345");

    fs::create_directories(dir_ / "folder");
    // Takes the "access denied" branch of the open, which must turn into the common text.
    auto folder = open_regular_no_follow(dir_ / "folder");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "not a regular file");
    EXPECT_FALSE(is_regular_no_follow(dir_ / "folder"));

    auto missing = open_regular_no_follow(dir_ / "absent.png");
    ASSERT_FALSE(missing);
    // 2 is ERROR_FILE_NOT_FOUND: the folder exists and just the last component is missing.
    EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

}  // namespace
}  // namespace velotrix::platform
