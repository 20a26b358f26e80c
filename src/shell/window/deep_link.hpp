#pragma once
// The "velotrix://" links a launch carries.

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velotrix::window {

inline constexpr const char* link_scheme = "velotrix";
inline constexpr const char* link_prefix = "velotrix://";

// The first argument (program path included in the scan) that starts with "velotrix://".
std::optional<std::string> first_deep_link(std::span<const std::string> args);

// Every link among the arguments after the program path, in order.
std::vector<std::string> launch_links(std::span<const std::string> args);

}  // namespace velotrix::window
