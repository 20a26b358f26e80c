/*
 * Answers questions about the machine, the process's memory and well-known folders from /proc,
 * glibc, the environment and the password database. The functions keep no state and read their
 * source anew on each call. Most failures come back as an empty, zero or missing value, and the
 * folder lookups fall back to another place. app_data_dir builds on home_dir, executable_dir on
 * own_executable, and anonymous_memory_bytes on rss_anon_bytes, which takes text and can be tested
 * without /proc.
 */
#include <malloc.h>
#include <pwd.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "platform/sysinfo.hpp"
#include "build_config.hpp"

namespace velotrix::platform {

namespace {

std::string trim(std::string s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

}  // namespace

CpuInfo cpu_info() {
    CpuInfo info;
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    // Core ids repeat from package to package, so only the pair names a core. Two packages of 4
    // cores with 2 threads each list 16 processors but leave 8 pairs.
    std::set<std::pair<std::string, std::string>> cores;  // (physical id, core id)
    // Holds the package of the processor being read: its "physical id" line comes before its "core
    // id" line. It stays "0" where no such line exists.
    std::string physical_id = "0";
    std::uint32_t logical = 0;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        auto key = trim(line.substr(0, colon));
        auto value = trim(line.substr(colon + 1));
        if (key == "processor")
            ++logical;
        else if (key == "model name" && info.brand.empty())
            info.brand = value;
        else if (key == "physical id")
            physical_id = value;
        else if (key == "core id")
            cores.emplace(physical_id, value);
    }
    // hardware_concurrency may answer 0 when it does not know, so the count is at least 1.
    if (logical == 0) logical = std::max(1u, std::thread::hardware_concurrency());
    info.logical = logical;
    info.physical = cores.empty() ? logical : static_cast<std::uint32_t>(cores.size());
    return info;
}

std::uint64_t total_memory_bytes() {
    struct sysinfo si {};
    if (::sysinfo(&si) != 0) return 0;
    // totalram counts units of mem_unit bytes; it is widened first so the product is computed in
    // 64 bits.
    return static_cast<std::uint64_t>(si.totalram) * si.mem_unit;
}

// Takes the first RssAnon line: "RssAnon:\t    1536 kB" gives 1536 * 1024 = 1572864. A missing
// line, a value that is not a number or another unit gives nothing rather than a wrong figure.
std::optional<std::uint64_t> rss_anon_bytes(std::string_view status) {
    constexpr std::string_view key = "RssAnon:";
    for (std::size_t at = 0; at < status.size();) {
        auto end = status.find('\n', at);
        if (end == std::string_view::npos) end = status.size();
        auto line = status.substr(at, end - at);
        // After a last line without a newline this lies past the end, which the loop condition
        // takes as finished.
        at = end + 1;
        if (!line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        std::uint64_t kib = 0;
        auto [rest, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
        if (ec != std::errc() || rest == line.data()) return std::nullopt;
        if (std::string_view(rest, line.data() + line.size()) != " kB") return std::nullopt;
        return kib * 1024;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> anonymous_memory_bytes() {
    std::ifstream in("/proc/self/status");
    if (!in) return std::nullopt;
    // Read as a stream to its end, because files in /proc report a size of 0.
    std::stringstream text;
    text << in.rdbuf();
    return rss_anon_bytes(text.str());
}

std::optional<std::uint64_t> heap_in_use_bytes() {
    // Every arena's chunks in use and the large blocks mapped on their own.
    const struct mallinfo2 info = ::mallinfo2();
    // A program always has something in use: nothing at all means another allocator answers in
    // glibc's place (a sanitizer's) and keeps its count to itself.
    if (info.uordblks == 0 && info.hblkhd == 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.uordblks) + info.hblkhd;
}

void release_free_heap() { ::malloc_trim(0); }

const char* os_word() { return "linux"; }

std::string os_version() { return os_release_name("/etc/os-release"); }

std::string os_release_name(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("PRETTY_NAME=")) continue;
        // 12 is the length of "PRETTY_NAME=".
        auto value = trim(line.substr(12));
        // Quotes go only as a matching pair; the size check keeps a lone quote from counting as
        // both ends.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

std::string host_name() {
    char buf[256] = {0};
    // One byte is held back, so the text ends in a zero even when the name is cut off.
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    std::string host = buf;
    // Without a dot, find gives npos and the whole name stays; "node.lan" becomes "node".
    return host.substr(0, host.find('.'));
}

const char* arch_word() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#else
    return "unknown";
#endif
}

std::filesystem::path home_dir() {
    // An empty HOME counts as unset, as an empty XDG_DATA_HOME does in app_data_dir.
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return "/";
}

std::filesystem::path app_data_dir() {
    std::filesystem::path base;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x)
        base = x;
    else
        base = home_dir() / ".local" / "share";
    return base / config::identifier;
}

std::filesystem::path own_executable() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path{} : exe;
}

std::filesystem::path executable_dir() {
    auto exe = own_executable();
    // Without a known executable the working directory stands in, so the result then depends on
    // where the program was started.
    if (exe.empty()) return std::filesystem::current_path();
    return exe.parent_path();
}

std::vector<std::filesystem::path> blender_install_places() {
    return {"/usr/bin/blender", "/usr/local/bin/blender", "/snap/bin/blender", "/opt/blender/blender",
            "/var/lib/flatpak/exports/bin/org.blender.Blender"};
}

std::string program_file_name(std::string_view name) { return std::string(name); }

std::vector<std::string> tool_install_places(Tool tool) {
    switch (tool) {
        case Tool::Docker:
            return {"/usr/local/bin/docker"};
        case Tool::Ssh:
            // No extra places: ssh is left to the executable search.
            return {};
        case Tool::Cloudflared:
            return {"/usr/local/bin/cloudflared", "/usr/bin/cloudflared"};
    }
    // Reached only with a value outside the enum.
    return {};
}

// Paths are plain bytes on Linux, so this and path_from_text pass them through unchanged, even a
// name that is not valid UTF-8.
std::string path_text(const std::filesystem::path& path) { return path.string(); }

std::filesystem::path path_from_text(std::string_view text) { return std::filesystem::path(std::string(text)); }

}  // namespace velotrix::platform
