#pragma once
// Turning a configured command text ("py -3", "python3") into a program and its arguments.

#include <string>
#include <string_view>
#include <vector>

namespace velotrix::seller {

struct CommandLine {
    std::string program;
    std::vector<std::string> args;
};

// Splits at runs of Unicode white space (no quoting). A text without words gives "python" with
// no arguments, so a blank interpreter setting still names an interpreter.
CommandLine split_command_line(std::string_view text);

}  // namespace velotrix::seller
