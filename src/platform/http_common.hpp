#pragma once
// Pieces both HTTP clients share (the libcurl one and the WinHTTP one).

#include <cstddef>
#include <string>
#include <string_view>

namespace velotrix::platform {

std::string http_lower(std::string s);
// Without surrounding blanks and line ends.
std::string http_trim(std::string_view s);
// "1 MiB", "64 KiB", "100 bytes": the in-memory body limit in failure texts.
std::string http_size_text(std::size_t bytes);

}  // namespace velotrix::platform
