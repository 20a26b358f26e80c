/*
 * Builds the JSON a machine sends to the marketplace to join as a seller and to say it is still
 * there, and turns the answers into plain results. Registration takes the first render-capable
 * card, scores it by name and vendor, posts the body and folds both a missing answer and a
 * refusing status into one RegistrationOutcome. The Failure kept in that outcome is what
 * passing_fault later reads to tell a fault that may pass from a lasting one. Registration and
 * heartbeat get the machine id from the same function, so both messages carry the same key.
 * Nothing is remembered between calls.
 */
#include "seller/registration.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "common/json_fields.hpp"
#include "marketplace/marketplace.hpp"
#include "platform/http.hpp"
#include "platform/sysinfo.hpp"
#include "common/utf8.hpp"

namespace velotrix::seller {
namespace {

constexpr std::chrono::milliseconds register_timeout{15000};
constexpr std::chrono::milliseconds heartbeat_timeout{10000};
constexpr std::uint32_t max_concurrent_chunks = 2;
// Sent in place of a memory size of 0, so the marketplace does not receive a card without memory.
constexpr std::uint32_t unknown_vram_mb = 8192;

struct ModelScore {
    std::string_view model;
    std::uint32_t score;
};

// Tried in order: the 40-series rows come before the 30-series ones, and "4070" also covers a 4070 Ti.
constexpr ModelScore model_scores[] = {
    {"5090", 100}, {"4090", 95}, {"4080", 82}, {"4070", 62}, {"4060", 45},
    {"3090", 78},  {"3080", 68}, {"3070", 55}, {"3060", 38},
};

// The lambda takes unsigned char because tolower is undefined for the negative values a plain char
// can hold in a non-ASCII name.
std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

}  // namespace

// `failure` is left out of the JSON; a caller there sees only its text, through `error`. Absent
// members are written as null, so the four keys are present in each answer.
Json RegistrationOutcome::to_json() const {
    Json j = Json::object();
    j["ok"] = ok;
    j["sellerId"] = json::string_or_null(sellerId);
    j["gpu"] = json::string_or_null(gpu);
    j["error"] = json::string_or_null(error);
    return j;
}

// Model numbers are sought as substrings of the lowercased name before the vendor is looked at, so
// a listed model scores the same under whatever vendor word. "NVIDIA GeForce RTX 5080" matches no
// row and falls to the 40 of its vendor.
std::uint32_t benchmark_score(std::string_view gpu_name, std::string_view vendor) {
    const std::string name = lower(gpu_name);
    for (const auto& row : model_scores)
        if (name.find(row.model) != std::string::npos) return row.score;
    auto has = [&](std::string_view part) { return name.find(part) != std::string::npos; };
    if (vendor == "amd") return has("7900") ? 70 : 45;
    if (vendor == "nvidia") return 40;
    if (vendor == "apple") {
        if (has("ultra")) return 60;
        if (has("max")) return 50;
        if (has("pro")) return 38;
        return 30;
    }
    return 20;
}

std::string machine_id(std::string_view host_name, std::string_view os_word) {
    std::string id;
    auto append_sanitized = [&id](std::string_view text) {
        for (std::size_t i = 0; i < text.size();) {
            // Steps by whole characters, so a two-byte letter gives one underscore and not two. A
            // byte that does not decode counts as one, which keeps the loop moving to its end.
            auto cp = decode_utf8_at(text, i);
            std::size_t length = cp ? cp->length : 1;
            char c = text[i];
            bool keep = length == 1 && (std::isalnum(static_cast<unsigned char>(c)) || c == '-');
            id.push_back(keep ? c : '_');
            i += length;
        }
    };
    append_sanitized(host_name);
    id.push_back('-');
    append_sanitized(os_word);
    return id;
}

std::string machine_id() {
    std::string host = platform::host_name();
    // A name that is not valid UTF-8 is replaced whole, not byte by byte; on Linux the id is then
    // "host-linux".
    if (host.empty() || !valid_utf8(host)) host = "host";
    return machine_id(host, platform::os_word());
}

Json registration_body(const inventory::GpuInfo& gpu, std::string_view machine_id, std::string_view os_word) {
    Json body = Json::object();
    body["gpuName"] = gpu.name;
    body["vendor"] = gpu.vendor;
    body["benchmark"] = benchmark_score(gpu.name, gpu.vendor);
    body["vramMb"] = gpu.vramMb == 0 ? unknown_vram_mb : gpu.vramMb;
    body["maxConcurrentChunks"] = max_concurrent_chunks;
    body["machineId"] = std::string(machine_id);
    body["os"] = std::string(os_word);
    return body;
}

RegistrationOutcome register_gpus(std::span<const inventory::GpuInfo> gpus, std::string_view api_base,
                                  std::string_view token) {
    auto chosen = std::find_if(gpus.begin(), gpus.end(), [](const auto& g) { return g.renderCapable; });
    // `failure` stays unset here, so passing_fault answers false for a machine without a usable
    // card.
    if (chosen == gpus.end()) return {false, std::nullopt, std::nullopt, "No render-capable GPU found on this machine"};

    const Json body = registration_body(*chosen, machine_id(), platform::os_word());
    auto response = marketplace::request("POST", api_base, "/sellers/register", token, &body, register_timeout);
    // The chosen card's name is kept in both failure results, so the caller can still say which
    // card was meant.
    if (!response) return {false, std::nullopt, chosen->name, response.error().text, response.error()};
    if (!response->ok()) {
        auto refused = marketplace::status_failure(response->status,
                                                   "register failed: " + platform::status_text(response->status));
        return {false, std::nullopt, chosen->name, refused.text, refused};
    }

    // The seller id is a courtesy of the answer: an empty or foreign body still means accepted.
    std::optional<std::string> seller_id;
    if (auto answer = json::parse(response->body)) seller_id = json::string_member(*answer, "sellerId");
    return {true, seller_id, chosen->name, std::nullopt};
}

bool passing_fault(const RegistrationOutcome& outcome) {
    return !outcome.ok && outcome.failure && marketplace::transient_failure(*outcome.failure);
}

// Scans the cards anew on each call, so a card that came or went since the last registration is
// noticed.
RegistrationOutcome register_seller(std::string apiBase, std::string token) {
    const auto gpus = inventory::detect_gpus();
    return register_gpus(gpus, apiBase, token);
}

// False covers both no answer and a refusing status; nothing is tried again here, and the caller
// cannot tell the two apart.
bool seller_heartbeat(std::string apiBase, std::string token, bool paused) {
    Json body = Json::object();
    body["status"] = paused ? "paused" : "online";
    body["machineId"] = machine_id();
    auto response = marketplace::request("POST", apiBase, "/sellers/heartbeat", token, &body, heartbeat_timeout);
    return response && response->ok();
}

}  // namespace velotrix::seller
