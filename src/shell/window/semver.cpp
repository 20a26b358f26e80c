/*
 * Turns version texts into numbers and pre-release identifiers and orders the results by
 * precedence. Parsing strips a leading v, cuts off the build metadata, separates the pre-release
 * part and then reads the three core numbers; a refusal quotes the text as it was given.
 * Comparison leans on what parsing ensures, namely that identifiers are not empty and numeric ones
 * carry no leading zeros.
 */
#include "shell/window/semver.hpp"

#include <algorithm>
#include <charconv>

namespace velotrix::window {
namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::expected<unsigned long long, std::string> parse_number(std::string_view part, std::string_view whole) {
    unsigned long long value = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops quietly at the first character that is no digit, so "2x" would read as 2
    // without the further checks; a number too large for the type is reported through ec.
    if (!all_digits(part) || ec != std::errc{} || end != part.data() + part.size() ||
        (part.size() > 1 && part.front() == '0'))
        return std::unexpected("invalid version `" + std::string(whole) + "`");
    return value;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    while (true) {
        auto at = s.find(sep);
        // Empty parts are kept, so "1..3" gives "1", "" and "3" and the callers can refuse the
        // empty one.
        out.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    bool na = all_digits(a);
    bool nb = all_digits(b);
    if (na && nb) {
        // Without leading zeros the longer number is the larger, so "11" beats "2" with no
        // conversion that could overflow; at equal length text order is number order.
        if (a.size() != b.size()) return a.size() <=> b.size();
        return a.compare(b) <=> 0;
    }
    if (na) return std::strong_ordering::less;
    if (nb) return std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

}  // namespace

std::expected<Version, std::string> parse_version(std::string_view text) {
    std::string_view s = text;
    if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
    // Must come before the search for a hyphen, because build metadata may hold one: "1.2.3+a-b"
    // has no pre-release.
    if (auto plus = s.find('+'); plus != std::string_view::npos) s = s.substr(0, plus);
    std::string_view pre;
    if (auto dash = s.find('-'); dash != std::string_view::npos) {
        pre = s.substr(dash + 1);
        s = s.substr(0, dash);
        if (pre.empty()) return std::unexpected("invalid version `" + std::string(text) + "`");
    }
    auto core = split(s, '.');
    if (core.size() != 3) return std::unexpected("invalid version `" + std::string(text) + "`");
    Version v;
    unsigned long long* fields[] = {&v.major, &v.minor, &v.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        auto n = parse_number(core[i], text);
        if (!n) return std::unexpected(n.error());
        *fields[i] = *n;
    }
    if (pre.empty()) return v;
    for (auto id : split(pre, '.')) {
        bool ok = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
        });
        if (!ok || (all_digits(id) && id.size() > 1 && id.front() == '0'))
            return std::unexpected("invalid version `" + std::string(text) + "`");
        v.pre.emplace_back(id);
    }
    return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    if (a.pre.empty() && b.pre.empty()) return std::strong_ordering::equal;
    if (a.pre.empty()) return std::strong_ordering::greater;
    if (b.pre.empty()) return std::strong_ordering::less;
    for (std::size_t i = 0; i < std::min(a.pre.size(), b.pre.size()); ++i)
        if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
    // The shared identifiers are equal here, so the longer list ranks higher: "alpha" sorts before
    // "alpha.1".
    return a.pre.size() <=> b.pre.size();
}

}  // namespace velotrix::window
