#pragma once
// Reading a text value of the registry (platform files only).

#include <windows.h>

#include <optional>
#include <string>

namespace velotrix::platform {

// The REG_SZ value `name` (nullptr: the key's default value) of `key`, or nothing.
inline std::optional<std::wstring> registry_text(HKEY root, const std::wstring& key, const wchar_t* name) {
    DWORD bytes = 0;
    if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS) return {};
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    if (RegGetValueW(root, key.c_str(), name, RRF_RT_REG_SZ, nullptr, value.data(), &bytes) != ERROR_SUCCESS) return {};
    value.resize(wcsnlen(value.c_str(), value.size()));
    return value;
}

}  // namespace velotrix::platform
