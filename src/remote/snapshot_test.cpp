/*
 * Checks the snapshot code at two levels. The first tests call the plan check, the parsers and the
 * script builder directly with literal input and need no machine. The SnapshotOverSshTest cases go
 * through the command table, run the real scripts on a test machine over SSH and let curl upload
 * to an HTTPS server on loopback; they then compare the JSON answer with the bytes that server
 * received. Those cases are skipped when the server or the machine cannot be set up.
 */
#include "remote/snapshot.hpp"

#include <map>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "remote/test_support.hpp"
#include "dispatch/command_table.hpp"

namespace velotrix::remote {
// Declared outside the unnamed namespace so that it refers to the function with external linkage;
// inside, it would be a separate function without a definition.
void register_commands(dispatch::CommandTable& table);
namespace {

namespace fs = std::filesystem;
using testing::RemoteMachine;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

constexpr std::uint64_t MiB = 1024 * 1024;

// Gives an empty string for a success, so a case that wrongly passes shows up as a mismatch
// instead of reading an error that is not there.
template <class T>
std::string error_of(const std::expected<T, std::string>& e) {
    return e ? std::string() : e.error();
}

// Numbers start at 1 as check_upload_plan demands, and each URL ends in its number: plan(2) gives
// ".../p1" and ".../p2".
std::vector<CapsuleUploadPart> plan(int count, const std::string& base = "https://store.example/p") {
    std::vector<CapsuleUploadPart> parts;
    for (int i = 1; i <= count; ++i) parts.push_back({static_cast<std::uint32_t>(i), base + std::to_string(i)});
    return parts;
}

// Each case breaks one rule and keeps the rest valid, so the expected message can be put down to
// that rule. The "line break" case uses the largest part size and still gets as far as the URL
// check, which shows that this bound is inclusive.
TEST(SnapshotPlan, LimitsAndUrlsAreCheckedBeforeContactingTheMachine) {
    struct Case {
        std::string name;
        std::vector<CapsuleUploadPart> parts;
        std::uint64_t part_size, max_bytes;
        std::string error;
    } cases[] = {
        {"part too small", plan(1), 5242879, 100, "invalid multipart snapshot plan"},
        {"part too large", plan(1), 5368709121, 100, "invalid multipart snapshot plan"},
        {"no parts", {}, 5242880, 100, "invalid multipart snapshot plan"},
        {"too many parts", plan(10001), 5242880, 100, "invalid multipart snapshot plan"},
        {"no limit", plan(1), 5242880, 0, "invalid multipart snapshot plan"},
        {"gap", {{1, "https://a/1"}, {3, "https://a/3"}}, 5242880, 100, "invalid multipart snapshot URL"},
        {"capital scheme", {{1, "HTTPS://a/1"}}, 5242880, 100, "invalid multipart snapshot URL"},
        {"plain http", {{1, "http://a/1"}}, 5242880, 100, "invalid multipart snapshot URL"},
        {"line break", {{1, "https://a/1\nx"}}, 5368709120, 100, "invalid multipart snapshot URL"},
    };
    // Without HOME the SSH step would fail differently: these answers come before it.
    ScopedEnv no_home("HOME", std::nullopt);
    for (auto& c : cases) {
        auto out = upload_capsule_snapshot("s1", "h.example", "root", "KEY", c.parts, c.part_size, c.max_bytes);
        EXPECT_EQ(out.error, c.error) << c.name;
        // Comparing the whole JSON text also pins that size, digest and parts are null on failure,
        // not left out.
        EXPECT_EQ(
            out.to_json().dump(),
            json::Json(
                {{"ok", false}, {"sizeBytes", nullptr}, {"sha256", nullptr}, {"parts", nullptr}, {"error", c.error}})
                .dump());
    }
    // The accepting side of the bounds: 10000 parts, the largest part size and a limit of one
    // byte.
    EXPECT_TRUE(check_upload_plan(plan(10000), 5368709120, 1));
}

// The two long numbers are the largest 64-bit value and one more, on either side of the overflow
// check. Cases with a size expect success, the others the given message.
TEST(SnapshotOutput, WorkspaceSizeLine) {
    struct Case {
        std::string out;
        std::optional<std::uint64_t> size;
        std::string error;
    } cases[] = {
        {"noise\nVELOTRIX_WORKSPACE 4096\n", 4096, ""},
        {"VELOTRIX_WORKSPACE +42 extra\n", 42, ""},
        {"VELOTRIX_WORKSPACE 18446744073709551615", 18446744073709551615ull, ""},
        {"VELOTRIX_WORKSPACE 18446744073709551616", std::nullopt, "GPU returned invalid workspace size"},
        {"VELOTRIX_WORKSPACE -1", std::nullopt, "GPU returned invalid workspace size"},
        {"VELOTRIX_WORKSPACE 12kB", std::nullopt, "GPU returned invalid workspace size"},
        {"VELOTRIX_WORKSPACE \n", std::nullopt, "GPU returned invalid workspace size"},
        {"VELOTRIX_WORKSPACE4096\n", std::nullopt, "GPU did not return snapshot metadata"},
    };
    for (const auto& c : cases) {
        auto size = parse_workspace_size(c.out);
        if (c.size) {
            // A failed parse counts as 0 here. No case expects 0, so a failure cannot slip through
            // as a match.
            EXPECT_EQ(size.value_or(0), *c.size) << c.out;
        } else {
            EXPECT_EQ(error_of(size), c.error) << c.out;
        }
    }
}

TEST(SnapshotOutput, MetadataLineIsCheckedBeforeItIsTrusted) {
    const std::string digest(64, 'a');
    // Adds a key the reader does not know, so the accepted case below also proves that extra keys
    // do no harm.
    auto line = [](std::uint64_t size, const std::string& sha, const std::string& parts) {
        return "VELOTRIX_SNAPSHOT {\"sizeBytes\":" + std::to_string(size) + ",\"sha256\":\"" + sha +
               "\",\"parts\":" + parts + ",\"extra\":1}\n";
    };
    // The escaped quotes belong to the ETag value itself and must survive parsing.
    const std::string one = R"([{"partNumber":1,"eTag":"\"e1\""}])";
    struct Case {
        std::string name, out, error;
    } bad[] = {
        {"short digest", line(10, std::string(63, 'a'), one), "GPU returned unsafe snapshot metadata"},
        {"non-hex digest", line(10, std::string(63, 'a') + "g", one), "GPU returned unsafe snapshot metadata"},
        {"empty", line(0, digest, one), "GPU returned unsafe snapshot metadata"},
        {"over limit", line(101, digest, one), "GPU returned unsafe snapshot metadata"},
        {"no parts", line(10, digest, "[]"), "GPU returned unsafe snapshot metadata"},
        {"no line", "[velotrix-capsule] uploaded part 1\n", "GPU did not return multipart snapshot metadata"},
    };
    // The limit is 100 for all cases, so a size of 101 is the first one refused; the accepted case
    // below uses exactly 100.
    for (const auto& c : bad) EXPECT_EQ(error_of(parse_snapshot_metadata(c.out, 100)), c.error) << c.name;

    // The size is a string and the other fields are absent. Only the start of the message is
    // compared, as the rest comes from the JSON reader.
    auto broken = parse_snapshot_metadata("VELOTRIX_SNAPSHOT {\"sizeBytes\":\"10\"}", 100);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("GPU returned invalid snapshot metadata: ")) << broken.error();

    const std::string upper = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";
    // A progress line comes first, so this also covers skipping to the tagged line, besides the
    // change of the digest to lower case.
    auto ok = parse_snapshot_metadata("[velotrix-capsule] uploaded part 1\n" + line(100, upper, one), 100);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->sha256, "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
    EXPECT_EQ(ok->parts.front().eTag, "\"e1\"");
}

TEST(SnapshotOutput, UploadScriptIsAQuotedHereDocument) {
    // The URL holds a command substitution that Bash would run if the here document were unquoted.
    // The raw string needs its own delimiter because the text contains a parenthesis followed by a
    // quote.
    auto script = upload_script(R"j([{"partNumber":1,"url":"https://a/$(reboot)"}])j", 5242880, 99);
    EXPECT_TRUE(script.starts_with("#!/bin/bash\nset -euo pipefail\npython3 - <<'VELOTRIX_CAPSULE_PY'\n"));
    EXPECT_TRUE(script.ends_with("\nVELOTRIX_CAPSULE_PY\n"));
    EXPECT_NE(script.find(R"py(re.compile(r"(?im)^etag:\s*(.+?)\r?$"))py"), std::string::npos);
    EXPECT_NE(script.find("PART_SIZE = 5242880\nMAX_BYTES = 99\n"), std::string::npos);
    // The first double underscore left must be the one in Python's own __name__. The placeholders
    // stand before it in the program, so one left over would be found earlier and the positions
    // would differ.
    EXPECT_EQ(script.find("__"), script.find("__name__"));  // every placeholder replaced
}

// Computes the digest separately from the Python program, in lower case like the parsed metadata.
// Each byte gives two digits, high half first: 0xAB becomes "ab". The bytes must be unsigned, or
// the shift could produce a negative index.
std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

// Object storage on loopback over HTTPS with a certificate made for this test run.
class PartStore {
public:
    explicit PartStore(const fs::path& dir) {
        cert_ = dir / "store-cert.pem";
        const fs::path key = dir / "store-key.pem";
        platform::ProcessOptions openssl;
        openssl.argv = {"openssl",
                        "req",
                        "-x509",
                        "-newkey",
                        "ec",
                        "-pkeyopt",
                        "ec_paramgen_curve:prime256v1",
                        "-nodes",
                        "-keyout",
                        key.string(),
                        "-out",
                        cert_.string(),
                        "-days",
                        "2",
                        "-subj",
                        "/CN=127.0.0.1",
                        "-addext",
                        "subjectAltName=IP:127.0.0.1"};
        auto made = platform::run(openssl);
        if (!made || !made->status.success()) return;
        server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key.c_str());
        // Runs on the server's threads, hence the lock. The part number comes from the path, and a
        // repeated PUT overwrites the earlier body, so a retry by curl leaves one entry.
        server_->Put(R"(/part/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            int number = std::stoi(req.matches[1]);
            std::lock_guard lock(mutex_);
            received_[number] = req.body;
            if (!without_etag_) res.set_header("ETag", "\"etag-" + std::to_string(number) + "\"");
            res.status = 200;
        });
        // The port is bound before the listening thread starts, so port_ is known by the time
        // plan() builds URLs from it.
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The server must be stopped before the join, or the thread would stay in its listen call. If
    // setup failed no thread was started, and joining it would throw.
    ~PartStore() {
        if (!server_) return;
        server_->stop();
        thread_.join();
    }
    bool running() const { return server_ && port_ > 0; }
    const fs::path& cert() const { return cert_; }
    std::vector<CapsuleUploadPart> plan(int count) const {
        return snapshot_plan(count, "https://127.0.0.1:" + std::to_string(port_) + "/part/");
    }
    // Returns a copy made under the lock, so the test can walk through it while the server is
    // still running.
    std::map<int, std::string> received() {
        std::lock_guard lock(mutex_);
        return received_;
    }
    void omit_etag() { without_etag_ = true; }

private:
    static std::vector<CapsuleUploadPart> snapshot_plan(int count, const std::string& base) {
        // Needs the qualified name because the member plan(int) hides the free function inside
        // this class.
        return velotrix::remote::plan(count, base);
    }
    fs::path cert_;
    std::unique_ptr<httplib::SSLServer> server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::map<int, std::string> received_;
    // Atomic because the test thread sets it while server threads may be reading it.
    std::atomic<bool> without_etag_ = false;
};

// The machine's /workspace is this test's folder; the remote curl trusts the store's certificate.
class SnapshotOverSshTest : public ::testing::Test {
protected:
    // The order of these members matters, since they are initialised from top to bottom: the
    // folder, then the store that writes its certificate there, then the machine that is given the
    // certificate's path. Destruction runs the other way, so the folder goes last.
    TempDir scratch;
    fs::path workspace = scratch.path() / "workspace";
    // The comma expression creates the workspace folder before the store is built, and so before
    // the machine is handed its path.
    PartStore store{(fs::create_directories(scratch.path() / "workspace"), scratch.path())};
    RemoteMachine machine{RemoteMachine::Options{
        workspace, {{"CURL_CA_BUNDLE", store.cert().string()}, {"SSL_CERT_FILE", store.cert().string()}}}};
    dispatch::CommandTable table;
    dispatch::InlineScheduler scheduler{2};

    // A skip here leaves SetUp and keeps the test body from running.
    void SetUp() override {
        if (!store.running()) GTEST_SKIP() << "could not start the HTTPS part store";
        if (!machine.reason_to_skip().empty()) GTEST_SKIP() << machine.reason_to_skip();
        register_commands(table);
    }

    json::Json identity() {
        return {{"sessionId", "capsule-0001"},
                {"sshHostname", "gpu.example.test"},
                {"sshUser", "root"},
                {"privateKey", machine.key().private_key}};
    }
    // Calls the command by name with JSON arguments, so the argument names and the conversion of
    // the answer are tested too.
    json::Json prepare(std::uint64_t max_bytes) {
        auto args = identity();
        args["maxBytes"] = max_bytes;
        auto answer = table.call("prepare_capsule_snapshot", args, scheduler);
        EXPECT_TRUE(answer) << (answer ? "" : answer.error());
        return answer ? *answer : json::Json();
    }
    json::Json upload(int planned_parts, std::uint64_t max_bytes = 1024 * MiB) {
        auto args = identity();
        args["parts"] = json::Json::array();
        for (const auto& p : store.plan(planned_parts)) args["parts"].push_back(p.to_json());
        // The smallest part size the plan check allows, which keeps the test files small. The
        // default limit of 1024 MiB is far above the streams used here.
        args["partSizeBytes"] = 5 * MiB;
        args["maxBytes"] = max_bytes;
        auto answer = table.call("upload_capsule_snapshot", args, scheduler);
        EXPECT_TRUE(answer) << (answer ? "" : answer.error());
        return answer ? *answer : json::Json();
    }
    // One file whose tar stream (two 512-byte headers, the data, two zero blocks, padded to
    // 10240) is exactly `stream` bytes when `extra` is 0.
    void fill_workspace(std::uint64_t stream, std::uint64_t extra = 0) {
        // Two headers and two zero blocks take 4 * 512 = 2048 bytes. For 10 MiB the file gets
        // 10483712 bytes, and the stream of 10485760 is exactly 1024 records of 10240, so nothing
        // is padded. The stream argument must be at least 2048.
        std::string data(stream - 2048 + extra, '\0');
        // Varied bytes make swapped or repeated parts change the digest, and they keep tar's
        // --sparse option from treating the file as holes.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
        write_file(workspace / "data.bin", data);
    }
    void expect_consistent(const json::Json& answer, std::size_t parts) {
        auto received = store.received();
        ASSERT_EQ(received.size(), parts);
        ASSERT_EQ(answer["parts"].size(), parts);
        std::string all;
        int n = 1;
        // The map is ordered by part number, so appending the bodies rebuilds the archive in its
        // original order.
        for (const auto& [number, body] : received) {
            EXPECT_EQ(number, n);
            EXPECT_EQ(answer["parts"][n - 1].dump(),
                      json::Json({{"partNumber", n}, {"eTag", "\"etag-" + std::to_string(n) + "\""}}).dump());
            // Parts before the last must be full; the last one may be shorter.
            if (n < static_cast<int>(parts)) {
                EXPECT_EQ(body.size(), 5 * MiB);
            }
            all += body;
            ++n;
        }
        EXPECT_EQ(answer["sizeBytes"], all.size());
        // Equal digests show that the machine hashed the same bytes, in the same order, as the
        // store received.
        EXPECT_EQ(answer["sha256"], sha256_hex(all));
        // Scratch files on the machine are gone.
        EXPECT_EQ(
            machine.run(
                "ls /tmp/velotrix-capsule-upload.part /tmp/velotrix-capsule-upload.headers 2>/dev/null; echo end"),
            "end\n");
    }
};

TEST_F(SnapshotOverSshTest, PreflightMeasuresTheWorkspaceAgainstTheLimit) {
    write_file(workspace / "a.txt", std::string(1000, 'x'));
    write_file(workspace / "sub" / "b.txt", std::string(234, 'y'));
    platform::ProcessOptions du;
    // Uses the same du options as the preflight script, since the size counted for directories
    // depends on the file system and cannot be written down as a fixed number.
    du.argv = {"/usr/bin/du", "-sb", "--apparent-size", workspace.string()};
    auto local = platform::run(du);
    ASSERT_TRUE(local);
    const std::uint64_t expected = std::stoull(local->out);

    // A limit equal to the size passes and one byte less fails, which pins the comparison in the
    // script.
    EXPECT_EQ(prepare(expected).dump(),
              json::Json({{"ok", true}, {"sourceSizeBytes", expected}, {"error", nullptr}}).dump());
    EXPECT_EQ(prepare(expected - 1).dump(),
              R"({"ok":false,"sourceSizeBytes":null,"error":"workspace exceeds snapshot limit"})");
    // A limit Bash cannot hold as a number still works.
    EXPECT_EQ(prepare(18446744073709551615ull)["sourceSizeBytes"], expected);
}

TEST_F(SnapshotOverSshTest, StreamEndingExactlyAtTheLastPlannedPart) {
    // Both 5 MiB parts are filled completely before the end of tar's output has been seen, so
    // success depends on the script's extra read finding nothing more.
    fill_workspace(10 * MiB);
    auto answer = upload(2);
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["sizeBytes"], 10 * MiB);
    expect_consistent(answer, 2);
}

TEST_F(SnapshotOverSshTest, OneByteMoreThanThePlanHolds) {
    // One more byte takes another 512-byte block, and tar pads the stream to 1025 records,
    // 10496000 bytes. Both parts are uploaded before the extra read finds data, yet the answer
    // lists none of them.
    fill_workspace(10 * MiB, 1);
    auto answer = upload(2);
    EXPECT_EQ(answer.dump(), R"({"ok":false,"sizeBytes":null,"sha256":null,"parts":null,)"
                             R"("error":"snapshot needs more parts than the signed plan"})");
}

TEST_F(SnapshotOverSshTest, FewerPartsThanPlannedLeavesTheRestUnused) {
    // The stream is rounded up to 615 records, 6297600 bytes: one full part of 5242880 and a
    // second of 1054720. The third URL is not used.
    fill_workspace(6 * MiB);
    auto answer = upload(3);
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_GT(answer["sizeBytes"].get<std::uint64_t>(), 6 * MiB);  // tar pads to whole records
    expect_consistent(answer, 2);
}

TEST_F(SnapshotOverSshTest, ScriptFailuresReachThePage) {
    write_file(workspace / "small.txt", "hello");
    // Even this tiny file becomes a 10240-byte archive, so the first block read already exceeds
    // 5000 and nothing is uploaded.
    EXPECT_EQ(upload(1, 5000)["error"], "tar snapshot exceeds deployment limit");
    store.omit_etag();
    // The PUT itself succeeds with status 200; the missing header alone makes the upload fail.
    EXPECT_EQ(upload(1)["error"], "S3 part response did not include an ETag");
    // The scratch files must be gone after failures too, which the Python program ensures in its
    // finally block.
    EXPECT_EQ(
        machine.run("ls /tmp/velotrix-capsule-upload.part /tmp/velotrix-capsule-upload.headers 2>/dev/null; echo end"),
        "end\n");
}

}  // namespace
}  // namespace velotrix::remote
