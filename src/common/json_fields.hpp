#pragma once
// The members of one JSON object: FieldReader decodes a record strictly, member by member;
// member and string_member look members up leniently, for answers whose members are courtesies
// (a missing or odd one falls back to a default instead of failing the answer); a record's field
// list (below) writes it back in the same order.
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
//
// A record whose JSON form is exactly its members lists them once, in wire order, and both
// directions run that list: read_fields with a FieldReader, write_fields with a FieldWriter
// (members in list order; non-finite numbers and empty optionals written as null).
//
//   template <class Fields, class Self>
//   void Shot::fields(Fields& f, Self& self) {
//       f.required("name", self.name);
//       f.or_default("complexity", self.complexity);
//       f.nullable("sellerId", self.sellerId);
//   }
//   Result<Shot> Shot::from_json(const Json& v) { return json::read_fields<Shot>(v, "struct Shot"); }
//   Json Shot::to_json() const { return json::write_fields(*this); }

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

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

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};
}  // namespace detail

// A member's value as records write it: the written form of a record is its to_json, a number
// that is not finite and an empty optional are null, a list is written item by item.
template <class T>
Json encode(const T& value) {
    if constexpr (std::is_same_v<T, double>)
        return finite_or_null(value);
    else if constexpr (requires { value.to_json(); })
        return value.to_json();
    else if constexpr (detail::is_optional<T>::value)
        return value ? encode(*value) : Json(nullptr);
    else if constexpr (detail::is_vector<T>::value) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(encode(item));
        return out;
    } else
        return Json(value);
}

// The writing side of a record's field list: the same calls as FieldReader, each appending
// its member to the object being written.
class FieldWriter {
public:
    template <class T>
    void required(std::string_view key, const T& value) {
        object_.emplace(std::string(key), encode(value));
    }
    template <class T>
    void or_default(std::string_view key, const T& value) {
        required(key, value);
    }
    template <class T>
    void nullable(std::string_view key, const std::optional<T>& value) {
        required(key, value);
    }

    Json take() { return std::move(object_); }

private:
    Json object_ = Json::object();
};

// Decodes a record from its field list; `expected` names it when the value is not an object.
template <class T>
Result<T> read_fields(const Json& value, std::string_view expected) {
    FieldReader reader(value, expected);
    T record;
    T::fields(reader, record);
    if (auto e = reader.error()) return std::unexpected(std::move(*e));
    return record;
}

// Encodes a record from its field list.
template <class T>
Json write_fields(const T& record) {
    FieldWriter writer;
    T::fields(writer, record);
    return writer.take();
}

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
