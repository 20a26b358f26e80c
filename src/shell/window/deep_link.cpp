/*
 * Picks out of a launch's arguments those that begin with the link prefix, compared byte for byte.
 */
#include "shell/window/deep_link.hpp"

namespace velotrix::window {

std::optional<std::string> first_deep_link(std::span<const std::string> args) {
    for (const auto& arg : args)
        if (arg.starts_with(link_prefix)) return arg;
    return std::nullopt;
}

std::vector<std::string> launch_links(std::span<const std::string> args) {
    std::vector<std::string> links;
    // Index 0 is the program path; with an empty list the loop does not run.
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i].starts_with(link_prefix)) links.push_back(args[i]);
    return links;
}

}  // namespace velotrix::window
