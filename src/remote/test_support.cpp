/*
 * Builds the surroundings that remote-session tests run in: temporary files, scoped environment
 * variables, key pairs and a real sshd on loopback. RemoteMachine ties them together: it makes a
 * client key, hands the public half to SshServer, writes a cloudflared script aimed at the
 * server's port, and only then points HOME, PATH and the SSH configuration at its own folder.
 * SshServer prepares every string, forks, and lets the child build its mounts before becoming
 * sshd. The environment and the configuration override belong to the whole process, so two
 * RemoteMachine objects must not overlap.
 */
#include "remote/test_support.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sched.h>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/net.hpp"
#include "platform/process.hpp"
#include "remote/editor_attach.hpp"

namespace velotrix::remote::testing {

TempDir::TempDir() {
    std::string pattern = (fs::path(::testing::TempDir()) / "velotrix-remote-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the string's own buffer, so pattern names the real folder
    // afterwards. The canonical form has no symbolic links, so it compares equal to paths that
    // tools have resolved.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // The old value is copied before setenv can invalidate the pointer. An empty variable is kept
    // as an empty string, distinct from an unset one, so the destructor restores either state.
    // Nested scopes on one name must end in reverse order.
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (previous_)
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

void write_file(const fs::path& path, const std::string& content, fs::perms perms) {
    fs::create_directories(path.parent_path());
    {
        // The inner scope closes the stream before the mode changes. That flushes the content, and
        // a script still open for writing could not be executed.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    fs::permissions(path, perms);
}

void write_script(const fs::path& path, const std::string& content) {
    write_file(path, content, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// A file that cannot be opened reads as an empty string, so a caller cannot tell it from an empty
// file.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Needs an existing dir without a file called name, because ssh-keygen asks before overwriting. It
// leaves the private key in name and the public key in name.pub; both are returned as text.
KeyPair generate_key(const fs::path& dir, const std::string& name) {
    fs::path key = dir / name;
    platform::ProcessOptions options;
    options.argv = {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "velotrix-test", "-f", key.string()};
    auto result = platform::run(options);
    if (!result || !result->status.success()) throw std::runtime_error("ssh-keygen failed");
    return {read_file(key), read_file(key.string() + ".pub")};
}

bool running_as_root() { return ::geteuid() == 0; }

bool have_sshd() { return ::access("/usr/sbin/sshd", X_OK) == 0 && ::access("/usr/bin/ssh-keygen", X_OK) == 0; }

// Returns 0 when no port could be reserved. Another process can take the port once it is released,
// which is why SshServer tries several times.
std::uint16_t free_port() { return platform::reserve_loopback_port().value_or(0); }

bool port_accepts(std::uint16_t port) { return platform::loopback_port_accepts(port); }

namespace {

// Everything the forked child needs, built before the fork: the child of a threaded process
// must not allocate.
struct NamespacePlan {
    std::string overlay, upper, work, merged, overlay_options;
    std::optional<std::string> workspace, workspace_target;
    std::vector<std::pair<std::string, std::string>> binds;  // source, target (recursive)
    std::string run_dir, run_sshd;
    std::vector<std::string> args;
    // Points into the strings of args and ends with a null pointer for execv. Changing args or
    // copying the plan after this is filled would leave the pointers aimed at the wrong strings.
    std::vector<char*> argv;
};

// _exit skips the exit handlers and buffered output that the child inherited from its parent. Each
// failing step has its own code, from 10 for unshare to 17 for execv.
[[noreturn]] void die(int code) { ::_exit(code); }

[[noreturn]] void exec_in_namespace(const NamespacePlan& plan, int log_fd) {
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    if (::unshare(CLONE_NEWNS) != 0) die(10);
    // Without private propagation, the mounts below could spread back into the machine's own
    // namespace when its root is shared.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die(11);
    // An overlay needs its upper and work folders on one file system. This tmpfs holds both, so
    // what the server writes to its root stays in memory and goes away with the namespace.
    if (::mount("tmpfs", plan.overlay.c_str(), "tmpfs", 0, "mode=0755") != 0) die(12);
    ::mkdir(plan.upper.c_str(), 0755);
    ::mkdir(plan.work.c_str(), 0755);
    ::mkdir(plan.merged.c_str(), 0755);
    if (::mount("overlay", plan.merged.c_str(), "overlay", 0, plan.overlay_options.c_str()) != 0) die(13);
    if (plan.workspace) {
        ::mkdir(plan.workspace_target->c_str(), 0755);
        if (::mount(plan.workspace->c_str(), plan.workspace_target->c_str(), nullptr, MS_BIND, nullptr) != 0) die(14);
    }
    // The overlay's lower layer shows the root file system without what is mounted on top of it,
    // so /dev, /proc and /sys have to be bound in separately, with their submounts.
    for (const auto& [source, target] : plan.binds) {
        if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) die(15);
    }
    ::mkdir(plan.run_dir.c_str(), 0755);
    ::mkdir(plan.run_sshd.c_str(), 0755);
    // Comes after the mounts because their paths are written as seen from the old root. The chdir
    // keeps the working directory from staying outside the new one.
    if (::chroot(plan.merged.c_str()) != 0 || ::chdir("/") != 0) die(16);
    ::execv(plan.argv[0], plan.argv.data());
    die(17);
}

}  // namespace

SshServer::SshServer(Options options) : options_(std::move(options)) {
    const fs::path& dir = options_.dir;
    fs::create_directories(dir);
    fs::path host_key = dir / "ssh_host_ed25519_key";
    if (!fs::exists(host_key)) {
        platform::ProcessOptions keygen;
        keygen.argv = {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", host_key.string()};
        auto made = platform::run(keygen);
        // Leaves pid_ at -1, so the caller learns of the failure from running() and not from an
        // exception.
        if (!made || !made->status.success()) return;
    }
    std::string keys;
    // Each key must end its own line: "a" and "b\n" become "a\nb\n", where plain joining would
    // fuse them into one entry.
    for (const auto& k : options_.authorized_keys) keys += k + (k.ends_with('\n') ? "" : "\n");
    write_file(dir / "authorized_keys", keys);

    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
        port_ = free_port();
        std::string config;
        config += "Port " + std::to_string(port_) + "\n";
        config += "ListenAddress 127.0.0.1\n";
        config += "HostKey " + host_key.string() + "\n";
        config += "AuthorizedKeysFile " + (dir / "authorized_keys").string() + "\n";
        // sshd would otherwise refuse a key file that lies below a folder writable by others, as
        // temporary directories often are.
        config += "StrictModes no\n";
        config += "UsePAM no\n";
        config += "PermitRootLogin yes\n";
        config += "PubkeyAuthentication yes\n";
        config += "PasswordAuthentication no\n";
        config += "KbdInteractiveAuthentication no\n";
        config += "PidFile none\n";
        config += "LogLevel VERBOSE\n";
        if (!options_.env.empty()) {
            // All pairs share one line: A=1 and B=2 give "SetEnv A=1 B=2".
            config += "SetEnv";
            for (const auto& [k, v] : options_.env) config += " " + k + "=" + v;
            config += "\n";
        }
        write_file(dir / "sshd_config", config);

        NamespacePlan plan;
        plan.overlay = (dir / "root").string();
        fs::create_directories(plan.overlay);
        plan.upper = plan.overlay + "/upper";
        plan.work = plan.overlay + "/work";
        plan.merged = plan.overlay + "/merged";
        plan.overlay_options = "lowerdir=/,upperdir=" + plan.upper + ",workdir=" + plan.work;
        if (options_.workspace) {
            plan.workspace = options_.workspace->string();
            plan.workspace_target = plan.merged + "/workspace";
        }
        for (const char* sub : {"/dev", "/proc", "/sys"}) plan.binds.emplace_back(sub, plan.merged + sub);
        plan.run_dir = plan.merged + "/run";
        plan.run_sshd = plan.merged + "/run/sshd";
        // -D keeps sshd in the foreground, so the forked pid remains the server's. -e sends its
        // log to standard error, which the child has pointed at sshd.log.
        plan.args = {"/usr/sbin/sshd", "-D", "-e", "-f", (dir / "sshd_config").string()};
        for (auto& a : plan.args) plan.argv.push_back(a.data());
        plan.argv.push_back(nullptr);
        // Appending keeps the output of earlier attempts. The descriptor closes on exec, but its
        // copies at 1 and 2 do not carry that flag and stay open for sshd.
        int log_fd = ::open((dir / "sshd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        int pid = ::fork();
        if (pid == 0) exec_in_namespace(plan, log_fd);
        ::close(log_fd);
        if (pid < 0) return;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool up = false;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) break;  // died (port taken?): try another port
            if (port_accepts(port_)) {
                up = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Set only after the port has accepted a connection, which also ends the retry loop.
        if (up) pid_ = pid;
    }
}

SshServer::~SshServer() {
    // The guard matters: kill with -1 would signal every process this one is allowed to reach.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
}

std::string SshServer::log() const { return read_file(options_.dir / "sshd.log"); }

void install_fake_cloudflared(const fs::path& bin, std::uint16_t port) {
    // socat is named by its full path because RemoteMachine reduces PATH to its own bin folder.
    // exec puts it in the shell's place, directly on the caller's standard input and output.
    write_script(bin / "cloudflared",
                 "#!/bin/sh\n"
                 "if [ \"$1\" = \"--version\" ]; then echo 'cloudflared version test'; exit 0; fi\n"
                 "exec /usr/bin/socat - TCP:127.0.0.1:" +
                     std::to_string(port) + "\n");
}

fs::path home_ssh_config(const fs::path& home) { return home / ".ssh" / "config"; }

RemoteMachine::RemoteMachine() : RemoteMachine(Options{}) {}

// An early return leaves server_ null or not running and the environment untouched, so
// reason_to_skip() has to be checked before server() or run() is used.
RemoteMachine::RemoteMachine(Options options) {
    if (!running_as_root()) {
        skip_ = "needs root for the server's mount namespace";
        return;
    }
    if (!have_sshd()) {
        skip_ = "OpenSSH server not installed";
        return;
    }
    home_ = tmp_.path() / "home";
    bin_ = tmp_.path() / "bin";
    fs::create_directories(home_);
    fs::create_directories(bin_);
    key_ = generate_key(tmp_.path(), "client_key");
    server_ = std::make_unique<SshServer>(SshServer::Options{
        tmp_.path() / "sshd", {key_.public_key}, std::move(options.workspace), std::move(options.env)});
    if (!server_->running()) {
        skip_ = "sshd did not start: " + server_->log();
        return;
    }
    install_fake_cloudflared(bin_, server_->port());
    // Only the tools the test chose: an editor installed on this machine must not be started.
    fs::create_symlink("/usr/bin/ssh", bin_ / "ssh");
    // Changed last, so sshd was started with the environment the test began with.
    home_env_ = std::make_unique<ScopedEnv>("HOME", home_.string());
    path_env_ = std::make_unique<ScopedEnv>("PATH", bin_.string());
    set_ssh_config_override(home_ssh_config(home_));
}

// After the override is cleared, the members go in reverse order: PATH and HOME are restored, sshd
// is stopped, and then its folder is deleted.
RemoteMachine::~RemoteMachine() { set_ssh_config_override(std::nullopt); }

// Ignores the configuration under test by reading /dev/null instead. The key goes through
// write_file, whose default mode of 0600 satisfies ssh's check on private keys. Only standard
// output comes back, even when the command fails; if ssh cannot be started, the result is an error
// text instead.
std::string RemoteMachine::run(const std::string& command) {
    write_file(tmp_.path() / "direct_key", key_.private_key);
    platform::ProcessOptions options;
    options.argv = {"ssh",
                    "-F",
                    "/dev/null",
                    "-i",
                    (tmp_.path() / "direct_key").string(),
                    "-p",
                    std::to_string(server_->port()),
                    "-o",
                    "BatchMode=yes",
                    "-o",
                    "StrictHostKeyChecking=no",
                    "-o",
                    "UserKnownHostsFile=/dev/null",
                    "-o",
                    "LogLevel=ERROR",
                    "root@127.0.0.1",
                    command};
    auto result = platform::run(options);
    if (!result) return "could not run ssh: " + result.error();
    return result->out;
}

}  // namespace velotrix::remote::testing
