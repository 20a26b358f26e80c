#include "seller/command_line.hpp"

#include <gtest/gtest.h>

#include "common/utf8.hpp"

namespace velotrix::seller {
namespace {

struct SplitCase {
    const char* text;
    std::string program;
    std::vector<std::string> args;
};

TEST(SplitCommandLine, SplitsAtRunsOfUnicodeWhiteSpace) {
    const SplitCase cases[] = {
        {"py -3", "py", {"-3"}},
        {"python3", "python3", {}},
        {"  python3 \t -u\n-X  dev  ", "python3", {"-u", "-X", "dev"}},
        // NO-BREAK SPACE, IDEOGRAPHIC SPACE and LINE SEPARATOR separate words too.
        {"py\xC2\xA0-3\xE3\x80\x80-u\xE2\x80\xA8x", "py", {"-3", "-u", "x"}},
        // Non-space multi-byte characters stay inside their word.
        {"C:\\Prüfung\\python.exe -3", "C:\\Prüfung\\python.exe", {"-3"}},
        {"", "python", {}},
        {" \t\r\n\xC2\xA0 ", "python", {}},
    };
    for (const auto& c : cases) {
        auto line = split_command_line(c.text);
        EXPECT_EQ(line.program, c.program) << c.text;
        EXPECT_EQ(line.args, c.args) << c.text;
    }
}

TEST(SplitCommandLine, KeepsInvalidBytesInsideWords) {
    // "\x62" is "b", written as an escape so it cannot join the byte before it.
    auto line = split_command_line("a\xFF\x62 c");
    EXPECT_EQ(line.program, "a\xFF\x62");
    EXPECT_EQ(line.args, std::vector<std::string>{"c"});
}

}  // namespace
}  // namespace velotrix::seller
