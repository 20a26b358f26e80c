#pragma once
// Windows' text for a GetLastError() value, in the form of errno_text (platform files only):
// "The system cannot find the file specified. (os error 2)".

#include <windows.h>

#include <string>

#include "platform/wide_text_windows.hpp"

namespace velotrix::platform {

inline std::string windows_error_text(DWORD err) {
    wchar_t* text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   err, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::wstring w = text ? text : L"unknown error";
    LocalFree(text);
    while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L'.')) w.pop_back();
    return narrow(w) + ". (os error " + std::to_string(err) + ")";
}

}  // namespace velotrix::platform
