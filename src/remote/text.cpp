/*
 * Reduces tool output to its last meaningful line or to separate words, treating Unicode white
 * space like ASCII blanks.
 */
#include "remote/text.hpp"

#include <cstring>

namespace velotrix::remote {

std::string last_nonblank_line(std::string_view text) {
    std::string last;
    std::size_t pos = 0;
    // Allowing pos to equal the size handles a final newline: "a\n" gives one more, empty line,
    // which leaves last at "a".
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
        auto d = decode_utf8_at(text, i);
        // A byte that does not decode counts as one character and stays in its word unchanged.
        std::size_t len = d ? d->length : 1;
        if (d && is_unicode_space(d->value)) {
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

}  // namespace velotrix::remote
