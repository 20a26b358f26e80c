#include "remote/text.hpp"

#include <gtest/gtest.h>

namespace velotrix::remote {
namespace {

TEST(RemoteText, LossyDecodingReplacesEachInvalidSequence) {
    EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
    EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    // A truncated three-byte sequence is one replacement, not two.
    EXPECT_EQ(utf8_lossy("x\xE2\x82"), "x\xEF\xBF\xBD");
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));  // overlong
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
    EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
}

TEST(RemoteText, TrimAndLastLine) {
    EXPECT_EQ(trim(" \t\xC2\xA0value\r\n"), "value");
    EXPECT_EQ(trim("  \n"), "");
    EXPECT_EQ(last_nonblank_line("first\n  second  \r\n\n   \n"), "second");
    EXPECT_EQ(last_nonblank_line(" \n\t"), "");
}

TEST(RemoteText, SplitsAtRunsOfUnicodeWhiteSpace) {
    EXPECT_EQ(split_whitespace("  py  -3\xE3\x80\x80-u\t"), (std::vector<std::string>{"py", "-3", "-u"}));
    EXPECT_TRUE(split_whitespace(" \n ").empty());
}

}  // namespace
}  // namespace velotrix::remote
