// A rented machine for end-to-end runs outside the C++ tests: a real sshd on loopback in a mount
// namespace of its own (the given folder at /workspace), and a fake "cloudflared" that carries SSH
// to it. Prints "port N" once the server accepts connections and keeps it up until SIGTERM or
// SIGINT. Exits 77 when this machine cannot run it (not root, no OpenSSH server).
//
//   velotrix_test_machine --dir DIR --authorized-key FILE [--workspace DIR] [--env NAME=VALUE]...
//                         [--cloudflared-bin DIR]

#include "test_support.hpp"

#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

namespace fs = std::filesystem;
using namespace velotrix::remote::testing;

namespace {

int usage(const std::string& why) {
    std::cerr << "velotrix_test_machine: " << why
              << "\nusage: velotrix_test_machine --dir DIR --authorized-key FILE [--workspace DIR] "
                 "[--env NAME=VALUE]... [--cloudflared-bin DIR]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    SshServer::Options options;
    std::optional<fs::path> key_file, cloudflared_bin;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) return usage("missing value after " + arg);
        std::string value = argv[++i];
        if (arg == "--dir") {
            options.dir = value;
        } else if (arg == "--authorized-key") {
            key_file = value;
        } else if (arg == "--workspace") {
            options.workspace = fs::absolute(value);
        } else if (arg == "--cloudflared-bin") {
            cloudflared_bin = value;
        } else if (arg == "--env") {
            auto eq = value.find('=');
            if (eq == std::string::npos || eq == 0) return usage("--env needs NAME=VALUE");
            options.env.emplace_back(value.substr(0, eq), value.substr(eq + 1));
        } else {
            return usage("unknown argument " + arg);
        }
    }
    if (options.dir.empty() || !key_file) return usage("--dir and --authorized-key are required");
    if (!running_as_root()) {
        std::cerr << "needs root for the server's mount namespace\n";
        return 77;
    }
    if (!have_sshd()) {
        std::cerr << "OpenSSH server not installed\n";
        return 77;
    }
    options.authorized_keys.push_back(read_file(*key_file));

    SshServer server(options);
    if (!server.running()) {
        std::cerr << "sshd did not start: " << server.log() << "\n";
        return 1;
    }
    if (cloudflared_bin) install_fake_cloudflared(*cloudflared_bin, server.port());
    // Blocked only now: sshd must not inherit a mask that ignores the SIGTERM which stops it. The
    // caller sends its signal after reading the port line, so none is lost.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    sigprocmask(SIG_BLOCK, &stop, nullptr);
    std::cout << "port " << server.port() << std::endl;

    int signal = 0;
    sigwait(&stop, &signal);
    return 0;  // the server's destructor stops sshd
}
