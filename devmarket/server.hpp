#pragma once
// The local marketplace stand-in: the marketplace API at the root, the sign-in service under
// "/auth/v1/", pre-signed storage under "/storage/objects/", all on 127.0.0.1; plus an https
// listener (self-signed) for the multipart snapshot part URLs.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velotrix::devmarket {

struct Config {
    int port = 8787;
    int tlsPort = -1;                     // -1: port + 1, or any free port when port is 0
    bool memory = false;                  // keep nothing on disk
    std::string dataDir;                  // SQLite database, token secret, TLS certificate
    std::string jwtSecret;                // overrides the secret kept in the data folder
    std::int64_t bootSeconds = 8;         // provisioning -> ready delay of rented sessions
    std::int64_t heartbeatWindow = 60;    // a seller is offered while its last beat is this recent
    std::int64_t lease = 1800;            // an assignment not delivered within this (renewed by the
                                          // holder's heartbeats) goes back to the queue
    std::int64_t tokenLifetime = 3600;    // access token lifetime
    bool demoSellers = true;              // offer the seeded demo sellers in /sellers/available
    std::function<std::int64_t()> clock;  // unix seconds; the system clock when empty
    std::string faultSpec;                // faults on purpose (faults.hpp); empty: none
    std::uint64_t faultSeed = 0;
    std::string faultLog;  // one line per request; empty: no log
    // Page origins ("http://127.0.0.1:PORT") a browser sign-in may return to, besides the program's
    // own link and the development server's pages.
    std::vector<std::string> signInReturns;
};

struct SeedInfo {
    std::string demoEmail;
    std::string demoPassword;  // set only on the start that created the demo user
    std::string sellerEmail;
    std::string sellerPassword;
};

class Server {
public:
    static std::expected<std::unique_ptr<Server>, std::string> create(Config config);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds both listeners and serves on background threads.
    std::expected<void, std::string> start();
    void stop();
    int port() const;
    int tls_port() const;
    const SeedInfo& seed() const;

    struct Impl;
    Impl& internals() { return *impl_; }  // for tests that look behind the answers

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velotrix::devmarket
