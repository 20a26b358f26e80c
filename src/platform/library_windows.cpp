#include <windows.h>

#include "platform/library.hpp"
#include "platform/wide_text_windows.hpp"

namespace velotrix::platform {

void* load_library(const std::string& name) {
    // Only the system's folder: a library of the same name beside the program or in the current
    // folder must not be picked up instead.
    return reinterpret_cast<void*>(LoadLibraryExW(widen(name).c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

// Windows programs carry no library images: what they load at run time is the system's.
std::expected<void*, std::string> load_library_image(std::span<const unsigned char>, const std::string& name) {
    return std::unexpected(name + " cannot be loaded from the program's own file on this system");
}

void* library_symbol(void* library, const std::string& name) {
    if (!library) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name.c_str()));
}

}  // namespace velotrix::platform
