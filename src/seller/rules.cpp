#include "seller/rules.hpp"

#include <algorithm>
#include <charconv>

#include "platform/idle.hpp"
#include "platform/process.hpp"

namespace velotrix::seller {

namespace {

class DesktopIdle final : public IdleSource {
public:
    std::optional<std::chrono::milliseconds> idle_time() override {
        auto idle = platform::user_idle_time();
        if (!idle) return std::nullopt;
        return idle->idle;
    }
};

class NvidiaSmi final : public GpuLoad {
public:
    std::optional<int> utilisation() override {
        platform::ProcessOptions options;
        options.argv = {"nvidia-smi", "--query-gpu=utilization.gpu", "--format=csv,noheader,nounits"};
        options.err = platform::Stream::Discard;
        options.capture_limit = 64 * 1024;
        auto out = platform::run(options);
        if (!out || !out->status.success()) return std::nullopt;
        return parse_gpu_utilisation(out->out);
    }
};

}  // namespace

std::shared_ptr<IdleSource> desktop_idle_source() { return std::make_shared<DesktopIdle>(); }
std::shared_ptr<GpuLoad> nvidia_smi_load() { return std::make_shared<NvidiaSmi>(); }

std::optional<int> parse_gpu_utilisation(std::string_view output) {
    std::optional<int> highest;
    while (!output.empty()) {
        auto eol = output.find('\n');
        std::string_view line = output.substr(0, eol);
        output.remove_prefix(eol == std::string_view::npos ? output.size() : eol + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '%'))
            line.remove_suffix(1);
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        if (line.empty()) continue;
        int value = 0;
        auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
        // "[N/A]", a name or an error line: the tool cannot say, so nothing is claimed.
        if (ec != std::errc() || end != line.data() + line.size() || value < 0 || value > 100) return std::nullopt;
        highest = std::max(highest.value_or(0), value);
    }
    return highest;
}

std::optional<Refusal> idle_rule_refusal(const IdleRule& rule, std::optional<std::chrono::milliseconds> idle,
                                         std::optional<int> gpu_percent) {
    if (!rule.idleOnly) return std::nullopt;
    if (!idle)
        return Refusal{"cannot-tell",
                       "This session cannot tell whether the machine is idle; switch off idle-only to host anyway."};
    if (*idle < std::chrono::minutes(rule.idleMinutes))
        return Refusal{"in-use", "The machine is in use; new chunks wait until it has been idle for " +
                                     std::to_string(rule.idleMinutes) +
                                     (rule.idleMinutes == 1 ? " minute." : " minutes.")};
    if (gpu_percent && *gpu_percent >= rule.busyPercent)
        return Refusal{"gpu-busy", "Another program is using the GPU (" + std::to_string(*gpu_percent) + "%)."};
    return std::nullopt;
}

}  // namespace velotrix::seller
