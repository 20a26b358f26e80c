// The HTTP client on libcurl.
#include "platform/http.hpp"
#include "platform/http_common.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include "platform/os_error.hpp"

namespace velotrix::platform {

namespace {

// libcurl's global setup has to be finished before a handle is used. call_once lets one thread do
// it while others wait, so http_exchange and ConnectionReuse may both call this at any time.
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
// unique_ptr skips its deleter for a null pointer, so a failed fopen does not reach fclose. The
// result of fclose is dropped, so write errors have to be found by flushing first, as
// http_exchange does.
struct FileDeleter {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileDeleter>;

// State the libcurl callbacks share through their void* argument. It lives on the stack of
// http_exchange, so libcurl's pointers to it are good only until that call returns.
struct Exchange {
    const HttpRequest* request = nullptr;
    HttpResponse response;
    // Read from the status line as it arrives, because on_body needs it to choose between file and
    // memory; response.status is filled after the transfer has succeeded.
    long status = 0;
    FilePtr sink;                             // open while streaming a 2xx body to the file
    std::optional<HttpFailure> sink_failure;  // write failure on the sink, or a limit of the request
    // Cleared by each status line, so the body of a redirect and that of the final answer are each
    // routed by their own status.
    bool sink_decided = false;
};

// Splits at the first colon, so further colons stay in the value. Repeated names remain separate
// entries, and the blank line that ends the headers has no colon and is skipped. Returning another
// count than the one given would make libcurl abort.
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
        ex->response.headers.emplace_back(http_lower(std::string(line.substr(0, colon))),
                                          http_trim(line.substr(colon + 1)));
    return size * count;
}

// Returning 0 for a non-empty chunk makes libcurl stop with a write error. sink_failure is set
// before that, so http_exchange can report the real cause.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    size_t n = size * count;
    if (!ex->sink_decided) {
        ex->sink_decided = true;
        if (ex->request->body_to_file && ex->status >= 200 && ex->status <= 299) {
            ex->sink.reset(std::fopen(ex->request->body_to_file->c_str(), "wb"));
            if (!ex->sink) {
                ex->sink_failure = local_io_failure(errno);
                return 0;
            }
        }
    }
    if (ex->sink) {
        // Checked before the write, while body_bytes counts only earlier chunks: with a file limit
        // of 100 and 60 bytes written, a chunk of 50 is refused whole.
        if (auto refused =
                file_body_overflow(*ex->request, stated_length(ex->response.headers), ex->response.body_bytes, n)) {
            ex->sink_failure = http_failure(HttpFailureKind::Refused, std::move(*refused));
            return 0;
        }
        if (std::fwrite(data, 1, n, ex->sink.get()) != n) {
            ex->sink_failure = local_io_failure(errno);
            return 0;
        }
    } else {
        // The body never grows past the cap, so the subtraction cannot wrap, while adding n to the
        // size could. With a cap of 100 and 90 bytes held, a chunk of 10 fits exactly and one of
        // 11 is refused.
        if (n > ex->request->max_body_bytes - ex->response.body.size()) {
            ex->sink_failure = http_failure(HttpFailureKind::Refused,
                                            "response body larger than " + http_size_text(ex->request->max_body_bytes));
            return 0;
        }
        ex->response.body.append(data, n);
    }
    ex->response.body_bytes += n;
    return n;
}

// libcurl also calls this before any bytes have moved, so zero counts are not passed on. A return
// value other than 0 would abort the transfer.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    auto* ex = static_cast<Exchange*>(user);
    if (ex->request->on_progress && dlnow > 0)
        ex->request->on_progress(static_cast<std::uint64_t>(dlnow), static_cast<std::uint64_t>(dltotal));
    if (ex->request->on_send_progress && ulnow > 0)
        ex->request->on_send_progress(static_cast<std::uint64_t>(ulnow), static_cast<std::uint64_t>(ultotal));
    return 0;
}

// The status must be known before the first body byte decides where the body goes.
size_t on_status_and_header(char* data, size_t size, size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        auto sp = line.find(' ');
        // The three characters after the first space are the code: "HTTP/1.1 404 Not Found" gives
        // 404, and a status line without a reason phrase works too.
        if (sp != std::string_view::npos)
            ex->status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
        ex->sink_decided = false;
        ex->sink.reset();
        ex->response.body.clear();
        ex->response.body_bytes = 0;
    }
    return on_header(data, size, count, user);
}

// One client per thread, since a curl handle must not be used by two threads at once. Null while
// no scope is open on this thread.
thread_local CURL* reused_client = nullptr;

}  // namespace

// A nested scope finds the client already there and leaves client_ null, which makes its
// destructor do nothing. If curl_easy_init fails, both pointers stay null and http_exchange opens
// a client per call.
ConnectionReuse::ConnectionReuse() {
    if (reused_client) return;
    global_init();
    reused_client = curl_easy_init();
    client_ = reused_client;
}

// Has to run on the thread that opened the scope, because it clears that thread's pointer. The
// cleanup also closes the kept-alive connections.
ConnectionReuse::~ConnectionReuse() {
    if (!client_) return;
    curl_easy_cleanup(static_cast<CURL*>(client_));
    reused_client = nullptr;
}

namespace {

// Limits, callbacks and transfer settings of one exchange (everything but headers and body).
void set_exchange_options(CURL* c, const HttpRequest& request, Exchange& ex, char* errbuf) {
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for its time limits, which would disturb a program with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Covers the whole transfer, redirects included. libcurl reads 0 as no limit at all.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (request.body_to_file) {
        // Stored as sent: a compressed answer is not inflated on its way to the disk.
        curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    } else {
        curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    }
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_status_and_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    if (request.on_progress || request.on_send_progress) {
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ex);
    }
}

// curl_slist_append copies each string, so the temporaries may go, but libcurl does not copy the
// list: the result must outlive curl_easy_perform.
std::unique_ptr<curl_slist, SlistDeleter> header_list(const HttpRequest& request) {
    curl_slist* raw_headers = nullptr;
    bool has_content_type = false;
    for (const auto& [k, v] : request.headers) {
        if (http_lower(k) == "content-type") has_content_type = true;
        raw_headers = curl_slist_append(raw_headers, (k + ": " + v).c_str());
    }
    // No implicit content type, and no "Expect: 100-continue" round trip before uploads.
    if (!has_content_type && !std::holds_alternative<std::monostate>(request.body))
        raw_headers = curl_slist_append(raw_headers, "Content-Type:");
    raw_headers = curl_slist_append(raw_headers, "Expect:");
    return std::unique_ptr<curl_slist, SlistDeleter>(raw_headers);
}

// The method and the body; answers the file an upload reads from, open for the exchange.
std::expected<FilePtr, HttpFailure> set_method_and_body(CURL* c, const HttpRequest& request) {
    const std::string& method = request.method;
    if (const auto* text = std::get_if<std::string>(&request.body)) {
        // libcurl keeps this pointer without copying the bytes, so the request must stay unchanged
        // until the transfer ends. The explicit size below lets the body contain zero bytes.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, text->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text->size()));
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (const auto* path = std::get_if<std::filesystem::path>(&request.body)) {
        // Opened before anything is sent, so a missing file fails without a request reaching the
        // server.
        FilePtr upload(std::fopen(path->c_str(), "rb"));
        if (!upload) return std::unexpected(local_io_failure(errno));
        std::error_code ec;
        auto size = std::filesystem::file_size(*path, ec);
        if (ec) return std::unexpected(local_io_failure(ec));
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_READDATA, upload.get());
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        return upload;
    } else if (method == "HEAD") {
        // Without this libcurl would wait for the body that a HEAD answer announces but does not
        // carry.
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // An empty FilePtr still counts as success: the caller tests the expected, not the pointer in
    // it.
    return FilePtr{};
}

// A time limit hit while connecting leaves ex.status at 0 and gives NoAnswer; the same limit after
// a 200 status line gives CutOff.
HttpFailureKind transport_failure_kind(CURLcode rc, const Exchange& ex) {
    switch (rc) {
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_TOO_MANY_REDIRECTS:
            return HttpFailureKind::Refused;
        case CURLE_READ_ERROR:
            return HttpFailureKind::LocalIo;
        default:
            // Once a status line came, whatever stopped the exchange cut its answer short.
            return ex.status != 0 ? HttpFailureKind::CutOff : HttpFailureKind::NoAnswer;
    }
}

HttpFailure transport_failure(CURLcode rc, const char* errbuf, const Exchange& ex, const std::string& url) {
    std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    while (!detail.empty() && detail.back() == '\n') detail.pop_back();
    const auto kind = transport_failure_kind(rc, ex);
    if (rc == CURLE_OPERATION_TIMEDOUT) return http_failure(kind, "operation timed out: " + detail);
    return http_failure(kind, "error sending request for url (" + url + "): " + detail);
}

}  // namespace

std::expected<HttpResponse, HttpFailure> http_exchange(const HttpRequest& request) {
    global_init();
    // A reused client keeps its connections across the reset; its options start afresh.
    std::unique_ptr<CURL, CurlDeleter> owned;
    CURL* c = reused_client;
    if (c) {
        // Also drops the previous exchange's pointers to its Exchange, error buffer and header
        // list, which are gone by now.
        curl_easy_reset(c);
    } else {
        owned.reset(curl_easy_init());
        c = owned.get();
    }
    if (!c) return std::unexpected(http_failure(HttpFailureKind::LocalIo, "could not create the HTTP client"));
    if (request.url.empty())
        return std::unexpected(http_failure(HttpFailureKind::Refused, "invalid URL: the URL is empty"));

    Exchange ex;
    ex.request = &request;
    char errbuf[CURL_ERROR_SIZE] = {0};
    set_exchange_options(c, request, ex, errbuf);
    auto headers = header_list(request);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    auto upload = set_method_and_body(c, request);
    if (!upload) return std::unexpected(std::move(upload.error()));

    CURLcode rc = curl_easy_perform(c);
    if (ex.sink) {
        // fwrite only fills a buffer, so a full disk may first show here. An earlier failure is
        // kept, as it is the cause.
        if (std::fflush(ex.sink.get()) != 0 && !ex.sink_failure) ex.sink_failure = local_io_failure(errno);
        ex.sink.reset();
    }
    // Looked at before rc, because a callback that stopped the transfer shows up in rc only as a
    // general write error.
    if (ex.sink_failure) return std::unexpected(std::move(*ex.sink_failure));
    if (rc != CURLE_OK) return std::unexpected(transport_failure(rc, errbuf, ex, request.url));
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.response.status);
    return std::move(ex.response);
}

}  // namespace velotrix::platform
