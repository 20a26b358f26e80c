#pragma once
// Libraries loaded at run time, for features that only some systems can offer (a status icon):
// the program starts and runs without them.

#include <string>

namespace velotrix::platform {

// The library's handle, or null when the system does not have it. It stays loaded until the
// program ends: code from it may still be on a stack or in a callback.
void* load_library(const std::string& name);
// An entry point of a loaded library, or null.
void* library_symbol(void* library, const std::string& name);

}  // namespace velotrix::platform
