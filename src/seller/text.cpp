/*
 * Decodes UTF-8 one code point at a time and builds both a strict check and a lossy repair on that
 * one decoder, so the two agree on what is valid. Each walks the bytes by the decoded length; at a
 * nullopt the check fails and the repair substitutes.
 */
#include "seller/text.hpp"

namespace velotrix::seller {

// The first byte is read without a bounds check, so pos must be below text.size().
std::optional<CodePoint> decode_utf8_at(std::string_view text, std::size_t pos) {
    auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) return CodePoint{lead, 1};
    std::size_t length = 0;
    std::uint32_t value = 0;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
    } else {
        return std::nullopt;
    }
    if (pos + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        auto b = static_cast<unsigned char>(text[pos + k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        value = (value << 6) | (b & 0x3F);
    }
    // A value must use its shortest form: C0 AF decodes to 0x2F, which fits in one byte, so it is
    // refused. Surrogates and values past 0x10FFFF are refused too.
    bool overlong = (length == 2 && value < 0x80) || (length == 3 && value < 0x800) || (length == 4 && value < 0x10000);
    if (overlong || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    return CodePoint{value, length};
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
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        if (auto cp = decode_utf8_at(bytes, i)) {
            out.append(bytes.substr(i, cp->length));
            i += cp->length;
            continue;
        }
        // For E2 82 41 one U+FFFD replaces E2 82, and 41 is then decoded as "A".
        out.append("\xEF\xBF\xBD");
        // Skip the lead byte and any continuation bytes that belonged to the broken sequence.
        ++i;
        while (i < bytes.size() && (static_cast<unsigned char>(bytes[i]) & 0xC0) == 0x80) ++i;
    }
    return out;
}

}  // namespace velotrix::seller
