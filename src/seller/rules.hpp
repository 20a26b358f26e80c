#pragma once
// The rules that decide whether this machine takes new work now, and the sources they read: how
// long the machine has been left alone and how busy its GPUs are.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velotrix::seller {

// How long nobody has touched keyboard or mouse; nullopt when this session cannot tell.
class IdleSource {
public:
    virtual ~IdleSource() = default;
    virtual std::optional<std::chrono::milliseconds> idle_time() = 0;
};
// The desktop session's own figure (platform/idle.hpp).
std::shared_ptr<IdleSource> desktop_idle_source();

// How busy the GPUs are, in percent (the busiest card); nullopt where nothing can say.
class GpuLoad {
public:
    virtual ~GpuLoad() = default;
    virtual std::optional<int> utilisation() = 0;
};
// nvidia-smi's utilisation query, where nvidia-smi runs.
std::shared_ptr<GpuLoad> nvidia_smi_load();
// The highest of the per-card percentages nvidia-smi prints one a line; nullopt for anything else.
std::optional<int> parse_gpu_utilisation(std::string_view output);

struct IdleRule {
    bool idleOnly = false;
    int idleMinutes = 5;
    int busyPercent = 40;  // another program using the GPU this much keeps new work away
};

// Why no new chunk may start now, as a reason word ("in-use", "gpu-busy", "cannot-tell") and a
// text for people; nullopt when one may. Without idleOnly every chunk may start.
struct Refusal {
    std::string reason;
    std::string text;
};
std::optional<Refusal> idle_rule_refusal(const IdleRule& rule, std::optional<std::chrono::milliseconds> idle,
                                         std::optional<int> gpu_percent);

}  // namespace velotrix::seller
