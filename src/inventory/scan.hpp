#pragma once
// The machine inventory for the host side: graphics cards, processor, memory and OS.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace velotrix::inventory {

using Json = json::Json;

struct GpuInfo {
    std::string name;
    std::string vendor;  // "nvidia", "amd", "apple", "intel" or "unknown"
    std::uint32_t vramMb = 0;
    std::string driver;
    bool renderCapable = false;
    std::string source;  // "nvidia-smi" or "wmic"

    Json to_json() const;
};

struct SystemReport {
    std::vector<GpuInfo> gpus;
    std::string cpuBrand;
    std::uint32_t cpuCores = 0;
    std::uint32_t cpuThreads = 0;
    std::uint64_t ramMb = 0;
    std::string os;
    std::string osVersion;
    bool renderCapable = false;

    Json to_json() const;
};

// Vendor word of a card name; the first matching group decides, so "radeon rtx" is nvidia.
std::string classify_vendor(std::string_view name);

// Cards in the output of `nvidia-smi --query-gpu=name,memory.total,driver_version
// --format=csv,noheader,nounits`.
std::vector<GpuInfo> parse_nvidia_smi(std::string_view output);
// Cards in the output of `wmic path win32_VideoController get Name,AdapterRAM,DriverVersion
// /format:csv` (columns Node, AdapterRAM, DriverVersion, Name after one header line).
std::vector<GpuInfo> parse_wmic(std::string_view output);

// Asks nvidia-smi first and wmic only when it found nothing. Never fails: no tool, no cards.
// Seller registration reports the same cards.
std::vector<GpuInfo> detect_gpus();

// The `scan_system` command.
SystemReport scan_system();

}  // namespace velotrix::inventory
