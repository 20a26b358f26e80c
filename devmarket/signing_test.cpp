/*
 * Checks the signing helpers against published test vectors, round trips and altered inputs. The
 * fixed-vector tests tie the hash and PKCE code to outside results, while the URL and token tests
 * sign a value themselves and then change one thing at a time. Time is passed in as a plain number
 * instead of being read from a clock, so both sides of an expiry can be tested exactly.
 */
#include "devmarket/signing.hpp"

#include <gtest/gtest.h>

namespace velotrix::devmarket::signing {
namespace {

TEST(Hmac, MatchesRfc4231Vector) {
    // RFC 4231 test case 2.
    EXPECT_EQ(to_hex(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// The length 11 is given because the third byte is NUL and would otherwise end the string. The
// first three bytes, fb ff 00, split into the values 62, 63, 60 and 0, so the ordinary alphabet
// would give "+/8A" and the URL one "-_8A".
TEST(Base64url, RoundTripsAndRejectsForeignAlphabet) {
    std::string bytes("\xfb\xff\x00\x01 binary", 11);
    auto text = base64url(bytes);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
    ASSERT_TRUE(from_base64url(text));
    EXPECT_EQ(*from_base64url(text), bytes);
    EXPECT_FALSE(from_base64url("a+b/"));
}

class UrlSignerTest : public ::testing::Test {
protected:
    UrlSigner signer{"storage-key"};
    const std::int64_t now = 1'000'000;
};

TEST_F(UrlSignerTest, AcceptsItsOwnUrlUntilItExpires) {
    auto sig = signer.signature("PUT", "jobs/j1/input/scene.blend", now + 60);
    EXPECT_TRUE(signer.check("PUT", "jobs/j1/input/scene.blend", std::to_string(now + 60), sig, now));
    // The expiry second itself still counts: a URL for now + 60 passes at now + 60 and fails at
    // now + 61.
    EXPECT_TRUE(signer.check("PUT", "jobs/j1/input/scene.blend", std::to_string(now + 60), sig, now + 60));
    EXPECT_FALSE(signer.check("PUT", "jobs/j1/input/scene.blend", std::to_string(now + 60), sig, now + 61));
}

TEST_F(UrlSignerTest, RefusesAnyChangedPart) {
    const std::string key = "jobs/j1/output/0000/frame_0001.png";
    auto sig = signer.signature("GET", key, now + 60);
    struct Case {
        const char* what;
        std::string method, key, expires, sig;
    };
    // Each row differs from the signed GET in one respect, so a refusal points to that part alone.
    const Case cases[] = {
        {"method", "PUT", key, std::to_string(now + 60), sig},
        {"key", "GET", "jobs/j1/output/0000/frame_0002.png", std::to_string(now + 60), sig},
        {"expiry pushed out", "GET", key, std::to_string(now + 6000), sig},
        {"expiry not a number", "GET", key, "soon", sig},
        {"empty signature", "GET", key, std::to_string(now + 60), ""},
        {"other signer", "GET", key, std::to_string(now + 60), UrlSigner("other").signature("GET", key, now + 60)},
    };
    for (const auto& c : cases) EXPECT_FALSE(signer.check(c.method, c.key, c.expires, c.sig, now)) << c.what;
}

TEST_F(UrlSignerTest, PathEncodesTheKey) {
    auto path = signer.path("GET", "jobs/j 1/input/a&b.blend", now);
    // rfind with position 0 matches just at the start, which leaves the signature after "sig="
    // unchecked. The slashes stay as they are, while the space and "&" are escaped so that they
    // cannot break the path or query.
    EXPECT_EQ(path.rfind("/storage/objects/jobs/j%201/input/a%26b.blend?method=GET&expires=1000000&sig=", 0), 0u)
        << path;
}

TEST(Jwt, VerifiesOwnTokensOnly) {
    Json claims = {{"sub", "u1"}, {"exp", 2000}, {"session_id", "s1"}};
    auto token = jwt_encode(claims, "secret-one");
    auto ok = jwt_verify(token, "secret-one", 1999);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ((*ok)["sub"], "u1");

    EXPECT_FALSE(jwt_verify(token, "secret-two", 1999));
    // Unlike a signed URL, a token is already refused in the second named by exp: 1999 passes,
    // 2000 does not.
    EXPECT_FALSE(jwt_verify(token, "secret-one", 2000)) << "expired at exp";
    EXPECT_FALSE(jwt_verify(token + "x", "secret-one", 1999));
    EXPECT_FALSE(jwt_verify("a.b", "secret-one", 1999));

    // Same claims, header switched to "none" and signature dropped: refused.
    auto dot = token.find('.');
    // The substr keeps the first dot and the claims but stops before the last dot; the added "."
    // then leaves an empty signature.
    auto unsigned_token = base64url(R"({"alg":"none","typ":"JWT"})") + token.substr(dot, token.rfind('.') - dot) + ".";
    EXPECT_FALSE(jwt_verify(unsigned_token, "secret-one", 1999));

    // A token without an expiry never validates.
    EXPECT_FALSE(jwt_verify(jwt_encode({{"sub", "u1"}}, "secret-one"), "secret-one", 0));
}

TEST(Pkce, S256AndPlain) {
    // RFC 7636 appendix B.
    const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
    const std::string challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
    EXPECT_TRUE(pkce_matches("s256", challenge, verifier));
    EXPECT_TRUE(pkce_matches("S256", challenge, verifier));
    EXPECT_FALSE(pkce_matches("s256", challenge, verifier + "x"));
    EXPECT_FALSE(pkce_matches("s256", challenge, ""));
    EXPECT_TRUE(pkce_matches("plain", "abc", "abc"));
    EXPECT_FALSE(pkce_matches("plain", challenge, verifier));
    EXPECT_FALSE(pkce_matches("md5", challenge, verifier));
}

TEST(Password, HashIsSaltedAndVerifies) {
    auto a = hash_password("correct horse");
    auto b = hash_password("correct horse");
    ASSERT_TRUE(a && b);
    // Equal passwords must give different hashes, so a stored hash can be checked through
    // verify_password but not by hashing again and comparing.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(a->find("correct horse"), std::string::npos);
    EXPECT_TRUE(verify_password(*a, "correct horse"));
    EXPECT_FALSE(verify_password(*a, "correct horse "));
    EXPECT_FALSE(verify_password("not a hash", "correct horse"));
}

}  // namespace
}  // namespace velotrix::devmarket::signing
