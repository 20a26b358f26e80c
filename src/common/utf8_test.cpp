/*
 * Pins the strict decoder and the two functions that must cope with broken input. The first test
 * covers acceptance and refusal, the second how many replacements a broken run yields, the third
 * trimming around multi-byte spaces and ill-formed bytes.
 */
#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace velotrix {
namespace {

TEST(Utf8, WellFormedSequencesOnly) {
    struct Case {
        const char* name;
        std::string_view bytes;
        bool valid;
    };
    const Case cases[] = {
        {"ascii and two-byte", "ok \xC3\xA9", true},
        {"four-byte", "\xF0\x9F\x98\x80", true},
        {"largest code point", "\xF4\x8F\xBF\xBF", true},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong three-byte", "\xE0\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"cut off", "x\xE2\x82", false},
        {"stray continuation", "\x80", false},
        {"never a lead byte", "\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.bytes), c.valid) << c.name;
    // Starts at offset 1, past the "a", and expects the three bytes of the euro sign.
    auto cp = decode_utf8_at("a\xE2\x82\xAC", 1);
    ASSERT_TRUE(cp);
    EXPECT_EQ(cp->value, U'\u20AC');
    EXPECT_EQ(cp->length, 3u);
}

TEST(Utf8, LossyDecodingReplacesEachMaximalIllFormedPart) {
    const std::string r = "\xEF\xBF\xBD";
    EXPECT_EQ(utf8_lossy("ok \xC3\xA9"), "ok \xC3\xA9");
    // The literal is split because a hex escape takes every hex digit that follows, and "b" is
    // one.
    EXPECT_EQ(utf8_lossy("a\xFF"
                         "b"),
              "a" + r + "b");
    EXPECT_EQ(utf8_lossy("x\xE2\x82"), "x" + r) << "a cut-off sequence is one part";
    EXPECT_EQ(utf8_lossy("\xE2\x82"
                         "A"),
              r + "A");
    // After F0 the second byte must be 90 to BF, so F0 fails alone and each 80 is then a stray
    // byte.
    EXPECT_EQ(utf8_lossy("\xF0\x80\x80"), r + r + r) << "F0 80 cannot start anything: three parts";
    EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), r + r + r) << "surrogates are refused byte by byte";
    EXPECT_TRUE(valid_utf8(utf8_lossy("\xED\xA0\x80 \xC0\xAF \xF4\x90")));
}

TEST(Utf8, TrimsUnicodeSpaceAndKeepsBrokenBytes) {
    // Covers a no-break space in front and an ideographic space before the line end; the inner
    // space stays.
    EXPECT_EQ(trim_space(" \t\xC2\xA0 RTX 4090 \xE3\x80\x80\r\n"), "RTX 4090");
    EXPECT_EQ(trim_space("\xE2\x80\x83"), "") << "em space alone";
    EXPECT_EQ(trim_space(" \xFF "), "\xFF");
    EXPECT_EQ(trim_space(" a\xC2"), "a\xC2") << "a cut-off sequence is not space";
}

}  // namespace
}  // namespace velotrix
