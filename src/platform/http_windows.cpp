// The HTTP client on WinHTTP: the same failure texts as the libcurl client where the cause is the
// same, TLS certificate checks left on, only http and https.
#include <windows.h>
#include <winhttp.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>
#include <vector>

#include "platform/http.hpp"
#include "platform/http_common.hpp"
#include "platform/wide_text_windows.hpp"
#include "platform/os_error.hpp"

namespace velotrix::platform {

namespace {

std::string winhttp_error_text(DWORD err) {
    switch (err) {
        case ERROR_WINHTTP_TIMEOUT:
            return "the operation timed out";
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return "could not connect to the server";
        case ERROR_WINHTTP_CONNECTION_ERROR:
            return "the connection was reset or ended";
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return "the server name could not be resolved";
        case ERROR_WINHTTP_INVALID_URL:
            return "the URL is invalid";
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
            return "only http and https are supported";
        case ERROR_WINHTTP_SECURE_FAILURE:
            return "the server's certificate or TLS setup was refused";
        case ERROR_WINHTTP_REDIRECT_FAILED:
            return "a redirect could not be followed";
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
            return "the server's answer could not be read";
        default:
            return "WinHTTP error " + std::to_string(err);
    }
}

struct InternetHandle {
    HINTERNET h = nullptr;
    ~InternetHandle() {
        if (h) WinHttpCloseHandle(h);
    }
};

struct FileDeleter {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileDeleter>;

std::wstring query_string(HINTERNET request, DWORD what) {
    DWORD size = 0;
    WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
    std::wstring out(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, out.data(), &size, WINHTTP_NO_HEADER_INDEX))
        return {};
    out.resize(size / sizeof(wchar_t));
    return out;
}

}  // namespace

namespace {

HINTERNET open_session() {
    HINTERNET session =
        WinHttpOpen(L"Velotrix", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session) return nullptr;
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    return session;
}

// WinHTTP keeps connections alive within one session: a scope holds the thread's session.
thread_local HINTERNET reused_session = nullptr;

}  // namespace

ConnectionReuse::ConnectionReuse() {
    if (reused_session) return;
    reused_session = open_session();
    client_ = reused_session;
}

ConnectionReuse::~ConnectionReuse() {
    if (!client_) return;
    WinHttpCloseHandle(static_cast<HINTERNET>(client_));
    reused_session = nullptr;
}

namespace {

// Where a request goes, from its URL.
struct Target {
    std::wstring host;
    std::wstring path;  // path and query, "/" at least
    INTERNET_PORT port = 0;
    bool secure = false;
};

// The kind of a WinHTTP failure: what this side refuses, else whether the answer had begun.
HttpFailureKind winhttp_failure_kind(DWORD err, bool answered) {
    switch (err) {
        case ERROR_WINHTTP_INVALID_URL:
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
        case ERROR_WINHTTP_REDIRECT_FAILED:
            return HttpFailureKind::Refused;
        default:
            return answered ? HttpFailureKind::CutOff : HttpFailureKind::NoAnswer;
    }
}

// One exchange's whole time limit, and its failures worded as the libcurl client words them.
struct Exchange {
    const HttpRequest& request;
    std::chrono::steady_clock::time_point deadline;
    bool answered = false;  // the answer's status line came

    int remaining_ms() const {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        return static_cast<int>(std::max<long long>(left, 1));
    }
    bool timed_out() const { return std::chrono::steady_clock::now() >= deadline; }

    HttpFailure transport_failure(DWORD err) const {
        const auto kind = winhttp_failure_kind(err, answered);
        if (err == ERROR_WINHTTP_TIMEOUT) return http_failure(kind, "operation timed out: " + winhttp_error_text(err));
        return http_failure(kind, "error sending request for url (" + request.url + "): " + winhttp_error_text(err));
    }
    // A failure met after the clock started is reported as the time limit once that has passed.
    std::unexpected<HttpFailure> failure(DWORD err) const {
        return std::unexpected(transport_failure(timed_out() ? ERROR_WINHTTP_TIMEOUT : err));
    }
};

std::expected<Target, HttpFailure> parse_target(const Exchange& ex) {
    std::wstring url = widen(ex.request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
        static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts))
        return std::unexpected(ex.transport_failure(GetLastError()));
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
        return std::unexpected(ex.transport_failure(ERROR_WINHTTP_UNRECOGNIZED_SCHEME));
    Target target;
    target.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    target.path = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                  std::wstring(parts.lpszExtraInfo ? parts.lpszExtraInfo : L"", parts.dwExtraInfoLength);
    if (target.path.empty()) target.path = L"/";
    target.port = parts.nPort;
    target.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    return target;
}

// The file an upload reads from, with its size.
struct Upload {
    FilePtr file;
    std::uint64_t size = 0;
};

std::expected<Upload, HttpFailure> open_upload(const HttpRequest& request) {
    Upload upload;
    const auto* path = std::get_if<std::filesystem::path>(&request.body);
    if (!path) return upload;
    upload.file.reset(_wfopen(path->c_str(), L"rb"));
    if (!upload.file) return std::unexpected(local_io_failure(errno));
    std::error_code ec;
    upload.size = std::filesystem::file_size(*path, ec);
    if (ec) return std::unexpected(local_io_failure(ec));
    return upload;
}

// The handles of one exchange, closed in reverse order of opening.
struct Handles {
    InternetHandle own_session;  // a session of its own closes with the exchange; a reuse scope's outlives it
    InternetHandle connection;
    InternetHandle request;
};

void set_request_options(HINTERNET req, const HttpRequest& request) {
    // Redirects only between http and https (never to another scheme); https never falls back to http.
    DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    WinHttpSetOption(req, WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof redirects);
    // Every exchange has a session of its own, so a kept-alive connection would never be reused;
    // closing it at once also lets the server see the end of the exchange.
    if (!reused_session) {
        DWORD no_keep_alive = WINHTTP_DISABLE_KEEP_ALIVE;
        WinHttpSetOption(req, WINHTTP_OPTION_DISABLE_FEATURE, &no_keep_alive, sizeof no_keep_alive);
    }
    // Answers read into memory may come compressed; a file gets the bytes as sent, so nothing is
    // asked for and nothing decoded there.
    if (!request.body_to_file) {
        DWORD decompress = WINHTTP_DECOMPRESSION_FLAG_ALL;
        WinHttpSetOption(req, WINHTTP_OPTION_DECOMPRESSION, &decompress, sizeof decompress);  // absent before 8.1
    }
}

void arm_timeouts(HINTERNET req, const Exchange& ex) {
    int ms = ex.remaining_ms();
    WinHttpSetTimeouts(req, ms, ms, ms, ms);
}

std::expected<void, HttpFailure> open_request(Handles& handles, const Target& target, const Exchange& ex) {
    HINTERNET session = reused_session;
    if (!session) {
        handles.own_session.h = open_session();
        session = handles.own_session.h;
    }
    if (!session) return ex.failure(GetLastError());
    handles.connection.h = WinHttpConnect(session, target.host.c_str(), target.port, 0);
    if (!handles.connection.h) return ex.failure(GetLastError());
    std::wstring method = widen(ex.request.method);
    handles.request.h =
        WinHttpOpenRequest(handles.connection.h, method.c_str(), target.path.c_str(), nullptr, WINHTTP_NO_REFERER,
                           WINHTTP_DEFAULT_ACCEPT_TYPES, target.secure ? WINHTTP_FLAG_SECURE : 0);
    if (!handles.request.h) return ex.failure(GetLastError());
    set_request_options(handles.request.h, ex.request);
    arm_timeouts(handles.request.h, ex);

    std::wstring headers;
    for (const auto& [k, v] : ex.request.headers) headers += widen(k) + L": " + widen(v) + L"\r\n";
    if (!headers.empty() && !WinHttpAddRequestHeaders(handles.request.h, headers.c_str(),
                                                      static_cast<DWORD>(headers.size()), WINHTTP_ADDREQ_FLAG_ADD))
        return ex.failure(GetLastError());
    return {};
}

// Sends the request with its body, in memory or streamed from the upload's file.
std::expected<void, HttpFailure> send_request(HINTERNET req, Upload& upload, const Exchange& ex) {
    const auto* text = std::get_if<std::string>(&ex.request.body);
    DWORD total = text ? static_cast<DWORD>(text->size()) : static_cast<DWORD>(upload.size);
    if (!WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            text ? const_cast<char*>(text->data()) : WINHTTP_NO_REQUEST_DATA, text ? total : 0, total,
                            0))
        return ex.failure(GetLastError());
    if (!upload.file) return {};
    std::vector<char> buf(256 * 1024);
    std::uint64_t sent = 0;
    for (;;) {
        std::size_t got = std::fread(buf.data(), 1, buf.size(), upload.file.get());
        if (got == 0) {
            if (std::ferror(upload.file.get())) return std::unexpected(local_io_failure(errno));
            return {};
        }
        arm_timeouts(req, ex);
        DWORD wrote = 0;
        if (!WinHttpWriteData(req, buf.data(), static_cast<DWORD>(got), &wrote)) return ex.failure(GetLastError());
        sent += wrote;
        if (ex.request.on_send_progress) ex.request.on_send_progress(sent, upload.size);
    }
}

// The status and the (lower-cased) headers of the answer that came.
void read_head(HINTERNET req, HttpResponse& response) {
    DWORD status = 0, size = sizeof status;
    WinHttpQueryHeaders(req, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
    response.status = static_cast<long>(status);
    std::string raw = narrow(query_string(req, WINHTTP_QUERY_RAW_HEADERS_CRLF));
    for (std::size_t pos = 0; pos < raw.size();) {
        auto end = raw.find("\r\n", pos);
        if (end == std::string::npos) end = raw.size();
        std::string_view line(raw.data() + pos, end - pos);
        pos = end + 2;
        if (line.starts_with("HTTP/")) continue;
        auto colon = line.find(':');
        if (colon != std::string_view::npos)
            response.headers.emplace_back(http_lower(std::string(line.substr(0, colon))),
                                          http_trim(line.substr(colon + 1)));
    }
}

// The body into memory, or a 2xx body into the request's file, within the request's limits.
std::expected<void, HttpFailure> read_body(HINTERNET req, HttpResponse& response, const Exchange& ex) {
    const HttpRequest& request = ex.request;
    const auto stated = stated_length(response.headers);
    const std::uint64_t expected_total = stated.value_or(0);
    FilePtr sink;
    if (request.body_to_file && response.ok() && request.method != "HEAD") {
        sink.reset(_wfopen(request.body_to_file->c_str(), L"wb"));
        if (!sink) return std::unexpected(local_io_failure(errno));
    }
    std::vector<char> buf(256 * 1024);
    for (;;) {
        arm_timeouts(req, ex);
        DWORD got = 0;
        if (!WinHttpReadData(req, buf.data(), static_cast<DWORD>(buf.size()), &got)) return ex.failure(GetLastError());
        if (got == 0) break;
        if (ex.timed_out()) return ex.failure(ERROR_WINHTTP_TIMEOUT);
        if (sink) {
            if (auto refused = file_body_overflow(request, stated, response.body_bytes, got))
                return std::unexpected(http_failure(HttpFailureKind::Refused, std::move(*refused)));
            if (std::fwrite(buf.data(), 1, got, sink.get()) != got) return std::unexpected(local_io_failure(errno));
        } else {
            if (got > request.max_body_bytes - response.body.size())
                return std::unexpected(http_failure(
                    HttpFailureKind::Refused, "response body larger than " + http_size_text(request.max_body_bytes)));
            response.body.append(buf.data(), got);
        }
        response.body_bytes += got;
        if (request.on_progress) request.on_progress(response.body_bytes, expected_total);
    }
    if (sink && std::fflush(sink.get()) != 0) return std::unexpected(local_io_failure(errno));
    return {};
}

}  // namespace

std::expected<HttpResponse, HttpFailure> http_exchange(const HttpRequest& request) {
    if (request.url.empty())
        return std::unexpected(http_failure(HttpFailureKind::Refused, "invalid URL: the URL is empty"));
    Exchange ex{request, {}};
    auto target = parse_target(ex);
    if (!target) return std::unexpected(std::move(target.error()));
    // The file to upload is opened first: a missing file is the caller's fault, not the network's.
    auto upload = open_upload(request);
    if (!upload) return std::unexpected(std::move(upload.error()));

    ex.deadline = std::chrono::steady_clock::now() + request.timeout;
    Handles handles;
    if (auto opened = open_request(handles, *target, ex); !opened) return std::unexpected(std::move(opened.error()));
    if (auto sent = send_request(handles.request.h, *upload, ex); !sent)
        return std::unexpected(std::move(sent.error()));
    arm_timeouts(handles.request.h, ex);
    if (!WinHttpReceiveResponse(handles.request.h, nullptr)) return ex.failure(GetLastError());
    ex.answered = true;

    HttpResponse response;
    read_head(handles.request.h, response);
    if (auto read = read_body(handles.request.h, response, ex); !read) return std::unexpected(std::move(read.error()));
    return response;
}

}  // namespace velotrix::platform
