// The GTK window is a module of its own, carried inside the program file: the web engine and the
// toolkit (some 180 libraries) load only when a window opens, never for `velotrix --version`,
// `invoke` or `seller`, and the program is still the one file that updates replace.

#include <memory>
#include <span>

#include "platform/library.hpp"
#include "shell/window/webview.hpp"

extern "C" const unsigned char velotrix_gtk_module[];
extern "C" const unsigned char velotrix_gtk_module_end[];

namespace velotrix::window {

bool pages_in_browser_only() { return false; }

std::expected<std::unique_ptr<Backend>, std::string> make_backend() {
    static const auto module = [] {
        const std::span<const unsigned char> image(velotrix_gtk_module, velotrix_gtk_module_end);
        return platform::load_library_image(image, "velotrix-window");
    }();
    if (!module) return std::unexpected(module.error());
    using Entry = Backend* (*)();
    auto entry = reinterpret_cast<Entry>(platform::library_symbol(*module, "velotrix_gtk_backend"));
    if (!entry) return std::unexpected(std::string("the window module has no entry point"));
    return std::unique_ptr<Backend>(entry());
}

}  // namespace velotrix::window
