#pragma once
// Who a process runs as, and access lists that name only the current user (platform files only).

#include <windows.h>
#include <sddl.h>

#include <expected>
#include <string>

#include "platform/handle_windows.hpp"
#include "platform/os_error_windows.hpp"

namespace velotrix::platform {

// The user a process runs as, as SID text ("S-1-5-21-...").
inline std::expected<std::wstring, std::string> user_sid(HANDLE process) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return std::unexpected(windows_error_text(GetLastError()));
    Handle token(raw);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
        return std::unexpected(windows_error_text(GetLastError()));
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text))
        return std::unexpected(windows_error_text(GetLastError()));
    std::wstring sid = text;
    LocalFree(text);
    return sid;
}

// A security descriptor whose access list grants the current user `rights` ("FA" all file
// rights, "GA" all rights) and nobody else anything, with inherited entries blocked.
class OwnerOnly {
public:
    explicit OwnerOnly(const wchar_t* rights = L"FA") {
        auto sid = user_sid(GetCurrentProcess());
        if (!sid) return;
        std::wstring sddl = L"O:" + *sid + L"D:P(A;;" + rights + L";;;" + *sid + L")";
        ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor_, nullptr);
    }
    ~OwnerOnly() {
        if (descriptor_) LocalFree(descriptor_);
    }
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;
    bool ok() const { return descriptor_ != nullptr; }
    SECURITY_ATTRIBUTES* attributes() {
        attributes_ = {sizeof attributes_, descriptor_, FALSE};
        return &attributes_;
    }

private:
    PSECURITY_DESCRIPTOR descriptor_ = nullptr;
    SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace velotrix::platform
