/*
 * Decodes UTF-8 strictly and builds checking, repair and trimming on that. The internal decode()
 * reads one code point and also reports how many bytes a failure covers. decode_utf8_at() drops
 * that count, while utf8_lossy() uses it to step over a bad part. Each loop advances by at least
 * one byte, so it ends on any input.
 */
#include "common/utf8.hpp"

namespace velotrix {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// Decodes at `pos`. On failure `taken` is the length of the maximal ill-formed subpart (at least 1).
std::optional<CodePoint> decode(std::string_view s, std::size_t pos, std::size_t& taken) {
    // char may be signed; without the cast, bytes from 0x80 up could compare as negative.
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(pos);
    taken = 1;
    if (lead < 0x80) return CodePoint{lead, 1};
    std::size_t need = 0;
    char32_t value = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range
    // C0 and C1 could only start overlong forms, so they fall through to the failure below.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;  // overlong
        if (lead == 0xED) hi = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;  // overlong
        if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return std::nullopt;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (pos + k >= s.size()) return std::nullopt;
        const unsigned char b = byte(pos + k);
        // Only the second byte has a narrowed range; later ones take 80 to BF.
        if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return std::nullopt;
        // For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
        value = (value << 6) | (b & 0x3F);
        // Counts accepted bytes only: a cut-off E2 82 leaves 2, but E0 80 leaves 1.
        taken = k + 1;
    }
    return CodePoint{value, need + 1};
}

}  // namespace

std::optional<CodePoint> decode_utf8_at(std::string_view text, std::size_t pos) {
    std::size_t taken = 0;
    return decode(text, pos, taken);
}

bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto cp = decode_utf8_at(text, i);
        if (!cp) return false;
        i += cp->length;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // A first guess only: one bad byte grows to a three-byte replacement.
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t taken = 1;
        if (auto cp = decode(bytes, i, taken)) {
            out.append(bytes.substr(i, cp->length));
            i += cp->length;
        } else {
            out.append(replacement);
            i += taken;
        }
    }
    return out;
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// One forward pass: `start` is fixed at the first non-space and `end` moves past each one, so
// inner spaces stay. " a b " gives start 1 and end 4. The result points into the caller's bytes.
std::string_view trim_space(std::string_view text) {
    std::size_t start = 0, end = 0;
    bool seen = false;
    for (std::size_t i = 0; i < text.size();) {
        auto cp = decode_utf8_at(text, i);
        const std::size_t length = cp ? cp->length : 1;
        if (!cp || !is_unicode_space(cp->value)) {
            if (!seen) start = i;
            seen = true;
            end = i + length;
        }
        i += length;
    }
    return seen ? text.substr(start, end - start) : std::string_view{};
}

}  // namespace velotrix
