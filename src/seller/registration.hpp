#pragma once
// Announcing this machine to the marketplace as a seller, and telling it that the seller is still there.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "marketplace/failure.hpp"
#include "inventory/scan.hpp"

namespace velotrix::seller {

using Json = json::Json;

struct RegistrationOutcome {
    bool ok = false;
    std::optional<std::string> sellerId;
    std::optional<std::string> gpu;
    std::optional<std::string> error;
    // What kind of failure the error text tells of, when the marketplace was asked at all.
    std::optional<marketplace::Failure> failure;

    Json to_json() const;
};
// A refusal that may pass: no answer, cut off, a 5xx, 408 or 429 of the marketplace.
bool passing_fault(const RegistrationOutcome& outcome);

// How fast the marketplace should take a card to be, 20 to 100, from its name and vendor word.
std::uint32_t benchmark_score(std::string_view gpu_name, std::string_view vendor);

// The key under which the marketplace knows this machine: host name, "-", OS word, with every
// character outside ASCII letters, digits and "-" written as one "_" per character.
std::string machine_id(std::string_view host_name, std::string_view os_word);
// This machine's identifier: the kernel host name up to its first dot, "host" when there is none.
std::string machine_id();

// The registration body of one card, members in the marketplace's order.
Json registration_body(const inventory::GpuInfo& gpu, std::string_view machine_id, std::string_view os_word);

// Registers the first render-capable card of `gpus` (no request when there is none).
RegistrationOutcome register_gpus(std::span<const inventory::GpuInfo> gpus, std::string_view api_base,
                                  std::string_view token);

// Commands.
RegistrationOutcome register_seller(std::string apiBase, std::string token);
bool seller_heartbeat(std::string apiBase, std::string token, bool paused);

}  // namespace velotrix::seller
