/*
 * Builds the machine report by running console tools for the graphics cards and asking the
 * platform layer for processor, memory and OS. A tool's output is made valid UTF-8, cut into
 * trimmed lines and comma-separated fields, and turned into one GpuInfo per usable row, with the
 * vendor taken from the card's name. Values that can't be read become 0 or a stock name instead of
 * an error, so a damaged row doesn't cost the whole report. The parsers take plain text and run no
 * tool, which lets them be tested alone.
 */
#include "inventory/scan.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

#include "common/utf8.hpp"
#include "platform/process.hpp"
#include "platform/sysinfo.hpp"

namespace velotrix::inventory {

namespace {

// Non-blank lines, trimmed. A line ends at a line feed, optionally preceded by a carriage return.
std::vector<std::string_view> content_lines(std::string_view text) {
    // The views point into the caller's text, which must outlive them.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim_space(line);
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

// Keeps empty fields, so columns hold their positions: "PC,,551.86" gives three. Even an empty
// line yields one field, so f[0] exists for every caller. Quotes get no special treatment.
std::vector<std::string> fields(std::string_view line) {
    std::vector<std::string> out;
    while (true) {
        auto comma = line.find(',');
        out.emplace_back(trim_space(line.substr(0, comma)));
        if (comma == std::string_view::npos) return out;
        line.remove_prefix(comma + 1);
    }
}

// A plain decimal number with an optional leading "+"; anything else, or an overflow, is empty.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    T value = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return std::nullopt;
        auto digit = static_cast<T>(ch - '0');
        // Tests before multiplying, because an unsigned overflow would wrap silently. For 32 bits,
        // 429496729 may still take the digit 5, giving 4294967295, but a 6 lowers the limit to
        // 429496728 and is refused.
        if (value > (std::numeric_limits<T>::max() - digit) / 10) return std::nullopt;
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

// Changes ASCII letters only, whatever the locale; the bytes of other UTF-8 characters pass
// through unchanged.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    return out;
}

std::optional<std::string> tool_output(std::vector<std::string> argv) {
    platform::ProcessOptions options;
    options.argv = std::move(argv);
    options.out = platform::Stream::Capture;
    options.err = platform::Stream::Discard;
    auto result = platform::run(options);
    // A tool that can't be started and one that exits with an error count the same, and anything
    // the failing tool printed is dropped.
    if (!result || !result->status.success()) return std::nullopt;
    return std::move(result->out);
}

}  // namespace

Json GpuInfo::to_json() const {
    Json j = Json::object();
    j["name"] = name;
    j["vendor"] = vendor;
    j["vramMb"] = vramMb;
    j["driver"] = driver;
    j["renderCapable"] = renderCapable;
    j["source"] = source;
    return j;
}

Json SystemReport::to_json() const {
    Json list = Json::array();
    for (const auto& gpu : gpus) list.push_back(gpu.to_json());
    Json j = Json::object();
    j["gpus"] = std::move(list);
    j["cpuBrand"] = cpuBrand;
    j["cpuCores"] = cpuCores;
    j["cpuThreads"] = cpuThreads;
    j["ramMb"] = ramMb;
    j["os"] = os;
    j["osVersion"] = osVersion;
    j["renderCapable"] = renderCapable;
    return j;
}

std::string classify_vendor(std::string_view name) {
    struct Group {
        std::array<std::string_view, 6> needles;
        std::string_view vendor;
    };
    // Shorter groups leave the rest of their six places as empty views. An empty needle would be
    // found in every name, hence the check in the loop below. The blanks in "rx " and " m1" are
    // part of the match.
    static constexpr std::array<Group, 5> groups{{
        {{"nvidia", "geforce", "rtx", "gtx", "quadro", "tesla"}, "nvidia"},
        {{"amd", "radeon", "rx ", "firepro"}, "amd"},
        {{"apple", " m1", " m2", " m3", " m4"}, "apple"},
        {{"intel"}, "intel"},
        {{"iris", "uhd graphics", "arc"}, "intel"},
    }};
    const std::string n = lower(name);
    for (const auto& group : groups) {
        for (auto needle : group.needles) {
            if (!needle.empty() && n.find(needle) != std::string::npos) return std::string(group.vendor);
        }
    }
    return "unknown";
}

std::vector<GpuInfo> parse_nvidia_smi(std::string_view output) {
    std::vector<GpuInfo> gpus;
    // Must stay a named local: the lines below are views into it.
    const std::string text = utf8_lossy(output);
    for (auto line : content_lines(text)) {
        auto f = fields(line);
        GpuInfo gpu;
        // A line that starts with a comma has no name; the card is still reported.
        gpu.name = f[0].empty() ? "NVIDIA GPU" : f[0];
        gpu.vramMb = f.size() > 1 ? parse_unsigned<std::uint32_t>(f[1]).value_or(0) : 0;
        gpu.driver = f.size() > 2 ? f[2] : "";
        // Classified after the stock name is filled in, so a nameless row still comes out as
        // nvidia.
        gpu.vendor = classify_vendor(gpu.name);
        // Being listed by this tool is enough, even if the name matches no vendor.
        gpu.renderCapable = true;
        gpu.source = "nvidia-smi";
        gpus.push_back(std::move(gpu));
    }
    return gpus;
}

std::vector<GpuInfo> parse_wmic(std::string_view output) {
    std::vector<GpuInfo> gpus;
    const std::string text = utf8_lossy(output);
    auto lines = content_lines(text);
    // wmic starts with a blank line; the first line with text is the column header.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto f = fields(lines[i]);
        // The name is the fourth column, so a shorter row can't be read and is skipped.
        if (f.size() < 4) continue;
        GpuInfo gpu;
        gpu.name = f[3];
        auto bytes = parse_unsigned<std::uint64_t>(f[1]).value_or(0);
        // Bytes to MiB: 4293918720 >> 20 is 4095. The byte count needs 64 bits, since cards of 4
        // GiB and more exceed 32; a result too large for vramMb is reported as 0.
        auto mib = bytes >> 20;
        gpu.vramMb = mib > std::numeric_limits<std::uint32_t>::max() ? 0 : static_cast<std::uint32_t>(mib);
        gpu.driver = f[2];
        gpu.vendor = classify_vendor(gpu.name);
        gpu.renderCapable = gpu.vendor == "nvidia" || gpu.vendor == "amd" || gpu.vendor == "apple";
        gpu.source = "wmic";
        gpus.push_back(std::move(gpu));
    }
    return gpus;
}

std::vector<GpuInfo> detect_gpus() {
    if (auto out = tool_output(
            {"nvidia-smi", "--query-gpu=name,memory.total,driver_version", "--format=csv,noheader,nounits"})) {
        auto gpus = parse_nvidia_smi(*out);
        // A successful run without a single card also falls through to wmic. The two lists are
        // never merged, so a card can't appear twice.
        if (!gpus.empty()) return gpus;
    }
    auto out =
        tool_output({"wmic", "path", "win32_VideoController", "get", "Name,AdapterRAM,DriverVersion", "/format:csv"});
    if (!out) return {};
    return parse_wmic(*out);
}

SystemReport scan_system() {
    SystemReport report;
    const auto cpu = platform::cpu_info();
    // Without a logical processor count the brand is not used either, even if one was given.
    report.cpuBrand = cpu.logical == 0 || cpu.brand.empty() ? "Unknown CPU" : cpu.brand;
    report.cpuThreads = cpu.logical;
    // An unknown physical count falls back to the logical one, so cores are 0 only when threads
    // are too.
    report.cpuCores = cpu.physical != 0 ? cpu.physical : cpu.logical;
    report.ramMb = platform::total_memory_bytes() / 1048576;
    report.os = platform::os_word();
    report.osVersion = platform::os_version();
    report.gpus = detect_gpus();
    report.renderCapable =
        std::any_of(report.gpus.begin(), report.gpus.end(), [](const GpuInfo& g) { return g.renderCapable; });
    return report;
}

}  // namespace velotrix::inventory
