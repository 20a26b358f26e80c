// devmarket: the local marketplace, storage and sign-in stand-in.
//   devmarket [--port N] [--tls-port N] [--memory] [--data DIR] [--boot-seconds N]
//             [--heartbeat-window N] [--lease N] [--token-lifetime N] [--no-demo-sellers]
//             [--faults RULES --seed N --fault-log FILE] [--sign-in-return ORIGIN]...
// The token secret is read from VELOTRIX_DEVMARKET_JWT_SECRET when set, else kept in DIR/jwt-secret.

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include <semaphore.h>

#include "server.hpp"

namespace {

sem_t stop_signal;

// sem_post is one of the few calls allowed inside a signal handler, so the handler does nothing
// else and main does the shutdown.
void on_signal(int) { sem_post(&stop_signal); }

// XDG_DATA_HOME wins over HOME, and a variable set to an empty string counts as unset. With
// neither, the data goes to a directory relative to where the program was started.
std::string default_data_dir() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) return std::string(xdg) + "/velotrix-devmarket";
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.local/share/velotrix-devmarket";
    return ".velotrix-devmarket";
}

// stoll stops at the first character it cannot use, so used must reach the end of the text: 80x
// parses as 80 with 2 of 3 characters used and is refused. Empty text or a value too large for
// long long throws, which also gives false. out may be overwritten even when the answer is false.
bool parse_number(std::string_view text, long long min, long long max, long long& out) {
    try {
        std::size_t used = 0;
        out = std::stoll(std::string(text), &used);
        return used == text.size() && out >= min && out <= max;
    } catch (const std::exception&) {
        return false;
    }
}

int usage(const std::string& problem) {
    std::cerr << "devmarket: " << problem << "\n"
              << "usage: devmarket [--port N] [--tls-port N] [--memory] [--data DIR] [--boot-seconds N]\n"
              << "                 [--heartbeat-window N] [--lease N] [--token-lifetime N] [--no-demo-sellers]\n"
              << "                 [--faults RULES --seed N --fault-log FILE] [--sign-in-return ORIGIN]...\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    velotrix::devmarket::Config config;
    config.dataDir = default_data_dir();
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Reads the value after the current option. It goes through a local because parse_number
        // may write a number that is out of range; the field and i change only on success.
        auto number = [&](long long min, long long max, auto& field) {
            long long v = 0;
            if (i + 1 >= argc || !parse_number(argv[i + 1], min, max, v)) return false;
            field = static_cast<std::remove_reference_t<decltype(field)>>(v);
            ++i;
            return true;
        };
        // A text option given last, without its value, matches no branch below and is reported as
        // an unknown argument.
        if (arg == "--memory")
            config.memory = true;
        else if (arg == "--no-demo-sellers")
            config.demoSellers = false;
        else if (arg == "--data" && i + 1 < argc)
            config.dataDir = argv[++i];
        else if (arg == "--port") {
            if (!number(0, 65535, config.port)) return usage("--port needs a port number");
        } else if (arg == "--tls-port") {
            if (!number(0, 65535, config.tlsPort)) return usage("--tls-port needs a port number");
        } else if (arg == "--boot-seconds") {
            if (!number(0, 86400, config.bootSeconds)) return usage("--boot-seconds needs seconds");
        } else if (arg == "--heartbeat-window") {
            if (!number(1, 86400, config.heartbeatWindow)) return usage("--heartbeat-window needs seconds");
        } else if (arg == "--lease" || arg == "--chunk-timeout") {
            if (!number(1, 864000, config.lease)) return usage(arg + " needs seconds");
        } else if (arg == "--faults" && i + 1 < argc)
            config.faultSpec = argv[++i];
        else if (arg == "--seed") {
            if (!number(0, 9'000'000'000'000'000'000LL, config.faultSeed)) return usage("--seed needs a number");
        } else if (arg == "--fault-log" && i + 1 < argc)
            config.faultLog = argv[++i];
        else if (arg == "--sign-in-return" && i + 1 < argc)
            config.signInReturns.push_back(argv[++i]);
        else if (arg == "--token-lifetime") {
            if (!number(60, 864000, config.tokenLifetime)) return usage("--token-lifetime needs seconds");
        } else if (arg == "--help" || arg == "-h")
            return usage("local marketplace stand-in");
        else
            return usage("unknown argument " + arg);
    }
    if (const char* secret = std::getenv("VELOTRIX_DEVMARKET_JWT_SECRET"); secret && *secret) config.jwtSecret = secret;

    auto server = velotrix::devmarket::Server::create(config);
    if (!server) {
        std::cerr << "devmarket: " << server.error() << "\n";
        return 1;
    }
    // The semaphore must exist before the handlers that post to it, and both come before start: a
    // signal that arrives during startup is then counted, and the wait below returns at once.
    sem_init(&stop_signal, 0, 0);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // Writing to a connection the client has closed then gives an error instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    if (auto started = (*server)->start(); !started) {
        std::cerr << "devmarket: " << started.error() << "\n";
        return 1;
    }
    const auto& seed = (*server)->seed();
    if (!seed.demoPassword.empty()) {
        std::cerr << "devmarket: created demo user " << seed.demoEmail << " (credentials in "
                  << (config.memory ? std::string("this run's memory only") : config.dataDir + "/demo-credentials.json")
                  << ")\n";
    }
    std::cerr << "devmarket: https listener on https://127.0.0.1:" << (*server)->tls_port() << "\n";
    // Goes to stdout while the notices above go to stderr, and std::endl flushes it, so a program
    // waiting on a pipe can read the address at once.
    std::cout << "listening on http://127.0.0.1:" << (*server)->port() << std::endl;
    // A signal handler can interrupt sem_wait, which then returns nonzero without taking a post,
    // so the wait is repeated until it succeeds.
    while (sem_wait(&stop_signal) != 0) {
    }
    (*server)->stop();
    return 0;
}
