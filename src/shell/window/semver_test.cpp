/*
 * Runs pairs of version texts through parsing and comparison and checks their order, then checks
 * that malformed texts are refused.
 */
#include "shell/window/semver.hpp"

#include <gtest/gtest.h>

namespace velotrix::window {
namespace {

int order(const char* a, const char* b) {
    auto va = parse_version(a);
    auto vb = parse_version(b);
    EXPECT_TRUE(va && vb) << a << " / " << b;
    auto c = compare(*va, *vb);
    // Folds the ordering into -1, 0 or 1 so that the table can state it as a plain number.
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

TEST(Semver, ComparesByPrecedence) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    const Case cases[] = {
        {"0.1.6", "0.1.5", 1},
        {"0.1.5", "0.1.5", 0},
        {"0.1.10", "0.1.9", 1},  // numeric, not text
        {"0.2.0", "0.1.99", 1},
        {"1.0.0", "0.99.99", 1},
        {"v0.1.6", "0.1.6", 0},
        {"0.1.6-beta.1", "0.1.5", 1},
        {"0.1.5-rc.1", "0.1.5", -1},  // a pre-release precedes its release
        {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
        {"1.0.0-beta.2", "1.0.0-beta.11", -1},
        {"1.0.0-rc.1", "1.0.0-beta.11", 1},
        {"0.1.5+build.7", "0.1.5", 0},  // build metadata is ignored
    };
    for (const auto& c : cases) EXPECT_EQ(order(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(Semver, RefusesMalformedVersions) {
    // In "-1.2.3" the first hyphen already starts the pre-release, which leaves an empty core with
    // one part instead of three. "1.2.3-01" fails on the leading zero of a numeric identifier.
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "1..3", "-1.2.3"})
        EXPECT_FALSE(parse_version(bad)) << bad;
}

}  // namespace
}  // namespace velotrix::window
