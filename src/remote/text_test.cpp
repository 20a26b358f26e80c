/*
 * Checks trimming, last-line search and word splitting on mixed line ends, blank input and
 * non-ASCII spaces.
 */
#include "remote/text.hpp"

#include <gtest/gtest.h>

namespace velotrix::remote {
namespace {

TEST(RemoteText, TrimAndLastLine) {
    EXPECT_EQ(trim(" \t\xC2\xA0value\r\n"), "value");
    EXPECT_EQ(trim("  \n"), "");
    EXPECT_EQ(last_nonblank_line("first\n  second  \r\n\n   \n"), "second");
    EXPECT_EQ(last_nonblank_line(" \n\t"), "");
}

TEST(RemoteText, SplitsAtRunsOfUnicodeWhiteSpace) {
    // The bytes E3 80 80 encode U+3000, the only separator between "-3" and "-u".
    EXPECT_EQ(split_whitespace("  py  -3\xE3\x80\x80-u\t"), (std::vector<std::string>{"py", "-3", "-u"}));
    EXPECT_TRUE(split_whitespace(" \n ").empty());
}

}  // namespace
}  // namespace velotrix::remote
