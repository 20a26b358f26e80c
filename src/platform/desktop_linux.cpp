#include "platform/desktop.hpp"

#include "platform/process.hpp"

namespace velotrix::platform {

// The desktop entry installed with the program declares the scheme's handler.
std::expected<bool, std::string> register_link_scheme(const std::string&, const std::string&,
                                                      const std::filesystem::path&) {
    return false;
}

std::optional<std::filesystem::path> app_browser() {
    for (const char* name : {"chromium", "chromium-browser", "google-chrome"})
        if (auto found = find_on_path(name)) return found;
    return std::nullopt;
}

}  // namespace velotrix::platform
