// Files others write into, on Windows: a reparse point (symbolic link, junction) in the last
// component is opened as itself and refused, and the file is held without delete or write sharing,
// so its name cannot be swapped while it is open.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <utility>

#include "platform/files.hpp"

namespace velotrix::platform {

namespace {

const char* const not_regular = "not a regular file";

std::string os_error(DWORD err) {
    char text[512] = {0};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err, 0, text,
                             sizeof text, nullptr);
    std::string out(text, n);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == '.')) out.pop_back();
    return out + " (os error " + std::to_string(err) + ")";
}

bool plain_file(DWORD attributes) {
    return !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE));
}

}  // namespace

bool is_regular_no_follow(const std::filesystem::path& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && plain_file(attributes);
}

RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) _close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

RegularFile::~RegularFile() {
    if (fd_ >= 0) _close(fd_);
}

// The name the open handle resolves to; it cannot change while the handle refuses delete sharing.
std::filesystem::path RegularFile::path() const {
    HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
    wchar_t buf[32768];
    DWORD n = GetFinalPathNameByHandleW(h, buf, 32768, FILE_NAME_NORMALIZED);
    if (n == 0 || n >= 32768) return {};
    return std::filesystem::path(std::wstring(buf, n));
}

std::expected<RegularFile, std::string> open_regular_no_follow(const std::filesystem::path& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        if (err == ERROR_ACCESS_DENIED && !is_regular_no_follow(path)) return std::unexpected(std::string(not_regular));
        return std::unexpected(os_error(err));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info) || !plain_file(info.dwFileAttributes) || GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return std::unexpected(std::string(not_regular));
    }
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return std::unexpected(std::string("could not open the file"));
    }
    RegularFile file(fd, (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    return file;
}

}  // namespace velotrix::platform
