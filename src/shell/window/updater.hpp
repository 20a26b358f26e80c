#pragma once
// Signed self-update: the release feed, the download with progress, the signature check and the
// atomic replacement of the executable.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "shell/window/minisign.hpp"

namespace velotrix::window {

struct Release {
    std::string version;
    std::string notes;
    std::optional<std::string> pubDate;
    std::string url;
    std::string signature;

    // What the page sees: {version, notes, pubDate, currentVersion}.
    json::Json to_json(std::string_view current_version) const;
};

// The feed offers a release when its version is greater than `current_version`; `target` is the
// platform key ("linux-x86_64"). A document without "platforms" carries url/signature at top level.
std::expected<std::optional<Release>, std::string> parse_feed(const json::Json& document, std::string_view target,
                                                              std::string_view current_version);

// "<os>-<arch>" of this build.
std::string update_target();
std::string feed_url(std::string_view site);

std::expected<std::optional<Release>, std::string> check_for_update(std::string_view feed, std::string_view target,
                                                                    std::string_view current_version);

struct DownloadEvent {
    enum class Kind { Started, Progress, Finished };
    Kind kind = Kind::Started;
    std::optional<std::uint64_t> contentLength;  // Started
    std::uint64_t chunkLength = 0;               // Progress
    json::Json to_json() const;
};
using ProgressSink = std::function<void(const DownloadEvent&)>;

// The release tooling signs each file with the trusted comment
//   version:<semantic version> target:<os>-<arch>
// (minisign -t; other space-separated words may stand around them). The feed itself is not
// signed, so only the verified comment decides what a file is. Answers the version when the
// comment names one and names `target`.
std::expected<std::string, std::string> signed_release_version(std::string_view trusted_comment,
                                                               std::string_view target);

// Downloads the release next to `executable` into a file of its own, verifies it against `key`,
// checks that its signed comment names `target` and a version newer than `current_version`, and
// renames it over the executable. On any failure the executable is untouched and the download
// removed.
std::expected<void, std::string> download_and_install(const Release& release, const PublicKey& key,
                                                      const std::filesystem::path& executable,
                                                      std::string_view current_version, std::string_view target,
                                                      const ProgressSink& progress);

// Verifies `file` against the Base64 signature and its signed comment against `current_version`
// and `target`, then moves it over `executable` in one rename.
std::expected<void, std::string> install_verified(const std::filesystem::path& file, std::string_view signature,
                                                  const PublicKey& key, const std::filesystem::path& executable,
                                                  std::string_view current_version, std::string_view target);

// The update flow the window offers its pages: a check that remembers the release it offered,
// then the download and install of that release (checking first when nothing was offered yet),
// with progress, the signature check and the replacement of the program file.
class Updater {
public:
    Updater(std::string feed, std::string target, std::string current_version, std::string public_key,
            std::filesystem::path executable)
        : feed_(std::move(feed)),
          target_(std::move(target)),
          current_version_(std::move(current_version)),
          public_key_(std::move(public_key)),
          executable_(std::move(executable)) {}

    // The offered release as the page sees it (Release::to_json), or null when none is newer.
    std::expected<json::Json, std::string> check();
    std::expected<void, std::string> install(const ProgressSink& progress);

private:
    std::string feed_, target_, current_version_, public_key_;
    std::filesystem::path executable_;
    std::mutex mutex_;
    std::optional<Release> offered_;
};

}  // namespace velotrix::window
