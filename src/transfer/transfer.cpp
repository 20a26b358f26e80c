#include "transfer/transfer.hpp"

#include <cerrno>
#include <cstdio>
#include <expected>
#include <utility>
#include <random>
#include <system_error>

#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/os_error.hpp"
#include "platform/sysinfo.hpp"

namespace velotrix::transfer {

namespace {

namespace fs = std::filesystem;

// A pre-signed URL's query is its credential: the client's description keeps the URL only up to it.
std::string without_signature(std::string error, std::string_view url) {
    auto query = url.find_first_of("?#");
    if (query == std::string_view::npos || url.empty()) return error;
    std::string_view shown = url.substr(0, query);
    for (auto at = error.find(url); at != std::string::npos; at = error.find(url, at + shown.size()))
        error.replace(at, url.size(), shown);
    return error;
}

using marketplace::Failure;
using marketplace::FailureKind;

TransferOutcome failed(Failure failure) {
    std::string text = failure.text;
    return TransferOutcome{false, 0, std::move(text), std::move(failure)};
}

TransferOutcome failed_locally(int err) { return failed(marketplace::local_io(err, platform::errno_text(err))); }

TransferOutcome failed_locally(const std::error_code& ec) {
    return failed(marketplace::local_io(ec.default_error_condition().value(), platform::error_code_text(ec)));
}

// The client's failure with the URL's signature taken out of its text.
TransferOutcome failed_exchange(platform::HttpFailure failure, std::string_view url) {
    failure.text = without_signature(std::move(failure.text), url);
    return failed(marketplace::from_http(std::move(failure)));
}

TransferOutcome refused_with_status(std::string_view method, long status) {
    return failed(marketplace::status_failure(status, std::string(method) + " " + platform::status_text(status)));
}

// A hidden name beside the destination, so the final rename never crosses file systems.
fs::path temporary_beside(const fs::path& dest) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const char* digits = "0123456789abcdef";
    std::string suffix;
    for (std::uint64_t v = rng(), i = 0; i < 12; ++i, v >>= 4) suffix += digits[v & 15];
    // Long destination names would push the temporary name past the file system's limit.
    std::string base = platform::path_text(dest.filename());
    if (base.size() > 200) base = "velotrix";
    fs::path name = platform::path_from_text("." + base + ".part-" + suffix);
    return dest.has_parent_path() ? dest.parent_path() / name : name;
}

// Removes the temporary file on every path that does not hand it over.
class TempFile {
public:
    explicit TempFile(fs::path path) : path_(std::move(path)) {}
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (armed_) {
            std::error_code ignored;
            fs::remove(path_, ignored);
        }
    }
    const fs::path& path() const { return path_; }
    void release() { armed_ = false; }

private:
    fs::path path_;
    bool armed_ = true;
};

// The request sends the file by a path; for an untrusted source that path names the descriptor
// checked here, so a name swapped for a link afterwards still sends the checked file.
TransferOutcome put_file(const fs::path& body, std::uint64_t size, std::string_view url,
                         const TransferOptions& options) {
    platform::HttpRequest request;
    request.method = "PUT";
    request.url = std::string(url);
    request.timeout = options.timeout;
    request.body = body;
    request.on_send_progress = options.on_progress;

    auto response = platform::http_exchange(request);
    if (!response) return failed_exchange(std::move(response.error()), url);
    if (!response->ok()) return refused_with_status("PUT", response->status);
    return TransferOutcome{true, size, std::nullopt};
}

// The most a download into dest may write: the caller's bound, and what keeps the disk's reserve
// free. Fails at once when the reserve is already used up.
std::expected<std::optional<platform::HttpRequest::FileLimit>, TransferOutcome> file_limit(
    const fs::path& dest, const TransferOptions& options) {
    std::optional<platform::HttpRequest::FileLimit> limit;
    if (options.max_bytes)
        limit = platform::HttpRequest::FileLimit{*options.max_bytes,
                                                 "stopped: the file is larger than " + size_text(*options.max_bytes)};
    if (options.keep_free_bytes == 0) return limit;
    std::error_code ec;
    const auto space = fs::space(dest.has_parent_path() ? dest.parent_path() : fs::path("."), ec);
    if (ec) return std::unexpected(failed_locally(ec));
    const std::string reserve_text =
        "stopped: the download would leave less than " + size_text(options.keep_free_bytes) + " free on the disk";
    if (space.available <= options.keep_free_bytes)
        return std::unexpected(failed(marketplace::failure(FailureKind::Refused, reserve_text)));
    const std::uint64_t room = space.available - options.keep_free_bytes;
    if (!limit || room < limit->max_bytes) limit = platform::HttpRequest::FileLimit{room, reserve_text};
    return limit;
}

}  // namespace

std::string size_text(std::uint64_t bytes) {
    constexpr std::uint64_t kib = 1024, mib = kib * 1024, gib = mib * 1024;
    for (auto [unit, name] : {std::pair{gib, " GiB"}, std::pair{mib, " MiB"}, std::pair{kib, " KiB"}})
        if (bytes >= unit && bytes % unit == 0) return std::to_string(bytes / unit) + name;
    return std::to_string(bytes) + " bytes";
}

bool passing_fault(const TransferOutcome& outcome) {
    return !outcome.ok && outcome.failure && marketplace::transient_failure(*outcome.failure);
}

Json TransferOutcome::to_json() const {
    Json j = Json::object();
    j["ok"] = ok;
    j["bytes"] = bytes;
    j["error"] = json::string_or_null(error);
    return j;
}

TransferOutcome download(std::string_view url, const fs::path& dest, const TransferOptions& options) {
    if (dest.has_parent_path()) {
        std::error_code ignored;  // the write below reports an unusable folder
        fs::create_directories(dest.parent_path(), ignored);
    }
    if (dest.filename().empty()) return failed_locally(EISDIR);

    auto limit = file_limit(dest, options);
    if (!limit) return std::move(limit.error());

    TempFile temp(temporary_beside(dest));
    platform::HttpRequest request;
    request.method = "GET";
    request.url = std::string(url);
    request.timeout = options.timeout;
    request.body_to_file = temp.path();
    request.file_limit = std::move(*limit);
    request.on_progress = options.on_progress;

    auto response = platform::http_exchange(request);
    if (!response) return failed_exchange(std::move(response.error()), url);
    if (!response->ok()) return refused_with_status("GET", response->status);

    std::error_code ec;
    std::uint64_t size = fs::file_size(temp.path(), ec);
    if (ec) {
        // A 2xx answer without a body may leave no file behind: the object is empty.
        if (ec != std::errc::no_such_file_or_directory) return failed_locally(ec);
        std::FILE* f = platform::open_file(temp.path(), "wb");
        if (!f) return failed_locally(errno);
        std::fclose(f);
        size = 0;
    }
    fs::rename(temp.path(), dest, ec);
    if (ec) return failed_locally(ec);
    temp.release();
    return TransferOutcome{true, size, std::nullopt};
}

TransferOutcome upload(const fs::path& src, std::string_view url, const TransferOptions& options, Source source) {
    if (source == Source::Untrusted) {
        auto file = platform::open_regular_no_follow(src);
        if (!file) return failed(marketplace::local_io(0, file.error()));
        return put_file(file->path(), file->size(), url, options);
    }
    // Open first so an unreadable source is reported as the system says it, not as an HTTP error.
    std::FILE* f = platform::open_file(src, "rb");
    if (!f) return failed_locally(errno);
    std::fclose(f);
    std::error_code ec;
    if (fs::is_directory(src, ec)) return failed_locally(EISDIR);
    std::uint64_t size = fs::file_size(src, ec);
    if (ec) return failed_locally(ec);
    return put_file(src, size, url, options);
}

}  // namespace velotrix::transfer
