#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace velotrix::platform {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class RegularFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) / ("files_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(RegularFileTest, OpensOnlyARegularFileItself) {
    write_file(dir_ / "frame", "PNG bytes");
    write_file(dir_ / "key", "PRIVATE KEY");
    fs::create_symlink(dir_ / "key", dir_ / "link");
    fs::create_symlink(dir_ / "absent", dir_ / "dangling");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    fs::create_directories(dir_ / "folder");
    struct Case {
        const char* name;
        std::string error;  // empty: opens
    };
    const Case cases[] = {
        {"frame", ""},
        {"link", "not a regular file"},
        {"dangling", "not a regular file"},
        {"fifo", "not a regular file"},  // refused without blocking for a writer
        {"folder", "not a regular file"},
        {"absent", "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_regular_no_follow(dir_ / c.name), c.error.empty());
        auto file = open_regular_no_follow(dir_ / c.name);
        if (c.error.empty()) {
            ASSERT_TRUE(file) << file.error();
            EXPECT_EQ(file->size(), 9u);
        } else {
            ASSERT_FALSE(file);
            EXPECT_EQ(file.error(), c.error);
        }
    }
    EXPECT_FALSE(is_regular_no_follow("/dev/null"));
    EXPECT_FALSE(open_regular_no_follow("/dev/null"));
}

// The opened file keeps being the one that was checked, whatever happens to its name later.
TEST_F(RegularFileTest, PathNamesTheOpenedFileNotItsName) {
    write_file(dir_ / "frame", "PNG bytes");
    write_file(dir_ / "key", "PRIVATE KEY");
    auto file = open_regular_no_follow(dir_ / "frame");
    ASSERT_TRUE(file) << file.error();
    fs::remove(dir_ / "frame");
    fs::create_symlink(dir_ / "key", dir_ / "frame");

    EXPECT_EQ(read_file(file->path()), "PNG bytes");
    auto moved = std::move(*file);
    EXPECT_EQ(read_file(moved.path()), "PNG bytes");
}

}  // namespace
}  // namespace velotrix::platform
