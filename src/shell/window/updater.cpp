/*
 * Takes an update from a feed on the web to a replaced executable. A check fetches the feed and
 * parses it into a Release for one platform, or into an empty optional when nothing newer is
 * offered, and Updater keeps that result under its mutex. An install copies the kept release, or
 * checks first, then downloads it to a temporary file, verifies it and replaces the program. The
 * feed's version decides what is offered; the version and target in the signed comment decide what
 * may be installed. Failures travel up as text in std::expected.
 */
#include "shell/window/updater.hpp"

#include "common/json_fields.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/sysinfo.hpp"
#include "shell/window/semver.hpp"

namespace velotrix::window {
namespace {

// `where` names the object in the message: key "url" in "platform linux-x86_64" fails with
// "invalid update feed: platform linux-x86_64 has no string `url`".
std::expected<std::string, std::string> feed_string(const json::Json& object, std::string_view key,
                                                    std::string_view where) {
    if (auto text = json::string_member(object, key)) return std::move(*text);
    return std::unexpected("invalid update feed: " + std::string(where) + " has no string `" + std::string(key) + "`");
}

// Removes a file on scope exit unless released.
class TempFile {
public:
    explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
    // A copy would remove the same path a second time, perhaps while the other owner still needs
    // the file.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (armed_) {
            // The overload with an error code keeps the destructor from throwing when the removal
            // fails.
            std::error_code ec;
            std::filesystem::remove(path_, ec);
        }
    }
    const std::filesystem::path& path() const { return path_; }
    void release() { armed_ = false; }

private:
    std::filesystem::path path_;
    bool armed_ = true;
};

}  // namespace

json::Json Release::to_json(std::string_view current_version) const {
    json::Json j = json::Json::object();
    j["version"] = version;
    j["notes"] = notes;
    // A release without a date still has the key, with null as its value. The url and signature
    // are left out of the object.
    j["pubDate"] = json::string_or_null(pubDate);
    j["currentVersion"] = std::string(current_version);
    return j;
}

std::expected<std::optional<Release>, std::string> parse_feed(const json::Json& document, std::string_view target,
                                                              std::string_view current_version) {
    if (!document.is_object()) return std::unexpected(std::string("invalid update feed: not a JSON object"));
    auto version_text = feed_string(document, "version", "the feed");
    if (!version_text) return std::unexpected(version_text.error());
    auto offered = parse_version(*version_text);
    if (!offered) return std::unexpected("invalid update feed: " + offered.error());
    auto current = parse_version(current_version);
    if (!current) return std::unexpected("invalid current version: " + current.error());
    // An equal or older version is a normal answer, not an error: 0.1.5 offered to 0.1.5 gives an
    // empty optional. The comparison comes before the platform lookup, so a feed with nothing
    // newer succeeds even if it has no entry for `target`.
    if (compare(*offered, *current) != std::strong_ordering::greater) return std::optional<Release>{};

    Release release;
    release.version = *version_text;
    // "v1.0.0" is kept as "1.0.0", so the version shown to the page has no prefix.
    if (!release.version.empty() && (release.version.front() == 'v' || release.version.front() == 'V'))
        release.version.erase(0, 1);
    // Notes and date are optional: without them the notes stay empty and the date stays unset.
    if (auto notes = json::string_member(document, "notes")) release.notes = std::move(*notes);
    if (auto date = json::string_member(document, "pub_date")) release.pubDate = std::move(*date);

    // Points into `document`, first at the top level. Once "platforms" exists, its entry for
    // `target` is required, and a url at the top level is no longer considered.
    const json::Json* entry = &document;
    std::string where = "the feed";
    if (auto platforms = document.find("platforms"); platforms != document.end()) {
        if (!platforms->is_object())
            return std::unexpected(std::string("invalid update feed: `platforms` is not an object"));
        auto it = platforms->find(target);
        if (it == platforms->end())
            return std::unexpected("the update feed has no release for the platform " + std::string(target));
        if (!it->is_object())
            return std::unexpected("invalid update feed: platform " + std::string(target) + " is not an object");
        entry = &*it;
        where = "platform " + std::string(target);
    }
    auto url = feed_string(*entry, "url", where);
    if (!url) return std::unexpected(url.error());
    auto signature = feed_string(*entry, "signature", where);
    if (!signature) return std::unexpected(signature.error());
    release.url = *url;
    release.signature = *signature;
    return std::optional<Release>{std::move(release)};
}

std::string update_target() { return std::string(platform::os_word()) + "-" + platform::arch_word(); }

std::string feed_url(std::string_view site) {
    // Trailing slashes are dropped, however many, so a site written with or without them gives the
    // same feed address.
    std::string base(site);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/download/latest.json";
}

std::expected<std::optional<Release>, std::string> check_for_update(std::string_view feed, std::string_view target,
                                                                    std::string_view current_version) {
    platform::HttpRequest request;
    request.url = std::string(feed);
    request.headers = {{"accept", "application/json"}};
    auto response = platform::http_send(request);
    if (!response) return std::unexpected("update check failed: " + response.error());
    // 204 is the server's way to say that there is no update. It has to be handled before the
    // parse below, since such a response has no body to read as JSON.
    if (response->status == 204) return std::optional<Release>{};
    if (response->status < 200 || response->status >= 300)
        return std::unexpected("update check failed: " + platform::status_text(response->status));
    auto document = json::parse(response->body);
    if (!document) return std::unexpected("invalid update feed: " + document.error());
    return parse_feed(*document, target, current_version);
}

json::Json DownloadEvent::to_json() const {
    json::Json j = json::Json::object();
    switch (kind) {
        case Kind::Started:
            j["event"] = "Started";
            // An unknown length is sent as null, so the page can tell it from a real number.
            j["contentLength"] = contentLength ? json::Json(*contentLength) : json::Json(nullptr);
            break;
        case Kind::Progress:
            j["event"] = "Progress";
            j["chunkLength"] = chunkLength;
            break;
        case Kind::Finished:
            j["event"] = "Finished";
            break;
    }
    return j;
}

std::expected<std::string, std::string> signed_release_version(std::string_view trusted_comment,
                                                               std::string_view target) {
    // The views point into `trusted_comment`; the version is copied into a string on return. If a
    // word is repeated, the last one counts.
    std::optional<std::string_view> version, signed_target;
    std::size_t pos = 0;
    while (pos < trusted_comment.size()) {
        // For "version:0.2.0 target:linux-x86_64" the first space is at 13, so the first word is
        // "version:0.2.0" and pos moves to 14. The second search finds no space, takes the rest
        // and sets pos to the end. Two spaces in a row give an empty word, which matches neither
        // prefix.
        std::size_t space = trusted_comment.find(' ', pos);
        std::string_view word = trusted_comment.substr(pos, space == std::string_view::npos ? space : space - pos);
        pos = space == std::string_view::npos ? trusted_comment.size() : space + 1;
        if (word.starts_with("version:"))
            version = word.substr(8);
        else if (word.starts_with("target:"))
            signed_target = word.substr(7);
    }
    if (!version) return std::unexpected(std::string("the update was refused: its signature names no version"));
    if (!signed_target) return std::unexpected(std::string("the update was refused: its signature names no target"));
    if (*signed_target != target)
        return std::unexpected("the update was refused: it is signed for " + std::string(*signed_target));
    return std::string(*version);
}

std::expected<void, std::string> install_verified(const std::filesystem::path& file, std::string_view signature,
                                                  const PublicKey& key, const std::filesystem::path& executable,
                                                  std::string_view current_version, std::string_view target) {
    // The signature comes first, because the comment it yields may be relied on only once it has
    // been verified. Each later check returns before the replacement, so a refusal leaves the
    // executable as it was.
    auto verified = verify_file(file, signature, key);
    if (!verified) return std::unexpected(verified.error());
    auto version_text = signed_release_version(*verified, target);
    if (!version_text) return std::unexpected(version_text.error());
    auto version = parse_version(*version_text);
    if (!version) return std::unexpected("the update was refused: its signed version: " + version.error());
    auto current = parse_version(current_version);
    if (!current) return std::unexpected("invalid current version: " + current.error());
    // An equal version is refused as well as an older one: a file signed as 0.1.5 does not install
    // over 0.1.5, whatever version the feed gave.
    if (compare(*version, *current) != std::strong_ordering::greater)
        return std::unexpected("the update was refused: its signed version " + *version_text +
                               " is not newer than this version " + std::string(current_version));
    if (auto replaced = platform::replace_executable(file, executable); !replaced)
        return std::unexpected("could not install the update: " + replaced.error());
    return {};
}

std::expected<void, std::string> download_and_install(const Release& release, const PublicKey& key,
                                                      const std::filesystem::path& executable,
                                                      std::string_view current_version, std::string_view target,
                                                      const ProgressSink& progress) {
    // A download file beside the executable that no other install uses.
    auto made =
        platform::create_unique_file(executable.parent_path(), "." + executable.filename().string() + ".update-");
    if (!made) return std::unexpected("update download failed: " + made.error());
    // From here on each early return removes the download. Its name begins with a dot and the
    // executable's name, such as ".velotrix.update-".
    TempFile download(*made);
    bool started = false;
    std::uint64_t seen = 0;
    // Reports Started at most once, whichever caller comes first. A total of 0 means that the
    // length is unknown, so contentLength stays empty.
    auto start = [&](std::uint64_t total) {
        if (started) return;
        started = true;
        DownloadEvent e;
        e.kind = DownloadEvent::Kind::Started;
        if (total > 0) e.contentLength = total;
        if (progress) progress(e);
    };

    platform::HttpRequest request;
    request.url = release.url;
    request.timeout = std::chrono::milliseconds(300000);
    request.body_to_file = download.path();
    // `received` is a running total, while the event carries the increase: totals of 1000 and then
    // 2500 give chunks of 1000 and 1500. A total that has not grown is skipped, which also keeps
    // the unsigned subtraction from wrapping.
    request.on_progress = [&](std::uint64_t received, std::uint64_t total) {
        start(total);
        if (received <= seen) return;
        DownloadEvent e;
        e.kind = DownloadEvent::Kind::Progress;
        e.chunkLength = received - seen;
        seen = received;
        if (progress) progress(e);
    };
    auto response = platform::http_send(request);
    if (!response) return std::unexpected("update download failed: " + response.error());
    if (response->status < 200 || response->status >= 300)
        return std::unexpected("update download failed: " + platform::status_text(response->status));
    // Does nothing if the progress callback has already run; otherwise Started is sent now, with
    // the size of the body received.
    start(response->body_bytes);
    // Sends what the callback did not report, so the chunk lengths add up to body_bytes: with 2500
    // seen of 3000, a last chunk of 500.
    if (response->body_bytes > seen && progress) {
        DownloadEvent e;
        e.kind = DownloadEvent::Kind::Progress;
        e.chunkLength = response->body_bytes - seen;
        progress(e);
    }
    // Finished marks the end of the download, not of the install; verification follows and can
    // still fail.
    if (progress) progress(DownloadEvent{DownloadEvent::Kind::Finished, std::nullopt, 0});

    auto installed = install_verified(download.path(), release.signature, key, executable, current_version, target);
    if (!installed) return installed;
    // The file has now taken the executable's place, so there is no download left to remove.
    download.release();
    return {};
}

std::expected<json::Json, std::string> Updater::check() {
    auto found = check_for_update(feed_, target_, current_version_);
    if (!found) return std::unexpected(found.error());
    {
        std::lock_guard lock(mutex_);
        // The request above runs without the lock. A successful check replaces the earlier offer
        // even when it found nothing, while a failed one returns before this and leaves the offer
        // as it was.
        offered_ = *found;
    }
    return *found ? (*found)->to_json(current_version_) : json::Json(nullptr);
}

std::expected<void, std::string> Updater::install(const ProgressSink& progress) {
    std::optional<Release> release;
    {
        std::lock_guard lock(mutex_);
        // Works on a copy, so the lock is not held during the download and a check running
        // meanwhile cannot change the release being installed.
        if (offered_) release = *offered_;
    }
    if (!release) {
        // The release found here is used for this install but not stored in offered_.
        auto found = check_for_update(feed_, target_, current_version_);
        if (!found) return std::unexpected(found.error());
        release = *found;
    }
    if (!release) return std::unexpected(std::string("no update is available"));
    // The key and the path are checked before the download, so a build that could not finish the
    // install fetches no release file.
    auto key = parse_public_key(public_key_);
    if (!key) return std::unexpected(std::string("the update cannot be verified: this build has no valid update key"));
    if (executable_.empty())
        return std::unexpected(std::string("could not install the update: the program's path is unknown"));
    return download_and_install(*release, *key, executable_, current_version_, target_, progress);
}

}  // namespace velotrix::window
