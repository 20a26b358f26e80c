/*
 * Computes a SHA-1 digest in one call. sha1() feeds the whole 64-byte blocks straight from the
 * input to compress(), then builds the padded end in a local buffer and feeds that too. The five
 * state words in h carry the result from block to block, so blocks must go in input order.
 */
#include "common/sha1.hpp"

#include <bit>
#include <cstddef>

namespace velotrix {
namespace {

void compress(std::array<std::uint32_t, 5>& h, const unsigned char* block) {
    std::uint32_t w[80];
    for (int i = 0; i < 16; ++i)
        w[i] = std::uint32_t{block[4 * i]} << 24 | std::uint32_t{block[4 * i + 1]} << 16 |
               std::uint32_t{block[4 * i + 2]} << 8 | std::uint32_t{block[4 * i + 3]};
    for (int i = 16; i < 80; ++i) w[i] = std::rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
        std::uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5a827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        // Unsigned sums wrap modulo 2^32, as the algorithm requires.
        std::uint32_t t = std::rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = std::rotl(b, 30);
        b = a;
        a = t;
    }
    // The working words are added to the old state, not stored over it; this chains the blocks.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

}  // namespace

std::array<std::uint8_t, 20> sha1(std::string_view bytes) {
    std::array<std::uint32_t, 5> h = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    // Rounds down to full blocks: 130 bytes give 128, leaving 2.
    std::size_t whole = bytes.size() / 64 * 64;
    for (std::size_t at = 0; at < whole; at += 64) compress(h, data + at);
    // The tail, a 1 bit, zeros, and the length in bits: one or two more blocks.
    unsigned char tail[128] = {};
    std::size_t left = bytes.size() - whole;
    for (std::size_t i = 0; i < left; ++i) tail[i] = data[whole + i];
    tail[left] = 0x80;
    // With 55 bytes left, 55 + 1 + 8 = 64 fits one block; 56 needs a second.
    std::size_t blocks = left + 1 + 8 <= 64 ? 1 : 2;
    std::uint64_t bits = static_cast<std::uint64_t>(bytes.size()) * 8;
    // The length goes in big-endian, its lowest byte last in the final block.
    for (int i = 0; i < 8; ++i) tail[blocks * 64 - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
    for (std::size_t i = 0; i < blocks; ++i) compress(h, tail + 64 * i);
    std::array<std::uint8_t, 20> out{};
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));
    return out;
}

}  // namespace velotrix
