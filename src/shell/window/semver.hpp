#pragma once
// Semantic versions as the update feed writes them ("1.2.3", "v1.2.3-beta.1+build.5").

#include <compare>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace velotrix::window {

struct Version {
    unsigned long long major = 0;
    unsigned long long minor = 0;
    unsigned long long patch = 0;
    std::vector<std::string> pre;  // dot-separated pre-release identifiers; empty for a release
};

std::expected<Version, std::string> parse_version(std::string_view text);

// Precedence of Semantic Versioning 2.0: build metadata is ignored, a pre-release sorts before
// its release, numeric identifiers compare as numbers and below alphanumeric ones.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace velotrix::window
