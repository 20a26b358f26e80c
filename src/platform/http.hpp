#pragma once
// Blocking HTTP(S) client on libcurl. One call = one exchange with a whole-exchange time limit.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velotrix::platform {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // e.g. {"authorization", "Bearer ..."}
    // Body: none, bytes in memory, or a file streamed from disk (Content-Length from its size).
    std::variant<std::monostate, std::string, std::filesystem::path> body;
    std::chrono::milliseconds timeout{30000};
    // When set, a 2xx response body is streamed into this file instead of `HttpResponse::body`
    // (a non-2xx body is still kept in memory, for error texts). A file gets the bytes as sent: no
    // encoding is asked for and none is decoded, so a small compressed answer cannot grow into a
    // huge file, and never more than the Content-Length the answer states.
    std::optional<std::filesystem::path> body_to_file;
    // A body streamed to a file that would pass `max_bytes` (or states a Content-Length above it)
    // ends the exchange with `text` as its failure.
    struct FileLimit {
        std::uint64_t max_bytes = 0;
        std::string text;
    };
    std::optional<FileLimit> file_limit;
    // Called as bytes arrive: (received so far, total or 0 when unknown).
    std::function<void(std::uint64_t, std::uint64_t)> on_progress;
    // Called as body bytes go out: (sent so far, total).
    std::function<void(std::uint64_t, std::uint64_t)> on_send_progress;
    // A body held in memory larger than this (after decoding) ends the exchange with a failure;
    // bodies streamed to a file are not limited.
    std::size_t max_body_bytes = std::size_t{64} << 20;
};

struct HttpResponse {
    long status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
    std::uint64_t body_bytes = 0;                              // bytes received (also when streamed to a file)
    std::optional<std::string> header(std::string_view name) const;
    // A 2xx status.
    bool ok() const { return status >= 200 && status <= 299; }
};

// While one of these lives, http_send on the same thread reuses one client, so requests to the
// same host share kept-alive connections instead of paying a new connection each (frame after
// frame of a job). Scopes nest; the outermost one owns the client.
class ConnectionReuse {
public:
    ConnectionReuse();
    ~ConnectionReuse();
    ConnectionReuse(const ConnectionReuse&) = delete;
    ConnectionReuse& operator=(const ConnectionReuse&) = delete;

private:
    void* client_ = nullptr;  // owned when this scope opened the thread's client
};

// Why an exchange could not be completed, for callers that decide by it (another try, giving up)
// without reading the text.
enum class HttpFailureKind : std::uint8_t {
    NoAnswer,  // no connection, a failed handshake, a time limit before the answer began
    CutOff,    // the answer began but did not arrive whole (a reset, a time limit, a short body)
    Refused,   // refused on this side: a URL that is not http(s), an answer past a limit of the request
    LocalIo,   // the file the body comes from or goes to (`os_error`)
};

struct HttpFailure {
    HttpFailureKind kind = HttpFailureKind::NoAnswer;
    int os_error = 0;  // the C library's error number (ENOSPC, ...) of a LocalIo failure, else 0
    std::string text;  // a description of the problem for people
};

// Fails when the exchange could not be completed (connection, time limit, bad URL, file
// errors). Any received status is a success here.
std::expected<HttpResponse, HttpFailure> http_exchange(const HttpRequest& request);
// The same with only the failure's text.
std::expected<HttpResponse, std::string> http_send(const HttpRequest& request);

// "403 Forbidden"; "<unknown status code>" as the phrase for a code without one.
std::string status_text(long code);
// Just the reason phrase, or "<unknown status code>".
std::string reason_phrase(long code);

// Percent-encodes one URL path segment (everything but unreserved characters).
std::string encode_path_segment(std::string_view segment);

// A file URI for a local path ("file:///C:/…" on Windows), with every byte outside the unreserved
// set and '/' percent-escaped.
std::string file_uri(const std::filesystem::path& path);
// Percent-encodes a userinfo or query component.
std::string encode_component(std::string_view text);

}  // namespace velotrix::platform
