/*
 * Runs downloads, uploads and the two transfer commands against real HTTP servers on the loopback
 * address, and checks both the returned outcome and what is left on disk or in the storage. The
 * fixture shares one in-memory storage server across its tests, so keys and the authorization flag
 * outlive a single test, while each test gets its own empty folder. Tests that need an answer the
 * shared server does not give start their own: one adds a Content-Encoding header, another writes
 * raw bytes that need not match the stated length. Failure cases check the exact error text where
 * it is fixed, whether a retry is worthwhile, and that no partial file remains.
 */
#include "transfer/transfer.hpp"
#include "transfer/commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <zlib.h>

#include "platform/net.hpp"
#include "platform/small_disk_test_support.hpp"
#include "dispatch/command_table.hpp"

namespace velotrix::transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, so a test expecting empty contents has to
// check existence separately.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces whatever the file held before; the stream is flushed and closed on return.
void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Repeatable bytes that reveal misplaced pieces. i * 131 alone repeats every 256 bytes, and i /
// 251 shifts it: byte 0 is 0, byte 1 is 131, byte 256 is 1 rather than 0. Bytes 65536 apart differ
// too, so a swapped or repeated 64 KiB piece shows up.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    return s;
}

// Storage behind pre-signed URLs: GET /o/<name>, PUT /o/<name>, /status/<code> refuses,
// /stall sends part of a body and then nothing until released.
class Storage {
public:
    Storage() {
        server_.Get(R"(/o/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            // Handlers run on the server's worker threads while the test thread uses the same
            // maps, so both sides take the mutex.
            std::lock_guard lock(mutex_);
            auto it = objects_.find(req.matches[1]);
            if (it == objects_.end()) {
                res.status = 404;
                res.set_content("no such key", "text/plain");
                return;
            }
            res.set_content(it->second, "application/octet-stream");
        });
        server_.Put(R"(/o/(.+))",
                    [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
                        // The body is gathered without the lock, which is taken only to store it,
                        // so a slow upload does not block access to the other objects. A body that
                        // is stored again under the same key replaces the first.
                        std::string body;
                        reader([&](const char* data, std::size_t len) {
                            body.append(data, len);
                            return true;
                        });
                        std::lock_guard lock(mutex_);
                        objects_[req.matches[1]] = body;
                        // get_header_value gives an empty string when the header is absent, which
                        // is how a test sees that no Content-Type was sent.
                        content_types_[req.matches[1]] = req.get_header_value("Content-Type");
                        // Sticky: once an upload to /o/ carries the header, the flag stays set for
                        // the life of the server.
                        authorization_seen_ = authorization_seen_ || req.has_header("Authorization");
                        res.status = 200;
                    });
        // One handler for both methods. The route admits only digits, so /status/403 reaches stoi
        // as "403" and becomes the response status.
        auto refuse = [](const httplib::Request& req, httplib::Response& res) {
            res.status = std::stoi(req.matches[1]);
            res.set_content("refused", "text/plain");
        };
        server_.Get(R"(/status/(\d+))", refuse);
        server_.Put(R"(/status/(\d+))", refuse);
        server_.Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
            // States a length of 1 MiB but delivers 4096 bytes. The next call comes with offset
            // 4096 and waits, so the client has an open connection on which nothing more arrives.
            res.set_content_provider(1 << 20, "application/octet-stream",
                                     [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (offset == 0) {
                                             std::string part(4096, 'x');
                                             sink.write(part.data(), part.size());
                                             return true;
                                         }
                                         while (!released_) std::this_thread::sleep_for(10ms);
                                         // Ends the response short of its stated length once the
                                         // wait is over.
                                         return false;
                                     });
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~Storage() {
        // Must come before stop() and join(): a worker still waiting in /stall would otherwise
        // never finish, and the join would hang.
        released_ = true;
        server_.stop();
        thread_.join();
    }

    // The path has to bring its own leading slash.
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    void put_object(const std::string& key, std::string bytes) {
        std::lock_guard lock(mutex_);
        objects_[key] = std::move(bytes);
    }
    // Returns a copy made under the lock. No value means nothing was stored under the key, which
    // tests use to show that an upload never got through.
    std::optional<std::string> object(const std::string& key) {
        std::lock_guard lock(mutex_);
        auto it = objects_.find(key);
        if (it == objects_.end()) return std::nullopt;
        return it->second;
    }
    // An unknown key also gives an empty string, so check object() first to know that the upload
    // arrived.
    std::string content_type(const std::string& key) {
        std::lock_guard lock(mutex_);
        return content_types_[key];
    }
    bool authorization_seen() {
        std::lock_guard lock(mutex_);
        return authorization_seen_;
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<bool> released_{false};
    // Guards both maps and authorization_seen_.
    std::mutex mutex_;
    std::map<std::string, std::string> objects_;
    std::map<std::string, std::string> content_types_;
    bool authorization_seen_ = false;
};

class TransferTest : public ::testing::Test {
protected:
    // Starting the server once for the suite saves a bind and a thread per test; the price is that
    // stored objects persist, so tests use different keys.
    static void SetUpTestSuite() { storage_ = new Storage(); }
    static void TearDownTestSuite() {
        delete storage_;
        storage_ = nullptr;
    }
    void SetUp() override {
        // Test name and process id keep folders apart when several test processes run at once.
        // Whatever an interrupted run left under the same name is cleared first.
        dir_ = fs::path(::testing::TempDir()) /
               ("transfer_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Everything in the folder except the given names: leftovers of a failed transfer.
    std::vector<std::string> entries() const {
        // Lists the top level only. Directory order is unspecified, so the names are sorted to
        // compare with a fixed list.
        std::vector<std::string> names;
        for (auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    static Storage* storage_;
    fs::path dir_;
};

Storage* TransferTest::storage_ = nullptr;

TEST_F(TransferTest, DownloadWritesObjectIntoNewFolders) {
    // 3 MiB, so that the body arrives in many pieces and their order matters.
    std::string bytes = pattern(3 << 20);
    storage_->put_object("frame.png", bytes);
    // Neither a nor b exists yet; download has to create both.
    fs::path dest = dir_ / "a" / "b" / "frame.png";

    auto outcome = download(storage_->url("/o/frame.png"), dest);

    EXPECT_TRUE(outcome.ok) << outcome.error.value_or("");
    EXPECT_EQ(outcome.bytes, bytes.size());
    EXPECT_EQ(outcome.error, std::nullopt);
    EXPECT_EQ(read_file(dest), bytes);
    // The destination must be alone in its folder, so a temporary file used on the way has to be
    // gone as well.
    std::vector<std::string> only_dest{"frame.png"};
    std::vector<std::string> in_folder;
    for (auto& e : fs::directory_iterator(dest.parent_path())) in_folder.push_back(e.path().filename().string());
    EXPECT_EQ(in_folder, only_dest);
}

TEST_F(TransferTest, DownloadToTheLongestFileNameTheSystemAllows) {
    storage_->put_object("long", "bytes");
    // 255 bytes is the usual Linux limit for one file name. A temporary name made by adding a
    // suffix to this one would be too long and the download would fail.
    fs::path dest = dir_ / std::string(255, 'n');

    auto outcome = download(storage_->url("/o/long"), dest);

    EXPECT_TRUE(outcome.ok) << outcome.error.value_or("");
    EXPECT_EQ(read_file(dest), "bytes");
}

TEST_F(TransferTest, DownloadReplacesExistingFileAndHandlesEmptyObject) {
    storage_->put_object("empty", "");
    fs::path dest = dir_ / "out.bin";
    // Old contents make sure that an empty object really truncates the file instead of being taken
    // for nothing to write.
    write_file(dest, "old contents");

    auto outcome = download(storage_->url("/o/empty"), dest);

    EXPECT_TRUE(outcome.ok) << outcome.error.value_or("");
    EXPECT_EQ(outcome.bytes, 0u);
    // Stops the test here if the file is missing, since file_size would throw.
    ASSERT_TRUE(fs::exists(dest));
    EXPECT_EQ(fs::file_size(dest), 0u);
}

// Failures leave the folder as it was: no partial file, an earlier file intact.
TEST_F(TransferTest, FailedDownloadsLeaveDestinationUntouched) {
    struct Case {
        const char* name;
        std::string url;
        std::string error;  // empty: any non-empty text
        bool passing;       // worth another try
    };
    // Refusals with a 4xx status and an empty URL are final, while 5xx answers, a stalled body and
    // a refused connection may pass. Status failures have a fixed text of method, code and reason;
    // the others only need to say something.
    const std::vector<Case> cases = {
        {"missing object", storage_->url("/o/nothing-here"), "GET 404 Not Found", false},
        {"forbidden", storage_->url("/status/403"), "GET 403 Forbidden", false},
        {"server error", storage_->url("/status/500"), "GET 500 Internal Server Error", true},
        {"no reason phrase", storage_->url("/status/599"), "GET 599 <unknown status code>", true},
        {"stalled body", storage_->url("/stall"), "", true},
        {"empty url", "", "", false},
        {"closed port", "http://127.0.0.1:1/x", "", true},
    };
    // Kept short because the stalled body would otherwise hold up the test: the server sends
    // nothing after its first 4096 bytes.
    TransferOptions fast{std::chrono::milliseconds(300)};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case runs twice, once to a name that does not exist and once over an earlier file,
        // because the two can go wrong in different ways.
        fs::path fresh = dir_ / "fresh.png";
        fs::path kept = dir_ / "kept.png";
        write_file(kept, "earlier frame");

        auto first = download(c.url, fresh, fast);
        auto second = download(c.url, kept, fast);

        for (const auto& outcome : {first, second}) {
            EXPECT_FALSE(outcome.ok);
            EXPECT_EQ(outcome.bytes, 0u);
            ASSERT_TRUE(outcome.error.has_value());
            if (c.error.empty()) {
                EXPECT_FALSE(outcome.error->empty());
            } else {
                EXPECT_EQ(*outcome.error, c.error);
            }
            ASSERT_TRUE(outcome.failure.has_value());
            // The structured failure and the plain error must carry the same text, so callers may
            // read either.
            EXPECT_EQ(outcome.failure->text, *outcome.error);
            EXPECT_EQ(passing_fault(outcome), c.passing);
        }
        EXPECT_EQ(read_file(kept), "earlier frame");
        // Neither fresh.png nor a partial file may appear, whichever case just ran.
        EXPECT_EQ(entries(), std::vector<std::string>{"kept.png"});
    }
}

TEST_F(TransferTest, DownloadOntoDirectoryReportsSystemError) {
    storage_->put_object("x", "payload");
    // The inner folder shows afterwards that the directory was neither replaced nor emptied.
    fs::create_directories(dir_ / "taken" / "inner");

    auto outcome = download(storage_->url("/o/x"), dir_ / "taken");

    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.bytes, 0u);
    // Only the marker of a system error is checked, not the number, so the test does not depend on
    // which call fails.
    EXPECT_NE(outcome.error.value_or("").find("(os error"), std::string::npos) << outcome.error.value_or("");
    EXPECT_TRUE(fs::is_directory(dir_ / "taken" / "inner"));
    EXPECT_EQ(entries(), std::vector<std::string>{"taken"});
}

TEST_F(TransferTest, UploadSendsRawBytesWithoutAuthorization) {
    // An empty body, a single byte and 5 MiB, stored under up-0, up-1 and up-5242880 so that no
    // round can pass on the bytes of another.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{5 << 20}}) {
        SCOPED_TRACE(size);
        std::string bytes = pattern(size);
        fs::path src = dir_ / "scene.blend";
        write_file(src, bytes);
        std::string key = "up-" + std::to_string(size);

        auto outcome = upload(src, storage_->url("/o/" + key));

        EXPECT_TRUE(outcome.ok) << outcome.error.value_or("");
        EXPECT_EQ(outcome.bytes, size);
        EXPECT_EQ(outcome.error, std::nullopt);
        EXPECT_EQ(storage_->object(key), bytes);
        EXPECT_EQ(storage_->content_type(key), "");
    }
    // Covers the three uploads above and also earlier uploads to /o/ in this process, because the
    // flag is never cleared.
    EXPECT_FALSE(storage_->authorization_seen());
}

TEST_F(TransferTest, FailedUploads) {
    fs::path src = dir_ / "scene.blend";
    write_file(src, "scene bytes");
    TransferOptions fast{std::chrono::milliseconds(300)};
    struct Case {
        const char* name;
        fs::path src;
        std::string url;
        std::string error;  // empty: any non-empty text
        bool passing;       // worth another try
    };
    // The missing source and the folder are paired with a URL that would accept them, so their
    // failure has to come from the local file. Such errors are not worth another try; of these
    // cases only the 500 is.
    const std::vector<Case> cases = {
        {"refused", src, storage_->url("/status/403"), "PUT 403 Forbidden", false},
        {"server error", src, storage_->url("/status/500"), "PUT 500 Internal Server Error", true},
        {"missing source", dir_ / "absent.blend", storage_->url("/o/never"), "No such file or directory (os error 2)",
         false},
        {"source is a folder", dir_, storage_->url("/o/never"), "Is a directory (os error 21)", false},
        {"empty url", src, "", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = upload(c.src, c.url, fast);
        EXPECT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.bytes, 0u);
        if (c.error.empty()) {
            EXPECT_FALSE(outcome.error.value_or("").empty());
        } else {
            EXPECT_EQ(outcome.error.value_or(""), c.error);
        }
        EXPECT_EQ(passing_fault(outcome), c.passing);
    }
    // No object under this key shows that neither local failure sent even an empty body.
    EXPECT_EQ(storage_->object("never"), std::nullopt);
    EXPECT_EQ(read_file(src), "scene bytes");
}

// From a folder others write into, only a regular file leaves the machine: never what a link
// points to, and a FIFO is refused at once instead of blocking the upload.
TEST_F(TransferTest, UntrustedSourceSendsOnlyARegularFile) {
    write_file(dir_ / "id_ed25519", "PRIVATE KEY");
    write_file(dir_ / "frame_0001.png", "PNG-1");
    // The link's target is a readable regular file in the same folder, so the refusal must be due
    // to the link itself.
    fs::create_symlink(dir_ / "id_ed25519", dir_ / "frame_0002.png");
    fs::create_symlink("/proc/self/cmdline", dir_ / "frame_0003.png");
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here. An upload
    // that opened it that way would hang the test.
    ASSERT_EQ(::mkfifo((dir_ / "frame_0004.png").c_str(), 0600), 0);
    fs::create_directories(dir_ / "frame_0005.png");
    const TransferOptions fast{std::chrono::milliseconds(2000)};
    struct Case {
        const char* name;
        std::string error;  // empty: sent
    };
    // frame_0006.png is never created: a missing file keeps its ordinary system error and is not
    // reported as a wrong kind of file.
    const Case cases[] = {
        {"frame_0001.png", ""},
        {"frame_0002.png", "not a regular file"},
        {"frame_0003.png", "not a regular file"},
        {"frame_0004.png", "not a regular file"},
        {"frame_0005.png", "not a regular file"},
        {"frame_0006.png", "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One key per case, so an object found under it can only come from that case.
        const std::string key = std::string("untrusted-") + c.name;
        auto outcome = upload(dir_ / c.name, storage_->url("/o/" + key), fast, Source::Untrusted);
        if (c.error.empty()) {
            EXPECT_TRUE(outcome.ok) << outcome.error.value_or("");
            EXPECT_EQ(outcome.bytes, 5u);
            EXPECT_EQ(storage_->object(key), "PNG-1");
        } else {
            EXPECT_FALSE(outcome.ok);
            EXPECT_EQ(outcome.error.value_or(""), c.error);
            EXPECT_EQ(storage_->object(key), std::nullopt);
        }
    }
    // A file the user chose may be reached through a link of theirs.
    auto chosen = upload(dir_ / "frame_0002.png", storage_->url("/o/chosen"), fast);
    EXPECT_TRUE(chosen.ok) << chosen.error.value_or("");
}

TEST_F(TransferTest, FailureTextsKeepTheUrlSignatureOut) {
    fs::path src = dir_ / "scene.blend";
    write_file(src, "x");
    // Nothing is expected to listen on port 1, so both directions fail while handling this URL,
    // and their texts are then searched for the two query values.
    const std::string url = "http://127.0.0.1:1/bucket/scene.blend?X-Amz-Credential=AKIA&X-Amz-Signature=c0ffee";
    TransferOptions fast{std::chrono::milliseconds(300)};

    for (const auto& outcome : {download(url, dir_ / "d.bin", fast), upload(src, url, fast)}) {
        ASSERT_FALSE(outcome.ok);
        EXPECT_EQ(outcome.error.value_or("").find("c0ffee"), std::string::npos) << *outcome.error;
        EXPECT_EQ(outcome.error.value_or("").find("AKIA"), std::string::npos) << *outcome.error;
    }
}

std::string gzip(const std::string& plain) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // format.
    deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH has room to
    // complete.
    std::string out(deflateBound(&z, plain.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // Cut to the bytes really produced; total_out is read before deflateEnd releases the stream.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// A storage answer sent compressed is stored as it came: asked for no encoding, the file never
// grows to what the bytes would inflate to.
TEST_F(TransferTest, DownloadStoresTheBytesAsSent) {
    // 16 MiB of zeros shrink to under 1 MiB, which the next check confirms, so the stored size
    // tells clearly whether the body was inflated.
    const std::string bomb = gzip(std::string(std::size_t{16} << 20, '\0'));
    ASSERT_LT(bomb.size(), 1u << 20);
    httplib::Server server;
    std::atomic<bool> asked_encoding{false};
    server.Get("/scene.blend", [&](const httplib::Request& req, httplib::Response& res) {
        // Written on a server thread and read by the test after the join.
        if (req.has_header("Accept-Encoding")) asked_encoding = true;
        res.set_header("Content-Encoding", "gzip");
        res.set_content(bomb, "application/octet-stream");
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(1ms);

    auto outcome = download("http://127.0.0.1:" + std::to_string(port) + "/scene.blend", dir_ / "scene.blend");
    // The handler refers to locals of this test, so the server is stopped and its thread joined
    // before they are checked or go out of scope.
    server.stop();
    serving.join();

    EXPECT_TRUE(outcome.ok) << outcome.error.value_or("");
    EXPECT_EQ(outcome.bytes, bomb.size());
    EXPECT_EQ(fs::file_size(dir_ / "scene.blend"), bomb.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print the binary contents.
    EXPECT_TRUE(read_file(dir_ / "scene.blend") == bomb);
    EXPECT_FALSE(asked_encoding);
}

// A storage that answers every connection with `head` and then `body_bytes` bytes (or bytes until
// the connection goes), whatever the head states.
class RawStorage {
public:
    // The thread starts last, when the listener and the answer it uses are in place. A listener
    // that cannot be opened throws, which fails the test.
    RawStorage(std::string head, std::size_t body_bytes) : head_(std::move(head)), body_bytes_(body_bytes) {
        auto listener = platform::LoopbackListener::listen();
        if (!listener) throw std::runtime_error(listener.error());
        listener_ = std::move(*listener);
        thread_ = std::thread([this] { serve(); });
    }
    ~RawStorage() {
        // serve() leaves its loop only when accept reports an error, so the listener is shut down
        // before the join.
        listener_.shutdown();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()) + "/scene.blend"; }

private:
    void serve() {
        for (;;) {
            // Three results: an error ends the thread, an empty value means no client came within
            // 50 ms and the loop tries again, and otherwise there is a connection to answer.
            auto accepted = listener_.accept(50ms);
            if (!accepted) return;
            if (!*accepted) continue;
            auto connection = std::move(**accepted);
            std::string request;
            char buffer[4096];
            // Reads up to the blank line that ends the request head. The request itself is
            // ignored; an error, a timeout or a closed peer ends the reading, and the answer is
            // attempted anyway.
            while (request.find("\r\n\r\n") == std::string::npos) {
                auto got = connection.read_some(buffer, 2000ms);
                if (!got || !*got || **got == 0) break;
                request.append(buffer, **got);
            }
            if (!connection.write_all(head_)) continue;
            // Sent in 64 KiB blocks with the last one trimmed: 100000 bytes would go out as 65536
            // and then 34464. A failed write means the client has gone, and the loop moves on to
            // the next connection.
            const std::string block(64 << 10, 'x');
            for (std::size_t sent = 0; sent < body_bytes_; sent += block.size())
                if (!connection.write_all(
                        std::string_view(block).substr(0, std::min(block.size(), body_bytes_ - sent))))
                    break;
        }
    }

    platform::LoopbackListener listener_;
    std::string head_;
    std::size_t body_bytes_;
    std::thread thread_;
};

// A download stops at the size it may have: what the storage states, the caller's bound. What
// stopped is removed and the text says why.
TEST_F(TransferTest, DownloadsStopAtTheirBounds) {
    // The server offers 8 MiB in each case, far more than may be kept, so the stop has to come
    // from the client.
    const std::size_t lots = std::size_t{8} << 20;
    struct Case {
        const char* name;
        std::string head;
        std::optional<std::uint64_t> max_bytes;
        std::string error;    // empty: stored
        std::uint64_t bytes;  // when stored
    };
    // The first case keeps exactly the stated 1000 bytes and drops the rest. Without a length the
    // bound can only be noticed while counting arriving bytes; a stated 8388608 already exceeds
    // it. The last case has length and bound both at 1000, so reaching the bound is allowed and
    // only passing it fails.
    const Case cases[] = {
        {"more than the stated length", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", std::nullopt, "", 1000},
        {"no length, past the bound", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", 1 << 20,
         "stopped: the file is larger than 1 MiB", 0},
        {"stated length above the bound", "HTTP/1.1 200 OK\r\nContent-Length: 8388608\r\n\r\n", 1 << 20,
         "stopped: the file is larger than 1 MiB", 0},
        {"within the bound", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", 1000, "", 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawStorage storage(c.head, lots);
        // Long enough that a timeout does not end the transfer before the size limit does.
        TransferOptions options{std::chrono::milliseconds(20000)};
        options.max_bytes = c.max_bytes;
        auto outcome = download(storage.url(), dir_ / "scene.blend", options);
        if (c.error.empty()) {
            EXPECT_TRUE(outcome.ok) << outcome.error.value_or("");
            EXPECT_EQ(outcome.bytes, c.bytes);
            EXPECT_EQ(fs::file_size(dir_ / "scene.blend"), c.bytes);
            // Removed here so that the check below can demand an empty folder after stored and
            // stopped downloads alike.
            fs::remove(dir_ / "scene.blend");
        } else {
            EXPECT_FALSE(outcome.ok);
            EXPECT_EQ(outcome.error.value_or(""), c.error);
        }
        EXPECT_EQ(entries(), std::vector<std::string>{});
    }
}

// On a disk of 4 MiB, a download that must leave 2 MiB free stops before it does (and at once when
// less is free already); the partial file goes.
TEST(DownloadReserve, StopsBeforeTheDisksReserve) {
    const fs::path dir = fs::path(::testing::TempDir()) / ("transfer_reserve_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const fs::path disk = dir / "disk";
    fs::create_directories(disk);
    // Lies outside the small disk, so writing it takes none of the space under test and it can be
    // read after the run.
    const fs::path result = dir / "result";
    auto run = platform::testing::run_on_small_disk(disk, "4m", [&] {
        // 3 MiB would fit on the empty 4 MiB disk, so stopping must be due to the reserve: only
        // about 2 MiB can be written before less than 2 MiB is free.
        RawStorage storage("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", std::size_t{3} << 20);
        TransferOptions options{std::chrono::milliseconds(20000)};
        options.keep_free_bytes = std::uint64_t{2} << 20;
        auto filling = download(storage.url(), disk / "scene.blend", options);
        // More than the whole disk holds, so the condition already fails before a byte is written.
        options.keep_free_bytes = std::uint64_t{8} << 20;
        auto full = download(storage.url(), disk / "scene.blend", options);
        std::ofstream out(result);
        // One line per download, then one line for each file left behind; the reader below relies
        // on this order.
        out << filling.error.value_or("(none)") << "\n" << full.error.value_or("(none)") << "\n";
        for (const auto& entry : fs::directory_iterator(disk))
            out << "left " << entry.path().filename().string() << "\n";
    });
    // Where the small disk cannot be set up the test is skipped, not failed.
    if (run == platform::testing::SmallDiskRun::NoNamespace) GTEST_SKIP() << "no mount namespace here";
    ASSERT_EQ(run, platform::testing::SmallDiskRun::Done);
    std::ifstream in(result);
    std::string filling, full, left, line;
    std::getline(in, filling);
    std::getline(in, full);
    while (std::getline(in, line)) left += line + "; ";
    EXPECT_EQ(filling, "stopped: the download would leave less than 2 MiB free on the disk");
    EXPECT_EQ(full, "stopped: the download would leave less than 8 MiB free on the disk");
    EXPECT_EQ(left, "");
    fs::remove_all(dir);
}

TEST_F(TransferTest, CommandsAnswerOutcomeRecords) {
    dispatch::CommandTable table;
    register_commands(table);
    dispatch::InlineScheduler scheduler(1);
    storage_->put_object("cmd", "bytes!");
    fs::path dest = dir_ / "cmd.bin";

    auto got =
        table.call("transfer_download", {{"url", storage_->url("/o/cmd")}, {"destPath", dest.string()}}, scheduler);
    ASSERT_TRUE(got.has_value()) << got.error();
    // The object "bytes!" has 6 bytes. The error key is present as null on success, so the record
    // keeps the same shape either way.
    EXPECT_EQ(json::compact(*got), R"({"ok":true,"bytes":6,"error":null})");

    auto put =
        table.call("transfer_upload", {{"srcPath", dest.string()}, {"url", storage_->url("/status/403")}}, scheduler);
    // A refused transfer is still a successful call: the failure is inside the record. Only
    // unusable arguments, as in the next call, make the call itself fail.
    ASSERT_TRUE(put.has_value()) << put.error();
    EXPECT_EQ(json::compact(*put), R"({"ok":false,"bytes":0,"error":"PUT 403 Forbidden"})");

    auto missing = table.call("transfer_upload", {{"url", "x"}}, scheduler);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(
        missing.error(),
        "invalid args `srcPath` for command `transfer_upload`: command transfer_upload missing required key srcPath");
}

}  // namespace
}  // namespace velotrix::transfer
