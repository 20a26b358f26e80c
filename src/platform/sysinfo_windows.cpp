// Windows system information: registry values, processor topology, known folders.
#include <windows.h>
#include <psapi.h>
#include <shlobj.h>

#include <malloc.h>

#include <vector>

#include "platform/sysinfo.hpp"
#include "build_config.hpp"
#include "platform/registry_windows.hpp"
#include "platform/wide_text_windows.hpp"

namespace velotrix::platform {

namespace {

// A value that cannot be read comes back as an empty string. In os_version() that means no version
// at all for the product name, and build 0 for the build number.
std::wstring registry_string(const wchar_t* name) {
    return registry_text(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", name).value_or(L"");
}

}  // namespace

CpuInfo cpu_info() {
    CpuInfo info;
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    info.logical = si.dwNumberOfProcessors;
    DWORD len = 0;
    // Called without a buffer, this fails on purpose and leaves the needed byte count in len for
    // the real call below.
    GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &len);
    std::vector<char> buf(len);
    std::uint32_t cores = 0;
    if (GetLogicalProcessorInformationEx(
            RelationProcessorCore, reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buf.data()), &len)) {
        // Each record stands for one physical core. Records vary in length, so the walk advances
        // by the record's own Size and not by sizeof.
        for (DWORD off = 0; off < len;) {
            auto* rec = reinterpret_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX>(buf.data() + off);
            ++cores;
            off += rec->Size;
        }
    }
    // If the topology query failed, cores is still 0 and the logical count stands in, so physical
    // stays usable as a divisor or thread count.
    info.physical = cores ? cores : info.logical;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", 0, KEY_READ, &key) ==
        ERROR_SUCCESS) {
        wchar_t name[256];
        DWORD size = sizeof name;
        if (RegQueryValueExW(key, L"ProcessorNameString", nullptr, nullptr, reinterpret_cast<BYTE*>(name), &size) ==
            ERROR_SUCCESS)
            info.brand = narrow(name);
        RegCloseKey(key);
    }
    return info;
}

std::uint64_t total_memory_bytes() {
    // The initializer fills dwLength, the first member, without which the call fails; failure is
    // answered with 0.
    MEMORYSTATUSEX m{sizeof m};
    return GlobalMemoryStatusEx(&m) ? m.ullTotalPhys : 0;
}

std::optional<std::uint64_t> anonymous_memory_bytes() {
    // The extended structure goes in through a pointer to the base one; the size passed along
    // tells Windows that PrivateUsage is to be filled too.
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof counters;
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                                 sizeof counters))
        return std::nullopt;
    return counters.PrivateUsage;
}

std::optional<std::uint64_t> heap_in_use_bytes() { return std::nullopt; }

void release_free_heap() { _heapmin(); }

const char* os_word() { return "windows"; }

// The product name, corrected for Windows 11, which still reports "Windows 10" there.
std::string os_version() {
    std::string product = narrow(registry_string(L"ProductName"));
    if (product.empty()) return {};
    // Text without digits parses as 0, which leaves the product name as it was read.
    long build = std::wcstol(registry_string(L"CurrentBuildNumber").c_str(), nullptr, 10);
    // The 11 characters include the trailing space, so the edition survives: "Windows 10 Pro" on
    // build 22631 becomes "Windows 11 Pro".
    if (build >= 22000 && product.starts_with("Windows 10 ")) product.replace(0, 11, "Windows 11 ");
    return product;
}

std::string host_name() {
    wchar_t buf[256];
    DWORD size = 256;
    if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf, &size) || size == 0) return {};
    // A name that is not valid UTF-16 (a lone surrogate) counts as unreadable, not as repaired.
    int n =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, buf, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    // On success size no longer counts the terminator, so it is the exact length of the name.
    return narrow(std::wstring(buf, size));
}

const char* arch_word() { return "x86_64"; }

std::filesystem::path home_dir() {
    if (const wchar_t* h = _wgetenv(L"USERPROFILE")) return h;
    return L"C:\\";
}

std::filesystem::path app_data_dir() {
    PWSTR path = nullptr;
    std::filesystem::path out;
    if (SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path) == S_OK) out = path;
    // The shell allocates the string, so it is released here whether or not the lookup worked;
    // freeing null does nothing. The path has already taken its own copy.
    CoTaskMemFree(path);
    return out / config::identifier;
}

std::filesystem::path own_executable() {
    std::wstring buf(MAX_PATH, L'\0');
    while (true) {
        // A result equal to the buffer size means the path was cut, so only a smaller one is
        // accepted. The buffer grows 260, 520, 1040 characters until it fits; 0 is failure and
        // gives an empty path.
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) return std::filesystem::path(buf.substr(0, n));
        buf.resize(buf.size() * 2);  // a long path was cut: try again with room for it
    }
}

std::filesystem::path executable_dir() { return own_executable().parent_path(); }

// Lists candidates, the unversioned folder first, without checking that blender.exe exists in
// them; the caller has to test each one.
std::vector<std::filesystem::path> blender_install_places() {
    std::filesystem::path program_files = L"C:\\Program Files";
    PWSTR known = nullptr;
    if (SHGetKnownFolderPath(FOLDERID_ProgramFiles, 0, nullptr, &known) == S_OK) program_files = known;
    CoTaskMemFree(known);
    const auto foundation = program_files / L"Blender Foundation";
    std::vector<std::filesystem::path> places{foundation / L"Blender" / L"blender.exe"};
    // Side-by-side versions install as "Blender 4.2" and the like.
    std::error_code ec;
    // The error_code forms keep a missing or unreadable folder from throwing: the loop just ends
    // and the places found so far are returned.
    for (std::filesystem::directory_iterator it(foundation, ec), end; !ec && it != end; it.increment(ec)) {
        auto candidate = it->path() / L"blender.exe";
        // The scan also meets the plain "Blender" folder, which is already at the front.
        if (candidate != places.front()) places.push_back(candidate);
    }
    return places;
}

std::string program_file_name(std::string_view name) { return std::string(name) + ".exe"; }

std::vector<std::string> tool_install_places(Tool tool) {
    switch (tool) {
        case Tool::Docker:
            return {"C:\\Program Files\\Docker\\Docker\\resources\\bin\\docker.exe"};
        case Tool::Ssh:
            return {"C:\\Windows\\System32\\OpenSSH\\ssh.exe"};
        case Tool::Cloudflared:
            return {"C:\\Program Files\\cloudflared\\cloudflared.exe"};
    }
    return {};
}

// This and path_from_text() go through wide strings, the native form of a Windows path, and so
// bypass the code page that path's own char conversions use.
std::string path_text(const std::filesystem::path& path) { return narrow(path.wstring()); }

std::filesystem::path path_from_text(std::string_view text) { return std::filesystem::path(widen(text)); }

}  // namespace velotrix::platform
