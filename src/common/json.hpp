#pragma once
// Typed decoding of JSON values with the error descriptions every command shows.
//
// Descriptions follow one fixed wording, e.g.
//   invalid type: string "8", expected f64
//   invalid value: integer `-1`, expected u32
//   invalid type: floating point `1.5`, expected u8
//   missing field `frameStart`
// Records decode through a static `from_json(const Json&) -> Result<T>` member, which reads its
// members with json_fields.hpp.

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velotrix::json {

using Json = nlohmann::ordered_json;
template <class T>
using Result = std::expected<T, std::string>;

// "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`", "null", "map", "sequence".
std::string describe(const Json& value);
std::string invalid_type(const Json& value, std::string_view expected);
std::string invalid_value(const Json& value, std::string_view expected);
std::string missing_field(std::string_view key);

// Compact JSON text (no spaces), as every failure text embeds bodies.
std::string compact(const Json& value);
// The compact text cut to at most kExcerptBytes (at a character boundary, then "…"): what a
// failure text may quote of a body that came from outside.
inline constexpr std::size_t kExcerptBytes = 1024;
std::string excerpt(const Json& value);

// Deeper values are refused before they are read: writing one back out would recurse once per level.
inline constexpr std::size_t kMaxDepth = 256;
// Parses text; a failure carries the reader's description (or the nesting refusal).
Result<Json> parse(std::string_view text);

template <class T>
struct Decoder;

template <class T>
Result<T> decode(const Json& value) {
    return Decoder<T>::decode(value);
}

template <class T>
concept Record = requires(const Json& j) {
    { T::from_json(j) } -> std::same_as<Result<T>>;
};

template <Record T>
struct Decoder<T> {
    static Result<T> decode(const Json& v) { return T::from_json(v); }
};

template <>
struct Decoder<Json> {
    static Result<Json> decode(const Json& v) { return v; }
};

template <>
struct Decoder<std::string> {
    static Result<std::string> decode(const Json& v) {
        if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
        return v.get<std::string>();
    }
};

template <>
struct Decoder<bool> {
    static Result<bool> decode(const Json& v) {
        if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
        return v.get<bool>();
    }
};

template <>
struct Decoder<double> {
    static Result<double> decode(const Json& v) {
        if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
        return v.get<double>();
    }
};

template <class T>
constexpr std::string_view integer_name() {
    if constexpr (std::same_as<T, std::uint8_t>)
        return "u8";
    else if constexpr (std::same_as<T, std::uint16_t>)
        return "u16";
    else if constexpr (std::same_as<T, std::uint32_t>)
        return "u32";
    else if constexpr (std::same_as<T, std::uint64_t>)
        return "u64";
    else if constexpr (std::same_as<T, std::int32_t>)
        return "i32";
    else if constexpr (std::same_as<T, std::int64_t>)
        return "i64";
    else
        return "integer";
}

// Integers accept only JSON integers within the type's range; fractions are refused even when whole.
template <class T>
requires(std::integral<T> && !std::same_as<T, bool>) struct Decoder<T> {
    static Result<T> decode(const Json& v) {
        constexpr auto name = integer_name<T>();
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                return std::unexpected(invalid_value(v, name));
            return static_cast<T>(u);
        }
        if (v.is_number_integer()) {
            auto i = v.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (i < 0) return std::unexpected(invalid_value(v, name));
                if (static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                    return std::unexpected(invalid_value(v, name));
            } else {
                if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                    i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                    return std::unexpected(invalid_value(v, name));
            }
            return static_cast<T>(i);
        }
        return std::unexpected(invalid_type(v, name));
    }
};

template <class T>
struct Decoder<std::vector<T>> {
    static Result<std::vector<T>> decode(const Json& v) {
        if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
        std::vector<T> out;
        out.reserve(v.size());
        for (const auto& item : v) {
            auto d = Decoder<T>::decode(item);
            if (!d) return std::unexpected(d.error());
            out.push_back(std::move(*d));
        }
        return out;
    }
};

// null decodes as empty; anything else must decode as T.
template <class T>
struct Decoder<std::optional<T>> {
    static Result<std::optional<T>> decode(const Json& v) {
        if (v.is_null()) return std::optional<T>{};
        auto d = Decoder<T>::decode(v);
        if (!d) return std::unexpected(d.error());
        return std::optional<T>{std::move(*d)};
    }
};

// Writes a double as JSON, or null when it is not finite.
Json finite_or_null(double value);
// Writes an optional string as its text or null.
Json string_or_null(const std::optional<std::string>& value);

}  // namespace velotrix::json
