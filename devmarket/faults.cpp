/*
 * Reads fault rules into rates per request group and picks the fault, if any, for each request.
 * The map that parse_fault_rules returns goes into an Injector, whose decide numbers the request
 * within its group and passes that number to choose. There the seed, group and number are hashed
 * to a point between 0 and 1 and compared with the running sum of the shares. The choice itself
 * keeps no state; the counters and the log are shared and guarded by one mutex.
 */
#include "faults.hpp"

#include <charconv>

namespace velotrix::devmarket::faults {
namespace {

// The order decides which slice of the range from 0 to 1 each fault gets, so reordering changes
// the faults of a given seed. The parser also takes its fault keys from here; None is absent, so
// "none" is not a valid key.
constexpr Kind share_order[] = {Kind::Latency, Kind::Status500, Kind::Status502, Kind::Status503,
                                Kind::Reset,   Kind::Truncate,  Kind::Stall,     Kind::ShortWrite};

std::uint64_t mix(std::uint64_t x) {
    // splitmix64: a well-spread 64-bit value from a counter, the same on every machine.
    x += 0x9E3779B97F4A7C15ull;
    // Unsigned multiplication wraps on overflow by definition, and the mixing depends on that.
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Empty pieces are kept, so "a;;b" gives "a", "" and "b", and empty text gives one empty piece.
// The pieces are views into the input, which has to outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    while (true) {
        auto p = s.find(sep);
        out.push_back(trim(s.substr(0, p)));
        if (p == std::string_view::npos) break;
        s.remove_prefix(p + 1);
    }
    return out;
}

}  // namespace

std::string_view group_name(Group g) {
    switch (g) {
        case Group::Api:
            return "api";
        case Group::Storage:
            return "storage";
        case Group::Auth:
            return "auth";
    }
    return "api";
}

// These words are also the keys the rule parser compares with, so changing one changes the
// accepted rule text as well as the log.
std::string_view kind_name(Kind k) {
    switch (k) {
        case Kind::None:
            return "none";
        case Kind::Latency:
            return "latency";
        case Kind::Status500:
            return "500";
        case Kind::Status502:
            return "502";
        case Kind::Status503:
            return "503";
        case Kind::Reset:
            return "reset";
        case Kind::Truncate:
            return "truncate";
        case Kind::Stall:
            return "stall";
        case Kind::ShortWrite:
            return "short";
    }
    return "none";
}

Group group_of(std::string_view path) {
    // The closing slash is part of the prefix, so "/auth/v1" alone and "/storage/upload-url" both
    // count as Api.
    if (path.starts_with("/auth/v1/")) return Group::Auth;
    if (path.starts_with("/storage/objects/")) return Group::Storage;
    return Group::Api;
}

std::expected<std::map<Group, GroupRates>, std::string> parse_fault_rules(std::string_view rules) {
    std::map<Group, GroupRates> out;
    for (auto part : split(rules, ';')) {
        // Skipping empty pieces allows a trailing ";", and makes empty rules a valid map with no
        // groups.
        if (part.empty()) continue;
        auto colon = part.find(':');
        if (colon == std::string_view::npos)
            return std::unexpected("\"" + std::string(part) + "\": expected GROUP:KEY=VALUE,...");
        auto group_word = trim(part.substr(0, colon));
        Group group;
        if (group_word == "api")
            group = Group::Api;
        else if (group_word == "storage")
            group = Group::Storage;
        else if (group_word == "auth")
            group = Group::Auth;
        else
            return std::unexpected("unknown group \"" + std::string(group_word) + "\" (api, storage or auth)");
        if (out.contains(group)) return std::unexpected("group " + std::string(group_word) + " is given twice");
        GroupRates rates;
        double total = 0;
        for (auto item : split(part.substr(colon + 1), ',')) {
            if (item.empty()) continue;
            auto eq = item.find('=');
            if (eq == std::string_view::npos)
                return std::unexpected("\"" + std::string(item) + "\": expected KEY=VALUE");
            auto key = trim(item.substr(0, eq));
            std::string value(trim(item.substr(eq + 1)));
            if (key == "latency-ms" || key == "stall-s") {
                int n = 0;
                auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
                // Parsing has to use up the whole value: "2.5" stops at the point and is refused,
                // and so is an empty value.
                if (ec != std::errc() || ptr != value.data() + value.size() || n < 0 || n > 3600)
                    return std::unexpected(std::string(key) + " needs a whole number from 0 to 3600");
                (key == "latency-ms" ? rates.latencyMs : rates.stallSeconds) = n;
                continue;
            }
            // None means that no key has matched, which the check after the loop turns into an
            // error.
            Kind kind = Kind::None;
            for (Kind k : share_order)
                if (kind_name(k) == key) kind = k;
            if (kind == Kind::None) return std::unexpected("unknown fault \"" + std::string(key) + "\"");
            if (kind == Kind::ShortWrite && group != Group::Storage)
                return std::unexpected("short writes happen in storage only");
            double share = 0;
            auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), share);
            // Written as a negated range so that NaN, for which both comparisons are false, is
            // refused too.
            if (ec != std::errc() || ptr != value.data() + value.size() || !(share >= 0 && share <= 1))
                return std::unexpected(std::string(key) + " needs a share from 0 to 1");
            rates.share[kind] = share;
            total += share;
        }
        // The small margin lets through shares that make exactly 1 on paper but land slightly
        // above it in binary rounding.
        if (total > 1 + 1e-9)
            return std::unexpected("the shares of " + std::string(group_word) + " add up to more than 1");
        out[group] = std::move(rates);
    }
    return out;
}

// Lays the shares end to end and returns the one that u falls in. With 500=0.1, reset=0.2 and
// truncate=0.05, u below 0.1 gives Status500, below 0.3 Reset, below 0.35 Truncate, and the rest
// None.
Kind choose(const GroupRates& rates, std::uint64_t seed, Group group, std::uint64_t seq) {
    // Each input is mixed before they are combined, so neighbouring seeds and request numbers give
    // unrelated results.
    std::uint64_t h = mix(mix(seed) ^ mix(static_cast<std::uint64_t>(group) + 1) ^ mix(seq * 0x100000001B3ull));
    // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53. The result is
    // at least 0 and below 1, so a share of 1 hits each time and a share of 0 not at all.
    double u = static_cast<double>(h >> 11) / static_cast<double>(std::uint64_t{1} << 53);
    double edge = 0;
    for (Kind k : share_order) {
        auto it = rates.share.find(k);
        if (it == rates.share.end()) continue;
        edge += it->second;
        if (u < edge) return k;
    }
    return Kind::None;
}

Injector::Injector(std::map<Group, GroupRates> rates, std::uint64_t seed, std::FILE* log)
    : rates_(std::move(rates)), seed_(seed), log_(log) {}

Decision Injector::decide(Group group, std::string_view method, std::string_view path) {
    // Held through the log write as well, so lines appear in the order of their numbers.
    std::lock_guard lock(mutex_);
    Decision d;
    // A new map entry starts at 0, so the first request of a group gets 1. Groups without rules
    // are counted too.
    d.sequence = ++counts_[group];
    ++total_;
    if (auto it = rates_.find(group); it != rates_.end()) {
        d.kind = choose(it->second, seed_, group, d.sequence);
        // Both delays are filled in whatever the kind, so the caller has to look at kind before
        // applying them.
        d.latencyMs = it->second.latencyMs;
        d.stallSeconds = it->second.stallSeconds;
    }
    if (log_) {
        // The query may carry a URL signature, and a decoded path may carry a line break.
        std::string bare(path.substr(0, path.find('?')));
        for (char& c : bare)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
        std::fprintf(log_, "%llu %.*s %.*s %.*s %.*s\n", static_cast<unsigned long long>(total_),
                     static_cast<int>(group_name(group).size()), group_name(group).data(),
                     static_cast<int>(method.size()), method.data(), static_cast<int>(bare.size()), bare.data(),
                     static_cast<int>(kind_name(d.kind).size()), kind_name(d.kind).data());
        // Flushing per request puts each line in the file at once, even if the process is killed
        // later.
        std::fflush(log_);
    }
    return d;
}

}  // namespace velotrix::devmarket::faults
