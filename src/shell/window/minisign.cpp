/*
 * Reads minisign public keys and signatures and checks a file against them with Ed25519. Both
 * kinds of text go through unwrap, are split into lines, and have their key or signature lines
 * Base64-decoded and checked for exact length before bytes are picked out by offset. verify_file
 * needs the PublicKey that parse_public_key returns, and hands back the trusted comment once both
 * the file's signature and the one over that comment have passed. Failures come back as error
 * strings in std::expected.
 */
#include "shell/window/minisign.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <span>
#include <vector>

#include "platform/crypto.hpp"

namespace velotrix::window {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment:";
// The trailing space belongs to the prefix, so it is cut off with it and stays out of the signed
// text.
constexpr std::string_view trusted_prefix = "trusted comment: ";

// Only line ends are stripped: the trusted comment is signed exactly as written.
std::string_view trim_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
}

// The views point into the caller's text, which must outlive them. Blank lines keep their place,
// but a final newline adds no entry: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        out.push_back(trim_line(text.substr(0, nl)));
        // Must come before the remove_prefix: npos + 1 wraps to 0, so nothing would be removed and
        // the loop would never end.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// The updater's texts arrive either as the file itself or wrapped in one more layer of Base64.
std::expected<std::string, std::string> unwrap(std::string_view text) {
    auto trimmed = text;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
    // Decoded text is not checked for the prefix here; both callers test lines[0] themselves.
    if (trimmed.starts_with(untrusted_prefix)) return std::string(trimmed);
    return base64_decode(trimmed);
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
    std::string compact;
    compact.reserve(text.size());
    // Base64 broken over several lines still decodes; spaces are passed on to the decoder.
    for (char c : text)
        if (c != '\n' && c != '\r') compact.push_back(c);
    auto decoded = platform::crypto::base64_decode(compact);
    if (!decoded) return std::unexpected("invalid base64 text");
    return std::move(*decoded);
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
    std::string key_line;
    auto trimmed = text;
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.back()))) trimmed.remove_suffix(1);
    while (!trimmed.empty() && std::isspace(static_cast<unsigned char>(trimmed.front()))) trimmed.remove_prefix(1);
    // A bare key line without its comment: 42 bytes encode to 42 / 3 * 4 = 56 characters, with no
    // padding.
    if (trimmed.size() == 56 && trimmed.find('\n') == std::string_view::npos) {
        key_line = std::string(trimmed);
    } else {
        auto file = unwrap(text);
        if (!file) return std::unexpected("invalid update public key: " + file.error());
        auto lines = lines_of(*file);
        if (lines.size() < 2 || !lines[0].starts_with(untrusted_prefix))
            return std::unexpected(std::string("invalid update public key: expected a comment line and a key line"));
        key_line = std::string(lines[1]);
    }
    auto raw = base64_decode(key_line);
    // Layout is 2 bytes of algorithm, 8 of key id and 32 of key, 42 in all; the copies below rely
    // on this size.
    if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed")
        return std::unexpected(std::string("invalid update public key: not a minisign Ed25519 key"));
    PublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

std::expected<std::string, std::string> verify_file(const std::filesystem::path& file, std::string_view signature,
                                                    const PublicKey& key) {
    if (!platform::crypto::available())
        return std::unexpected(std::string("signature check unavailable: the cryptography library failed to start"));
    auto sig_file = unwrap(signature);
    if (!sig_file) return std::unexpected("malformed signature: " + sig_file.error());
    auto lines = lines_of(*sig_file);
    if (lines.size() < 4 || !lines[0].starts_with(untrusted_prefix) || !lines[2].starts_with(trusted_prefix))
        return std::unexpected(std::string("malformed signature: expected four lines of a minisign signature"));
    auto sig = base64_decode(lines[1]);
    // 2 bytes of algorithm, 8 of key id and 64 of signature.
    if (!sig || sig->size() != 74) return std::unexpected(std::string("malformed signature: bad signature line"));
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64)
        return std::unexpected(std::string("malformed signature: bad global signature line"));

    const std::string algorithm = sig->substr(0, 2);
    // The tags differ only in case: "ED" signs the file's BLAKE2b-512 digest, "Ed" the file's
    // bytes themselves.
    const bool prehashed = algorithm == "ED";
    if (!prehashed && algorithm != "Ed")
        return std::unexpected("malformed signature: unsupported algorithm `" + algorithm + "`");
    // Compared before the file is opened, so a key mismatch gets its own message. The id proves
    // nothing by itself; the Ed25519 checks below do.
    if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
        return std::unexpected(std::string("signature was made with a different key than the update key"));
    const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected("could not read the update file " + file.string());
    std::vector<unsigned char> message;
    if (prehashed) {
        platform::crypto::Blake2b512 hash;
        std::vector<char> buffer(1 << 16);
        while (in) {
            in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
            // The last read may be short or empty: 70000 bytes arrive as 65536 and 4464, while
            // exactly 65536 are followed by a read of 0.
            if (in.gcount() > 0)
                hash.update(
                    {reinterpret_cast<const unsigned char*>(buffer.data()), static_cast<std::size_t>(in.gcount())});
        }
        auto digest = hash.finish();
        message.assign(digest.begin(), digest.end());
    } else {
        message.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Tests bad() and not fail(), because the hashing loop ends with failbit set even after a
    // complete read.
    if (in.bad()) return std::unexpected("could not read the update file " + file.string());
    const std::span<const unsigned char, 32> public_key(key.key.data(), 32);
    if (!platform::crypto::ed25519_verify(std::span<const unsigned char, 64>(sig_bytes, 64), message, public_key))
        return std::unexpected(std::string("signature verification failed: the file does not match its signature"));

    const std::string_view trusted = lines[2].substr(trusted_prefix.size());
    // The global signature covers the 64 signature bytes followed by the trusted comment, which
    // ties the comment to this very signature.
    std::string global_message(sig->data() + 10, 64);
    global_message.append(trusted);
    if (!platform::crypto::ed25519_verify(
            std::span<const unsigned char, 64>(reinterpret_cast<const unsigned char*>(global->data()), 64),
            {reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size()}, public_key))
        return std::unexpected(std::string("signature verification failed: the trusted comment was altered"));
    // Copied because the view points into sig_file, which ends with this call.
    return std::string(trusted);
}

}  // namespace velotrix::window
