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

std::expected<HttpResponse, std::string> http_send(const HttpRequest& request) {
    if (request.url.empty()) return std::unexpected(std::string("invalid URL: the URL is empty"));
    const auto transport_failure = [&](DWORD err) -> std::string {
        if (err == ERROR_WINHTTP_TIMEOUT) return "operation timed out: " + winhttp_error_text(err);
        return "error sending request for url (" + request.url + "): " + winhttp_error_text(err);
    };

    std::wstring url = widen(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
        static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts))
        return std::unexpected(transport_failure(GetLastError()));
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
        return std::unexpected(transport_failure(ERROR_WINHTTP_UNRECOGNIZED_SCHEME));
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target = std::wstring(parts.lpszUrlPath, parts.dwUrlPathLength) +
                          std::wstring(parts.lpszExtraInfo ? parts.lpszExtraInfo : L"", parts.dwExtraInfoLength);
    if (target.empty()) target = L"/";

    // The file to upload is opened first: a missing file is the caller's fault, not the network's.
    FilePtr upload;
    std::uint64_t upload_size = 0;
    if (const auto* path = std::get_if<std::filesystem::path>(&request.body)) {
        upload.reset(_wfopen(path->c_str(), L"rb"));
        if (!upload) return std::unexpected(errno_text(errno));
        std::error_code ec;
        upload_size = std::filesystem::file_size(*path, ec);
        if (ec) return std::unexpected(error_code_text(ec));
    }

    const auto deadline = std::chrono::steady_clock::now() + request.timeout;
    const auto remaining_ms = [&]() -> int {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        return static_cast<int>(std::max<long long>(left, 1));
    };
    const auto timed_out = [&] { return std::chrono::steady_clock::now() >= deadline; };
    const auto failure = [&](DWORD err) {
        return std::unexpected(transport_failure(timed_out() ? ERROR_WINHTTP_TIMEOUT : err));
    };

    // A session of its own closes with the exchange; a reuse scope's session outlives it.
    InternetHandle own_session;
    HINTERNET session = reused_session;
    if (!session) {
        own_session.h = open_session();
        session = own_session.h;
    }
    if (!session) return failure(GetLastError());
    InternetHandle connection{WinHttpConnect(session, host.c_str(), parts.nPort, 0)};
    if (!connection.h) return failure(GetLastError());
    std::wstring method = widen(request.method);
    InternetHandle req{WinHttpOpenRequest(connection.h, method.c_str(), target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES,
                                          parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0)};
    if (!req.h) return failure(GetLastError());
    // Redirects only between http and https (never to another scheme); https never falls back to http.
    DWORD redirects = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
    WinHttpSetOption(req.h, WINHTTP_OPTION_REDIRECT_POLICY, &redirects, sizeof redirects);
    // Every exchange has a session of its own, so a kept-alive connection would never be reused;
    // closing it at once also lets the server see the end of the exchange.
    if (!reused_session) {
        DWORD no_keep_alive = WINHTTP_DISABLE_KEEP_ALIVE;
        WinHttpSetOption(req.h, WINHTTP_OPTION_DISABLE_FEATURE, &no_keep_alive, sizeof no_keep_alive);
    }
    // Answers read into memory may come compressed; a file gets the bytes as sent, so nothing is
    // asked for and nothing decoded there.
    if (!request.body_to_file) {
        DWORD decompress = WINHTTP_DECOMPRESSION_FLAG_ALL;
        WinHttpSetOption(req.h, WINHTTP_OPTION_DECOMPRESSION, &decompress, sizeof decompress);  // absent before 8.1
    }
    const auto arm_timeouts = [&] {
        int ms = remaining_ms();
        return WinHttpSetTimeouts(req.h, ms, ms, ms, ms);
    };
    arm_timeouts();

    std::wstring headers;
    for (const auto& [k, v] : request.headers) headers += widen(k) + L": " + widen(v) + L"\r\n";
    if (!headers.empty() &&
        !WinHttpAddRequestHeaders(req.h, headers.c_str(), static_cast<DWORD>(headers.size()), WINHTTP_ADDREQ_FLAG_ADD))
        return failure(GetLastError());

    const auto* text = std::get_if<std::string>(&request.body);
    DWORD total = text ? static_cast<DWORD>(text->size()) : static_cast<DWORD>(upload_size);
    if (!WinHttpSendRequest(req.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                            text ? const_cast<char*>(text->data()) : WINHTTP_NO_REQUEST_DATA, text ? total : 0, total,
                            0))
        return failure(GetLastError());
    if (upload) {
        std::vector<char> buf(256 * 1024);
        std::uint64_t sent = 0;
        for (;;) {
            std::size_t got = std::fread(buf.data(), 1, buf.size(), upload.get());
            if (got == 0) {
                if (std::ferror(upload.get())) return std::unexpected(errno_text(errno));
                break;
            }
            arm_timeouts();
            DWORD wrote = 0;
            if (!WinHttpWriteData(req.h, buf.data(), static_cast<DWORD>(got), &wrote)) return failure(GetLastError());
            sent += wrote;
            if (request.on_send_progress) request.on_send_progress(sent, upload_size);
        }
    }
    arm_timeouts();
    if (!WinHttpReceiveResponse(req.h, nullptr)) return failure(GetLastError());

    HttpResponse response;
    DWORD status = 0, size = sizeof status;
    WinHttpQueryHeaders(req.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &status, &size, WINHTTP_NO_HEADER_INDEX);
    response.status = static_cast<long>(status);
    std::string raw = narrow(query_string(req.h, WINHTTP_QUERY_RAW_HEADERS_CRLF));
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
    const auto stated = stated_length(response.headers);
    const std::uint64_t expected_total = stated.value_or(0);

    FilePtr sink;
    if (request.body_to_file && status >= 200 && status <= 299 && request.method != "HEAD") {
        sink.reset(_wfopen(request.body_to_file->c_str(), L"wb"));
        if (!sink) return std::unexpected(errno_text(errno));
    }
    std::vector<char> buf(256 * 1024);
    for (;;) {
        arm_timeouts();
        DWORD got = 0;
        if (!WinHttpReadData(req.h, buf.data(), static_cast<DWORD>(buf.size()), &got)) return failure(GetLastError());
        if (got == 0) break;
        if (timed_out()) return failure(ERROR_WINHTTP_TIMEOUT);
        if (sink) {
            if (auto refused = file_body_overflow(request, stated, response.body_bytes, got))
                return std::unexpected(std::move(*refused));
            if (std::fwrite(buf.data(), 1, got, sink.get()) != got) return std::unexpected(errno_text(errno));
        } else {
            if (got > request.max_body_bytes - response.body.size())
                return std::unexpected("response body larger than " + http_size_text(request.max_body_bytes));
            response.body.append(buf.data(), got);
        }
        response.body_bytes += got;
        if (request.on_progress) request.on_progress(response.body_bytes, expected_total);
    }
    if (sink && std::fflush(sink.get()) != 0) return std::unexpected(errno_text(errno));
    return response;
}

}  // namespace velotrix::platform
