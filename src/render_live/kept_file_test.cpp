#include "render_live/kept_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace velotrix::render_live {
namespace {

namespace fs = std::filesystem;

TEST(KeptFile, ReplacedWholeAndReadBack) {
    fs::path dir = fs::temp_directory_path() / ("velotrix_kept_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::path file = dir / "app" / "render-jobs.json";

    auto none = read_kept_file(file);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);

    ASSERT_TRUE(replace_kept_file(file, R"([{"jobId":"a"}])"));
    ASSERT_TRUE(replace_kept_file(file, "[]"));
    auto read = read_kept_file(file);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, "[]");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "app"), fs::directory_iterator{}), 1)
        << "a temporary file stayed";

    EXPECT_FALSE(replace_kept_file(file, std::string(max_kept_file_bytes + 1, ' ')));
    EXPECT_EQ(*read_kept_file(file), "[]");  // a refused write leaves the old text

    fs::remove(file);
    // Where this user may make links (not on Windows without developer mode): one planted is not read through.
    std::ofstream(dir / "elsewhere") << "[]";
    std::error_code no_links;
    fs::create_symlink(fs::absolute(dir) / "elsewhere", file, no_links);
    if (!no_links) EXPECT_FALSE(read_kept_file(file));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace velotrix::render_live
