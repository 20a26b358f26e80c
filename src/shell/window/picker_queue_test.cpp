/*
 * Writes a small answer file, takes its answers one by one, then appends to it and checks that the
 * same queue finds the new line.
 */
#include "shell/window/picker_queue.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace velotrix::window {
namespace {

TEST(PickerQueue, AnswersLineByLineAndSeesAppendedLines) {
    auto file = std::filesystem::path(::testing::TempDir()) / ("velotrix-picks-" + std::to_string(::getpid()) + ".txt");
    { std::ofstream(file) << "/scenes/a.blend\n\n/out/one\t/out/two\n"; }
    PickerQueue picks(file);
    EXPECT_EQ(picks.next(false), "/scenes/a.blend");
    EXPECT_TRUE(picks.next(false).is_null());  // empty line: cancelled
    EXPECT_EQ(picks.next(true), (json::Json{"/out/one", "/out/two"}));
    // This miss must not advance the queue, or the line appended next would be passed over.
    EXPECT_TRUE(picks.next(false).is_null());  // used up
    { std::ofstream(file, std::ios::app) << "/later\n"; }
    EXPECT_EQ(picks.next(false), "/later");
    std::filesystem::remove(file);
}

}  // namespace
}  // namespace velotrix::window
