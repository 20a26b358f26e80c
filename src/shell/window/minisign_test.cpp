/*
 * Checks public-key parsing and signature verification against keys and signatures made by running
 * the minisign tool. The suite setup creates one temporary folder with two key pairs and a
 * payload. The tests sign that payload on demand, read the signature files back as text and give
 * them to the verifier, either as they are or deliberately altered. Folder, keys and payload are
 * shared by the tests, so a test that needs other content writes a second file and leaves the
 * payload alone.
 */
#include "shell/window/minisign.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <sodium.h>

#include <fstream>
#include <sstream>

#include "platform/process.hpp"

namespace velotrix::window {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string base64(const std::string& raw) {
    // The libsodium length counts the terminating NUL: three raw bytes need four characters plus
    // one, so five are allocated here and the last is cut off below.
    std::string out(sodium_base64_ENCODED_LEN(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

// Key pairs and signatures made by the real minisign tool, once per test suite.
class Minisign : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The process id keeps test runs that overlap out of each other's folder, and clearing the
        // folder first removes what an earlier process with the same id left behind.
        dir = fs::path(::testing::TempDir()) / ("velotrix-minisign-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (const char* name : {"release", "other"}) {
            // With -W the secret key gets no password, so neither this call nor the later signing
            // stops at a prompt.
            auto made = platform::run(
                {.argv = {VELOTRIX_MINISIGN, "-G", "-W", "-p", (dir / (std::string(name) + ".pub")).string(), "-s",
                          (dir / (std::string(name) + ".key")).string()}});
            ASSERT_TRUE(made && made->status.success()) << (made ? made->err : made.error());
        }
        // The explicit length keeps the NUL inside the text: 14 bytes, the NUL and 10 more make
        // 25. Without it the string would end after "new executable".
        write_text(dir / "payload.bin", std::string("new executable\0with bytes", 25));
    }
    static void TearDownTestSuite() {
        // The error code overload keeps a failed cleanup from throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    static std::string sign(const std::string& key, bool legacy,
                            const std::string& comment = "timestamp:1 file:payload.bin") {
        // Each form has its own output file per key, so a legacy signature does not overwrite the
        // prehashed one.
        auto out = dir / (key + (legacy ? ".legacy.minisig" : ".minisig"));
        std::vector<std::string> argv{VELOTRIX_MINISIGN,
                                      "-S",
                                      "-s",
                                      (dir / (key + ".key")).string(),
                                      "-m",
                                      (dir / "payload.bin").string(),
                                      "-x",
                                      out.string(),
                                      "-t",
                                      comment};
        if (legacy) argv.push_back("-l");
        auto made = platform::run({.argv = argv});
        EXPECT_TRUE(made && made->status.success())
            << (made ? made->status.describe() + ": " + made->err + made->out : made.error());
        return read_text(out);
    }

    static PublicKey key(const std::string& name) {
        auto parsed = parse_public_key(read_text(dir / (name + ".pub")));
        EXPECT_TRUE(parsed) << parsed.error();
        return *parsed;
    }

    static inline fs::path dir;
};

TEST_F(Minisign, AcceptsPrehashedAndLegacySignatures) {
    auto pub = key("release");
    for (bool legacy : {false, true}) {
        auto signature = sign("release", legacy);
        // "Ed" and "ED" open the Base64 signature line as "RW" and "RU".
        auto line = signature.substr(signature.find('\n') + 1, 2);
        // Two Base64 characters hold 12 bits: all of "E" and the upper four bits of the next
        // letter. "d" is 0x64 and gives "W", "D" is 0x44 and gives "U".
        EXPECT_EQ(line, legacy ? "RW" : "RU");
        auto plain = verify_file(dir / "payload.bin", signature, pub);
        ASSERT_TRUE(plain) << plain.error();
        EXPECT_EQ(*plain, "timestamp:1 file:payload.bin");
        // The feed carries the signature file as Base64 text.
        auto wrapped = verify_file(dir / "payload.bin", base64(signature), pub);
        EXPECT_TRUE(wrapped) << wrapped.error();
    }
}

TEST_F(Minisign, PublicKeyInEveryForm) {
    auto file = read_text(dir / "release.pub");
    // The key line encodes 2 bytes of algorithm, 8 of key id and 32 of key; these 42 bytes make
    // exactly 56 characters without padding.
    auto line = file.substr(file.find('\n') + 1, 56);
    auto a = parse_public_key(file);
    auto b = parse_public_key(base64(file));
    auto c = parse_public_key(line);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->key, b->key);
    EXPECT_EQ(a->key_id, c->key_id);
    EXPECT_FALSE(parse_public_key("untrusted comment: x\nnot-base64!"));
    EXPECT_FALSE(parse_public_key(""));
}

TEST_F(Minisign, RefusesWhatDoesNotVerify) {
    auto pub = key("release");
    auto signature = sign("release", false);

    // The file changed after signing.
    write_text(dir / "tampered.bin", std::string("new executable\0with bytez", 25));
    // Only the last byte differs and the length is still 25, so the content itself must be what
    // gives the change away.
    auto tampered = verify_file(dir / "tampered.bin", signature, pub);
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error(), "signature verification failed: the file does not match its signature");
    auto legacy_tampered = verify_file(dir / "tampered.bin", sign("release", true), pub);
    EXPECT_FALSE(legacy_tampered);

    // The trusted comment was edited.
    auto edited = signature;
    // The payload and its own signature stay valid here, so only the global signature over the
    // trusted comment can notice the edit.
    auto at = edited.find("timestamp:1");
    edited.replace(at, 11, "timestamp:2");
    auto comment = verify_file(dir / "payload.bin", edited, pub);
    ASSERT_FALSE(comment);
    EXPECT_EQ(comment.error(), "signature verification failed: the trusted comment was altered");

    // Signed by another key.
    auto other = verify_file(dir / "payload.bin", sign("other", false), pub);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "signature was made with a different key than the update key");

    // The last text has the right four lines, but "AAAA" decodes to just three bytes, far too few
    // for a signature.
    for (const char* bad : {"", "garbage", "untrusted comment: a\nAAAA\ntrusted comment: b\nAAAA\n"}) {
        auto malformed = verify_file(dir / "payload.bin", bad, pub);
        ASSERT_FALSE(malformed);
        EXPECT_TRUE(malformed.error().starts_with("malformed signature")) << malformed.error();
    }
}

}  // namespace
}  // namespace velotrix::window
