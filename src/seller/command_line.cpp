/*
 * Cuts a command text at runs of Unicode white space into a program and its arguments; quotes get
 * no special treatment, so a path with a space in it comes out as several words.
 */
#include "seller/command_line.hpp"

#include "seller/text.hpp"

namespace velotrix::seller {
namespace {

// The White_Space property of Unicode.
bool is_unicode_space(std::uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

CommandLine split_command_line(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    for (std::size_t i = 0; i < text.size();) {
        auto cp = decode_utf8_at(text, i);
        // A byte that is not part of valid UTF-8 is never white space.
        std::size_t length = cp ? cp->length : 1;
        if (cp && is_unicode_space(cp->value)) {
            // Leading or repeated spaces find the word empty and add nothing.
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word.append(text.substr(i, length));
        }
        i += length;
    }
    if (!word.empty()) words.push_back(std::move(word));
    // Empty or blank text means plain python; returning here also keeps front() off an empty
    // vector.
    if (words.empty()) return {"python", {}};
    CommandLine line{std::move(words.front()), {}};
    line.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
    return line;
}

}  // namespace velotrix::seller
