#pragma once
// Libraries loaded at run time, for features that only some systems can offer (a status icon):
// the program starts and runs without them.

#include <expected>
#include <span>
#include <string>

namespace velotrix::platform {

// The library's handle, or null when the system does not have it. It stays loaded until the
// program ends: code from it may still be on a stack or in a callback.
void* load_library(const std::string& name);
// Loads a library whose file the program carries inside itself (`image`), so that the program
// stays one file while the libraries that one links load only when it is needed. It stays loaded
// until the program ends. Answers its handle, or why it cannot load (a library it links missing).
std::expected<void*, std::string> load_library_image(std::span<const unsigned char> image, const std::string& name);
// An entry point of a loaded library, or null.
void* library_symbol(void* library, const std::string& name);

}  // namespace velotrix::platform
