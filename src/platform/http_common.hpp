#pragma once
// Pieces both HTTP clients share (the libcurl one and the WinHTTP one).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <system_error>
#include <vector>

#include "platform/http.hpp"

namespace velotrix::platform {

std::string http_lower(std::string s);
// Without surrounding blanks and line ends.
std::string http_trim(std::string_view s);
// "1 MiB", "64 KiB", "100 bytes": the in-memory body limit in failure texts.
std::string http_size_text(std::size_t bytes);

// The Content-Length among the (lower-cased) headers, when there is one that reads as a number.
std::optional<std::uint64_t> stated_length(const std::vector<std::pair<std::string, std::string>>& headers);

// Why `incoming` more bytes of a body streamed to a file may not follow the `written` ones: past
// the request's file limit (also when the answer states more than it), or past the length the
// answer states. Nullopt when they may.
std::optional<std::string> file_body_overflow(const HttpRequest& request, std::optional<std::uint64_t> stated,
                                              std::uint64_t written, std::uint64_t incoming);

// A failure of the local file a body comes from or goes to: the C library's error number and its text.
HttpFailure local_io_failure(int err);
HttpFailure local_io_failure(const std::error_code& ec);
// A failure of another kind with its text.
HttpFailure http_failure(HttpFailureKind kind, std::string text);

}  // namespace velotrix::platform
