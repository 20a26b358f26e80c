#pragma once
// The one way the platform layer words an operating-system failure: the system's own text and
// its number, "No such file or directory (os error 2)".

#include <string>
#include <system_error>

namespace velotrix::platform {

inline std::string error_code_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// The C library's text for an errno value.
inline std::string errno_text(int err) { return error_code_text(std::error_code(err, std::generic_category())); }

}  // namespace velotrix::platform
