#pragma once
// Shared pieces of the stand-in's route handlers. One mutex serialises every handler: the stand-in
// favours simple, obviously consistent state over throughput.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <httplib.h>

#include "common/json.hpp"
#include "common/json_fields.hpp"
#include "db.hpp"
#include "faults.hpp"
#include "lifecycle.hpp"
#include "server.hpp"
#include "signing.hpp"

namespace velotrix::devmarket {

using velotrix::json::Json;

struct Caller {
    std::string userId;
    std::string email;
    std::string sessionId;  // sign-in session
};

// Thrown inside a handler to answer with an error; caught by the route wrapper. Keeps the many
// validation steps of a handler flat.
struct Refusal {
    int status;
    std::string text;
    std::string code;  // sign-in service error code; empty for marketplace routes
};

// A Google sign-in waiting on the stand-in's account page for the user to choose and confirm.
struct AuthorizeRequest {
    std::string redirect;
    std::string challenge;  // empty: implicit flow
    std::string method;
    std::int64_t createdAt = 0;
};

struct Server::Impl {
    Config config;
    db::Database db;
    std::string jwtSecret;
    signing::UrlSigner signer;
    SeedInfo seed;
    std::mutex mutex;
    httplib::Server http;
    std::unique_ptr<httplib::SSLServer> https;
    std::thread httpThread;
    std::thread httpsThread;
    std::map<std::string, AuthorizeRequest> authorizeRequests;  // by the page's one-time request id
    int boundPort = 0;
    int boundTlsPort = 0;
    std::unique_ptr<faults::Injector> faults;  // null unless faults were asked for
    std::FILE* faultLog = nullptr;

    // The fault of this exchange, with latency and stalls already served; None without a fault mode.
    faults::Decision take_fault(const httplib::Request& req);
    // Sends an answer back to the queue when its lease ran out (called under the mutex).
    void expire_leases();

    Impl(Config c, db::Database d, std::string secret)
        : config(std::move(c)),
          db(std::move(d)),
          jwtSecret(std::move(secret)),
          signer(signing::hmac_sha256(jwtSecret, "devmarket storage url signing")) {}

    std::int64_t now() const;
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(boundPort); }
    std::vector<std::string> sign_in_returns() const;
    std::string tls_base_url() const { return "https://127.0.0.1:" + std::to_string(boundTlsPort); }
    // A secret derived from the server key, so per-session credentials need not be stored.
    std::string derived_secret(std::string_view purpose, std::string_view id) const;

    // Registers a handler that runs under the mutex with errors turned into JSON answers.
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    void route(const char* method, const std::string& pattern, Handler handler);
    void route_on(httplib::Server& server, const char* method, const std::string& pattern, Handler handler);
    // Runs a handler with its refusals and failures turned into answers; the caller holds the mutex.
    static void run_handler(const Handler& handler, const httplib::Request& req, httplib::Response& res);

    // Bearer check of every marketplace call marked "bearer".
    Caller require_caller(const httplib::Request& req, bool auth_style = false);
    std::optional<Caller> optional_caller(const httplib::Request& req);

    std::expected<void, std::string> migrate_and_seed();
    // Route handlers are members named after what they do; each domain file registers its own from
    // a table, in the order they are matched.
    using RouteHandler = void (Impl::*)(const httplib::Request&, httplib::Response&);
    struct RouteEntry {
        const char* method;
        const char* pattern;
        RouteHandler handler;
    };
    void add_routes(std::span<const RouteEntry> routes);
    void register_routes();

    // Sign-in (auth_routes.cpp)
    void register_auth_routes();
    // Issues a session: a new sign-in session row unless one is given (refresh keeps its session).
    Json issue_session(const std::string& user_id, std::string session_id, std::string_view method);
    void auth_settings(const httplib::Request& req, httplib::Response& res);
    void auth_health(const httplib::Request& req, httplib::Response& res);
    void sign_up(const httplib::Request& req, httplib::Response& res);
    void issue_token(const httplib::Request& req, httplib::Response& res);
    void get_user(const httplib::Request& req, httplib::Response& res);
    void update_user(const httplib::Request& req, httplib::Response& res);
    void sign_out(const httplib::Request& req, httplib::Response& res);
    void authorize_page(const httplib::Request& req, httplib::Response& res);
    void confirm_authorize(const httplib::Request& req, httplib::Response& res);

    // Credits and checkout (credit_routes.cpp)
    void register_credit_routes();
    void get_credits(const httplib::Request& req, httplib::Response& res);
    void get_ledger(const httplib::Request& req, httplib::Response& res);
    void get_packs(const httplib::Request& req, httplib::Response& res);
    void start_checkout(const httplib::Request& req, httplib::Response& res);
    // The order's return token is its capability: the checkout page, the Pay button and the status
    // read all need it, whether or not a sign-in travels along.
    Json order_for(const std::string& id, const std::string& token);
    void get_order(const httplib::Request& req, httplib::Response& res);
    void checkout_page(const httplib::Request& req, httplib::Response& res);
    void pay_checkout(const httplib::Request& req, httplib::Response& res);

    // Catalogues, GPU search and rented sessions (session_routes.cpp)
    void register_session_routes();
    void workstation_apps(const httplib::Request& req, httplib::Response& res);
    void play_games(const httplib::Request& req, httplib::Response& res);
    void search_gpus(const httplib::Request& req, httplib::Response& res);
    Json owned_session(const Caller& caller, const std::string& id);
    void save_session(const std::string& id, const lifecycle::Session& s);
    // Settles what the session owes up to now; ends it when the credits run out.
    void settle_session(const Json& row_, lifecycle::Session& s, std::string_view reason = "session-usage");
    Json session_view(const Json& r, const lifecycle::Session& s);
    void start_session(const httplib::Request& req, httplib::Response& res);
    void list_sessions(const httplib::Request& req, httplib::Response& res);
    void get_session(const httplib::Request& req, httplib::Response& res);
    void tick_session(const httplib::Request& req, httplib::Response& res);
    void end_session(const httplib::Request& req, httplib::Response& res);
    void pause_session(const httplib::Request& req, httplib::Response& res);
    void resume_session(const httplib::Request& req, httplib::Response& res);
    void workstation_open_project(const httplib::Request& req, httplib::Response& res);
    static std::string stand_in_page(const std::string& title, const std::string& text);
    void tunnel_page(const httplib::Request& req, httplib::Response& res);

    // Capsule snapshots and project uploads (snapshot_routes.cpp)
    void register_snapshot_routes();
    void start_snapshot(const httplib::Request& req, httplib::Response& res);
    void complete_snapshot(const httplib::Request& req, httplib::Response& res);
    void project_upload_url(const httplib::Request& req, httplib::Response& res);

    // Render jobs and chunks (job_routes.cpp)
    void register_job_routes();
    Json owned_job(const Caller& caller, const std::string& job_id);
    // The caller may act for the seller a chunk was handed to.
    bool works_on(const Caller& caller, const std::string& job_id, std::optional<std::string> chunk);
    void refresh_job_state(const std::string& job_id);
    void create_job(const httplib::Request& req, httplib::Response& res);
    void save_plan(const httplib::Request& req, httplib::Response& res);
    void get_job(const httplib::Request& req, httplib::Response& res);
    void set_chunk_state(const httplib::Request& req, httplib::Response& res);

    // Storage URLs and objects (storage_routes.cpp)
    void register_storage_routes();
    void upload_url(const httplib::Request& req, httplib::Response& res);
    void download_url(const httplib::Request& req, httplib::Response& res);

    // Sellers and their assignments (seller_routes.cpp)
    void register_seller_routes();
    void register_seller(const httplib::Request& req, httplib::Response& res);
    void seller_heartbeat(const httplib::Request& req, httplib::Response& res);
    void available_sellers(const httplib::Request& req, httplib::Response& res);
    void next_assignment(const httplib::Request& req, httplib::Response& res);

    // Reports, events and the index (event_routes.cpp)
    void register_event_routes();
    void crash_report(const httplib::Request& req, httplib::Response& res);
    void analytics_event(const httplib::Request& req, httplib::Response& res);
    void share_interest(const httplib::Request& req, httplib::Response& res);
    void service_index(const httplib::Request& req, httplib::Response& res);
    std::string signed_object_key(const httplib::Request& req, const char* method);
    void get_object(const httplib::Request& req, httplib::Response& res);
    void put_object(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& content);
    void register_object_routes(httplib::Server& server);

    // Database helpers that turn a database failure into a 500 answer.
    int exec(std::string_view sql, std::initializer_list<db::Param> params = {});
    std::vector<Json> rows(std::string_view sql, std::initializer_list<db::Param> params = {});
    std::optional<Json> row(std::string_view sql, std::initializer_list<db::Param> params = {});

    // Storage objects live as files in `objectDir`, named by a digest of their key; the database
    // holds their ETag and size. A memory run keeps them in a private temporary folder.
    std::filesystem::path objectDir;
    bool objectDirTemporary = false;
    struct StoredObject {
        std::string etag;
        std::uint64_t size = 0;
    };
    // Streams an upload into place (replacing any earlier object of the key); needs no lock.
    std::expected<StoredObject, std::string> store_object(const std::string& key,
                                                          const std::function<bool(httplib::ContentReceiver)>& content);
    std::optional<std::string> read_object(const std::string& key) const;
    ~Impl();

    double balance(const std::string& user_id);
    // `frames`: how many frames a render's earnings pay for; none for any other entry.
    void add_credit(const std::string& user_id, double delta, std::string_view reason, std::string_view session_id,
                    std::optional<std::int64_t> frames = std::nullopt);
};

// Ends the connection of this request at once, with no answer (a reset fault).
void reset_connection(const httplib::Request& req);

// Answer helpers.
void send_json(httplib::Response& res, int status, const Json& body);
[[noreturn]] void refuse(int status, std::string text);
[[noreturn]] void refuse_auth(int status, std::string code, std::string text);

// Body and member readers: json::member finds a member and json::decode reads it. Failures refuse
// with 400: a missing member with the reader's text, a bad one with "key: " and the description.
Json body_object(const httplib::Request& req);
const Json& need_member(const Json& body, std::string_view key);

template <class T>
T decode_member(const Json& value, std::string_view key) {
    auto decoded = velotrix::json::decode<T>(value);
    if (!decoded) refuse(400, std::string(key) + ": " + decoded.error());
    return std::move(*decoded);
}

template <class T>
T need(const Json& body, std::string_view key) {
    return decode_member<T>(need_member(body, key), key);
}

// Absent or null gives none.
template <class T>
std::optional<T> optional_member(const Json& body, std::string_view key) {
    const Json* v = velotrix::json::member(body, key);
    if (!v || v->is_null()) return std::nullopt;
    return decode_member<T>(*v, key);
}

std::string need_string(const Json& body, std::string_view key);
std::optional<std::string> opt_string(const Json& body, std::string_view key);
// At most `max`; a larger number is refused as "a smaller number".
std::uint64_t need_uint(const Json& body, std::string_view key, std::uint64_t max);
double need_number(const Json& body, std::string_view key);
std::optional<double> opt_number(const Json& body, std::string_view key);

// Object names inside a job or session: no separators, no dot segments, no control characters.
void check_name(std::string_view name, std::string_view what);
// Chunk keys accept "0000" and "CHUNK#0000"; answers the bare key.
std::string bare_chunk_key(std::string_view key);
bool is_token_chars(std::string_view text);

std::string iso_time(std::int64_t unix_seconds);
std::string random_id(std::string_view prefix);
std::string frame_name(std::uint64_t frame);

// A rented session's billing state from its row.
lifecycle::Session session_state(const Json& session_row);
// Where a chunk's rendered frame is stored.
std::string output_key(const std::string& job, const std::string& chunk, const std::string& name);
std::string html_escape(std::string_view text);

// A sign-in redirect target: the program's own return link, or a page of one of `page_origins`
// ("http://127.0.0.1:1420"). Parsed, not prefix-matched: "http://localhost:1@evil.example/" names
// evil.example; any other port of this machine is another program's.
bool allowed_redirect(std::string_view url, const std::vector<std::string>& page_origins);

}  // namespace velotrix::devmarket
