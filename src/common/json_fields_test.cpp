/*
 * Exercises a scheme in which one static `fields` list describes a struct for both directions:
 * read_fields runs it to fill an object from JSON, write_fields runs it to produce JSON. Item has
 * required, nullable and defaulted members, and Outer nests a vector of Items. The tests pin which
 * single error comes out when several apply, the text written, and the lenient lookups that give
 * an empty result instead of an error.
 */
#include "common/json_fields.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velotrix::json {
namespace {

struct Item {
    std::uint32_t frameStart = 0;
    std::optional<std::string> label;
    double weight = 1;
    std::vector<std::uint8_t> tiers;

    // Self is deduced, so the same list serves to_json(), where the object is const. The order of
    // these calls is the order of the members in the written text.
    template <class Fields, class Self>
    static void fields(Fields& f, Self& self) {
        f.required("frameStart", self.frameStart);
        f.nullable("label", self.label);
        // When the member is absent, weight keeps the value 1 from its initializer.
        f.or_default("weight", self.weight);
        f.required("tiers", self.tiers);
    }
    static Result<Item> from_json(const Json& v) { return read_fields<Item>(v, "struct Item"); }
    Json to_json() const { return write_fields(*this); }
    bool operator==(const Item&) const = default;
};

struct Outer {
    std::string name;
    std::vector<Item> items;

    template <class Fields, class Self>
    static void fields(Fields& f, Self& self) {
        f.required("name", self.name);
        f.required("items", self.items);
    }
};

TEST(FieldReader, NamesOneFaultByTheFixedPrecedence) {
    struct Case {
        const char* json;
        const char* error;
    };
    const Case cases[] = {
        {"[]", "invalid type: sequence, expected struct Item"},
        {"{}", "missing field `frameStart`"},
        {R"({"frameStart":1})", "missing field `tiers`"},
        // A bad value is named before any missing member.
        {R"({"label":5})", "invalid type: integer `5`, expected a string"},
        // Of two bad values, the one the object lists first.
        {R"({"tiers":[300],"frameStart":"x"})", "invalid value: integer `300`, expected u8"},
        {R"({"frameStart":"x","tiers":[300]})", "invalid type: string \"x\", expected u32"},
        // A member with a default may be absent, not null.
        {R"({"frameStart":1,"tiers":[],"weight":null})", "invalid type: null, expected f64"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode<Item>(Json::parse(c.json)).error(), c.error) << c.json;
    // The second element has a bad frameStart and no tiers; the bad value wins inside an array
    // too.
    EXPECT_EQ(decode<std::vector<Item>>(Json::parse(R"([{"frameStart":1,"tiers":[]},{"frameStart":-1}])")).error(),
              "invalid value: integer `-1`, expected u32");

    // Unknown members are ignored and order is free. A null label reads as nullopt, and 4294967295
    // is the largest value a u32 holds.
    auto ok = decode<Item>(Json::parse(R"({"extra":true,"tiers":[4],"label":null,"frameStart":4294967295})"));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, (Item{4294967295u, std::nullopt, 1, {4}}));
}

TEST(FieldWriter, WritesTheListInOrderAndReadsBack) {
    // JSON has no infinity, so the weight is written as null, which the reader refuses for this
    // member.
    const Item plain{7, std::nullopt, std::numeric_limits<double>::infinity(), {1, 2}};
    EXPECT_EQ(compact(plain.to_json()), R"({"frameStart":7,"label":null,"weight":null,"tiers":[1,2]})");
    EXPECT_TRUE(plain.to_json()["weight"].is_null());

    const Item full{3, "a", 0.5, {}};
    EXPECT_EQ(compact(write_fields(Outer{"o", {full}})),
              R"({"name":"o","items":[{"frameStart":3,"label":"a","weight":0.5,"tiers":[]}]})");
    auto back = read_fields<Outer>(write_fields(Outer{"o", {full, full}}), "struct Outer");
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->items, (std::vector<Item>{full, full}));
}

TEST(LenientMembers, FallBackInsteadOfFailing) {
    const Json answer = Json::parse(R"({"name":"n","count":3})");
    EXPECT_EQ(string_member(answer, "name"), "n");
    // A number is not turned into text: a wrong type gives the same empty result as an absent
    // member.
    EXPECT_FALSE(string_member(answer, "count"));
    EXPECT_FALSE(string_member(answer, "absent"));
    EXPECT_FALSE(member(Json::array({1}), "name"));
    EXPECT_EQ(*member(answer, "count"), Json(3));
}

}  // namespace
}  // namespace velotrix::json
