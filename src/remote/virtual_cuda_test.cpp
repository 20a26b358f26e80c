#include "remote/virtual_cuda.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "remote/test_support.hpp"
#include "dispatch/command_table.hpp"

namespace velotrix::remote {
// Has to stand outside the unnamed namespace below, or it would declare a different function and
// fail to link.
void register_commands(dispatch::CommandTable& table);
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::RemoteMachine;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using testing::write_script;

// The defaults pass every check on the server's answer, so a test changes only the field it is
// about. The workspace has to be filled in by the test. "zed" is an editor attach_editor does not
// support, so by default nothing is launched and a successful start carries a warning.
struct StartArgs {
    std::string sessionId = "vc-1";
    std::string sshHostname = "gpu.example.test";
    std::string sshUser = "root";
    std::string privateKey = "KEY";
    std::uint16_t serverPort = 14833;
    // Has a registry port, a path, a tag and a digest, so the default also shows that
    // valid_client_image lets ':', '/', '.' and '@' through.
    std::string clientImage = "registry.example.com:5000/vcuda/client:1.2@sha256:abc";
    std::string workspace;
    std::string editor = "zed";
};

// Writes the positional call once; with this many strings in a row, two swapped arguments would
// still compile.
StartOutcome start(const StartArgs& a) {
    return start_virtual_cuda(a.sessionId, a.sshHostname, a.sshUser, a.privateKey, a.serverPort, a.clientImage,
                              a.workspace, a.editor);
}

// Several cases break a second, later-checked field as well, so the expected message proves the
// order and not just the check. The last case changes nothing: it passes every argument check and
// stops at the first missing program.
TEST(VirtualCudaChecks, ArgumentsAreCheckedInOrderBeforeAnyTool) {
    TempDir tmp;
    // Docker answers but nothing else is there: no tool is asked before the arguments pass.
    write_script(tmp.path() / "bin" / "docker", "#!/bin/sh\nexit 0\n");
    // PATH is about to be replaced by this directory, so ssh has to be linked into it for the
    // search to get as far as cloudflared.
    fs::create_symlink("/usr/bin/ssh", tmp.path() / "bin" / "ssh");
    ScopedEnv path("PATH", (tmp.path() / "bin").string());
    StartArgs base;
    base.workspace = tmp.path().string();
    struct Case {
        std::string name;
        std::function<void(StartArgs&)> change;
        std::string error;
    } cases[] = {
        {"port below",
         [](StartArgs& a) {
             // One below the accepted port, paired with a hostname that is invalid too: the port
             // has to be reported first.
             a.serverPort = 14832;
             a.sshHostname = "-bad";
         },
         "the server returned an unsupported CUDA RPC port"},
        {"port above", [](StartArgs& a) { a.serverPort = 14834; }, "the server returned an unsupported CUDA RPC port"},
        {"host underscore",
         [](StartArgs& a) {
             // The underscore is what makes the hostname invalid. The image is bad as well and
             // must not be the one named.
             a.sshHostname = "gpu_1.example";
             a.clientImage = "bad image";
         },
         "the server returned an invalid SSH hostname"},
        {"host too long", [](StartArgs& a) { a.sshHostname = std::string(254, 'a'); },
         "the server returned an invalid SSH hostname"},
        {"image space",
         [](StartArgs& a) {
             // The space is refused, and the wrong user shows that the image is checked before the
             // user.
             a.clientImage = "img name";
             a.sshUser = "ubuntu";
         },
         "the server returned an invalid client image"},
        {"image non-ASCII", [](StartArgs& a) { a.clientImage = "caf\xC3\xA9"; },
         "the server returned an invalid client image"},
        {"image option", [](StartArgs& a) { a.clientImage = "--privileged"; },
         "the server returned an invalid client image"},
        {"user",
         [](StartArgs& a) {
             // The missing workspace shows that the server's answer is judged before the local
             // folder.
             a.sshUser = "ubuntu";
             a.workspace = "/nonexistent";
         },
         "the experimental image currently supports only its isolated root user"},
        {"workspace missing", [](StartArgs& a) { a.workspace = "/nonexistent/velotrix"; },
         "Choose an existing local workspace folder before starting Virtual CUDA"},
        {"workspace is a file", [&](StartArgs& a) { a.workspace = "/etc/hostname"; },
         "Choose an existing local workspace folder before starting Virtual CUDA"},
        {"no cloudflared", [](StartArgs&) {}, "cloudflared is required for the secure CUDA tunnel"},
    };
    for (const auto& c : cases) {
        StartArgs a = base;
        c.change(a);
        auto out = start(a);
        EXPECT_FALSE(out.ok) << c.name;
        EXPECT_EQ(out.error, c.error) << c.name;
        // Comparing the text also pins the order of the keys and requires absent values to be
        // written as null.
        EXPECT_EQ(out.to_json().dump(), json::Json({{"ok", false},
                                                    {"containerName", nullptr},
                                                    {"shellCommand", nullptr},
                                                    {"gpu", nullptr},
                                                    {"localPort", nullptr},
                                                    {"error", c.error},
                                                    {"warning", nullptr}})
                                            .dump());
    }
    // Both limits are inclusive: 253 and 512 characters still pass. The table above has the
    // failing hostname of 254.
    EXPECT_TRUE(valid_ssh_hostname(std::string(253, 'a')));
    EXPECT_TRUE(valid_client_image(std::string(512, 'a')));
    EXPECT_FALSE(valid_client_image(std::string(513, 'a')));
}

// None of the characters in "!!.. ::" is kept, so the fallback name appears.
TEST(VirtualCudaChecks, DerivedNames) {
    EXPECT_EQ(container_name_for("!!.. ::"), "velotrix-vcuda-session");
    EXPECT_EQ(sanitized_session_id("ab/c d_e-f"), "abcd_e-f");
    // The dot is dropped before counting, which leaves room for "x" and 47 of the 60 letters, 48
    // characters in all.
    std::string long_id = "x." + std::string(60, 'a');
    EXPECT_EQ(sanitized_session_id(long_id), "x" + std::string(47, 'a'));
    // {"containerName":"velotrix-vcuda-a"} byte for byte in hex.
    EXPECT_EQ(
        attached_container_uri("velotrix-vcuda-a"),
        "vscode-remote://attached-container+7b22636f6e7461696e65724e616d65223a2276656c6f747269782d76637564612d61227d/"
        "workspace");
}

// Calls go through the command table, so the registered command names and the JSON they answer are
// covered along with the functions.
TEST(VirtualCudaChecks, StopOfUnknownSessionSucceedsAndPickerIsOptional) {
    dispatch::CommandTable table;
    register_commands(table);
    dispatch::InlineScheduler scheduler{1};
    EXPECT_EQ(table.call("stop_virtual_cuda", {{"sessionId", "nope"}}, scheduler)->dump(),
              R"({"ok":true,"error":null})");
    EXPECT_EQ(table.call("pick_virtual_cuda_workspace", json::Json::object(), scheduler)->dump(), "null");
    set_folder_picker([] { return std::optional<std::string>("/home/me/project"); });
    EXPECT_EQ(table.call("pick_virtual_cuda_workspace", json::Json::object(), scheduler)->dump(),
              R"("/home/me/project")");
    set_folder_picker([] { return std::optional<std::string>(); });
    EXPECT_EQ(table.call("pick_virtual_cuda_workspace", json::Json::object(), scheduler)->dump(), "null");
    // The picker slot outlives this test, so it is emptied again for whatever runs next in the
    // process.
    set_folder_picker(nullptr);
}

// Stands in for the rented machine's CUDA service: every connection gets the device name.
class CudaService {
public:
    // Reports failure by leaving fd_ at -1 instead of throwing, which lets the fixture skip the
    // test. The thread starts only when the socket is listening.
    CudaService() {
        // Close-on-exec keeps the programs started by the tests from inheriting the socket and
        // holding the port after this object has closed it.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int yes = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(14833);
        // The port is fixed, so tests of this suite running side by side take turns on it.
        bool bound = false;
        // Waits up to 2400 times 100 ms, four minutes, for another test to give the port up.
        for (int i = 0; i < 2400 && !bound; ++i) {
            bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (!bound || ::listen(fd_, 16) != 0) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                // accept fails once the destructor shuts the socket down, and that is how the
                // thread ends.
                if (c < 0) return;
                // The newline tells the reader in fake_docker that the name is complete; the
                // array's closing zero byte is not sent. MSG_NOSIGNAL matters because a port check
                // may connect and hang up at once, and writing to it would otherwise raise SIGPIPE
                // and end the test program.
                const char reply[] = "NVIDIA Fake A100\n";
                (void)::send(c, reply, sizeof reply - 1, MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    // Closing the descriptor alone need not wake a thread blocked in accept, so the shutdown comes
    // first and the join last. Without a socket no thread was started, and joining would throw.
    ~CudaService() {
        if (fd_ < 0) return;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    bool listening() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    std::thread thread_;
};

// Docker cannot run here: the fake records every call and plays the container. Its "exec" asks
// the forwarded port for the device name, so a passing probe proves the tunnel carries traffic.
std::string fake_docker(const fs::path& dir) {
    // Each call appends its arguments to docker.log as one JSON array per line, and the presence
    // of a flag file makes a command fail. From "MORVEX_SERVER=host.docker.internal:40001", "run"
    // keeps 40001 in a file named after the container, where "exec" looks it up. The folder is
    // written in as a JSON string, which Python reads as a literal too. The device name is padded
    // with spaces so that a missing trim shows.
    return "#!/usr/bin/python3\n"
           "import json, os, socket, sys\n"
           "DIR = " +
           json::Json(dir.string()).dump() +
           "\n"
           "args = sys.argv[1:]\n"
           "with open(os.path.join(DIR, 'docker.log'), 'a') as log:\n"
           "    log.write(json.dumps(args) + '\\n')\n"
           "def flag(name):\n"
           "    return os.path.exists(os.path.join(DIR, name))\n"
           "if args[:1] == ['info'] and flag('engine_down'):\n"
           "    sys.stderr.write('Cannot connect to the Docker daemon\\n'); sys.exit(1)\n"
           "if args[:2] == ['image', 'inspect']:\n"
           "    sys.exit(1 if flag('no_image') else 0)\n"
           "if args[:1] == ['run']:\n"
           "    server = [a for a in args if a.startswith('MORVEX_SERVER=')][0]\n"
           "    with open(os.path.join(DIR, 'port-' + args[args.index('--name') + 1]), 'w') as f:\n"
           "        f.write(server.rsplit(':', 1)[1])\n"
           "    print('0123456789ab'); sys.exit(0)\n"
           "if args[:1] == ['exec']:\n"
           "    if flag('probe_fails'):\n"
           "        sys.stderr.write('Traceback\\nAssertionError\\n'); sys.exit(1)\n"
           "    port = int(open(os.path.join(DIR, 'port-' + args[1])).read())\n"
           "    with socket.create_connection(('127.0.0.1', port), timeout=20) as s:\n"
           "        data = b''\n"
           "        while not data.endswith(b'\\n'):\n"
           "            chunk = s.recv(100)\n"
           "            if not chunk: break\n"
           "            data += chunk\n"
           "    print('  ' + data.decode().strip() + '  '); sys.exit(0)\n"
           "sys.exit(0)\n";
}

// Members are built before SetUp runs and destroyed after TearDown, so the machine and the service
// are there for as long as a tunnel can be open.
class VirtualCudaTunnelTest : public ::testing::Test {
protected:
    RemoteMachine machine;
    CudaService service;
    // A pointer because the value depends on the machine's folder and is set only when the test is
    // not skipped.
    std::unique_ptr<ScopedEnv> data_home;
    fs::path workspace;
    fs::path state;

    // Points the application data folder into the machine's own directory, so keys and known hosts
    // stay out of the user's real one.
    void SetUp() override {
        if (!machine.reason_to_skip().empty()) GTEST_SKIP() << machine.reason_to_skip();
        if (!service.listening()) GTEST_SKIP() << "port 14833 is taken on this machine";
        data_home = std::make_unique<ScopedEnv>("XDG_DATA_HOME", (machine.dir() / "data").string());
        state = machine.dir() / "data" / "app.velotrix.desktop" / "virtual-cuda";
        // The space in the name shows that the mount reaches Docker as one argument.
        workspace = machine.dir() / "work space";
        fs::create_directories(workspace);
        write_script(machine.bin() / "docker", fake_docker(machine.dir()));
    }
    // The registry outlives the fixture, so a session left by a failed assertion would otherwise
    // leak into the next test.
    void TearDown() override { stop_all_virtual_cuda_sessions(); }

    // Replaces the placeholder key by the machine's own, which the tunnel needs to log in.
    StartArgs args(const std::string& id) {
        StartArgs a;
        a.sessionId = id;
        a.privateKey = machine.key().private_key;
        a.workspace = workspace.string();
        return a;
    }
    // Reads the whole log each time, earlier calls included. Tests therefore look at the last
    // entry, or count from a known position.
    std::vector<json::Json> docker_calls() {
        std::vector<json::Json> calls;
        std::istringstream in(read_file(machine.dir() / "docker.log"));
        for (std::string line; std::getline(in, line);) calls.push_back(json::Json::parse(line));
        return calls;
    }
    // Only the file's existence matters, so it is empty. The next Docker call already sees it,
    // which lets a test change behaviour between two starts.
    void flag(const std::string& name) { write_file(machine.dir() / name, ""); }
};

// Keeps only the permission bits. If stat fails, the zeroed struct yields 0, which no expected
// mode matches.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST_F(VirtualCudaTunnelTest, StartsThroughTheTunnelAndStopsCleanly) {
    auto out = start(args("vc-1"));
    ASSERT_TRUE(out.ok) << out.error.value_or("");
    // The fake prints two spaces on either side of the name, so equality also proves the trim.
    EXPECT_EQ(out.gpu, "NVIDIA Fake A100");
    EXPECT_EQ(out.containerName, "velotrix-vcuda-vc-1");
    EXPECT_EQ(out.shellCommand, "docker exec -it velotrix-vcuda-vc-1 bash");
    EXPECT_EQ(out.warning,
              "GPU connected. Automatic editor attachment was unavailable (automatic container attachment "
              "currently supports VS Code and Cursor only); use `docker exec -it velotrix-vcuda-vc-1 bash`.");
    ASSERT_TRUE(out.localPort);
    EXPECT_TRUE(testing::port_accepts(*out.localPort));
    EXPECT_EQ(read_file(state / "vc-1.key"), machine.key().private_key);
    EXPECT_EQ(mode_of(state / "vc-1.key"), 0600u);
    // accept-new has recorded the machine's host key on first contact.
    EXPECT_NE(read_file(state / "known_hosts").find("ssh-ed25519"), std::string::npos);
    EXPECT_EQ(running_virtual_cuda_sessions(), 1u);

    auto calls = docker_calls();
    // Two calls from the tool checks, then image inspect, rm, run and exec. There is no pull,
    // because the fake reports the image as present.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0], json::Json::parse(R"(["--version"])"));
    EXPECT_EQ(calls[1], json::Json::parse(R"(["info"])"));
    EXPECT_EQ(calls[2], json::Json({"image", "inspect", args("").clientImage}));
    EXPECT_EQ(calls[3], json::Json({"rm", "-f", "velotrix-vcuda-vc-1"}));
    // The port is picked during the start, so the expected arguments are built from the outcome.
    const std::string port = std::to_string(*out.localPort);
    EXPECT_EQ(calls[4], json::Json({"run",
                                    "-d",
                                    "--rm",
                                    "--name",
                                    "velotrix-vcuda-vc-1",
                                    "--label",
                                    "app.velotrix.experimental=virtual-cuda",
                                    "--add-host",
                                    "host.docker.internal:host-gateway",
                                    "-e",
                                    "MORVEX_SERVER=host.docker.internal:" + port,
                                    "-e",
                                    "MORVEX_SESSION=vc-1",
                                    "-v",
                                    workspace.string() + ":/workspace",
                                    "-w",
                                    "/workspace",
                                    args("").clientImage,
                                    "sleep",
                                    "infinity"}));
    EXPECT_EQ(calls[5][0], "exec");

    EXPECT_EQ(stop_virtual_cuda("vc-1").to_json().dump(), R"({"ok":true,"error":null})");
    EXPECT_EQ(docker_calls().back(), json::Json({"rm", "-f", "velotrix-vcuda-vc-1"}));
    EXPECT_FALSE(fs::exists(state / "vc-1.key"));
    // Shared by all sessions, so stopping one must leave it in place.
    EXPECT_TRUE(fs::exists(state / "known_hosts"));
    EXPECT_FALSE(testing::port_accepts(*out.localPort));
    EXPECT_EQ(running_virtual_cuda_sessions(), 0u);
}

TEST_F(VirtualCudaTunnelTest, RestartingASessionStopsTheFirstAndWindowTeardownStopsAll) {
    auto first = start(args("vc-1"));
    ASSERT_TRUE(first.ok) << first.error.value_or("");
    flag("no_image");
    // The flag was set after the first start, so only this one has to pull the image.
    auto second = start(args("vc-1"));
    ASSERT_TRUE(second.ok) << second.error.value_or("");
    EXPECT_FALSE(testing::port_accepts(*first.localPort));
    auto calls = docker_calls();
    // The old container goes before anything of the new start, and the missing image is pulled.
    auto at = [&](const json::Json& call) { return std::find(calls.begin() + 6, calls.end(), call) - calls.begin(); };
    // The search skips the six calls of the first start, which contain an identical "rm -f". What
    // it finds is the stop of the first session.
    EXPECT_LT(at(json::Json({"rm", "-f", "velotrix-vcuda-vc-1"})), at(json::Json({"pull", args("").clientImage})));
    EXPECT_EQ(running_virtual_cuda_sessions(), 1u);

    auto other = start(args("vc-2"));
    ASSERT_TRUE(other.ok) << other.error.value_or("");
    EXPECT_EQ(running_virtual_cuda_sessions(), 2u);
    const auto before = docker_calls().size();
    stop_all_virtual_cuda_sessions();
    EXPECT_EQ(running_virtual_cuda_sessions(), 0u);
    calls = docker_calls();
    // One "rm -f" for each of the two sessions.
    EXPECT_EQ(calls.size(), before + 2);
    EXPECT_FALSE(testing::port_accepts(*second.localPort));
    EXPECT_FALSE(testing::port_accepts(*other.localPort));
    EXPECT_FALSE(fs::exists(state / "vc-1.key"));
    EXPECT_FALSE(fs::exists(state / "vc-2.key"));
}

// The program's teardown closes the registry: a start that finishes afterwards stops its own session
// instead of leaving a tunnel, a container and a key file that nobody will remove. In a process of
// its own, since a closed registry stays closed.
TEST_F(VirtualCudaTunnelTest, AStartThatFinishesAfterTeardownStopsItsSession) {
    // Forked, not started anew: the child shares this machine and the CUDA service's socket.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The registry is closed before the start, which still runs to its end and is refused when it
    // registers. _Exit leaves the child without running destructors, so the machine and service
    // shared with the parent are not torn down from here. The empty pattern accepts whatever the
    // child prints; the line on stderr is there to explain a failure.
    EXPECT_EXIT(
        {
            close_virtual_cuda_sessions();
            auto out = start(args("vc-late"));
            const bool stopped = !out.ok && out.error == "Velotrix is closing: the session was stopped" &&
                                 running_virtual_cuda_sessions() == 0 &&
                                 docker_calls().back() == json::Json({"rm", "-f", "velotrix-vcuda-vc-late"}) &&
                                 !fs::exists(state / "vc-late.key");
            std::fprintf(stderr, "ok=%d error=%s\n", out.ok, out.error.value_or("").c_str());
            std::_Exit(stopped ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Here the container is already running but not registered, so the cleanup has to come from the
// start itself. The expected text keeps the line break inside the traceback and loses the one at
// its end, as trim works on the ends only.
TEST_F(VirtualCudaTunnelTest, FailedProbeStopsEverything) {
    flag("probe_fails");
    auto out = start(args("vc-3"));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, "the remote CUDA probe failed: Traceback\nAssertionError");
    EXPECT_EQ(docker_calls().back(), json::Json({"rm", "-f", "velotrix-vcuda-vc-3"}));
    EXPECT_FALSE(fs::exists(state / "vc-3.key"));
    EXPECT_EQ(running_virtual_cuda_sessions(), 0u);
}

// The proxy leads to a port without a listener, so ssh gives up by itself; 255 is the status it
// uses for its own errors. The start has to notice the exit instead of waiting out its deadline,
// remove the key and never get to "docker run".
TEST_F(VirtualCudaTunnelTest, TunnelThatDiesIsReportedWithItsStatus) {
    testing::install_fake_cloudflared(machine.bin(), testing::free_port());  // nothing listens there
    auto out = start(args("vc-4"));
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.error, "the secure CUDA tunnel exited early (exit status: 255)");
    EXPECT_FALSE(fs::exists(state / "vc-4.key"));
    for (const auto& call : docker_calls()) EXPECT_NE(call[0], "run");
}

// The second sentence is what the fake wrote to its error stream, so this also shows that
// start_virtual_cuda adds nothing to the engine check's message.
TEST_F(VirtualCudaTunnelTest, EngineStoppedIsReportedUnchanged) {
    flag("engine_down");
    auto out = start(args("vc-5"));
    EXPECT_EQ(out.error, "Docker is installed but its engine is not running. Cannot connect to the Docker daemon");
}

TEST_F(VirtualCudaTunnelTest, AttachesVsCodeToTheContainer) {
    const fs::path record = machine.dir() / "code-args";
    // Writes one argument per line, which shows that the URI arrives as a single argument after
    // --folder-uri.
    write_script(machine.bin() / "code", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + "'\n");
    auto a = args("vc-6");
    a.editor = "vscode";
    auto out = start(a);
    ASSERT_TRUE(out.ok) << out.error.value_or("");
    // With a supported editor that could be launched, the start has nothing to warn about.
    EXPECT_EQ(out.warning, std::nullopt);
    // The editor is detached, so the start can return before the script has written its file. This
    // waits up to 100 times 20 ms, two seconds.
    for (int i = 0; i < 100 && read_file(record).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(read_file(record), "--folder-uri\n" + attached_container_uri("velotrix-vcuda-vc-6") + "\n");
}

}  // namespace
}  // namespace velotrix::remote
