#include <dlfcn.h>

#include "platform/library.hpp"

namespace velotrix::platform {

void* load_library(const std::string& name) { return dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL); }

void* library_symbol(void* library, const std::string& name) {
    return library ? dlsym(library, name.c_str()) : nullptr;
}

}  // namespace velotrix::platform
