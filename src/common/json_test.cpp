/*
 * Pins the behaviour of the JSON helpers at their edges: typed decoding with its exact error
 * texts, number ranges, compact writing, the nesting limit of parse() and the size limit of
 * excerpt(). Decoding and parsing return results that hold either a value or an error text, so
 * failures are checked without exceptions. Most tests run a table of cases and print the offending
 * input on a mismatch.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>

#include "common/utf8.hpp"

namespace velotrix::json {
namespace {

TEST(JsonDecode, DescriptionsOfEveryKind) {
    struct Case {
        Json value;
        const char* expected;
    };
    // A negative integer has the right kind but is out of range, hence "invalid value"; 2.0 is
    // refused as a type although it is whole.
    const Case cases[] = {
        {Json("8"), "invalid type: string \"8\", expected u32"},
        {Json(-3), "invalid value: integer `-3`, expected u32"},
        {Json(2.0), "invalid type: floating point `2.0`, expected u32"},
        {Json(0.1), "invalid type: floating point `0.1`, expected u32"},
        {Json(nullptr), "invalid type: null, expected u32"},
        {Json::array(), "invalid type: sequence, expected u32"},
        {Json::object(), "invalid type: map, expected u32"},
        {Json(true), "invalid type: boolean `true`, expected u32"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode<std::uint32_t>(c.value).error(), c.expected) << c.value.dump();
}

TEST(JsonDecode, IntegerBoundaries) {
    EXPECT_EQ(*decode<std::uint8_t>(Json(255)), 255);
    EXPECT_FALSE(decode<std::uint8_t>(Json(256)));
    // This is 2^64 - 1, which does not fit a signed 64-bit integer, so the parser has to keep it
    // unsigned.
    EXPECT_EQ(*decode<std::uint64_t>(Json::parse("18446744073709551615")), 18446744073709551615ull);
    EXPECT_FALSE(decode<std::uint64_t>(Json::parse("-1")));
    EXPECT_EQ(*decode<std::int64_t>(Json(-5)), -5);
    EXPECT_EQ(*decode<double>(Json(3)), 3.0);
}

TEST(JsonWrite, NonFiniteAndAbsentBecomeNull) {
    EXPECT_TRUE(finite_or_null(std::numeric_limits<double>::infinity()).is_null());
    EXPECT_TRUE(finite_or_null(std::nan("")).is_null());
    EXPECT_EQ(finite_or_null(1.5), Json(1.5));
    // Members keep the order of the input, b before a; only the space goes.
    EXPECT_EQ(compact(Json::parse(R"({"b":1,"a":[1, 2]})")), R"({"b":1,"a":[1,2]})");
}

TEST(JsonParse, NestingIsLimited) {
    // Wraps `inner` in `depth` pairs of brackets: nested(2, "1") is [[1]].
    auto nested = [](std::size_t depth, std::string_view inner = "") {
        return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
    };
    EXPECT_TRUE(parse(nested(kMaxDepth)));
    // The object is a level of its own, so one array fewer reaches the limit exactly.
    EXPECT_TRUE(parse("{\"a\":" + nested(kMaxDepth - 1) + "}"));
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {nested(kMaxDepth + 1), false},
        {nested(200000), false},
        {std::string(200000, '['), false},  // never closed: refused before the reader sees it
        {std::string(100000, '{'), false},
        {"{\"a\":" + nested(kMaxDepth) + "}", false},
        // Brackets inside strings are text, escaped quotes do not end the string.
        {"[\"" + std::string(1000, '[') + "\"]", true},
        {"[\"\\\"" + std::string(1000, '{') + "\"]", true},
        {"[\"\\\\\"," + nested(kMaxDepth - 1) + "]", true},
    };
    for (const auto& c : cases) {
        auto r = parse(c.text);
        EXPECT_EQ(bool(r), c.ok) << c.text.substr(0, 40);
        if (!c.ok && !r) {
            EXPECT_NE(r.error().find("nested deeper than 256 levels"), std::string::npos) << r.error();
        }
    }
}

TEST(JsonWrite, ExcerptIsBounded) {
    EXPECT_EQ(excerpt(Json::parse(R"({"error":"no credits"})")), R"({"error":"no credits"})");
    Json big = Json::array();
    // Each element takes 13 bytes: five two-byte letters, two quotes and a comma. The whole text
    // is about 130,000 bytes.
    for (int i = 0; i < 10000; ++i) big.push_back("ééééé");
    auto cut = excerpt(big);
    // The 3 extra bytes are the ellipsis in UTF-8.
    EXPECT_LE(cut.size(), kExcerptBytes + 3);
    EXPECT_TRUE(cut.ends_with("…"));
    EXPECT_TRUE(cut.starts_with(R"(["ééééé",)"));
    // Never ends inside a UTF-8 sequence.
    EXPECT_TRUE(valid_utf8(cut));
}

}  // namespace
}  // namespace velotrix::json
