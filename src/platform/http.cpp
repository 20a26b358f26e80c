#include "platform/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace velotrix::platform {

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct FileDeleter {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileDeleter>;

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return std::string(s);
}

std::string size_text(std::size_t bytes) {
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " bytes";
}

struct Exchange {
    const HttpRequest* request = nullptr;
    HttpResponse response;
    long status = 0;
    FilePtr sink;                // open while streaming a 2xx body to the file
    std::string sink_error;      // write failure on the sink, or the in-memory limit
    bool sink_decided = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new response (redirect or 100-continue): forget the previous headers.
        ex->response.headers.clear();
        return size * count;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
        ex->response.headers.emplace_back(lower(std::string(line.substr(0, colon))), trim(line.substr(colon + 1)));
    return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    size_t n = size * count;
    if (!ex->sink_decided) {
        ex->sink_decided = true;
        if (ex->request->body_to_file && ex->status >= 200 && ex->status <= 299) {
            ex->sink.reset(std::fopen(ex->request->body_to_file->c_str(), "wb"));
            if (!ex->sink) {
                ex->sink_error = std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")";
                return 0;
            }
        }
    }
    if (ex->sink) {
        if (std::fwrite(data, 1, n, ex->sink.get()) != n) {
            ex->sink_error = std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")";
            return 0;
        }
    } else {
        if (n > ex->request->max_body_bytes - ex->response.body.size()) {
            ex->sink_error = "response body larger than " + size_text(ex->request->max_body_bytes);
            return 0;
        }
        ex->response.body.append(data, n);
    }
    ex->response.body_bytes += n;
    return n;
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    auto* ex = static_cast<Exchange*>(user);
    if (ex->request->on_progress && dlnow > 0)
        ex->request->on_progress(static_cast<std::uint64_t>(dlnow), static_cast<std::uint64_t>(dltotal));
    if (ex->request->on_send_progress && ulnow > 0)
        ex->request->on_send_progress(static_cast<std::uint64_t>(ulnow), static_cast<std::uint64_t>(ultotal));
    return 0;
}

thread_local CURL* reused_client = nullptr;

}  // namespace

ConnectionReuse::ConnectionReuse() {
    if (reused_client) return;
    global_init();
    reused_client = curl_easy_init();
    client_ = reused_client;
}

ConnectionReuse::~ConnectionReuse() {
    if (!client_) return;
    curl_easy_cleanup(static_cast<CURL*>(client_));
    reused_client = nullptr;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    auto key = lower(std::string(name));
    for (const auto& [k, v] : headers)
        if (k == key) return v;
    return std::nullopt;
}

std::expected<HttpResponse, std::string> http_send(const HttpRequest& request) {
    global_init();
    // A reused client keeps its connections across the reset; its options start afresh.
    std::unique_ptr<CURL, CurlDeleter> owned;
    CURL* c = reused_client;
    if (c) {
        curl_easy_reset(c);
    } else {
        owned.reset(curl_easy_init());
        c = owned.get();
    }
    if (!c) return std::unexpected(std::string("could not create the HTTP client"));
    if (request.url.empty()) return std::unexpected(std::string("invalid URL: the URL is empty"));

    Exchange ex;
    ex.request = &request;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    if (request.on_progress || request.on_send_progress) {
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
    }

    curl_slist* raw_headers = nullptr;
    bool has_content_type = false;
    for (const auto& [k, v] : request.headers) {
        if (lower(k) == "content-type") has_content_type = true;
        raw_headers = curl_slist_append(raw_headers, (k + ": " + v).c_str());
    }
    // No implicit content type, and no "Expect: 100-continue" round trip before uploads.
    if (!has_content_type && !std::holds_alternative<std::monostate>(request.body))
        raw_headers = curl_slist_append(raw_headers, "Content-Type:");
    raw_headers = curl_slist_append(raw_headers, "Expect:");
    std::unique_ptr<curl_slist, SlistDeleter> header_list(raw_headers);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());

    FilePtr upload;
    const std::string method = request.method;
    if (const auto* text = std::get_if<std::string>(&request.body)) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, text->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text->size()));
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (const auto* path = std::get_if<std::filesystem::path>(&request.body)) {
        upload.reset(std::fopen(path->c_str(), "rb"));
        std::error_code ec;
        if (!upload) {
            int err = errno;
            return std::unexpected(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
        }
        auto size = std::filesystem::file_size(*path, ec);
        if (ec) return std::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_READDATA, upload.get());
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    // The status must be known before the first body byte decides where the body goes.
    struct StatusProbe {
        static size_t header(char* data, size_t size, size_t count, void* user) {
            auto* ex = static_cast<Exchange*>(user);
            std::string_view line(data, size * count);
            if (line.starts_with("HTTP/")) {
                auto sp = line.find(' ');
                if (sp != std::string_view::npos) ex->status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
                ex->sink_decided = false;
                ex->sink.reset();
                ex->response.body.clear();
                ex->response.body_bytes = 0;
            }
            return on_header(data, size, count, user);
        }
    };
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, StatusProbe::header);

    CURLcode rc = curl_easy_perform(c);
    if (ex.sink) {
        if (std::fflush(ex.sink.get()) != 0 && ex.sink_error.empty())
            ex.sink_error = std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")";
        ex.sink.reset();
    }
    if (!ex.sink_error.empty()) return std::unexpected(ex.sink_error);
    if (rc != CURLE_OK) {
        std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        while (!detail.empty() && detail.back() == '\n') detail.pop_back();
        if (rc == CURLE_OPERATION_TIMEDOUT) return std::unexpected("operation timed out: " + detail);
        return std::unexpected("error sending request for url (" + request.url + "): " + detail);
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.response.status);
    return std::move(ex.response);
}

std::string reason_phrase(long code) {
    switch (code) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "<unknown status code>";
    }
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
std::string encode_component(std::string_view text) { return percent_encode(text, "-._~"); }

}  // namespace velotrix::platform
