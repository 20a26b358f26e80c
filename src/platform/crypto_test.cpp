/*
 * Checks the crypto interface against published vectors and against inputs that must be refused.
 * Nothing here names a library, so the same expectations hold for each implementation the test is
 * built with. Signatures, digests and base64 have fixed answers; random secrets are checked for
 * their form and for what happens when the library is not available.
 */
#include "platform/crypto.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velotrix::platform::crypto {
namespace {

// Reads two digits at a time; an odd digit at the end would be dropped. Text that is not
// hexadecimal makes stoi throw.
std::vector<unsigned char> from_hex(std::string_view hex) {
    std::vector<unsigned char> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

TEST(Crypto, Ed25519SignaturesOfTheStandardVectorsAndTheirForgeries) {
    // Stops here if the library did not start, since ed25519_verify then returns false and the
    // failures below would point to the wrong cause.
    ASSERT_TRUE(available());
    struct Vector {
        const char* key;
        const char* message;
        const char* signature;
    };
    // RFC 8032, section 7.1, tests 1 and 2.
    const Vector vectors[] = {
        {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bb"
         "e24655141438e7a100b"},
        {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302"
         "aeeb00d291612bb0c00"},
    };
    for (const auto& v : vectors) {
        auto key = from_hex(v.key);
        auto message = from_hex(v.message);
        auto signature = from_hex(v.signature);
        auto verify = [&](const std::vector<unsigned char>& m, const std::vector<unsigned char>& s,
                          const std::vector<unsigned char>& k) {
            // A span of fixed size takes its length on trust from the caller: the vectors must
            // decode to at least 64 and 32 bytes, or it would reach past their end.
            return ed25519_verify(std::span<const unsigned char, 64>(s.data(), 64), m,
                                  std::span<const unsigned char, 32>(k.data(), 32));
        };
        EXPECT_TRUE(verify(message, signature, key)) << v.key;
        // Each of the three forgeries changes one input and keeps the other two, so each shows
        // that its own input is really part of the check.
        auto other_message = message;
        other_message.push_back('!');
        EXPECT_FALSE(verify(other_message, signature, key)) << "another message";
        auto bent = signature;
        // Flips a single bit, the smallest change there is; the length stays at 64 bytes.
        bent[10] ^= 1;
        EXPECT_FALSE(verify(message, bent, key)) << "a bent signature";
        auto other_key = key;
        other_key[0] ^= 1;
        EXPECT_FALSE(verify(message, signature, other_key)) << "another key";
    }
}

TEST(Crypto, Blake2b512InPiecesEqualsTheStandardDigest) {
    Blake2b512 hash;
    const std::string a = "a", bc = "bc";
    // Split as "a" and "bc", so the digest of "abc" comes out only if the state carries over from
    // one update to the next.
    hash.update({reinterpret_cast<const unsigned char*>(a.data()), a.size()});
    hash.update({reinterpret_cast<const unsigned char*>(bc.data()), bc.size()});
    auto digest = hash.finish();
    // RFC 7693, appendix A: BLAKE2b-512("abc").
    EXPECT_EQ(std::vector<unsigned char>(digest.begin(), digest.end()),
              from_hex("ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
                       "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923"));
}

TEST(Crypto, Base64DecodingIsStrict) {
    struct Case {
        const char* text;
        std::optional<std::string> decoded;
    };
    // The decoded column tells an empty result from a refusal: "" gives an empty string, not none.
    // "+/+/" uses the last two characters of the alphabet and gives bytes above 0x7f, where sign
    // extension would show.
    const Case cases[] = {
        {"", std::string()},          {"Zg==", std::string("f")},          {"Zm8=", std::string("fo")},
        {"Zm9v", std::string("foo")}, {"Zm9vYmFy", std::string("foobar")}, {"+/+/", std::string("\xfb\xff\xbf")},
        {"Zm9", std::nullopt},     // not a multiple of four
        {"Zh==", std::nullopt},    // leftover bits
        {"Zm9v\n", std::nullopt},  // a stray character
        {"Z===", std::nullopt},    // too much padding
        {"Zm=v", std::nullopt},    // padding in the middle
        {"Zm9-", std::nullopt},    // the URL alphabet
    };
    for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.decoded) << c.text;
}

TEST(Crypto, Base64EncodingPadsAndRoundTrips) {
    // RFC 4648, section 10, and bytes from across the alphabet.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/"},
        {std::string("\0\x01", 2), "AAE="},
    };
    // Runs each pair in both directions, so encoder and decoder are each held to the fixed text
    // and not merely to one another. The last pair starts with a zero byte, which is why its
    // string is built with an explicit length.
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(base64_encode(bytes), text);
        EXPECT_EQ(base64_decode(text), bytes);
    }
}

TEST(Crypto, SecretsCompareEqualOnlyWhenTheSameAndNotEmpty) {
    EXPECT_TRUE(same_secret("abc", "abc"));
    EXPECT_FALSE(same_secret("abc", "abd"));
    EXPECT_FALSE(same_secret("abc", "abcd"));
    // Equal, and refused all the same: an unset secret must not match an empty one.
    EXPECT_FALSE(same_secret("", ""));
    auto a = random_hex(32), b = random_hex(32);
    ASSERT_TRUE(a && b);
    // Two hexadecimal characters for each of the 32 bytes.
    EXPECT_EQ(a->size(), 64u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    // Two equal draws of 32 random bytes are too unlikely ever to be met in practice.
    EXPECT_NE(*a, *b);
}

// Without the library there is no secret at all, never a predictable one.
TEST(Crypto, RandomSecretsFailClosedWithoutTheLibrary) {
    testing::pretend_unavailable(true);
    auto secret = random_hex(32);
    // Switched back before the assertions: a failing ASSERT leaves the test at once, and the tests
    // after it would then run as if there were no library.
    testing::pretend_unavailable(false);
    ASSERT_FALSE(secret) << *secret;
    EXPECT_EQ(secret.error(), unavailable_text);
    // The library was started only once and its state is kept, so clearing the switch is enough to
    // make secrets available again.
    EXPECT_TRUE(random_hex(1));
}

}  // namespace
}  // namespace velotrix::platform::crypto
