#include "server.hpp"

#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include <sodium.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <thread>
#include <unistd.h>

#include "matching/render.hpp"
#include "server_internal.hpp"
#include "tls.hpp"

namespace velotrix::devmarket {
namespace fs = std::filesystem;

// The connection of this request, found by its two port numbers: a reset fault ends it at once, with
// no answer at all, as a dropped link or a crashed balancer would.
void reset_connection(const httplib::Request& req) {
    // Descriptors 0 to 2 are the standard streams. If no descriptor up to 4095 matches, the
    // function returns without touching a connection.
    for (int fd = 3; fd < 4096; ++fd) {
        sockaddr_in local{}, peer{};
        socklen_t n = sizeof local, m = sizeof peer;
        // Closed descriptors and plain files fail this call and are skipped. IPv4 is enough
        // because both listeners bind to 127.0.0.1.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &n) != 0 || local.sin_family != AF_INET) continue;
        // A listening socket has no peer, so this passes over the server's own listeners.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &m) != 0) continue;
        // Both ports are needed: the local one is shared by the listener's connections, and the
        // remote one tells them apart. The socket addresses hold ports in network byte order,
        // hence ntohs.
        if (ntohs(local.sin_port) != req.local_port || ntohs(peer.sin_port) != req.remote_port) continue;
        // Lingering with a time of zero makes the later close drop unsent data and send a reset.
        // The descriptor is not closed here, because httplib still owns it and closing it twice
        // could hit another connection that was given the same number.
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::shutdown(fd, SHUT_RDWR);
        return;
    }
}

namespace {

// Gives nullopt when the file cannot be opened, and an empty string for an empty file. Callers
// that need content must check the size themselves, as create does for the token secret.
std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Secrets on disk are readable by their owner only.
bool write_private_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    // Closed before the result is read, so that a failure to flush the last bytes also makes the
    // function return false.
    out.close();
    ::chmod(path.c_str(), 0600);
    return static_cast<bool>(out);
}

// Request bodies by route: storage uploads may be large and are streamed to disk; every other
// route takes a JSON document held in memory, the unauthenticated reports a small one.
constexpr std::size_t storage_body_cap = std::size_t{1} << 31;
// 4 << 20 is 4,194,304 bytes, or 4 MiB; the reports get 1 MiB and storage uploads 2 GiB.
constexpr std::size_t json_body_cap = std::size_t{4} << 20;
constexpr std::size_t report_body_cap = std::size_t{1} << 20;

// check_request recognises a storage upload by the returned cap alone. Another route given
// storage_body_cap would skip the length check as well.
std::size_t body_cap(const httplib::Request& req) {
    if (req.method == "PUT" && req.path.rfind("/storage/objects/", 0) == 0) return storage_body_cap;
    if (req.path == "/crashes/report" || req.path == "/analytics/event") return report_body_cap;
    return json_body_cap;
}

// The stand-in answers only under a name of this machine: a page of a foreign site whose name was
// turned to 127.0.0.1 (DNS rebinding) names its own host here.
bool local_host(std::string_view host) {
    std::string_view name = host;
    // A colon counts as the port separator only when no bracket closes after it. "[::1]" therefore
    // stays whole, while "[::1]:8080" is split into "[::1]" and "8080".
    if (auto colon = host.rfind(':');
        colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
        std::string_view port = host.substr(colon + 1);
        // A port is one to five digits, so "localhost:" with nothing behind the colon is refused.
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        name = host.substr(0, colon);
    }
    // Host names ignore case. The cast to unsigned char is needed because tolower is undefined for
    // negative values.
    std::string lowered(name);
    for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lowered == "127.0.0.1" || lowered == "localhost" || lowered == "[::1]";
}

// Answers before the body is read when the request names another host or its body would be over
// the route's cap.
httplib::Server::HandlerResponse check_request(const httplib::Request& req, httplib::Response& res) {
    // Exactly one Host header is accepted; with two, it would be unclear which one the check
    // should go by.
    if (req.get_header_value_count("Host") != 1 || !local_host(req.get_header_value("Host"))) {
        res.set_header("Connection", "close");
        send_json(res, 421, {{"error", "this server answers only as 127.0.0.1 or localhost"}});
        return httplib::Server::HandlerResponse::Handled;
    }
    std::size_t cap = body_cap(req);
    // Uploads may come chunked and without a stated length, so neither check below applies to
    // them. The listener's payload limit, set in create, is the same 2 GiB.
    if (cap == storage_body_cap) return httplib::Server::HandlerResponse::Unhandled;
    // Any coding, in any case ("Chunked" is chunked to the reader): only a stated length is checked here.
    bool chunked = req.has_header("Transfer-Encoding");
    std::string length = req.get_header_value("Content-Length");
    bool over = false;
    if (!length.empty()) {
        // The order of the tests matters: 19 digits always fit 64 bits, so stoull gets only digits
        // and cannot overflow. With the 4 MiB cap, "4194304" passes and "4194305" is over.
        over = length.size() > 19 || length.find_first_not_of("0123456789") != std::string::npos ||
               std::stoull(length) > cap;
    }
    // A request with neither header, such as a plain GET, goes on to its route.
    if (!chunked && !over) return httplib::Server::HandlerResponse::Unhandled;
    // The unread body cannot be told from a next request: the connection ends with this answer.
    res.set_header("Connection", "close");
    if (chunked)
        send_json(res, 411, {{"error", "a request body here needs a Content-Length"}});
    else
        send_json(res, 413, {{"error", "request body too large (at most " + std::to_string(cap >> 10) + " KiB here)"}});
    // Handled tells httplib that the answer is complete, so no route runs.
    return httplib::Server::HandlerResponse::Handled;
}

bool allowed_origin(const std::string& origin) {
    // The window's embedded pages, and the program's own link scheme.
    if (origin == "velotrix-app://localhost") return true;
    if (origin.rfind("velotrix://", 0) == 0) return true;
    for (const char* prefix : {"http://127.0.0.1", "http://localhost"}) {
        std::string p(prefix);
        if (origin == p) return true;
        if (origin.rfind(p + ":", 0) != 0) continue;
        std::string port = origin.substr(p.size() + 1);
        if (!port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos) return true;
    }
    return false;
}

// An origin that is not allowed gets its answer without these headers, and the browser then keeps
// the answer from the page. Requests without an Origin header need none of them.
void add_cors(const httplib::Request& req, httplib::Response& res) {
    std::string origin = req.get_header_value("Origin");
    if (origin.empty() || !allowed_origin(origin)) return;
    res.set_header("Access-Control-Allow-Origin", origin);
    // The allowed origin is echoed, so the answer differs by origin; Vary keeps a cache from
    // giving one origin's copy to another.
    res.set_header("Vary", "Origin");
    res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    res.set_header("Access-Control-Allow-Headers",
                   "authorization, content-type, apikey, x-client-info, x-supabase-api-version");
    // A page's script can read headers outside the browser's short default list only when they are
    // named here.
    res.set_header("Access-Control-Expose-Headers", "ETag, x-supabase-api-version");
    // Lets a browser reuse a preflight's result for ten minutes.
    res.set_header("Access-Control-Max-Age", "600");
}

// Sends half of the answer the handler made and then ends the connection: the caller sees the
// status and a body shorter than its announced length.
void truncate_answer(const httplib::Request& req, httplib::Response& res) {
    // Half of a one-byte body is nothing, so there is no partial body to show and the connection
    // is reset instead.
    if (res.body.size() < 2) {
        reset_connection(req);
        return;
    }
    // The provider runs after this function has returned, so the lambda shares ownership of the
    // body. A shared pointer also keeps the lambda copyable, as std::function requires.
    auto body = std::make_shared<std::string>(std::move(res.body));
    res.body.clear();
    std::string type = res.get_header_value("Content-Type");
    // set_content_provider adds its own Content-Type; without the erase the answer would carry
    // two.
    res.headers.erase("Content-Type");
    res.set_header("Connection", "close");
    res.set_content_provider(body->size(), type.empty() ? "application/octet-stream" : type,
                             [body](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 // The full size has been announced, but a body of 1000 bytes gets
                                 // only its first 500. Returning false then makes httplib give up
                                 // on the answer.
                                 sink.write(body->data(), body->size() / 2);
                                 return false;
                             });
}

}  // namespace

// Whole seconds since 1970, from the configured clock if there is one. Leases and heartbeats are
// compared in this unit, so a replacement clock must use it too.
std::int64_t Server::Impl::now() const {
    if (config.clock) return config.clock();
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Computes a secret instead of storing it: the same purpose and id give the same value for as long
// as jwtSecret stays the same. A purpose should hold no colon, since "a:b" with "c" and "a" with
// "b:c" both make the message "a:b:c".
std::string Server::Impl::derived_secret(std::string_view purpose, std::string_view id) const {
    std::string message(purpose);
    message.append(":").append(id);
    return signing::base64url(signing::hmac_sha256(jwtSecret, message));
}

// The lambda copies the member pointer, so the table need not outlive this call. It also captures
// this, so the Impl must outlive the listeners' threads.
void Server::Impl::add_routes(std::span<const RouteEntry> routes) {
    for (const auto& r : routes)
        route(r.method, r.pattern,
              [this, h = r.handler](const httplib::Request& req, httplib::Response& res) { (this->*h)(req, res); });
}

// httplib tries patterns in the order they were added, so where two patterns match the same path,
// the group registered first wins.
void Server::Impl::register_routes() {
    register_auth_routes();
    register_job_routes();
    register_storage_routes();
    register_seller_routes();
    register_credit_routes();
    register_session_routes();
    register_snapshot_routes();
    register_event_routes();
}

// Adds to the http listener only. Routes that both listeners serve go through route_on with the
// server named.
void Server::Impl::route(const char* method, const std::string& pattern, Handler handler) {
    route_on(http, method, pattern, std::move(handler));
}

// Draws the fault for this request and sits out its delay here. After a latency fault the request
// carries on normally; after a stall answered_by_fault cuts the connection.
faults::Decision Server::Impl::take_fault(const httplib::Request& req) {
    if (!faults) return {};
    auto d = faults->decide(faults::group_of(req.path), req.method, req.path);
    using faults::Kind;
    if (d.kind == Kind::Latency) std::this_thread::sleep_for(std::chrono::milliseconds(d.latencyMs));
    if (d.kind == Kind::Stall) std::this_thread::sleep_for(std::chrono::seconds(d.stallSeconds));
    return d;
}

namespace {
// Faults that end the exchange before any handler runs: nothing reaches the database.
bool answered_by_fault(const faults::Decision& d, const httplib::Request& req, httplib::Response& res) {
    using faults::Kind;
    // Returns true when the exchange is over. Latency and Truncate fall to the default, because
    // their handler must still run.
    switch (d.kind) {
        case Kind::Status500:
        case Kind::Status502:
        case Kind::Status503:
            res.set_header("Connection", "close");
            send_json(res,
                      d.kind == Kind::Status500   ? 500
                      : d.kind == Kind::Status502 ? 502
                                                  : 503,
                      {{"error", "injected fault"}});
            return true;
        case Kind::Reset:
        case Kind::Stall:  // the caller has given up by now; it never gets an answer
            reset_connection(req);
            return true;
        default:
            return false;
    }
}
}  // namespace

// Wraps a handler in the steps shared by the routes added here: fault, lock, handler, and
// truncation if it was drawn.
void Server::Impl::route_on(httplib::Server& server, const char* method, const std::string& pattern, Handler handler) {
    auto wrapped = [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        // Drawn before the lock is taken, so a sleeping request does not hold up the others.
        auto fault = take_fault(req);
        if (answered_by_fault(fault, req, res)) return;
        // One mutex serves both listeners, so handlers run one at a time. They share one database
        // connection, and without the lock one request's statements could land inside another's
        // transaction.
        std::lock_guard lock(mutex);
        run_handler(handler, req, res);
        // The handler's work stands; only its answer is lost on the way.
        if (fault.kind == faults::Kind::Truncate) truncate_answer(req, res);
    };
    // A method other than these five registers nothing. OPTIONS is answered by the handler that
    // create installs.
    std::string m(method);
    if (m == "GET")
        server.Get(pattern, wrapped);
    else if (m == "POST")
        server.Post(pattern, wrapped);
    else if (m == "PUT")
        server.Put(pattern, wrapped);
    else if (m == "DELETE")
        server.Delete(pattern, wrapped);
    else if (m == "PATCH")
        server.Patch(pattern, wrapped);
}

// Turns exceptions into answers, so handlers and their helpers can stop anywhere by throwing.
void Server::Impl::run_handler(const Handler& handler, const httplib::Request& req, httplib::Response& res) {
    try {
        handler(req, res);
    } catch (const Refusal& r) {
        Json body = {{"error", r.text}};
        // A refusal with a code, made by refuse_auth, gets the longer shape; its "code" member is
        // the HTTP status and "error_code" the text code.
        if (!r.code.empty()) {
            body = {{"code", r.status}, {"error_code", r.code}, {"msg", r.text}, {"error", r.text}};
        }
        send_json(res, r.status, body);
    } catch (const std::exception& e) {
        // The exception's text, which may hold database details, goes to the log only; the caller
        // gets a fixed message.
        std::cerr << "devmarket: " << req.method << " " << req.path << " failed: " << e.what() << "\n";
        send_json(res, 500, {{"error", "internal error"}});
    }
}

// Gives the number of rows changed, which seller_heartbeat uses to spot an unknown machine. Like
// rows and row, it turns a database error into an exception that run_handler answers with 500, so
// it belongs in handlers; migrate_and_seed calls db directly because it returns its errors.
int Server::Impl::exec(std::string_view sql, std::initializer_list<db::Param> params) {
    auto r = db.exec(sql, params);
    if (!r) throw std::runtime_error(r.error());
    return *r;
}

std::vector<Json> Server::Impl::rows(std::string_view sql, std::initializer_list<db::Param> params) {
    auto r = db.rows(sql, params);
    if (!r) throw std::runtime_error(r.error());
    return std::move(*r);
}

// An empty optional means that no row matched, which is not an error; a failed query throws.
std::optional<Json> Server::Impl::row(std::string_view sql, std::initializer_list<db::Param> params) {
    auto r = db.row(sql, params);
    if (!r) throw std::runtime_error(r.error());
    return std::move(*r);
}

// Server::~Server has called stop by the time this runs, so no handler still uses the log or the
// folder.
Server::Impl::~Impl() {
    if (faultLog) std::fclose(faultLog);
    // Only a folder that create made for a memory run is removed; the one under the data folder
    // stays. The error code keeps remove_all from throwing inside a destructor.
    if (objectDirTemporary) {
        std::error_code ec;
        fs::remove_all(objectDir, ec);
    }
}

namespace {
// The file is named by the key's hash, 64 hex digits, so slashes or ".." in a key never become
// part of a path and a long key still gives a short name.
fs::path object_file(const fs::path& dir, const std::string& key) {
    return dir / signing::to_hex(signing::sha256(key));
}
}  // namespace

// Streams an upload to disk while hashing and counting it, so the whole body is never held in
// memory. The object appears under its final name only once it is complete; on failure an earlier
// object of the same key stays as it was.
std::expected<Server::Impl::StoredObject, std::string> Server::Impl::store_object(
    const std::string& key, const std::function<bool(httplib::ContentReceiver)>& content) {
    fs::path target = object_file(objectDir, key);
    fs::path partial = target;
    // The random part gives each upload its own partial file, even for the same key.
    partial += "." + signing::random_token(8) + ".part";
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected("cannot write " + partial.string());
    crypto_hash_sha256_state hash;
    crypto_hash_sha256_init(&hash);
    std::uint64_t size = 0;
    bool read = content([&](const char* data, std::size_t length) {
        out.write(data, static_cast<std::streamsize>(length));
        crypto_hash_sha256_update(&hash, reinterpret_cast<const unsigned char*>(data), length);
        size += length;
        // A failed write returns false, which stops the reader instead of taking in the rest of
        // the body.
        return static_cast<bool>(out);
    });
    // Closing flushes the last bytes, so the test below also catches a disk that fills up at the
    // end.
    out.close();
    std::error_code ec;
    if (!read || !out) {
        fs::remove(partial, ec);
        return std::unexpected(read ? "cannot write " + partial.string() : "the upload ended early");
    }
    // Both names lie in the same folder, so the rename replaces the old file in one step and a
    // reader sees either the old object or the new one.
    fs::rename(partial, target, ec);
    if (ec) {
        fs::remove(partial, ec);
        return std::unexpected("cannot store " + target.string());
    }
    std::string digest(crypto_hash_sha256_BYTES, '\0');
    crypto_hash_sha256_final(&hash, reinterpret_cast<unsigned char*>(digest.data()));
    // The tag is the first 32 of the hash's 64 hex digits inside double quotes, 34 characters in
    // total; the quotes are part of an HTTP entity tag.
    return StoredObject{"\"" + signing::to_hex(digest).substr(0, 32) + "\"", size};
}

// Loads the whole object into memory; nullopt means that no file for this key could be opened.
std::optional<std::string> Server::Impl::read_object(const std::string& key) const {
    std::ifstream in(object_file(objectDir, key), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream data;
    data << in.rdbuf();
    return data.str();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { stop(); }

// Each step returns its error at once, and what was built so far is released with impl. No port is
// opened here; that is left to start.
std::expected<std::unique_ptr<Server>, std::string> Server::create(Config config) {
    std::string secret = config.jwtSecret;
    std::string db_path = ":memory:";
    if (!config.memory) {
        if (config.dataDir.empty()) return std::unexpected("no data folder given");
        std::error_code ec;
        fs::create_directories(config.dataDir, ec);
        if (ec) return std::unexpected("cannot create " + config.dataDir + ": " + ec.message());
        ::chmod(config.dataDir.c_str(), 0700);
        db_path = (fs::path(config.dataDir) / "devmarket.sqlite3").string();
        // A secret from the configuration wins over the file. Otherwise the saved one is reused,
        // so that tokens signed before a restart still verify after it.
        if (secret.empty()) {
            fs::path secret_file = fs::path(config.dataDir) / "jwt-secret";
            // A file shorter than 32 bytes is treated like a missing one and replaced, since the
            // length check below would reject its content.
            if (auto existing = read_file(secret_file); existing && existing->size() >= 32) {
                secret = *existing;
            } else {
                secret = signing::random_token(48);
                if (!write_private_file(secret_file, secret))
                    return std::unexpected("cannot write " + secret_file.string());
            }
        }
    }
    // Reached without a secret only in a memory run, where a fresh one is made and not saved.
    if (secret.empty()) secret = signing::random_token(48);
    if (secret.size() < 32) return std::unexpected("the token secret must be at least 32 characters");

    auto database = db::Database::open(db_path);
    if (!database) return std::unexpected(database.error());
    // config is moved from here on, so the code below must read impl->config.
    auto impl = std::make_unique<Impl>(std::move(config), std::move(*database), std::move(secret));
    if (impl->config.memory) {
        std::string pattern = (fs::temp_directory_path() / "devmarket-objects-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so pattern holds the real folder name
        // afterwards.
        if (!::mkdtemp(pattern.data())) return std::unexpected("cannot create a folder for storage objects");
        impl->objectDir = pattern;
        // Set as soon as the folder exists, so ~Impl also removes it when a later step fails.
        impl->objectDirTemporary = true;
    } else {
        impl->objectDir = fs::path(impl->config.dataDir) / "objects";
        std::error_code ec;
        fs::create_directories(impl->objectDir, ec);
        if (ec) return std::unexpected("cannot create " + impl->objectDir.string() + ": " + ec.message());
    }
    // Must come before the credentials file is written, because it fills in seed.
    if (auto r = impl->migrate_and_seed(); !r) return std::unexpected(r.error());
    if (!impl->config.faultSpec.empty()) {
        auto rates = faults::parse_fault_rules(impl->config.faultSpec);
        if (!rates) return std::unexpected("--faults: " + rates.error());
        if (!impl->config.faultLog.empty()) {
            // Opening with "w" empties an earlier log. ~Impl closes the file, so the injector must
            // not outlive the Impl.
            impl->faultLog = std::fopen(impl->config.faultLog.c_str(), "w");
            if (!impl->faultLog) return std::unexpected("cannot write " + impl->config.faultLog);
        }
        impl->faults = std::make_unique<faults::Injector>(std::move(*rates), impl->config.faultSeed, impl->faultLog);
    }

    // The passwords are filled in only by the start that created the accounts. On later starts
    // this is skipped and the existing file is left alone.
    if (!impl->config.memory && !impl->seed.demoPassword.empty()) {
        Json credentials = {{"demo", {{"email", impl->seed.demoEmail}, {"password", impl->seed.demoPassword}}},
                            {"seller", {{"email", impl->seed.sellerEmail}, {"password", impl->seed.sellerPassword}}}};
        fs::path file = fs::path(impl->config.dataDir) / "demo-credentials.json";
        if (!write_private_file(file, credentials.dump(2) + "\n"))
            return std::unexpected("cannot write " + file.string());
    }

    // The https listener's certificate: kept in the data folder, or made afresh for a memory run.
    std::optional<tls::Pem> pem;
    if (!impl->config.memory) {
        fs::path cert = fs::path(impl->config.dataDir) / "tls-cert.pem";
        fs::path key = fs::path(impl->config.dataDir) / "tls-key.pem";
        auto c = read_file(cert);
        auto k = read_file(key);
        // Key and certificate must belong together, so if either file is missing a new pair is
        // made.
        if (c && k) pem = tls::Pem{*c, *k};
    }
    if (!pem) {
        auto made = tls::make_self_signed();
        if (!made) return std::unexpected(made.error());
        pem = *made;
        if (!impl->config.memory) {
            write_private_file(fs::path(impl->config.dataDir) / "tls-cert.pem", pem->certificate);
            write_private_file(fs::path(impl->config.dataDir) / "tls-key.pem", pem->privateKey);
        }
    }
    auto credentials = tls::read_pem(*pem);
    if (!credentials) return std::unexpected(credentials.error());
    // OpenSSL takes its own references to the certificate and key, so both may be freed when this
    // function returns.
    impl->https = std::make_unique<httplib::SSLServer>(credentials->certificate.get(), credentials->key.get());
    if (!impl->https->is_valid()) return std::unexpected("tls: the https listener cannot be set up");

    // Both listeners get the same checks, limits and headers; a setting added to only one would
    // make them answer differently.
    for (httplib::Server* server :
         {static_cast<httplib::Server*>(&impl->http), static_cast<httplib::Server*>(impl->https.get())}) {
        server->set_payload_max_length(storage_body_cap);
        server->set_pre_routing_handler(check_request);
        // Browsers keep several idle keep-alive connections open, each holding a worker thread.
        server->new_task_queue = [] { return new httplib::ThreadPool(32); };
        server->set_post_routing_handler(
            [](const httplib::Request& req, httplib::Response& res) { add_cors(req, res); });
        // Preflights get their headers from the post-routing handler like every other answer.
        server->Options(".*", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
        // httplib calls this for error statuses. An answer that already has a body, such as one
        // from send_json, is kept; only bare ones get a JSON text.
        server->set_error_handler([](const httplib::Request&, httplib::Response& res) {
            if (!res.body.empty()) return;
            send_json(res, res.status, {{"error", res.status == 404 ? "no such endpoint" : "request refused"}});
        });
    }
    impl->register_routes();
    impl->register_object_routes(impl->http);
    // The https listener gets the object routes, while register_routes above goes through route to
    // http.
    impl->register_object_routes(*impl->https);
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

// Binds both ports before starting either thread, so a port already in use is reported to the
// caller and no thread is left running.
std::expected<void, std::string> Server::start() {
    auto& i = *impl_;
    if (i.config.port == 0) {
        i.boundPort = i.http.bind_to_any_port("127.0.0.1");
    } else if (i.http.bind_to_port("127.0.0.1", i.config.port)) {
        i.boundPort = i.config.port;
    }
    if (i.boundPort <= 0) return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(i.config.port));
    // A negative tlsPort means "next to the http port": 8080 gives 8081. If the http port is 0,
    // the https port is left to the system as well.
    int tls = i.config.tlsPort >= 0 ? i.config.tlsPort : (i.config.port == 0 ? 0 : i.config.port + 1);
    if (tls == 0) {
        i.boundTlsPort = i.https->bind_to_any_port("127.0.0.1");
    } else if (i.https->bind_to_port("127.0.0.1", tls)) {
        i.boundTlsPort = tls;
    }
    if (i.boundTlsPort <= 0) return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(tls) + " (https)");
    // The threads hold a reference to the Impl, so stop must join them before it is destroyed.
    i.httpThread = std::thread([&i] { i.http.listen_after_bind(); });
    i.httpsThread = std::thread([&i] { i.https->listen_after_bind(); });
    // Both sockets are bound and listening; wait until the accept loops run so the caller's
    // "listening" line is true.
    for (int n = 0; n < 500 && !(i.http.is_running() && i.https->is_running()); ++n)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The wait above is bounded at 500 steps of 2 ms, about one second.
    return {};
}

// Both listeners are told to stop before either thread is joined. A second call finds nothing
// joinable, so calling it by hand before the destructor runs is fine.
void Server::stop() {
    if (!impl_) return;
    impl_->http.stop();
    if (impl_->https) impl_->https->stop();
    if (impl_->httpThread.joinable()) impl_->httpThread.join();
    if (impl_->httpsThread.joinable()) impl_->httpsThread.join();
}

// Holds the port really bound, which matters when the configuration asked for port 0; meaningful
// only after start.
int Server::port() const { return impl_->boundPort; }
int Server::tls_port() const { return impl_->boundTlsPort; }
// The passwords are empty unless this start created the accounts. The reference is valid as long
// as the Server.
const SeedInfo& Server::seed() const { return impl_->seed; }

// ---- helpers shared by the route files ----

void send_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    // Texts echoed from a request may hold bytes that are not UTF-8; they are replaced, not fatal.
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

// Never returns. It relies on run_handler to catch the Refusal, so code that runs outside it, such
// as check_request, must use send_json instead.
void refuse(int status, std::string text) { throw Refusal{status, std::move(text), {}}; }

// Takes the code before the text, while Refusal stores the text first.
void refuse_auth(int status, std::string code, std::string text) {
    throw Refusal{status, std::move(text), std::move(code)};
}

// Refuses with 400 unless the body parses and is an object, so callers can look up members without
// checking the type.
Json body_object(const httplib::Request& req) {
    auto parsed = velotrix::json::parse(req.body);
    if (!parsed) refuse(400, "malformed JSON: " + parsed.error());
    if (!parsed->is_object()) refuse(400, "the request body must be a JSON object");
    return std::move(*parsed);
}

// The reference points into body, which must outlive it.
const Json& need_member(const Json& body, std::string_view key) {
    const Json* v = velotrix::json::member(body, key);
    if (!v) refuse(400, velotrix::json::missing_field(key));
    return *v;
}

std::string need_string(const Json& body, std::string_view key) { return need<std::string>(body, key); }

std::optional<std::string> opt_string(const Json& body, std::string_view key) {
    return optional_member<std::string>(body, key);
}

// Accepts 0 up to and including max; a caller that cannot use zero handles it itself, as
// register_seller does. With max 64, 64 passes and 65 is refused with 400.
std::uint64_t need_uint(const Json& body, std::string_view key, std::uint64_t max) {
    const Json& v = need_member(body, key);
    // What is no u64 is no u32 either; a narrow member is described as the u32 it is.
    if (max <= 0xffffffffu && !velotrix::json::decode<std::uint64_t>(v)) return decode_member<std::uint32_t>(v, key);
    auto n = decode_member<std::uint64_t>(v, key);
    if (n > max) refuse(400, std::string(key) + ": " + velotrix::json::invalid_value(v, "a smaller number"));
    return n;
}

double need_number(const Json& body, std::string_view key) { return need<double>(body, key); }

std::optional<double> opt_number(const Json& body, std::string_view key) { return optional_member<double>(body, key); }

// For names that become a single path segment: one to 255 bytes, no separators, no control
// characters, and neither "." nor "..".
void check_name(std::string_view name, std::string_view what) {
    bool bad = name.empty() || name.size() > 255 || name == "." || name == "..";
    // Read as unsigned char so that UTF-8 bytes from 0x80 up do not turn negative and count as
    // control characters.
    for (unsigned char c : name) bad = bad || c < 0x20 || c == 0x7f || c == '/' || c == '\\';
    // Only the first 80 bytes are echoed. The cut may split a UTF-8 character, which send_json
    // then replaces.
    if (bad) refuse(400, "invalid " + std::string(what) + " \"" + std::string(name.substr(0, 80)) + "\"");
}

std::string bare_chunk_key(std::string_view key) {
    while (key.rfind("CHUNK#", 0) == 0) key.remove_prefix(6);
    // Repeated prefixes are gone by now: "CHUNK#CHUNK#7" gives "7", and a key without the prefix
    // comes back unchanged.
    return std::string(key);
}

// Accepts 1 to 128 characters; an empty text is refused.
bool is_token_chars(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    for (unsigned char c : text)
        if (!(std::isalnum(c) || c == '-' || c == '_')) return false;
    return true;
}

std::string iso_time(std::int64_t unix_seconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    // gmtime_r fills the local tm, where gmtime would share one buffer between the listeners'
    // threads. Zero gives "1970-01-01T00:00:00Z".
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

// Without a prefix the result is a UUID, otherwise the prefix and 16 hex digits: "seller_" gives
// 23 characters.
std::string random_id(std::string_view prefix) {
    std::string raw = signing::to_hex(signing::sha256(signing::random_token(16))).substr(0, 32);
    if (prefix.empty()) {
        // UUID layout for user ids, as the sign-in client expects.
        return raw.substr(0, 8) + "-" + raw.substr(8, 4) + "-4" + raw.substr(13, 3) + "-a" + raw.substr(17, 3) + "-" +
               raw.substr(20, 12);
    }
    return std::string(prefix) + raw.substr(0, 16);
}

// Works in one pass over the input, so the ampersands it writes are not escaped again: a<b&c
// becomes a&lt;b&amp;c. Both quote characters are covered, so the result also fits inside a quoted
// attribute.
std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// Uses the renderer's own naming, so that names made here match its files.
std::string frame_name(std::uint64_t frame) { return matching::frame_file_name(frame); }

}  // namespace velotrix::devmarket
