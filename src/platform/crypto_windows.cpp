/*
 * Implements the crypto interface with libgcrypt. available() does the library's start-up once,
 * and the functions ask it before they use the library. Keys, signatures and messages are handed
 * over as S-expressions built for each check, while a hash keeps one open handle from its
 * constructor to its destructor.
 */
#include <gcrypt.h>

#include <algorithm>

#include "platform/crypto.hpp"

namespace velotrix::platform::crypto {
namespace {

// Owns one S-expression. Releasing null does nothing, so each early return in ed25519_verify frees
// just what was built so far.
struct Sexp {
    gcry_sexp_t value = nullptr;
    ~Sexp() { gcry_sexp_release(value); }
};

}  // namespace

bool available() {
    static const bool ready = [] {
        // libgcrypt wants this call before the others; it gives null if the library is older than
        // the header built against.
        if (!gcry_check_version(GCRYPT_VERSION)) return false;
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        // Ends the start-up, so it comes after the secure memory setting.
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
        return true;
    }();
    return ready && !testing::pretending_unavailable();
}

std::expected<std::string, std::string> random_hex(std::size_t bytes) {
    if (!available()) return std::unexpected(std::string(unavailable_text));
    std::string raw(bytes, '\0');
    gcry_randomize(raw.data(), raw.size(), GCRY_STRONG_RANDOM);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes * 2);
    for (unsigned char c : raw) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return hex;
}

bool ed25519_verify(std::span<const unsigned char, 64> signature, std::span<const unsigned char> message,
                    std::span<const unsigned char, 32> public_key) {
    if (!available()) return false;
    Sexp key, sig, data;
    // Each %b takes two arguments, an int length and a pointer to the bytes.
    if (gcry_sexp_build(&key.value, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))", 32,
                        public_key.data()) != 0)
        return false;
    // The 64 bytes are two halves: r is the first 32 and s the last 32.
    if (gcry_sexp_build(&sig.value, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32, signature.data(), 32,
                        signature.data() + 32) != 0)
        return false;
    // The cast is needed because %b reads an int from a variable argument list, where a size_t is
    // not converted.
    if (gcry_sexp_build(&data.value, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                        static_cast<int>(message.size()), message.data()) != 0)
        return false;
    return gcry_pk_verify(sig.value, data.value, key.value) == 0;
}

struct Blake2b512::State {
    gcry_md_hd_t handle = nullptr;
};

Blake2b512::Blake2b512() : state_(std::make_unique<State>()) {
    // Without the library the handle stays null; update() then does nothing and finish() returns
    // 64 zero bytes.
    if (available()) gcry_md_open(&state_->handle, GCRY_MD_BLAKE2B_512, 0);
}

Blake2b512::~Blake2b512() {
    if (state_->handle) gcry_md_close(state_->handle);
}

void Blake2b512::update(std::span<const unsigned char> data) {
    if (state_->handle) gcry_md_write(state_->handle, data.data(), data.size());
}

std::array<unsigned char, 64> Blake2b512::finish() {
    std::array<unsigned char, 64> out{};
    if (!state_->handle) return out;
    // gcry_md_read ends the hash itself. The digest it points to belongs to the handle, so it is
    // copied out before the handle can be closed.
    if (const unsigned char* digest = gcry_md_read(state_->handle, GCRY_MD_BLAKE2B_512))
        std::copy(digest, digest + out.size(), out.begin());
    return out;
}

}  // namespace velotrix::platform::crypto
