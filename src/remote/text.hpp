#pragma once
// Small text helpers for reading what external tools print.

#include <string>
#include <string_view>
#include <vector>

namespace velotrix::remote {

// Tool output decoded as UTF-8, every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Without surrounding white space (ASCII white space and the UTF-8 forms of Unicode white space).
std::string trim(std::string_view text);
// The last line that is not blank, trimmed; empty when there is none.
std::string last_nonblank_line(std::string_view text);
// Splits at runs of Unicode white space; empty words never appear.
std::vector<std::string> split_whitespace(std::string_view text);
// The operating system's description of an errno value: "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

}  // namespace velotrix::remote
