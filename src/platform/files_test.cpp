/*
 * Tests the file functions against a real file system. The RegularFileTest cases share a scratch
 * folder that is rebuilt for each test, while the Durability tests make and remove their own. The
 * durability order test has two roles in one body: the outer run starts the same executable under
 * strace with an environment variable set, and the inner run sees that variable, does the writes
 * and exits. The outer run then parses the trace and compares the order of calls.
 */
#include "platform/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

#include "platform/process.hpp"
#include "platform/sysinfo.hpp"

namespace velotrix::platform {
namespace {

namespace fs = std::filesystem;

// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and the
// file closed before the function returns. An existing file is truncated.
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
        // The pid keeps test processes running side by side apart; the remove_all clears what an
        // aborted run with the same pid may have left.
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
    // One table drives both functions: an empty error means is_regular_no_follow says true and the
    // open succeeds, any other text means false and exactly that error.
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
            // "PNG bytes" is 9 characters long.
            EXPECT_EQ(file->size(), 9u);
        } else {
            ASSERT_FALSE(file);
            EXPECT_EQ(file.error(), c.error);
        }
    }
    // A character device exists and can be opened, yet is not a regular file.
    EXPECT_FALSE(is_regular_no_follow("/dev/null"));
    EXPECT_FALSE(open_regular_no_follow("/dev/null"));
}

// The opened file keeps being the one that was checked, whatever happens to its name later.
TEST_F(RegularFileTest, PathNamesTheOpenedFileNotItsName) {
    write_file(dir_ / "frame", "PNG bytes");
    write_file(dir_ / "key", "PRIVATE KEY");
    auto file = open_regular_no_follow(dir_ / "frame");
    ASSERT_TRUE(file) << file.error();
    // The name now leads to the key file, while the descriptor still holds the unlinked inode,
    // which lives on until its last descriptor is closed.
    fs::remove(dir_ / "frame");
    fs::create_symlink(dir_ / "key", dir_ / "frame");

    EXPECT_EQ(read_file(file->path()), "PNG bytes");
    // Moving hands over the same descriptor number, so the path under /proc/self/fd stays valid
    // for the new owner.
    auto moved = std::move(*file);
    EXPECT_EQ(read_file(moved.path()), "PNG bytes");
}

// A power cut cannot run in a test, so the order of the system calls that make a write survive
// one is checked instead, as strace sees them: the content on the disk before the rename gives it
// its name, and the folder (which holds the name) on the disk before the call answers. The test
// runs itself under strace for the writes.
TEST(Durability, WritesReachTheDiskBeforeTheyCount) {
    // The inner run. _Exit skips the rest of gtest, and the codes 2 and 3 tell which of the two
    // writes failed.
    if (auto dir = env_var("VELOTRIX_TEST_DURABLE_DIR")) {
        const fs::path folder = *dir;
        if (!replace_file_atomically(folder / "hosting.json", "{}")) std::_Exit(2);
        write_file(folder / "frame_0001.png", "one");
        write_file(folder / "frame_0002.png", "two");
        if (!flush_to_disk({folder / "frame_0001.png", folder / "frame_0002.png"}, folder)) std::_Exit(3);
        std::_Exit(0);
    }
    auto strace = find_on_path("strace");
    if (!strace) GTEST_SKIP() << "no strace here";
    const fs::path folder = fs::path(::testing::TempDir()) / ("durable_" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    // The log lies beside the folder, not in it, so it needs its own removal below.
    const fs::path log = folder.string() + ".strace";
    // -f follows child threads and processes, -y prints the path behind each descriptor, which the
    // fsync pattern below relies on. The filter limits the inner run to this one test.
    auto traced = run({.argv = {strace->string(), "-f", "-y", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2",
                                "-o", log.string(), own_executable().string(),
                                "--gtest_filter=Durability.WritesReachTheDiskBeforeTheyCount"},
                       .env = {{"VELOTRIX_TEST_DURABLE_DIR", folder.string()}}});
    ASSERT_TRUE(traced) << traced.error();
    // Containers often forbid ptrace. That says nothing about the order of writes, so the test is
    // skipped rather than failed.
    if (!traced->status.success() && traced->err.find("ptrace") != std::string::npos)
        GTEST_SKIP() << "strace may not trace here: " << traced->err;
    ASSERT_TRUE(traced->status.success()) << traced->status.describe() << traced->err;

    // Each call as "fsync <path>" or "rename <from> <to>", in order.
    std::vector<std::string> calls;
    std::ifstream in(log);
    // Only calls that returned 0 match. The path is the part between the angle brackets, as in
    // fsync(3</tmp/a>) = 0.
    const std::regex fsync_line(R"(fsync\(\d+<([^>]*)>\) += 0)");
    // Covers rename, renameat and renameat2: the optional groups skip the directory descriptor
    // that the latter two put before each path.
    const std::regex rename_line(R"~(rename(?:at2?)?\((?:[^,]*, )?"([^"]*)", (?:[^,]*, )?"([^"]*)".*\) += 0)~");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, fsync_line))
            calls.push_back("fsync " + m[1].str());
        else if (std::regex_search(line, m, rename_line))
            calls.push_back("rename " + m[1].str() + " " + m[2].str());
    }
    fs::remove(log);
    // Three calls come from the replacement (fsync of the temporary file, rename, fsync of the
    // folder) and three from flush_to_disk (two files, then the folder).
    ASSERT_EQ(calls.size(), 6u) << ::testing::PrintToString(calls);
    const std::string target = (folder / "hosting.json").string();
    EXPECT_TRUE(calls[0].starts_with("fsync " + target + ".velotrix-")) << calls[0];
    // substr(6) cuts off "fsync " and leaves the temporary path, so the file renamed must be the
    // very one that was flushed.
    EXPECT_EQ(calls[1], "rename " + calls[0].substr(6) + " " + target);
    EXPECT_EQ(calls[2], "fsync " + folder.string());
    EXPECT_EQ(calls[3], "fsync " + (folder / "frame_0001.png").string());
    EXPECT_EQ(calls[4], "fsync " + (folder / "frame_0002.png").string());
    EXPECT_EQ(calls[5], "fsync " + folder.string());
    fs::remove_all(folder);
}

// Five entries, one to be removed: the file itself lacks the infix, other.json has another prefix,
// "elsewhere" does not match, and the link matches by name but is not a regular file.
TEST(Durability, LeftoversOfACutReplacementAreRemoved) {
    const fs::path folder = fs::path(::testing::TempDir()) / ("leftovers_" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    write_file(folder / "render-jobs.json", "[]");
    write_file(folder / "render-jobs.json.velotrix-a1B2c3", "[{");
    write_file(folder / "other.json.velotrix-a1B2c3", "{}");
    write_file(folder / "elsewhere", "x");
    fs::create_symlink(folder / "elsewhere", folder / "render-jobs.json.velotrix-link");
    EXPECT_EQ(remove_replace_leftovers(folder / "render-jobs.json"), 1);
    EXPECT_TRUE(fs::exists(folder / "render-jobs.json"));
    EXPECT_TRUE(fs::exists(folder / "other.json.velotrix-a1B2c3"));
    EXPECT_TRUE(fs::is_symlink(folder / "render-jobs.json.velotrix-link"));
    EXPECT_FALSE(fs::exists(folder / "render-jobs.json.velotrix-a1B2c3"));
    fs::remove_all(folder);
}

}  // namespace
}  // namespace velotrix::platform
