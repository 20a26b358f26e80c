// The program's own file and its replacement by an update, on both systems.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/files.hpp"
#include "platform/sysinfo.hpp"

namespace velotrix::platform {
namespace {

namespace fs = std::filesystem;

// Returns the bytes unchanged. A file that can't be opened gives an empty string, which matches
// neither "old" nor "new" below.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ProgramFile, DownloadFilesAreNewAndReplaceTheProgramInOneStep) {
    const auto dir = fs::temp_directory_path() / "velotrix-program-file";
    fs::remove_all(dir);
    fs::create_directories(dir);
    const auto target = dir / "velotrix-program";
    std::ofstream(target, std::ios::binary) << "old";

    auto first = create_unique_file(dir, ".velotrix-program.update-");
    auto second = create_unique_file(dir, ".velotrix-program.update-");
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second) << second.error();
    // Both calls use the same prefix while the first file still exists, so the second must pick
    // another name.
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(first->filename().string().starts_with(".velotrix-program.update-"));
    EXPECT_EQ(fs::file_size(*first), 0u);
    EXPECT_FALSE(create_unique_file(dir / "absent", "x-"));

    // A failed replacement leaves the program as it was.
    EXPECT_FALSE(replace_executable(dir / "no-download", target));
    EXPECT_EQ(read(target), "old");

    // The temporary stream closes at the end of the statement, so the new content is complete
    // before the file takes the target's place.
    std::ofstream(*first, std::ios::binary | std::ios::trunc) << "new";
    auto replaced = replace_executable(*first, target);
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(read(target), "new");
    // The download is moved and not copied, so its old name must be gone.
    EXPECT_FALSE(fs::exists(*first));
    fs::remove_all(dir);
}

TEST(ProgramFile, OwnExecutableIsThisTestProgram) {
    auto exe = own_executable();
    ASSERT_FALSE(exe.empty());
    EXPECT_TRUE(fs::is_regular_file(exe)) << exe;
    EXPECT_EQ(exe.parent_path(), executable_dir());
    // Only the start of the name is compared, because Windows adds ".exe".
    EXPECT_TRUE(exe.filename().string().starts_with("platform_test")) << exe;
}

}  // namespace
}  // namespace velotrix::platform
