#pragma once
// The one way the platform layer words an operating-system failure: the system's own text and
// its number, "No such file or directory (os error 2)".

#include <cstring>
#include <string>

namespace velotrix::platform {

// The C library's text for an errno value.
inline std::string errno_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace velotrix::platform
