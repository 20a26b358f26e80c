#include "signing.hpp"

#include <cctype>
#include <charconv>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <sodium.h>

#include "common/json_fields.hpp"

namespace velotrix::devmarket::signing {
namespace {

void ensure_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
    });
}

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

bool parse_int64(std::string_view text, std::int64_t& out) {
    if (text.empty()) return false;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && ptr == text.data() + text.size();
}

}  // namespace

std::string hmac_sha256(std::string_view key, std::string_view message) {
    ensure_sodium();
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, bytes_of(key), key.size());
    crypto_auth_hmacsha256_update(&state, bytes_of(message), message.size());
    std::string out(crypto_auth_hmacsha256_BYTES, '\0');
    crypto_auth_hmacsha256_final(&state, reinterpret_cast<unsigned char*>(out.data()));
    return out;
}

std::string sha256(std::string_view data) {
    ensure_sodium();
    std::string out(crypto_hash_sha256_BYTES, '\0');
    crypto_hash_sha256(reinterpret_cast<unsigned char*>(out.data()), bytes_of(data), data.size());
    return out;
}

std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

std::string base64url(std::string_view bytes) {
    ensure_sodium();
    const auto variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes_of(bytes), bytes.size(), variant);
    out.resize(std::char_traits<char>::length(out.c_str()));
    return out;
}

std::expected<std::string, std::string> from_base64url(std::string_view text) {
    ensure_sodium();
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, &end, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0 ||
        end != text.data() + text.size())
        return std::unexpected("not base64url");
    out.resize(len);
    return out;
}

bool equal_secret(std::string_view a, std::string_view b) {
    ensure_sodium();
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string random_token(std::size_t bytes) {
    ensure_sodium();
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    return base64url(raw);
}

std::string jwt_encode(const Json& claims, std::string_view secret) {
    Json header = {{"alg", "HS256"}, {"typ", "JWT"}};
    std::string signing_input = base64url(header.dump()) + "." + base64url(claims.dump());
    return signing_input + "." + base64url(hmac_sha256(secret, signing_input));
}

std::expected<Json, std::string> jwt_verify(std::string_view token, std::string_view secret, std::int64_t now) {
    auto first = token.find('.');
    auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
        return std::unexpected("malformed token");
    auto header_text = from_base64url(token.substr(0, first));
    auto payload_text = from_base64url(token.substr(first + 1, second - first - 1));
    auto signature = from_base64url(token.substr(second + 1));
    if (!header_text || !payload_text || !signature) return std::unexpected("malformed token");
    // The algorithm is fixed; a token naming another one (or "none") is refused before anything else.
    auto header = velotrix::json::parse(*header_text);
    if (!header || !header->is_object() || header->value("alg", "") != "HS256")
        return std::unexpected("unsupported token algorithm");
    if (!equal_secret(*signature, hmac_sha256(secret, token.substr(0, second))))
        return std::unexpected("invalid token signature");
    auto claims = velotrix::json::parse(*payload_text);
    if (!claims || !claims->is_object()) return std::unexpected("malformed token");
    const velotrix::json::Json* exp = velotrix::json::member(*claims, "exp");
    if (!exp || !exp->is_number_integer()) return std::unexpected("token has no expiry");
    if (exp->get<std::int64_t>() <= now) return std::unexpected("token has expired");
    return *claims;
}

bool pkce_matches(std::string_view method, std::string_view challenge, std::string_view verifier) {
    if (verifier.empty() || challenge.empty()) return false;
    std::string m(method);
    for (auto& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (m == "s256") return equal_secret(base64url(sha256(verifier)), challenge);
    if (m == "plain") return equal_secret(verifier, challenge);
    return false;
}

std::expected<std::string, std::string> hash_password(std::string_view password) {
    ensure_sodium();
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        return std::unexpected("password hashing ran out of memory");
    return std::string(out);
}

bool verify_password(std::string_view stored_hash, std::string_view password) {
    ensure_sodium();
    std::string h(stored_hash);
    return crypto_pwhash_str_verify(h.c_str(), password.data(), password.size()) == 0;
}

std::string UrlSigner::signature(std::string_view method, std::string_view object_key, std::int64_t expires) const {
    std::string message;
    message.append(method).append("\n").append(object_key).append("\n").append(std::to_string(expires));
    return to_hex(hmac_sha256(key_, message));
}

std::string UrlSigner::path(std::string_view method, std::string_view object_key, std::int64_t expires) const {
    return "/storage/objects/" + url_encode_path(object_key) + "?method=" + std::string(method) +
           "&expires=" + std::to_string(expires) + "&sig=" + signature(method, object_key, expires);
}

std::expected<void, std::string> UrlSigner::check(std::string_view method, std::string_view object_key,
                                                  std::string_view expires, std::string_view sig,
                                                  std::int64_t now) const {
    std::int64_t when = 0;
    if (!parse_int64(expires, when)) return std::unexpected("missing or malformed expiry");
    if (!equal_secret(signature(method, object_key, when), sig)) return std::unexpected("signature does not match");
    if (when < now) return std::unexpected("URL has expired");
    return {};
}

namespace {
std::string encode(std::string_view text, bool keep_slash) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        bool unreserved = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/');
        if (unreserved) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        out.push_back('%');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}
}  // namespace

std::string url_encode_path(std::string_view text) { return encode(text, true); }
std::string url_encode(std::string_view text) { return encode(text, false); }

}  // namespace velotrix::devmarket::signing
