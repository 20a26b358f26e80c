#pragma once
// UTF-8 for bytes that come from outside: tool output, file names, environment values. The pages
// and the JSON answers only ever see valid UTF-8.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velotrix {

// One well-formed code point and the bytes it took.
struct CodePoint {
    char32_t value = 0;
    std::size_t length = 0;
};

// The code point starting at `pos` (which must be inside `text`); nullopt when the bytes there are
// not a well-formed sequence (overlong forms, surrogates and values above U+10FFFF included).
std::optional<CodePoint> decode_utf8_at(std::string_view text, std::size_t pos);

bool valid_utf8(std::string_view text);

// Invalid sequences become U+FFFD, one for each maximal ill-formed subpart (the Unicode and WHATWG
// practice), so the result is always valid.
std::string utf8_lossy(std::string_view bytes);

// Unicode White_Space.
bool is_unicode_space(char32_t c);

// Without Unicode white space at either end. Ill-formed bytes are never white space and are kept.
std::string_view trim_space(std::string_view text);

}  // namespace velotrix
