/*
 * Readies the standard streams of a Windows process and reads its arguments again as UTF-8. Output
 * or error streams without a handle lead to the parent's console, if it has one; after that all
 * three streams are set to binary.
 */
#include <windows.h>
#include <shellapi.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <string_view>

#include "platform/console.hpp"

namespace velotrix::platform {

namespace {
// GetStdHandle gives null when the process has no such handle and INVALID_HANDLE_VALUE when the
// call fails.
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
    // A console shows the UTF-8 the program writes as such.
    if (GetConsoleWindow()) SetConsoleOutputCP(CP_UTF8);
    // Has to follow the freopen calls, which open their streams in text mode again.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    _setmode(_fileno(stdin), _O_BINARY);
}

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    // If the command line cannot be split, main's own arguments are passed on unconverted.
    if (!wide) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        std::wstring_view w(wide[i]);
        // The first call only measures and the second fills. The length is passed explicitly, so n
        // counts no terminating null.
        int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
        std::string arg(static_cast<std::size_t>(n), '\0');
        WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), arg.data(), n, nullptr, nullptr);
        out.push_back(std::move(arg));
    }
    LocalFree(wide);
    return out;
}

}  // namespace velotrix::platform
