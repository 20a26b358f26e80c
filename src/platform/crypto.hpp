#pragma once
// The few cryptographic checks the program makes itself: Ed25519 signatures over BLAKE2b-512
// digests (update signatures), random secrets, and comparisons that take the same time whatever
// the secrets hold. libsodium on Linux, libgcrypt on Windows.

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velotrix::platform::crypto {

// False only when the library could not start.
bool available();
inline constexpr const char* unavailable_text = "the cryptography library could not start";

// `bytes` random bytes as lower-case hexadecimal (2 × bytes characters). Fails when the library
// could not start: a secret nobody can guess or none at all, never a predictable one.
std::expected<std::string, std::string> random_hex(std::size_t bytes);

namespace testing {
// Tests only: the library counts as not started while this is on.
void pretend_unavailable(bool on);
bool pretending_unavailable();
}  // namespace testing

// Equal and not empty, compared in time that depends only on the length.
bool same_secret(std::string_view a, std::string_view b);

bool ed25519_verify(std::span<const unsigned char, 64> signature, std::span<const unsigned char> message,
                    std::span<const unsigned char, 32> public_key);

class Blake2b512 {
public:
    Blake2b512();
    ~Blake2b512();
    Blake2b512(const Blake2b512&) = delete;
    Blake2b512& operator=(const Blake2b512&) = delete;
    void update(std::span<const unsigned char> data);
    std::array<unsigned char, 64> finish();

    struct State;

private:
    std::unique_ptr<State> state_;
};

// Standard base64 with padding; anything else (a stray character, bad padding, leftover bits) is
// none.
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

}  // namespace velotrix::platform::crypto
