#pragma once
// What the operating system says about this machine.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velotrix::platform {

struct CpuInfo {
    std::string brand;           // brand string of the first processor, trimmed
    std::uint32_t logical = 0;   // logical processors
    std::uint32_t physical = 0;  // physical cores (distinct core ids per package), or logical when unknown
};

CpuInfo cpu_info();
std::uint64_t total_memory_bytes();

// The program's own anonymous memory (heap, stacks, private mappings) that the system holds for it:
// Linux the resident RssAnon of /proc/self/status; Windows the private bytes committed. Nothing when
// the system cannot say.
std::optional<std::uint64_t> anonymous_memory_bytes();
// RssAnon of a /proc/<pid>/status text, in bytes.
std::optional<std::uint64_t> rss_anon_bytes(std::string_view status);
// What the allocator has handed out and not had back, whatever it keeps of freed memory for later;
// nothing where the allocator cannot say (Windows, or a sanitizer's allocator).
std::optional<std::uint64_t> heap_in_use_bytes();
// Gives the allocator's free memory back to the system, so that a reading of anonymous memory after
// it shows what is in use rather than what glibc keeps for reuse (no-op on Windows).
void release_free_heap();
// "linux" or "windows".
const char* os_word();
// Linux: PRETTY_NAME of /etc/os-release; Windows: "ProductName" ("Windows 11" from build 22000 on).
// Empty when it cannot be read.
std::string os_version();
// The PRETTY_NAME of an os-release file, unquoted; empty when the file or the line is missing.
std::string os_release_name(const std::filesystem::path& file);
// This machine's host name without its domain (Linux: the kernel's host name up to its first dot;
// Windows: the physical DNS host name, which has no domain and may hold dots of its own). Empty
// when it cannot be read or is not valid Unicode.
std::string host_name();
// "x86_64", "aarch64", ...
const char* arch_word();

// Per-user application data folder joined with the identifier
// (Linux: $XDG_DATA_HOME or ~/.local/share; Windows: roaming AppData).
std::filesystem::path app_data_dir();
// The running program's own file (Linux: /proc/self/exe; Windows: the module file name); empty
// when the system cannot say.
std::filesystem::path own_executable();
// Folder holding the running executable.
std::filesystem::path executable_dir();
// The user's home folder (Linux: $HOME, else the password database; Windows: %USERPROFILE%).
std::filesystem::path home_dir();

// Where Blender's installers put the program on this system, most likely first (Windows: the
// folders below "C:\\Program Files\\Blender Foundation"). Only candidates: they may not exist.
std::vector<std::filesystem::path> blender_install_places();

// A program's file name on this system ("cloudflared"; Windows: "cloudflared.exe").
std::string program_file_name(std::string_view name);

// The tools remote sessions drive, and where their installers put them on this system beyond the
// executable search, in search order (Windows: "C:\\Program Files\\Docker\\Docker\\resources\\bin\\docker.exe",
// "C:\\Windows\\System32\\OpenSSH\\ssh.exe", "C:\\Program Files\\cloudflared\\cloudflared.exe").
enum class Tool { Docker, Ssh, Cloudflared };
std::vector<std::string> tool_install_places(Tool tool);

// A path as UTF-8 text (Windows keeps names in UTF-16).
std::string path_text(const std::filesystem::path& path);
// A path from UTF-8 text (arguments, environment values): std::filesystem::path of a narrow string
// does not read UTF-8 on Windows.
std::filesystem::path path_from_text(std::string_view text);

// What ends a path component in text a user or a dialog gave: "/" and, on Windows, "\\" as well.
inline constexpr std::string_view path_separators =
    std::filesystem::path::preferred_separator == '/' ? std::string_view("/") : std::string_view("/\\");

// The last component of a path given as text, trailing separators ignored: "tiny.blend" of
// "D:\\Projects\\shot\\tiny.blend" on Windows (on Linux a backslash belongs to the name). Empty when
// the path names no file: "", a root, ".", "..", or on Windows a bare drive ("D:").
inline std::string_view last_path_component(std::string_view path) {
    auto separator = [](char c) { return path_separators.find(c) != std::string_view::npos; };
    while (path.size() > 1 && separator(path.back())) path.remove_suffix(1);
    auto at = path.find_last_of(path_separators);
    std::string_view name = at == std::string_view::npos ? path : path.substr(at + 1);
    if (name == "." || name == "..") return {};
    if (path_separators.size() > 1 && name.size() == 2 && name[1] == ':') return {};
    return name;
}

}  // namespace velotrix::platform
