#pragma once
// Reading the members of one JSON object: FieldReader decodes a record strictly, member by member;
// member and string_member look members up leniently, for answers whose members are courtesies
// (a missing or odd one falls back to a default instead of failing the answer).
//
// FieldReader:
// A record's from_json names its members in declaration order; the reader reports the first
// failing member in the order the object lists them (a bad value wins over a missing member),
// and otherwise the first absent required member in declaration order. Unknown members are ignored.
//
//   FieldReader r(v, "struct Shot");
//   Shot s;
//   r.required("name", s.name);
//   r.required("frameStart", s.frameStart);
//   if (auto e = r.error()) return std::unexpected(*e);

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace velotrix::json {

class FieldReader {
public:
    FieldReader(const Json& value, std::string_view expected) {
        if (value.is_object()) {
            object_ = &value.get_ref<const Json::object_t&>();
            return;
        }
        bad_ = invalid_type(value, expected);
        bad_at_ = 0;
    }

    template <class T>
    void required(std::string_view key, T& out) {
        std::size_t at = 0;
        const Json* v = find(key, at);
        if (!v) {
            if (object_ && !missing_) missing_ = missing_field(key);
            return;
        }
        store(at, decode<T>(*v), out);
    }

    // An absent member leaves `out` at its default; null must still decode as T.
    template <class T>
    void or_default(std::string_view key, T& out) {
        std::size_t at = 0;
        const Json* v = find(key, at);
        if (!v) return;
        store(at, decode<T>(*v), out);
    }

    // Absent or null gives none.
    template <class T>
    void nullable(std::string_view key, std::optional<T>& out) {
        std::size_t at = 0;
        const Json* v = find(key, at);
        if (!v || v->is_null()) return;
        auto d = decode<T>(*v);
        if (!d) return note(at, std::move(d.error()));
        out = std::move(*d);
    }

    std::optional<std::string> error() const {
        if (bad_) return bad_;
        return missing_;
    }

private:
    const Json* find(std::string_view key, std::size_t& at) const {
        if (!object_) return nullptr;
        std::size_t i = 0;
        for (const auto& member : *object_) {
            if (member.first == key) {
                at = i;
                return &member.second;
            }
            ++i;
        }
        return nullptr;
    }

    template <class T>
    void store(std::size_t at, Result<T>&& decoded, T& out) {
        if (!decoded) return note(at, std::move(decoded.error()));
        out = std::move(*decoded);
    }

    void note(std::size_t at, std::string&& error) {
        if (bad_ && bad_at_ <= at) return;
        bad_ = std::move(error);
        bad_at_ = at;
    }

    const Json::object_t* object_ = nullptr;
    std::optional<std::string> bad_;
    std::size_t bad_at_ = std::numeric_limits<std::size_t>::max();
    std::optional<std::string> missing_;
};

// The member `key` of an object; nothing when value is not an object or has no such member.
inline const Json* member(const Json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

// The member `key` when it is a string.
inline std::optional<std::string> string_member(const Json& value, std::string_view key) {
    const Json* m = member(value, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

}  // namespace velotrix::json
