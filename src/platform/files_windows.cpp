// Files others write into, on Windows: a reparse point (symbolic link, junction) in the last
// component is opened as itself and refused, and the file is held without delete or write sharing,
// so its name cannot be swapped while it is open.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>
#include <memory>
#include <utility>

#include "platform/files.hpp"
#include "platform/os_error_windows.hpp"
#include "platform/handle_windows.hpp"
#include "platform/security_windows.hpp"

namespace velotrix::platform {

namespace {

// Shared by the different refusals in open_regular_no_follow, so callers see the same text as on
// Linux.
const char* const not_regular = "not a regular file";

// A symbolic link or junction carries the reparse attribute, so it is refused here even if it
// leads to an ordinary file.
bool plain_file(DWORD attributes) {
    return !(attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE));
}

std::expected<void, std::string> write_all(HANDLE h, std::string_view content) {
    while (!content.empty()) {
        DWORD wrote = 0;
        // WriteFile takes a 32-bit count, so larger content is cut into pieces of at most 1 GiB:
        // 2.5 GiB goes out as 1, 1 and 0.5 GiB.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
        if (!WriteFile(h, content.data(), chunk, &wrote, nullptr))
            return std::unexpected(windows_error_text(GetLastError()));
        content.remove_prefix(wrote);
    }
    return {};
}

// Creates path (which must not exist) with the given security, writes content and flushes it.
std::expected<void, std::string> create_with(const std::filesystem::path& path, SECURITY_ATTRIBUTES* security,
                                             std::string_view content) {
    // CREATE_NEW fails if the name exists. Share mode 0 keeps others from opening the file until
    // the content is complete and the handle closed.
    Handle h(CreateFileW(path.c_str(), GENERIC_WRITE, 0, security, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.get() == INVALID_HANDLE_VALUE) {
        // release() only swaps a member, so GetLastError() below still gives the error of
        // CreateFileW.
        h.release();
        return std::unexpected(windows_error_text(GetLastError()));
    }
    auto written = write_all(h.get(), content);
    if (written && !FlushFileBuffers(h.get())) written = std::unexpected(windows_error_text(GetLastError()));
    // Opened without sharing, the file cannot be deleted while this handle is open, so closing
    // comes before DeleteFileW.
    h.reset();
    if (!written) DeleteFileW(path.c_str());
    return written;
}

}  // namespace

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
    // Copies char by char, which is enough for ASCII mode strings such as "rb".
    std::wstring wide_mode(mode, mode + std::strlen(mode));
    return _wfopen(path.c_str(), wide_mode.c_str());
}

// A file that was not there is fine; other delete errors, a missing folder among them, end the
// call before anything is created.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view content) {
    // A previous file (maybe with a wider access list, maybe a link) is removed rather than reused.
    if (!DeleteFileW(path.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND)
        return std::unexpected(windows_error_text(GetLastError()));
    OwnerOnly owner_only;
    if (!owner_only.ok()) return std::unexpected(windows_error_text(GetLastError()));
    return create_with(path, owner_only.attributes(), content);
}

std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& path, std::string_view content) {
    std::filesystem::path target = path;
    std::error_code ec;
    // The file behind a link is replaced, not the link, so the temporary file is also placed in
    // the folder of the real file.
    if (std::filesystem::is_symlink(path, ec)) {
        auto resolved = std::filesystem::weakly_canonical(path, ec);
        if (ec) return std::unexpected(ec.message());
        target = resolved;
    }
    // Picks the call further down: ReplaceFileW needs an existing target, MoveFileExW without the
    // replace flag needs a free name.
    const bool exists = GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES;
    // A sibling of the target stays on the same volume, which ReplaceFileW requires. For "config",
    // process 12 and tick count 3400 the name is config, the infix, then 12-3400;
    // remove_replace_leftovers matches on the part up to the infix.
    std::filesystem::path temp = target;
    temp +=
        widen(replace_temp_infix) + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(GetTickCount64());
    OwnerOnly owner_only;
    if (!owner_only.ok()) return std::unexpected(windows_error_text(GetLastError()));
    // create_with has flushed and closed the file by the time it returns, so the name changes
    // hands only after the content is written. On failure it has deleted its own file.
    if (auto created = create_with(temp, owner_only.attributes(), content); !created) return created;
    // ReplaceFileW keeps the replaced file's access list and attributes; a new file keeps owner-only.
    BOOL moved =
        exists ? ReplaceFileW(target.c_str(), temp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr)
               : MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
    if (!moved) {
        // Saved first, because DeleteFileW may overwrite the last error.
        DWORD err = GetLastError();
        DeleteFileW(temp.c_str());
        return std::unexpected(windows_error_text(err));
    }
    return {};
}

std::expected<std::filesystem::path, std::string> create_unique_file(const std::filesystem::path& folder,
                                                                     std::string_view stem) {
    // Threads draw different numbers from the atomic counter and processes differ by id. A name
    // that exists already uses up one of the 100 attempts, and the next number is tried.
    static std::atomic<unsigned> next{0};
    const std::string prefix = std::string(stem) + std::to_string(GetCurrentProcessId()) + "-";
    OwnerOnly owner_only;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto path = folder / std::filesystem::path(widen(prefix + std::to_string(next++)));
        Handle h(CreateFileW(path.c_str(), GENERIC_WRITE, 0, owner_only.attributes(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                             nullptr));
        // The handle closes on return, and the empty file stays to hold the name.
        if (h) return path;
        if (GetLastError() != ERROR_FILE_EXISTS) return std::unexpected(windows_error_text(GetLastError()));
    }
    return std::unexpected(std::string("no free file name"));
}

std::expected<void, std::string> replace_executable(const std::filesystem::path& file,
                                                    const std::filesystem::path& target) {
    // A running program cannot be replaced, but it can be renamed: the old one moves aside first.
    std::wstring aside = target.wstring() + L".old";
    // Clears the copy left by an earlier replacement. This may fail, for instance if there is
    // none, and the result is not needed.
    DeleteFileW(aside.c_str());
    // False on a first installation, when there is no target to move; the new file is then simply
    // moved in.
    bool moved_aside = MoveFileExW(target.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    if (!MoveFileExW(file.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DWORD err = GetLastError();
        // Puts the old program back under its name, so a failed replacement still leaves something
        // to start.
        if (moved_aside) MoveFileExW(aside.c_str(), target.c_str(), 0);
        return std::unexpected(windows_error_text(err));
    }
    return {};
}

std::expected<void, std::string> flush_to_disk(const std::vector<std::filesystem::path>& files,
                                               const std::filesystem::path&) {
    for (const auto& file : files) {
        // FlushFileBuffers needs a handle with write access, hence GENERIC_WRITE although nothing
        // is written. The reparse flag opens a link itself instead of its target.
        Handle h(CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
        if (h.h == INVALID_HANDLE_VALUE) {
            h.h = nullptr;
            return std::unexpected(windows_error_text(GetLastError()));
        }
        if (!FlushFileBuffers(h.h)) return std::unexpected(windows_error_text(GetLastError()));
    }
    return {};
}

int remove_replace_leftovers(const std::filesystem::path& file) {
    // The infix ends the prefix, so the file itself does not match, nor do leftovers of files with
    // other names.
    const std::wstring prefix = file.filename().wstring() + widen(replace_temp_infix);
    int removed = 0;
    std::error_code ec;
    const auto folder = file.parent_path().empty() ? std::filesystem::path(L".") : file.parent_path();
    // Errors go to ec instead of being thrown, and the loop ends on the first one; what was
    // removed until then is still counted.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().wstring().starts_with(prefix)) continue;
        if (!is_regular_no_follow(it->path())) continue;
        if (DeleteFileW(it->path().c_str())) ++removed;
    }
    return removed;
}

// GetFileAttributesW reports on a link itself, not its target, so plain_file can refuse it. A
// missing path gives false.
bool is_regular_no_follow(const std::filesystem::path& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && plain_file(attributes);
}

// The source is left with -1 and size 0, so its destructor closes nothing.
RegularFile::RegularFile(RegularFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(std::exchange(other.size_, 0)) {}

RegularFile& RegularFile::operator=(RegularFile&& other) noexcept {
    if (this != &other) {
        // _close also closes the Windows handle that _open_osfhandle tied to the descriptor.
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
    // On success n is the length without the terminator; if the buffer is too small, n is the size
    // needed, so values from 32768 up mean the text is not valid. Both failures give an empty
    // path.
    if (n == 0 || n >= 32768) return {};
    return std::filesystem::path(std::wstring(buf, n));
}

std::expected<RegularFile, std::string> open_regular_no_follow(const std::filesystem::path& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        // CreateFileW refuses a directory with "access denied" unless backup semantics are asked
        // for. Looking at the attributes tells that case from a real lack of rights on a regular
        // file.
        if (err == ERROR_ACCESS_DENIED && !is_regular_no_follow(path)) return std::unexpected(std::string(not_regular));
        return std::unexpected(windows_error_text(err));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    // The checks ask the open handle, not the name, so they describe the very file that will be
    // read.
    if (!GetFileInformationByHandle(h, &info) || !plain_file(info.dwFileAttributes) ||
        GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return std::unexpected(std::string(not_regular));
    }
    // On success the descriptor owns the handle, and closing the descriptor closes both. Only on
    // failure must the handle be closed here.
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(h);
        return std::unexpected(std::string("could not open the file"));
    }
    // The size comes in two 32-bit halves; the cast comes before the shift because shifting a
    // 32-bit value by 32 is undefined. High 1 and low 5 give 4294967301.
    RegularFile file(fd, (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    return file;
}

bool stderr_is_terminal() {
    DWORD mode = 0;
    // GetConsoleMode succeeds only for console handles, so an error stream redirected to a file or
    // pipe gives false.
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace velotrix::platform
