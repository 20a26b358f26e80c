/*
 * Implements the crypto interface with libsodium. available() starts the library on its first
 * call, and the other entry points go through it before they use libsodium. A hash is fed by
 * update() and ended by finish().
 */
#include <sodium.h>

#include "platform/crypto.hpp"

namespace velotrix::platform::crypto {

bool available() {
    // sodium_init gives 0 on the first start, 1 when already started and -1 on failure. The static
    // keeps the result, so it runs once even with several threads calling.
    static const bool ready = sodium_init() >= 0;
    return ready && !testing::pretending_unavailable();
}

std::expected<std::string, std::string> random_hex(std::size_t bytes) {
    if (!available()) return std::unexpected(std::string(unavailable_text));
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    // sodium_bin2hex also writes a terminating null: 32 bytes need room for 65 characters, and
    // pop_back leaves 64.
    std::string hex(bytes * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
    hex.pop_back();
    return hex;
}

bool ed25519_verify(std::span<const unsigned char, 64> signature, std::span<const unsigned char> message,
                    std::span<const unsigned char, 32> public_key) {
    return available() &&
           crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

struct Blake2b512::State {
    crypto_generichash_state state;
};

Blake2b512::Blake2b512() : state_(std::make_unique<State>()) {
    // Called for its effect: the library is started before the hash is set up.
    available();
    // No key, and a digest of 64 bytes, the same length finish() asks for.
    crypto_generichash_init(&state_->state, nullptr, 0, 64);
}

Blake2b512::~Blake2b512() = default;

void Blake2b512::update(std::span<const unsigned char> data) {
    crypto_generichash_update(&state_->state, data.data(), data.size());
}

std::array<unsigned char, 64> Blake2b512::finish() {
    std::array<unsigned char, 64> out{};
    crypto_generichash_final(&state_->state, out.data(), out.size());
    return out;
}

}  // namespace velotrix::platform::crypto
