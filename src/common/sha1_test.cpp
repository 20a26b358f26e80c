/*
 * Compares sha1() with known digests, written as lowercase hex. The inputs run from empty to a
 * million bytes, so both the direct block loop and the padding are covered.
 */
#include "common/sha1.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velotrix {
namespace {

// Writes the high half of a byte first, so 0xda becomes "da" and 20 bytes become 40 characters.
std::string hex(const std::array<std::uint8_t, 20>& digest) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : digest) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

TEST(Sha1, MatchesTheStandardVectors) {
    // FIPS 180 examples, plus inputs whose padding falls on either side of a block's end.
    const std::pair<std::string, std::string> cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqr"
         "stu",
         "a49b2446a02c645bf419f995b67091253a04a259"},
        {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
        {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
        {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
    };
    // Prints the length on a mismatch, as one input is a million characters.
    for (const auto& [text, digest] : cases) EXPECT_EQ(hex(sha1(text)), digest) << text.size();
}

}  // namespace
}  // namespace velotrix
