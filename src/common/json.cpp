/*
 * Turns JSON values into the fixed wording of decode errors, writes them as compact or shortened
 * text, and parses text under a nesting limit. The error builders all go through describe, so a
 * value reads the same in each message. Parsing scans the brackets first and hands the text to the
 * library only when the depth is acceptable, and both kinds of failure come back as an error
 * string.
 */
#include "common/json.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace velotrix::json {

namespace {

// Shortest text that reads back as the same double, with ".0" for whole values.
std::string float_text(double d) {
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buf[64];
    // Tries more digits until the text reads back unchanged: 1.5 prints as "2" with one digit,
    // which fails, then as "1.5" with two. Seventeen digits are enough for any IEEE double, so the
    // loop ends with an exact text.
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, d);
        if (std::strtod(buf, nullptr) == d) break;
    }
    std::string s = buf;
    if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
    return s;
}

}  // namespace

std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_unsigned:
            return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case Json::value_t::number_integer:
            return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case Json::value_t::number_float:
            return "floating point `" + float_text(v.get<double>()) + "`";
        case Json::value_t::string:
            // Dumping the string again adds the quotes and escapes inner quotes and control
            // characters.
            return "string " + Json(v.get<std::string>()).dump();
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

std::string invalid_type(const Json& v, std::string_view expected) {
    return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& v, std::string_view expected) {
    return "invalid value: " + describe(v) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

// The replace handler puts U+FFFD where a string holds invalid UTF-8; the default handler would
// throw.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string excerpt(const Json& value) {
    std::string text = compact(value);
    if (text.size() <= kExcerptBytes) return text;
    // text[cut] is the first byte to be dropped. If a three-byte character starts at byte 1023,
    // byte 1024 is a continuation byte, so cut moves back to 1023 and the whole character goes.
    // The ellipsis is added on top of the limit.
    std::size_t cut = kExcerptBytes;
    // Back up to the first byte of a character.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text + "…";
}

namespace {

// Offset of the first bracket that opens level kMaxDepth + 1, or npos. Brackets inside strings
// are text; the reader proper reports every other fault.
std::size_t too_deep_at(std::string_view text) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skips the escaped character, so an escaped quote does not end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > kMaxDepth) return i;
                break;
            case ']':
            case '}':
                // A stray closing bracket must not wrap the unsigned depth; the parser rejects it
                // later.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return std::string_view::npos;
}

}  // namespace

Result<Json> parse(std::string_view text) {
    // This must run before the parser. The reported position counts from 1, hence the added one.
    if (auto at = too_deep_at(text); at != std::string_view::npos)
        return std::unexpected("value nested deeper than " + std::to_string(kMaxDepth) + " levels at byte " +
                               std::to_string(at + 1));
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

Json finite_or_null(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

Json string_or_null(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

}  // namespace velotrix::json
