#pragma once
// Bytes from child processes and the operating system, turned into text the pages can show.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velotrix::seller {

// One decoded code point and the bytes it took; nullopt for an invalid or cut-off sequence.
struct CodePoint {
    std::uint32_t value = 0;
    std::size_t length = 0;
};
std::optional<CodePoint> decode_utf8_at(std::string_view text, std::size_t pos);

bool valid_utf8(std::string_view text);

// Invalid sequences become U+FFFD, one per maximal invalid prefix, so the result always encodes.
std::string utf8_lossy(std::string_view bytes);

}  // namespace velotrix::seller
