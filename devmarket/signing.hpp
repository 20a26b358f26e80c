#pragma once
// Keyed hashes for everything the stand-in hands out: HS256 access tokens, pre-signed storage URLs,
// PKCE challenges, opaque tokens, password hashes. Built on libsodium.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace velotrix::devmarket::signing {

using velotrix::json::Json;

// Raw 32-byte HMAC-SHA256 of `message` under `key` (any key length).
std::string hmac_sha256(std::string_view key, std::string_view message);
std::string sha256(std::string_view data);
std::string to_hex(std::string_view bytes);
std::string base64url(std::string_view bytes);
std::expected<std::string, std::string> from_base64url(std::string_view text);
// Constant-time comparison of two byte strings.
bool equal_secret(std::string_view a, std::string_view b);
// `bytes` random bytes as unpadded base64url text.
std::string random_token(std::size_t bytes);

// HS256 JSON Web Tokens.
std::string jwt_encode(const Json& claims, std::string_view secret);
// Checks the header, the signature and "exp" against `now` (unix seconds); answers the claims.
std::expected<Json, std::string> jwt_verify(std::string_view token, std::string_view secret, std::int64_t now);

// PKCE: "s256" compares base64url(SHA-256(verifier)) with the challenge, "plain" the texts themselves.
bool pkce_matches(std::string_view method, std::string_view challenge, std::string_view verifier);

std::expected<std::string, std::string> hash_password(std::string_view password);
bool verify_password(std::string_view stored_hash, std::string_view password);

// Pre-signed storage URLs: the signature binds the method, the object key and the expiry, so a URL
// made for a GET cannot be replayed as a PUT, nor for another object, nor after it expires.
class UrlSigner {
public:
    explicit UrlSigner(std::string key) : key_(std::move(key)) {}
    std::string signature(std::string_view method, std::string_view object_key, std::int64_t expires) const;
    // Path and query (no scheme or host): "/storage/objects/<key>?method=..&expires=..&sig=..".
    std::string path(std::string_view method, std::string_view object_key, std::int64_t expires) const;
    std::expected<void, std::string> check(std::string_view method, std::string_view object_key,
                                           std::string_view expires, std::string_view signature,
                                           std::int64_t now) const;

private:
    std::string key_;
};

// Percent-encodes everything but unreserved characters and "/".
std::string url_encode_path(std::string_view text);
// Percent-encodes everything but unreserved characters (for query values).
std::string url_encode(std::string_view text);

}  // namespace velotrix::devmarket::signing
