/*
 * Checks which ids are accepted as folder names and how a file from before accounts changes hands.
 * The first test only builds paths, while the second works in a real folder that fresh_dir empties
 * first. Its steps build on one another: alice must ask before bob for the takeover to be hers.
 */
#include "platform/accounts.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace velotrix::platform {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

fs::path fresh_dir() {
    fs::path dir = fs::path(::testing::TempDir()) / "velotrix_accounts_test";
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

TEST(AccountFolders, OnlyPlainIdsNameAFolderUnderTheAppData) {
    const fs::path app = "/data/app";
    EXPECT_EQ(account_dir(app, "3f2a-11ee_B7").value(), app / "accounts" / "3f2a-11ee_B7");
    for (std::string_view bad : {"", "..", ".", "a/b", "a\\b", "../other", "a b", "é", "C:x"})
        EXPECT_FALSE(account_dir(app, bad)) << bad;
    // One character past the limit of 128, with each character allowed in itself, so only the
    // length can refuse it.
    EXPECT_FALSE(account_dir(app, std::string(129, 'a')));
    EXPECT_FALSE(account_file(app, "../x", "hosting.json"));
}

TEST(AccountFolders, TheFirstAccountTakesOverAFileKeptBeforeAccounts) {
    const fs::path app = fresh_dir();
    // The unnamed stream closes at the end of the statement, so the content is written out before
    // account_file looks for it.
    std::ofstream(app / "render-jobs.json") << "[\"old\"]";
    auto first = account_file(app, "alice", "render-jobs.json");
    ASSERT_TRUE(first);
    EXPECT_EQ(read_file(*first), "[\"old\"]");
    EXPECT_FALSE(fs::exists(app / "render-jobs.json"));
    auto second = account_file(app, "bob", "render-jobs.json");
    ASSERT_TRUE(second);
    EXPECT_FALSE(fs::exists(*second)) << "the next account starts empty";

    // An account that has its own file keeps it; an old file appearing later is not mixed in.
    std::ofstream(app / "render-jobs.json") << "[\"stray\"]";
    EXPECT_EQ(read_file(*account_file(app, "alice", "render-jobs.json")), "[\"old\"]");

    // A link planted where the old file was is not taken over.
    fs::remove(app / "render-jobs.json");
    // The target is never created, so the link dangles.
    fs::create_symlink(app / "elsewhere", app / "hosting.json");
    auto linked = account_file(app, "carol", "hosting.json");
    ASSERT_TRUE(linked);
    // Plain exists would follow a moved link to its missing target and answer false either way;
    // symlink_status sees the link itself.
    EXPECT_FALSE(fs::exists(fs::symlink_status(*linked)));
    fs::remove_all(app);
}

}  // namespace
}  // namespace velotrix::platform
