#pragma once
// Small text helpers for reading what external tools print.

#include "common/utf8.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace velotrix::remote {

// Without surrounding Unicode white space, as a string to build messages with.
inline std::string trim(std::string_view text) { return std::string(trim_space(text)); }
// The last line that is not blank, trimmed; empty when there is none.
std::string last_nonblank_line(std::string_view text);
// Splits at runs of Unicode white space; empty words never appear.
std::vector<std::string> split_whitespace(std::string_view text);

}  // namespace velotrix::remote
