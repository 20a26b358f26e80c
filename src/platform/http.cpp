#include "platform/http.hpp"

#include <algorithm>
#include <cctype>

#include "platform/http_common.hpp"
#include "platform/os_error.hpp"

namespace velotrix::platform {

std::string http_lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string http_trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return std::string(s);
}

std::string http_size_text(std::size_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

std::optional<std::uint64_t> stated_length(const std::vector<std::pair<std::string, std::string>>& headers) {
    for (const auto& [name, value] : headers) {
        if (name != "content-length") continue;
        if (value.empty() || value.size() > 19 || value.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        return std::stoull(value);
    }
    return std::nullopt;
}

std::optional<std::string> file_body_overflow(const HttpRequest& request, std::optional<std::uint64_t> stated,
                                              std::uint64_t written, std::uint64_t incoming) {
    if (const auto& limit = request.file_limit) {
        if (stated && *stated > limit->max_bytes) return limit->text;
        if (incoming > limit->max_bytes || written > limit->max_bytes - incoming) return limit->text;
    }
    if (stated && (incoming > *stated || written > *stated - incoming))
        return "the answer is longer than the " + std::to_string(*stated) + " bytes it states";
    return std::nullopt;
}

HttpFailure local_io_failure(int err) { return HttpFailure{HttpFailureKind::LocalIo, err, errno_text(err)}; }

HttpFailure local_io_failure(const std::error_code& ec) {
    return HttpFailure{HttpFailureKind::LocalIo, ec.default_error_condition().value(), error_code_text(ec)};
}

HttpFailure http_failure(HttpFailureKind kind, std::string text) { return HttpFailure{kind, 0, std::move(text)}; }

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    auto key = http_lower(std::string(name));
    for (const auto& [k, v] : headers)
        if (k == key) return v;
    return std::nullopt;
}

std::string reason_phrase(long code) {
    switch (code) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return "<unknown status code>";
    }
}

std::expected<HttpResponse, std::string> http_send(const HttpRequest& request) {
    auto response = http_exchange(request);
    if (!response) return std::unexpected(std::move(response.error().text));
    return std::move(*response);
}

std::string status_text(long code) { return std::to_string(code) + " " + reason_phrase(code); }

namespace {
std::string percent_encode(std::string_view text, std::string_view keep) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char ch : text) {
        if (std::isalnum(ch) || keep.find(static_cast<char>(ch)) != std::string_view::npos) {
            out.push_back(static_cast<char>(ch));
        } else {
            out.push_back('%');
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
    if (text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0]))) {
        out += '/';
        out += text.substr(0, 2);
        text.remove_prefix(2);
    }
    for (std::size_t start = 0;;) {
        const auto slash = text.find('/', start);
        out += encode_path_segment(text.substr(start, slash - start));
        if (slash == std::string_view::npos) break;
        out += '/';
        start = slash + 1;
    }
    return out;
}
std::string encode_component(std::string_view text) { return percent_encode(text, "-._~"); }

}  // namespace velotrix::platform
