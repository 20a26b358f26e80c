#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/fd_linux.hpp"
#include "platform/library.hpp"

namespace velotrix::platform {
namespace {

std::string_view as_text(std::span<const unsigned char> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::expected<void*, std::string> open_loaded(const std::string& path) {
    if (void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
    const char* why = dlerror();
    return std::unexpected(why ? std::string(why) : "it cannot be loaded");
}

// The image as an anonymous file, loaded through its descriptor: nothing on disk to plant or leave.
std::expected<void*, std::string> load_from_memory(std::span<const unsigned char> image, const std::string& name) {
#ifdef MFD_EXEC
    int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC | MFD_EXEC);
    if (fd < 0 && errno == EINVAL) fd = ::memfd_create(name.c_str(), MFD_CLOEXEC);
#else
    int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC);
#endif
    if (fd < 0) return std::unexpected(std::string("no anonymous file: ") + std::strerror(errno));
    Fd owned(fd);
    if (auto written = write_all(fd, as_text(image)); !written) return std::unexpected(written.error());
    // The loader keeps its own mapping; the descriptor can go once it is loaded.
    return open_loaded("/proc/self/fd/" + std::to_string(fd));
}

// Where anonymous files cannot be run (no /proc, or a system that forbids executable ones): a
// file in a folder only this user can enter, removed as soon as it is loaded.
std::expected<void*, std::string> load_from_private_file(std::span<const unsigned char> image,
                                                         const std::string& name) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base = runtime && runtime[0] == '/' ? runtime : "/tmp";
    std::string folder = base + "/" + name + "-XXXXXX";
    if (!::mkdtemp(folder.data())) return std::unexpected(std::string("no private folder: ") + std::strerror(errno));
    const std::string file = folder + "/" + name + ".so";
    auto loaded = [&]() -> std::expected<void*, std::string> {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0500);
        if (fd < 0) return std::unexpected(std::string("cannot create it: ") + std::strerror(errno));
        Fd owned(fd);
        if (auto written = write_all(fd, as_text(image)); !written) return std::unexpected(written.error());
        return open_loaded(file);
    }();
    ::unlink(file.c_str());
    ::rmdir(folder.c_str());
    return loaded;
}

}  // namespace

void* load_library(const std::string& name) { return dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL); }

std::expected<void*, std::string> load_library_image(std::span<const unsigned char> image, const std::string& name) {
    auto loaded = load_from_memory(image, name);
    if (loaded) return loaded;
    auto again = load_from_private_file(image, name);
    if (again) return again;
    // A library it needs that the system lacks fails both ways alike; the first answer says which.
    return std::unexpected(loaded.error());
}

void* library_symbol(void* library, const std::string& name) {
    return library ? dlsym(library, name.c_str()) : nullptr;
}

}  // namespace velotrix::platform
