/*
 * Holds the HTTP helpers that need no connection of their own: text cleaning, length limits,
 * failure values, status texts and percent-encoding for URLs. http_send is a thin layer over
 * http_exchange that keeps the response or reduces the failure to its text. Header lookups compare
 * with lower-case names, so the stored header names must already be in lower case, which
 * http_lower can provide.
 */
#include "platform/http.hpp"

#include <algorithm>
#include <cctype>

#include "platform/http_common.hpp"
#include "platform/os_error.hpp"

namespace velotrix::platform {

std::string http_lower(std::string s) {
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // bytes above 127 would be where char is signed.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string http_trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // Line ends are cut at the back only, where a raw header line carries its CR LF.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return std::string(s);
}

// Uses a larger unit only if it divides evenly, so the number is exact: 2097152 gives "2 MiB",
// 1536 gives "1536 bytes" and 0 gives "0 bytes".
std::string http_size_text(std::size_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

// The first content-length header decides. Anything but plain digits, such as a sign, a space or a
// list, counts as no stated length.
std::optional<std::uint64_t> stated_length(const std::vector<std::pair<std::string, std::string>>& headers) {
    for (const auto& [name, value] : headers) {
        if (name != "content-length") continue;
        // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so stoull below
        // cannot throw; some numbers of twenty digits would not fit.
        if (value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        return std::stoull(value);
    }
    return std::nullopt;
}

// Asked with the bytes already written and those about to be; returns the reason to stop, or
// nothing if they fit. The request's own limit comes before the stated length, so its text wins if
// both are exceeded.
std::optional<std::string> file_body_overflow(const HttpRequest& request, std::optional<std::uint64_t> stated,
                                              std::uint64_t written, std::uint64_t incoming) {
    if (const auto& limit = request.file_limit) {
        if (stated && *stated > limit->max_bytes) return limit->text;
        // Written as a subtraction because written + incoming could wrap around. With a limit of
        // 100, 90 written and 20 incoming, 90 > 80 refuses; with 10 incoming, 90 > 90 is false and
        // the body just fits. The first test keeps the subtraction from going below zero.
        if (incoming > limit->max_bytes || written > limit->max_bytes - incoming) return limit->text;
    }
    if (stated && (incoming > *stated || written > *stated - incoming))
        return "the answer is longer than the " + std::to_string(*stated) + " bytes it states";
    return std::nullopt;
}

HttpFailure local_io_failure(int err) { return HttpFailure{HttpFailureKind::LocalIo, err, errno_text(err)}; }

HttpFailure local_io_failure(const std::error_code& ec) {
    // The default condition maps a system-specific code to its portable counterpart where one
    // exists, so the number stored can differ from ec.value().
    return HttpFailure{HttpFailureKind::LocalIo, ec.default_error_condition().value(), error_code_text(ec)};
}

HttpFailure http_failure(HttpFailureKind kind, std::string text) { return HttpFailure{kind, 0, std::move(text)}; }

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    // Only the name asked for is lowered here. If a header occurs more than once, the first one is
    // returned.
    auto key = http_lower(std::string(name));
    for (const auto& [k, v] : headers)
        if (k == key) return v;
    return std::nullopt;
}

namespace {

struct ReasonPhrase {
    long code;
    const char* phrase;
};

constexpr ReasonPhrase reason_phrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

std::string reason_phrase(long code) {
    for (const auto& known : reason_phrases)
        if (known.code == code) return known.phrase;
    return "<unknown status code>";
}

std::expected<HttpResponse, std::string> http_send(const HttpRequest& request) {
    auto response = http_exchange(request);
    // The kind and number of the failure are dropped; callers that need them use http_exchange.
    if (!response) return std::unexpected(std::move(response.error().text));
    return std::move(*response);
}

std::string status_text(long code) { return std::to_string(code) + " " + reason_phrase(code); }

namespace {
std::string percent_encode(std::string_view text, std::string_view keep) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Works on bytes, so a multi-byte UTF-8 character becomes one escape per byte.
    for (unsigned char ch : text) {
        if (std::isalnum(ch) || keep.find(static_cast<char>(ch)) != std::string_view::npos) {
            out.push_back(static_cast<char>(ch));
        } else {
            out.push_back('%');
            // High four bits first, then the low four: a space, 0x20, becomes %20.
            out.push_back(hex[ch >> 4]);
            out.push_back(hex[ch & 15]);
        }
    }
    return out;
}
}  // namespace

std::string encode_path_segment(std::string_view segment) { return percent_encode(segment, "-._~"); }

std::string file_uri(const std::filesystem::path& path) {
    const auto generic = path.generic_u8string();
    std::string_view text(reinterpret_cast<const char*>(generic.data()), generic.size());
    // A drive path ("C:/…") keeps its colon and gains the empty authority's third slash.
    std::string out = "file://";
    // The drive is copied before the encoding loop, which would turn its colon into %3A.
    if (text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0]))) {
        out += '/';
        out += text.substr(0, 2);
        text.remove_prefix(2);
    }
    for (std::size_t start = 0;;) {
        const auto slash = text.find('/', start);
        // For the last part slash is npos; the huge count that results is clamped by substr to the
        // end of the text.
        out += encode_path_segment(text.substr(start, slash - start));
        if (slash == std::string_view::npos) break;
        out += '/';
        start = slash + 1;
    }
    return out;
}
std::string encode_component(std::string_view text) { return percent_encode(text, "-._~"); }

}  // namespace velotrix::platform
