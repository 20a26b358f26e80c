// Bytes from outside (tool output, file names, environment values) through the UTF-8 helpers:
// the repaired text is always valid, valid text passes unchanged, and trimming only removes
// white space from the ends.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/utf8.hpp"

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const bool valid = velotrix::valid_utf8(bytes);

    const std::string repaired = velotrix::utf8_lossy(bytes);
    require(velotrix::valid_utf8(repaired));
    require(valid == (repaired == bytes));

    // Walking code point by code point agrees with the whole-text check.
    bool walked = true;
    for (std::size_t i = 0; i < bytes.size();) {
        auto cp = velotrix::decode_utf8_at(bytes, i);
        if (!cp) {
            walked = false;
            break;
        }
        require(cp->length >= 1 && cp->length <= 4 && cp->value <= 0x10FFFF);
        i += cp->length;
    }
    require(walked == valid);

    const std::string_view trimmed = velotrix::trim_space(bytes);
    require(trimmed.empty() ||
            (trimmed.data() >= bytes.data() && trimmed.data() + trimmed.size() <= bytes.data() + bytes.size()));
    if (!trimmed.empty()) {
        auto first = velotrix::decode_utf8_at(trimmed, 0);
        require(!first || !velotrix::is_unicode_space(first->value));
    }
    require(velotrix::trim_space(trimmed) == trimmed);
    return 0;
}
