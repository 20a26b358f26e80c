#include "remote/text.hpp"

#include <cstdint>
#include <cstring>
#include <optional>

namespace velotrix::remote {
namespace {

struct Decoded {
    char32_t code = 0;
    std::size_t length = 0;  // bytes consumed; 0 = invalid lead byte at this position
};

// Decodes one UTF-8 sequence. On an invalid sequence, `length` is the number of bytes forming the
// maximal invalid prefix (at least 1) and `code` is U+FFFD.
std::optional<Decoded> decode_one(std::string_view s, std::size_t i, std::size_t& invalid_length) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    invalid_length = 1;
    if (b0 < 0x80) return Decoded{b0, 1};
    std::size_t need = 0;
    char32_t code = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        code = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        code = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        code = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return std::nullopt;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) return std::nullopt;
        unsigned char b = byte(i + k);
        unsigned char low = k == 1 ? lo : 0x80;
        unsigned char high = k == 1 ? hi : 0xBF;
        if (b < low || b > high) return std::nullopt;
        code = (code << 6) | (b & 0x3F);
        invalid_length = k + 1;
    }
    return Decoded{code, need + 1};
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t invalid_length = 1;
        auto d = decode_one(bytes, i, invalid_length);
        if (d) {
            out.append(bytes.substr(i, d->length));
            i += d->length;
            continue;
        }
        out.append("\xEF\xBF\xBD");
        i += invalid_length;
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t invalid_length = 1;
        auto d = decode_one(bytes, i, invalid_length);
        if (!d) return false;
        i += d->length;
    }
    return true;
}

std::string trim(std::string_view text) {
    // Walk code points so multi-byte spaces (U+00A0, U+3000, ...) are trimmed as whole characters.
    std::size_t start = 0, end = 0, i = 0;
    bool seen = false;
    while (i < text.size()) {
        std::size_t invalid_length = 1;
        auto d = decode_one(text, i, invalid_length);
        std::size_t len = d ? d->length : invalid_length;
        bool space = d && is_unicode_space(d->code);
        if (!space) {
            if (!seen) start = i;
            seen = true;
            end = i + len;
        }
        i += len;
    }
    if (!seen) return {};
    return std::string(text.substr(start, end - start));
}

std::string last_nonblank_line(std::string_view text) {
    std::string last;
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        std::string t = trim(line);
        if (!t.empty()) last = std::move(t);
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return last;
}

std::vector<std::string> split_whitespace(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t invalid_length = 1;
        auto d = decode_one(text, i, invalid_length);
        std::size_t len = d ? d->length : invalid_length;
        if (d && is_unicode_space(d->code)) {
            if (!current.empty()) words.push_back(std::move(current));
            current.clear();
        } else {
            current.append(text.substr(i, len));
        }
        i += len;
    }
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

std::string os_error_text(int error_number) {
    return std::string(std::strerror(error_number)) + " (os error " + std::to_string(error_number) + ")";
}

}  // namespace velotrix::remote
