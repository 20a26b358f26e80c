/*
 * Tests the updater in two layers: parse_feed alone on JSON literals, then the whole path of
 * check, download, verification and replacement against an HTTP server on the loopback interface.
 * For the second layer the fixture makes a real key pair with the minisign program, signs a
 * payload and writes an executable holding "old" into a directory of its own. A test then reads
 * that executable to see whether it was replaced, and many also count the files beside it to see
 * that no download was left.
 */
#include "shell/window/updater.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <httplib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/process.hpp"

namespace velotrix::window {
namespace {

namespace fs = std::filesystem;
using json::Json;

std::string read_text(const fs::path& p) {
    // A file that cannot be opened gives an empty string, which SetUp's check on the signature
    // would catch.
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(UpdateFeed, PicksThePlatformEntryOfANewerRelease) {
    Json feed = {{"version", "0.2.0"},
                 {"notes", "Faster renders"},
                 {"pub_date", "2025-01-02T03:04:05Z"},
                 {"platforms",
                  {{"windows-x86_64", {{"url", "https://x/win.msi"}, {"signature", "d2lu"}}},
                   {"linux-x86_64", {{"url", "https://x/velotrix"}, {"signature", "bGludXg="}}}}}};
    auto release = parse_feed(feed, "linux-x86_64", "0.1.5");
    ASSERT_TRUE(release) << release.error();
    ASSERT_TRUE(*release);
    EXPECT_EQ((*release)->url, "https://x/velotrix");
    EXPECT_EQ((*release)->signature, "bGludXg=");
    EXPECT_EQ((*release)->to_json("0.1.5"), (Json{{"version", "0.2.0"},
                                                  {"notes", "Faster renders"},
                                                  {"pubDate", "2025-01-02T03:04:05Z"},
                                                  {"currentVersion", "0.1.5"}}));

    // The same document must give the other platform its own entry.
    auto windows = parse_feed(feed, "windows-x86_64", "0.1.5");
    ASSERT_TRUE(windows && *windows);
    EXPECT_EQ((*windows)->url, "https://x/win.msi");
}

TEST(UpdateFeed, CasesOfTheDocument) {
    struct Case {
        Json feed;
        bool offered;
        const char* error;  // nullptr when the feed is fine
    };
    // Each feed is read for linux-x86_64 at version 0.1.5. The beta is offered because 0.1.6 is
    // above 0.1.5 even as a pre-release. The feed with version "one" also lacks a url, but its
    // version is checked first, so that is the error reported.
    const Case cases[] = {
        {{{"version", "0.1.5"}, {"url", "u"}, {"signature", "s"}}, false, nullptr},  // same version
        {{{"version", "0.1.4"}, {"url", "u"}, {"signature", "s"}}, false, nullptr},
        {{{"version", "0.1.6-beta.1"}, {"url", "u"}, {"signature", "s"}}, true, nullptr},  // top-level url
        {{{"version", "v1.0.0"}, {"url", "u"}, {"signature", "s"}}, true, nullptr},
        {{{"version", "1.0.0"}, {"platforms", {{"darwin-aarch64", {{"url", "u"}, {"signature", "s"}}}}}},
         false,
         "the update feed has no release for the platform linux-x86_64"},
        {{{"version", "1.0.0"}, {"url", "u"}}, false, "invalid update feed: the feed has no string `signature`"},
        {{{"version", "one"}}, false, "invalid update feed: invalid version `one`"},
        {{{"notes", "x"}}, false, "invalid update feed: the feed has no string `version`"},
        {Json::array(), false, "invalid update feed: not a JSON object"},
    };
    for (const auto& c : cases) {
        auto r = parse_feed(c.feed, "linux-x86_64", "0.1.5");
        // `offered` is not looked at for a case that expects an error.
        if (c.error) {
            ASSERT_FALSE(r) << c.feed.dump();
            EXPECT_EQ(r.error(), c.error);
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->has_value(), c.offered) << c.feed.dump();
    }
}

// A release signed with a key made by minisign, served from a loopback server.
class UpdateInstall : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test runs that overlap out of each other's directory; whatever an
        // earlier run with the same id left is removed next.
        dir_ = fs::path(::testing::TempDir()) / ("velotrix-update-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "bin");
        // -G makes a key pair and -W leaves the secret key without a password, so the later
        // signing does not stop to ask for one.
        auto made = platform::run({.argv = {VELOTRIX_MINISIGN, "-G", "-W", "-p", (dir_ / "k.pub").string(), "-s",
                                            (dir_ / "k.key").string()}});
        ASSERT_TRUE(made && made->status.success());
        // 300000 bytes and the five of "#!new" make 300005, the total that the progress events
        // must reach.
        payload_ = std::string(300000, 'x') + "#!new";
        // The stream is a temporary, closed at the end of the statement, so the whole payload is
        // on disk before sign() reads it.
        std::ofstream(dir_ / "release.bin", std::ios::binary) << payload_;
        signature_ = sign("version:0.2.0 target:linux-x86_64");
        ASSERT_FALSE(signature_.empty());
        key_ = *parse_public_key(read_text(dir_ / "k.pub"));
        exe_ = dir_ / "bin" / "velotrix";
        // Created without the execute bit, so finding that bit after an install shows that the
        // replacement set it.
        std::ofstream(exe_) << "old";

        server_.Get("/velotrix", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(payload_, "application/octet-stream");
        });
        // Answers only once two downloads are under way.
        server_.Get("/together", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock lock(together_mutex_);
            ++arrived_;
            together_.notify_all();
            // The five-second limit lets a request that stays alone be answered too, instead of
            // hanging the test.
            together_.wait_for(lock, std::chrono::seconds(5), [this] { return arrived_ == 2; });
            res.set_content(payload_, "application/octet-stream");
        });
        server_.Get("/download/latest.json", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
        server_.Get("/offer.json", [this](const httplib::Request&, httplib::Response& res) {
            // release("") is used for its url alone, and the signature is the one made in SetUp.
            // The handler reads port_ when a request comes in, by which time it is set.
            Json feed = {{"version", "0.2.0"},
                         {"notes", "faster"},
                         {"pub_date", "2026-12-01T00:00:00Z"},
                         {"platforms", {{"linux-x86_64", {{"url", release("").url}, {"signature", signature_}}}}}};
            res.set_content(feed.dump(), "application/json");
        });
        server_.Get("/none.json", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        // Binding before the thread starts means the port is known here. listen_after_bind()
        // blocks until stop(), hence a thread of its own, and the loop after it waits until the
        // server is running.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    void TearDown() override {
        // stop() makes listen_after_bind() return, without which join() would wait forever.
        server_.stop();
        thread_.join();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // The release file's signature with this trusted comment ("" for minisign's own comment).
    std::string sign(const std::string& trusted) const {
        // -S signs the file given by -m with the key given by -s. minisign writes the result to
        // release.bin.minisig, so each call replaces the signature before it and the text is
        // returned for the caller to keep.
        std::vector<std::string> argv{VELOTRIX_MINISIGN,         "-S", "-s",
                                      (dir_ / "k.key").string(), "-m", (dir_ / "release.bin").string()};
        if (!trusted.empty()) {
            argv.push_back("-t");
            argv.push_back(trusted);
        }
        auto signed_ = platform::run({.argv = argv});
        // An empty string stands for a failed signing.
        if (!signed_ || !signed_->status.success()) return {};
        return read_text(dir_ / "release.bin.minisig");
    }

    // The running version is fixed at 0.1.5 and the target at linux-x86_64, so a test varies only
    // the signature and the progress sink.
    std::expected<void, std::string> install(const std::string& signature, const ProgressSink& progress = nullptr) {
        return download_and_install(release(signature), key_, exe_, "0.1.5", "linux-x86_64", progress);
    }

    Release release(std::string signature) const {
        // Claims 0.2.0 whatever the signature says, so a refusal over the version must come from
        // the signed comment.
        return {"0.2.0", "", std::nullopt, "http://127.0.0.1:" + std::to_string(port_) + "/velotrix",
                std::move(signature)};
    }

    fs::path dir_;
    fs::path exe_;
    std::string payload_;
    std::string signature_;
    PublicKey key_;
    std::mutex together_mutex_;
    std::condition_variable together_;
    // Downloads that have reached /together, guarded by together_mutex_.
    int arrived_ = 0;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

TEST_F(UpdateInstall, DownloadsWithProgressAndReplacesTheExecutable) {
    std::vector<DownloadEvent> events;
    auto done = install(signature_, [&](const DownloadEvent& e) { events.push_back(e); });
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_text(exe_), payload_);
    struct stat st {};
    ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);

    // The least possible is Started, one Progress and Finished.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().to_json(), (Json{{"event", "Started"}, {"contentLength", payload_.size()}}));
    EXPECT_EQ(events.back().to_json(), (Json{{"event", "Finished"}}));
    std::uint64_t total = 0;
    // Skips the first and last events: with four events it visits 1 and 2. How the body is split
    // into chunks is left open; their sum must be the payload's size.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].kind, DownloadEvent::Kind::Progress);
        total += events[i].chunkLength;
    }
    EXPECT_EQ(total, payload_.size());
    // Nothing is left beside the executable.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "bin"), fs::directory_iterator()), 1);
}

TEST_F(UpdateInstall, BadSignatureReplacesNothing) {
    auto edited = signature_;
    // "trusted comment: " is 17 characters long, so this hits the first character of the comment
    // and turns the "v" of "version" into "w". rfind is needed because the "untrusted comment: "
    // line above contains the same words. The text still parses as a signature but no longer
    // matches what was signed, while the second case does not parse at all.
    edited[edited.rfind("trusted comment: ") + 17] ^= 1;
    for (const auto& bad : {edited, std::string("not a signature")}) {
        auto done = install(bad);
        ASSERT_FALSE(done);
        EXPECT_EQ(read_text(exe_), "old");
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "bin"), fs::directory_iterator()), 1);
    }
}

// The feed is not signed: what may be installed is decided by the signed trusted comment, so a
// file once signed (an older release, another platform's) cannot come back under a newer number.
TEST_F(UpdateInstall, TheSignedCommentDecidesWhatMayBeInstalled) {
    // Each comment is signed with the real key, so the signature itself holds and the refusal
    // comes from the words in the comment.
    struct Case {
        std::string trusted, error;
    } cases[] = {
        {"version:0.1.0 target:linux-x86_64",
         "the update was refused: its signed version 0.1.0 is not newer than this version 0.1.5"},
        {"version:0.1.5 target:linux-x86_64",
         "the update was refused: its signed version 0.1.5 is not newer than this version 0.1.5"},
        {"version:0.2.0 target:windows-x86_64", "the update was refused: it is signed for windows-x86_64"},
        {"version:0.2.0", "the update was refused: its signature names no target"},
        {"", "the update was refused: its signature names no version"},
        {"version:two target:linux-x86_64", "the update was refused: its signed version: invalid version `two`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trusted);
        auto done = install(sign(c.trusted));
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error(), c.error);
        EXPECT_EQ(read_text(exe_), "old");
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "bin"), fs::directory_iterator()), 1);
    }
    // The leading space gives an empty first word, and the timestamp and file words match no
    // prefix; none of them disturbs the result.
    EXPECT_EQ(signed_release_version(" timestamp:1 version:1.2.3 target:linux-x86_64 file:x", "linux-x86_64"), "1.2.3");
}

// Two installs at once (a double click) each download into a file of their own.
TEST_F(UpdateInstall, ConcurrentInstallsDoNotShareADownload) {
    Release r = release(signature_);
    // This route holds each answer until both requests have arrived, so the two downloads really
    // overlap.
    r.url = "http://127.0.0.1:" + std::to_string(port_) + "/together";
    std::expected<void, std::string> first, second;
    std::thread a([&] { first = download_and_install(r, key_, exe_, "0.1.5", "linux-x86_64", nullptr); });
    std::thread b([&] { second = download_and_install(r, key_, exe_, "0.1.5", "linux-x86_64", nullptr); });
    a.join();
    b.join();
    // Both succeed because each compares the signed 0.2.0 with the 0.1.5 passed in, not with the
    // file on disk; the later one replaces the executable with the same content.
    EXPECT_TRUE(first) << first.error();
    EXPECT_TRUE(second) << second.error();
    EXPECT_EQ(read_text(exe_), payload_);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "bin"), fs::directory_iterator()), 1);
}

// The window's flow: what a check offered is what the install fetches.
TEST_F(UpdateInstall, UpdaterInstallsWhatItsCheckOffered) {
    const std::string base = "http://127.0.0.1:" + std::to_string(port_);
    const std::string key_text = read_text(dir_ / "k.pub");

    Updater none(base + "/none.json", "linux-x86_64", "0.1.5", key_text, exe_);
    EXPECT_EQ(none.check(), Json(nullptr));
    // The check stored no release, so install() checks once more, gets 204 again and stops.
    EXPECT_EQ(none.install(nullptr).error(), "no update is available");
    // A new Updater with no check before it: install() finds the offer by itself and then fails on
    // the key. The next one has a good key and fails on its empty path.
    EXPECT_EQ(Updater(base + "/offer.json", "linux-x86_64", "0.1.5", "not a key", exe_).install(nullptr).error(),
              "the update cannot be verified: this build has no valid update key");
    EXPECT_EQ(Updater(base + "/offer.json", "linux-x86_64", "0.1.5", key_text, "").install(nullptr).error(),
              "could not install the update: the program's path is unknown");
    EXPECT_EQ(read_text(exe_), "old");

    Updater offer(base + "/offer.json", "linux-x86_64", "0.1.5", key_text, exe_);
    EXPECT_EQ(offer.check(), (Json{{"version", "0.2.0"},
                                   {"notes", "faster"},
                                   {"pubDate", "2026-12-01T00:00:00Z"},
                                   {"currentVersion", "0.1.5"}}));
    int started = 0;
    // Adds 1 for a Started event and 0 for others, so the total shows that it was sent exactly
    // once.
    auto done = offer.install([&](const DownloadEvent& e) { started += e.kind == DownloadEvent::Kind::Started; });
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(started, 1);
    EXPECT_EQ(read_text(exe_), payload_);
}

TEST_F(UpdateInstall, FeedErrorsCarryTheStatus) {
    // The server answers this path with 404. The status is turned into an error before the body is
    // parsed, so the message carries the code and its text rather than a complaint about JSON.
    auto checked =
        check_for_update(feed_url("http://127.0.0.1:" + std::to_string(port_) + "/"), "linux-x86_64", "0.1.5");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), "update check failed: 404 Not Found");
}

}  // namespace
}  // namespace velotrix::window
