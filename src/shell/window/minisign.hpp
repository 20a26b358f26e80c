#pragma once
// minisign signature verification: the prehashed "ED" form (BLAKE2b-512 of the file)
// and the legacy "Ed" form, the key id, and the global signature over the trusted comment.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velotrix::window {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// Accepts the two-line public-key file, the Base64 text of that file, or the bare key line.
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);

// `signature` is the .minisig file text or the Base64 text of it. Answers the trusted comment.
std::expected<std::string, std::string> verify_file(const std::filesystem::path& file, std::string_view signature,
                                                    const PublicKey& key);

// Standard Base64 with padding; fails on anything else.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace velotrix::window
