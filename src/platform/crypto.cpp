/*
 * Holds what needs no cryptography library: comparing secrets, base64 in both directions, and the
 * switch with which tests make available() report false. The switch is atomic, so it can be read
 * from one thread while another sets it.
 */
#include "platform/crypto.hpp"

#include <atomic>
#include <cstdint>

namespace velotrix::platform::crypto {

namespace {
std::atomic<bool> pretend_unavailable_flag{false};
}  // namespace

namespace testing {
void pretend_unavailable(bool on) { pretend_unavailable_flag = on; }
bool pretending_unavailable() { return pretend_unavailable_flag; }
}  // namespace testing

// Two empty strings are not a match, so a secret that was never set equals nothing.
bool same_secret(std::string_view a, std::string_view b) {
    if (a.empty() || a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Differences are gathered over the full length, with no early exit that would tell where the
    // first one is.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::optional<std::string> base64_decode(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    // Empty text passes here and decodes to an empty string, not to none.
    if (text.size() % 4 != 0) return std::nullopt;
    // At most two '=' are counted. One more, or one further forward, reaches value() in the loop,
    // gives -1 and is refused.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        int v = value(text[i]);
        if (v < 0) return std::nullopt;
        // For "Zg==", Z is 25 and g is 32, so acc is 25 * 64 + 32 = 1632 with 12 bits. Shifted
        // right by 4 that is 102, 'f', and the 4 bits left are zero. Older bits may fall off the
        // top of acc, as they have been written out already.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    // What is left must be only the zero bits that padded the last group.
    if ((acc & ((1u << bits) - 1u)) != 0) return std::nullopt;
    // A last group of two characters leaves 4 bits, one of three leaves 2 and a full one none.
    if (bits != (padding == 0 ? 0 : padding == 1 ? 2 : 4)) return std::nullopt;
    return out;
}

std::string base64_encode(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds up to whole groups of three: 4 bytes take (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
                              static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
                              static_cast<unsigned char>(bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet[(group >> shift) & 63]);
    }
    std::size_t left = bytes.size() - i;
    if (left > 0) {
        // The missing bytes count as zero. A single 'f' (0x66) gives the indexes 25 and 32, so
        // "Zg" and then two '='.
        std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (left == 2) group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out.push_back(alphabet[(group >> 18) & 63]);
        out.push_back(alphabet[(group >> 12) & 63]);
        out.push_back(left == 2 ? alphabet[(group >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

}  // namespace velotrix::platform::crypto
