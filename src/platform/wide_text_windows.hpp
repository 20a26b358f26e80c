/*
 * Converts text both ways by calling the Windows conversion twice, first with no buffer to learn
 * the length, then to fill a string of exactly that size.
 */
#pragma once
// UTF-8 to and from the UTF-16 that Windows' own calls take (platform files only).

#include <windows.h>

#include <string>
#include <string_view>

namespace velotrix::platform {

inline std::wstring widen(std::string_view s) {
    // The Windows call fails on a length of 0, so empty text returns before it.
    if (s.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

inline std::string narrow(std::wstring_view w) {
    if (w.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace velotrix::platform
