#include "shell/window/frame_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace velotrix::window {
namespace {

namespace fs = std::filesystem;

class FrameFilesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("velotrix_frames_" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "out");
        fs::create_directories(dir_ / "other");
        write(dir_ / "out" / "frame_0001.png", "PNG-1");
        write(dir_ / "out" / "notes.txt", "private");
        write(dir_ / "other" / "frame_0001.png", "PNG-other");
        write(dir_ / "secret", "key");
        // Where this user may make links (not on Windows without developer mode); frame 2 is
        // refused either way.
        std::error_code no_links;
        fs::create_symlink(dir_ / "secret", dir_ / "out" / "frame_0002.png", no_links);
    }
    void TearDown() override { fs::remove_all(dir_); }
    static void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    fs::path dir_;
};

TEST_F(FrameFilesTest, ServesOnlyFrameFilesOfAllowedFolders) {
    FrameFolders folders;
    const std::string out = folders.allow((dir_ / "out").string() + "/");
    EXPECT_EQ(out, "/frames/0/");
    EXPECT_EQ(folders.allow((dir_ / "out").string()), out);  // the same folder keeps its prefix

    auto served = folders.serve(out + "frame_0001.png");
    ASSERT_TRUE(served) << served.error();
    EXPECT_EQ(served->body, "PNG-1");
    EXPECT_EQ(served->mime, "image/png");

    for (std::string refused :
         {out + "frame_0002.png",           // a link, wherever it points
          out + "notes.txt",                // not a frame
          out + "../other/frame_0001.png",  // out of the folder
          out + "frame_0001.png/..", out + "frame_01.png",
          std::string("/frames/1/frame_0001.png"),  // a folder never allowed
          std::string("/frames/x/frame_0001.png"), std::string("/frames/0"), out + "frame_0003.png"}) {  // not there
        SCOPED_TRACE(refused);
        EXPECT_FALSE(folders.serve(refused));
    }
    EXPECT_TRUE(FrameFolders::is_frame_path(out + "frame_0001.png"));
    EXPECT_FALSE(FrameFolders::is_frame_path("/index.html"));
}

}  // namespace
}  // namespace velotrix::window
