#pragma once
// Faults on purpose: the stand-in can spoil a share of its exchanges so the program can be shown to
// lose nothing on slow links, dropped connections, 5xx answers and cut-off bodies. A fault is
// decided before a handler runs and applied to the exchange only: the handler either runs whole
// (latency, truncated answer) or not at all (5xx, reset, stall, short write), never half.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velotrix::devmarket::faults {

enum class Group { Api, Storage, Auth };
enum class Kind { None, Latency, Status500, Status502, Status503, Reset, Truncate, Stall, ShortWrite };

std::string_view group_name(Group g);
std::string_view kind_name(Kind k);
// "/auth/v1/..." is auth, "/storage/objects/..." storage, everything else the marketplace API.
Group group_of(std::string_view path);

struct GroupRates {
    std::map<Kind, double> share;  // fraction of this group's requests that get the fault
    int latencyMs = 300;           // added by a latency fault
    int stallSeconds = 35;         // past the program's 30-second JSON limit
};

// RULES: groups separated by ";", each "GROUP:KEY=VALUE,KEY=VALUE". GROUP is api, storage or auth;
// KEY is a fault (latency, 500, 502, 503, reset, truncate, stall, short (storage only)) with a
// share from 0 to 1, or latency-ms / stall-s with a whole number. A group's shares add up to at
// most 1. Example: "api:503=0.02,reset=0.01;storage:short=0.02,latency=0.1,latency-ms=200".
std::expected<std::map<Group, GroupRates>, std::string> parse_fault_rules(std::string_view rules);

struct Decision {
    Kind kind = Kind::None;
    std::uint64_t sequence = 0;  // the request's number within its group, from 1
    int latencyMs = 0;
    int stallSeconds = 0;
};

// Decides the fault of each request from the seed, the group and the request's number within the
// group: the n-th storage request of a run meets the same fault for the same seed. Writes one line
// per request to the log: "<n> <group> <method> <path> <fault>" (the path without its query, which
// may carry a signature). Thread-safe.
class Injector {
public:
    Injector(std::map<Group, GroupRates> rates, std::uint64_t seed, std::FILE* log);
    Decision decide(Group group, std::string_view method, std::string_view path);

private:
    std::map<Group, GroupRates> rates_;
    std::uint64_t seed_;
    std::FILE* log_;
    std::mutex mutex_;
    std::map<Group, std::uint64_t> counts_;
    std::uint64_t total_ = 0;
};

// The pure choice behind Injector::decide: a fault for the seq-th request of a group.
Kind choose(const GroupRates& rates, std::uint64_t seed, Group group, std::uint64_t seq);

}  // namespace velotrix::devmarket::faults
