#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/console.hpp"

namespace velotrix::platform {

namespace {
bool usable(DWORD which) {
    HANDLE h = GetStdHandle(which);
    return h && h != INVALID_HANDLE_VALUE;
}
}  // namespace

void attach_console() {
    // Streams redirected by the parent (a pipe, a file) are already set and stay as they are.
    if (!usable(STD_OUTPUT_HANDLE) || !usable(STD_ERROR_HANDLE)) {
        if (AttachConsole(ATTACH_PARENT_PROCESS)) {
            if (!usable(STD_OUTPUT_HANDLE)) std::freopen("CONOUT$", "w", stdout);
            if (!usable(STD_ERROR_HANDLE)) std::freopen("CONOUT$", "w", stderr);
            if (!usable(STD_INPUT_HANDLE)) std::freopen("CONIN$", "r", stdin);
        }
    }
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
}

}  // namespace velotrix::platform
