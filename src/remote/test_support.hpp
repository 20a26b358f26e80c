#pragma once
// Helpers for the remote-session tests: temporary folders, fake tools on PATH, key pairs and a
// real OpenSSH server on loopback.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velotrix::remote::testing {

namespace fs = std::filesystem;

// A fresh folder under the test's temporary directory, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Sets (or, with nothing, unsets) an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

void write_file(const fs::path& path, const std::string& content,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write);
void write_script(const fs::path& path, const std::string& content);
std::string read_file(const fs::path& path);

struct KeyPair {
    std::string private_key;
    std::string public_key;
};
// A new ed25519 key pair made by ssh-keygen.
KeyPair generate_key(const fs::path& dir, const std::string& name);

bool running_as_root();
bool have_sshd();

// A free TCP port on 127.0.0.1 (bound and released).
std::uint16_t free_port();
bool port_accepts(std::uint16_t port);

// sshd on 127.0.0.1, run inside a mount namespace of its own whose root is a copy-on-write view
// of the machine's root, so the server can see `workspace` at /workspace (and keep its scratch
// files) without anything being created on the machine's own root folder.
class SshServer {
public:
    struct Options {
        fs::path dir;                                          // config, host key, log
        std::vector<std::string> authorized_keys;              // public key lines
        std::optional<fs::path> workspace;                     // bound at /workspace
        std::vector<std::pair<std::string, std::string>> env;  // set in every session
    };
    explicit SshServer(Options options);
    ~SshServer();
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    bool running() const { return pid_ > 0; }
    std::uint16_t port() const { return port_; }
    std::string log() const;

private:
    Options options_;
    int pid_ = -1;
    std::uint16_t port_ = 0;
};

// Puts a fake "cloudflared" into bin: "--version" succeeds, anything else relays standard
// input and output to the port, as the tunnel client would carry SSH.
void install_fake_cloudflared(const fs::path& bin, std::uint16_t port);

// An SSH client configuration for tests whose HOME is not the account's home.
fs::path home_ssh_config(const fs::path& home);

// A rented machine as the commands see it: sshd on loopback reached through the fake cloudflared,
// a key pair the server accepts, PATH holding only bin() (with ssh), and HOME pointing at a fresh folder whose
// .ssh/config the SSH client is told to read. Skip the test when `reason_to_skip()` is not empty.
class RemoteMachine {
public:
    struct Options {
        std::optional<fs::path> workspace;
        std::vector<std::pair<std::string, std::string>> env;
    };
    RemoteMachine();
    explicit RemoteMachine(Options options);
    ~RemoteMachine();

    std::string reason_to_skip() const { return skip_; }
    const fs::path& dir() const { return tmp_.path(); }
    const fs::path& home() const { return home_; }
    const fs::path& bin() const { return bin_; }
    const KeyPair& key() const { return key_; }
    SshServer& server() { return *server_; }
    // Runs a command on the machine with its own key, outside the code under test.
    std::string run(const std::string& command);

private:
    TempDir tmp_;
    fs::path home_, bin_;
    KeyPair key_;
    std::unique_ptr<SshServer> server_;
    std::unique_ptr<ScopedEnv> home_env_, path_env_;
    std::string skip_;
};

}  // namespace velotrix::remote::testing
