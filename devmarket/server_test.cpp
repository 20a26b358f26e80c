#include "devmarket/server.hpp"

#include <atomic>
#include <filesystem>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "common/json.hpp"
#include "devmarket/server_internal.hpp"
#include "devmarket/signing.hpp"

namespace velotrix::devmarket {
namespace {

using velotrix::json::Json;

struct Reply {
    int status = 0;
    Json body;
    httplib::Headers headers;
};

// One stand-in for the whole suite (password hashing makes starting it slow); every test signs up
// its own user so tests do not share balances, jobs or sessions.
class ServerTest : public ::testing::Test {
protected:
    static inline std::atomic<std::int64_t> clock{1'800'000'000};
    static inline std::unique_ptr<Server> server;
    static inline int counter = 0;

    static void SetUpTestSuite() {
        Config config;
        config.memory = true;
        config.port = 0;
        config.tlsPort = 0;
        config.bootSeconds = 10;
        config.tokenLifetime = 86400;
        config.clock = [] { return clock.load(); };
        auto made = Server::create(config);
        ASSERT_TRUE(made) << made.error();
        server = std::move(*made);
        auto started = server->start();
        ASSERT_TRUE(started) << started.error();
    }
    static void TearDownTestSuite() { server.reset(); }

    httplib::Client client() {
        httplib::Client c("127.0.0.1", server->port());
        c.set_read_timeout(30);
        return c;
    }

    Reply call(const std::string& method, const std::string& path, const std::string& token = "",
               const std::optional<Json>& body = std::nullopt, const std::string& raw = "") {
        auto c = client();
        httplib::Headers headers;
        if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
        std::string text = body ? body->dump() : raw;
        httplib::Result r(nullptr, httplib::Error::Unknown);
        if (method == "GET")
            r = c.Get(path, headers);
        else if (method == "POST")
            r = c.Post(path, headers, text, "application/json");
        else if (method == "PUT")
            r = c.Put(path, headers, text, "application/json");
        else if (method == "DELETE")
            r = c.Delete(path, headers);
        EXPECT_TRUE(r) << method << " " << path;
        if (!r) return {};
        Reply reply{r->status, Json(), r->headers};
        if (!r->body.empty()) {
            auto parsed = velotrix::json::parse(r->body);
            reply.body = parsed ? *parsed : Json(r->body);
        }
        return reply;
    }

    // A signed-up user's session (fresh account with its trial credits).
    Json sign_up() {
        std::string email = "user" + std::to_string(++counter) + "@example.test";
        auto r = call("POST", "/auth/v1/signup", "", Json{{"email", email}, {"password", "password-" + email}});
        EXPECT_EQ(r.status, 200) << r.body.dump();
        return r.body;
    }
    std::string token_of(const Json& session) { return session.value("access_token", ""); }
    std::string seed_email() { return server->seed().demoEmail; }
    std::string seed_password() { return server->seed().demoPassword; }

    // A job of one chunk "0000" of frames first..last, its scene in storage, queued for any seller.
    std::string queued_job(const std::string& buyer, int first, int last) {
        auto job = call("POST", "/jobs", buyer,
                        Json{{"kind", "render"},
                             {"engine", "blender"},
                             {"frameStart", first},
                             {"frameEnd", last},
                             {"sceneName", "s.blend"}});
        std::string id = job.body["id"];
        auto up =
            call("POST", "/storage/upload-url", buyer, Json{{"jobId", id}, {"kind", "input"}, {"name", "s.blend"}});
        EXPECT_EQ(client().Put(path_of(up.body["url"]), "scene", "application/octet-stream")->status, 200);
        Json plan = {{"quoteTotal", 0},
                     {"chunks",
                      {{{"chunkSk", "0000"},
                        {"chunkId", "c0"},
                        {"sellerId", nullptr},
                        {"unitStart", first},
                        {"unitEnd", last}}}}};
        EXPECT_EQ(call("POST", "/jobs/" + id + "/plan", buyer, plan).status, 200);
        return id;
    }
    Json registration(const std::string& machine, int slots) {
        return {{"gpuName", "NVIDIA GeForce RTX 4070"}, {"vendor", "nvidia"},   {"benchmark", 62}, {"vramMb", 12282},
                {"maxConcurrentChunks", slots},         {"machineId", machine}, {"os", "linux"}};
    }

    // Moves a URL from the stand-in onto its path ("http://127.0.0.1:N/x?y" -> "/x?y").
    std::string path_of(const std::string& url) {
        auto p = url.find('/', url.find("//") + 2);
        return url.substr(p);
    }
};

TEST_F(ServerTest, SignUpSignInRefreshAndSignOut) {
    Json session = sign_up();
    for (const char* key : {"access_token", "refresh_token", "expires_in", "expires_at", "user"})
        EXPECT_TRUE(session.contains(key)) << key;
    EXPECT_EQ(session["token_type"], "bearer");
    EXPECT_EQ(session["user"]["aud"], "authenticated");
    EXPECT_EQ(session["user"]["identities"].size(), 1u);
    std::string email = session["user"]["email"];

    auto me = call("GET", "/auth/v1/user", token_of(session));
    EXPECT_EQ(me.status, 200);
    EXPECT_EQ(me.body["email"], email);

    // Signing up again with the same address answers a user with no identities and no session.
    auto again = call("POST", "/auth/v1/signup", "", Json{{"email", email}, {"password", "whatever-else"}});
    EXPECT_EQ(again.status, 200);
    EXPECT_TRUE(again.body["identities"].empty());
    EXPECT_FALSE(again.body.contains("access_token"));

    auto wrong =
        call("POST", "/auth/v1/token?grant_type=password", "", Json{{"email", email}, {"password", "nope-nope"}});
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(wrong.body["error_code"], "invalid_credentials");
    EXPECT_EQ(wrong.body["msg"], "Invalid login credentials");

    auto signed_in = call("POST", "/auth/v1/token?grant_type=password", "",
                          Json{{"email", email}, {"password", "password-" + email}});
    ASSERT_EQ(signed_in.status, 200);

    auto refreshed = call("POST", "/auth/v1/token?grant_type=refresh_token", "",
                          Json{{"refresh_token", signed_in.body["refresh_token"]}});
    ASSERT_EQ(refreshed.status, 200);
    EXPECT_NE(refreshed.body["refresh_token"], signed_in.body["refresh_token"]);
    clock += 11;
    auto reused = call("POST", "/auth/v1/token?grant_type=refresh_token", "",
                       Json{{"refresh_token", signed_in.body["refresh_token"]}});
    EXPECT_EQ(reused.status, 400) << "a rotated refresh token is spent once its grace period is over";

    // Metadata update merges into what is there.
    auto updated = call("PUT", "/auth/v1/user", token_of(refreshed.body),
                        Json{{"data", {{"onboarded", true}, {"role", "render"}}}});
    ASSERT_EQ(updated.status, 200);
    EXPECT_EQ(updated.body["user_metadata"]["role"], "render");

    auto out = call("POST", "/auth/v1/logout?scope=local", token_of(refreshed.body));
    EXPECT_EQ(out.status, 204);
    EXPECT_EQ(call("GET", "/auth/v1/user", token_of(refreshed.body)).status, 401)
        << "the signed-out session's token is dead";
    EXPECT_EQ(call("GET", "/credits", token_of(refreshed.body)).status, 401);
    EXPECT_EQ(call("POST", "/auth/v1/token?grant_type=refresh_token", "",
                   Json{{"refresh_token", refreshed.body["refresh_token"]}})
                  .status,
              400);
    EXPECT_EQ(call("GET", "/credits", token_of(session)).status, 200) << "other sessions stay signed in";
}

// The one-time request id the stand-in's account page carries in its form.
std::string request_id_of(const std::string& page) {
    const std::string marker = "name=\"request\" value=\"";
    auto at = page.find(marker);
    if (at == std::string::npos) return {};
    at += marker.size();
    return page.substr(at, page.find('"', at) - at);
}

TEST_F(ServerTest, GoogleStandInAsksForTheAccountThenRedirectsWithCodeForPkceExchange) {
    const std::string verifier = "verifier-0123456789-0123456789-0123456789";
    const std::string challenge = signing::base64url(signing::sha256(verifier));
    Json other = sign_up();
    const std::string other_email = other["user"]["email"];
    auto c = client();
    auto authorize = [&](const std::string& extra) {
        return c.Get(
            "/auth/v1/authorize?provider=google&redirect_to=" + signing::url_encode("velotrix://auth-callback") +
            "&code_challenge=" + challenge + "&code_challenge_method=s256" + extra);
    };
    auto confirm = [&](const std::string& id, const std::string& email, const std::string& password,
                       const char* action = "continue") {
        return c.Post("/auth/v1/authorize",
                      "request=" + signing::url_encode(id) + "&email=" + signing::url_encode(email) +
                          "&password=" + signing::url_encode(password) + "&action=" + action,
                      "application/x-www-form-urlencoded");
    };

    // A hint only fills in the account: nothing is signed in until the page is confirmed.
    auto page = authorize("&login_hint=" + signing::url_encode(other_email));
    ASSERT_TRUE(page);
    ASSERT_EQ(page->status, 200);
    EXPECT_NE(page->body.find("value=\"" + other_email + "\""), std::string::npos);
    EXPECT_EQ(page->get_header_value("X-Frame-Options"), "DENY");
    std::string id = request_id_of(page->body);
    ASSERT_FALSE(id.empty());
    auto wrong = confirm(id, other_email, "not-the-password");
    EXPECT_EQ(wrong->status, 401) << "the account is confirmed with its password";
    EXPECT_EQ(wrong->get_header_value("Location"), "");
    EXPECT_EQ(confirm("forged-request-id", other_email, "password-" + other_email)->status, 400);

    auto chosen = confirm(id, seed_email(), seed_password());
    ASSERT_EQ(chosen->status, 303);
    std::string location = chosen->get_header_value("Location");
    ASSERT_EQ(location.rfind("velotrix://auth-callback?code=", 0), 0u) << location;
    std::string code = location.substr(location.find("code=") + 5);
    EXPECT_EQ(confirm(id, seed_email(), seed_password())->status, 400) << "a page is confirmed once";

    auto bad = call("POST", "/auth/v1/token?grant_type=pkce", "",
                    Json{{"auth_code", code}, {"code_verifier", "another-verifier"}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body["error_code"], "bad_code_verifier");
    auto spent =
        call("POST", "/auth/v1/token?grant_type=pkce", "", Json{{"auth_code", code}, {"code_verifier", verifier}});
    EXPECT_EQ(spent.status, 404) << "a code is good for one exchange";

    id = request_id_of(authorize("")->body);
    location = confirm(id, seed_email(), seed_password())->get_header_value("Location");
    code = location.substr(location.find("code=") + 5);
    auto ok =
        call("POST", "/auth/v1/token?grant_type=pkce", "", Json{{"auth_code", code}, {"code_verifier", verifier}});
    ASSERT_EQ(ok.status, 200) << ok.body.dump();
    EXPECT_EQ(ok.body["user"]["email"], "demo@velotrix.local");

    id = request_id_of(authorize("")->body);
    auto cancelled = confirm(id, "", "", "cancel");
    ASSERT_EQ(cancelled->status, 303);
    EXPECT_EQ(cancelled->get_header_value("Location").rfind("velotrix://auth-callback?error=access_denied", 0), 0u);

    auto binary = c.Get("/auth/v1/authorize?provider=%FF%FE");
    EXPECT_EQ(binary->status, 400) << "a provider name that is not UTF-8 is echoed safely";
}

TEST_F(ServerTest, GoogleStandInSendsBackOnlyToTheProgramOrItsPages) {
    const std::vector<std::string> pages{"http://127.0.0.1:1420", "http://localhost:1420", "http://127.0.0.1:5173",
                                         "http://[::1]:8080", "http://localhost"};
    for (auto [redirect, allowed] : std::initializer_list<std::pair<const char*, bool>>{
             {"velotrix://auth-callback", true},
             {"velotrix://auth-callback?x=1", true},
             {"velotrix://other", false},
             {"velotrix://auth-callbacks", false},
             {"http://localhost", true},
             {"http://localhost:1420/", true},
             {"http://127.0.0.1:5173/?x=1#y", true},
             {"http://[::1]:8080/cb", true},
             {"http://LOCALHOST/", true},
             {"http://127.0.0.1:9/", false},
             {"http://localhost:5173/", false},
             {"http://localhost:1@evil.example/", false},
             {"http://localhost@evil.example/", false},
             {"http://localhost.evil.example/", false},
             {"http://127.0.0.1.evil.example:80/", false},
             {"http://localhost:99999/", false},
             {"http://localhost:/", false},
             {"http://localhost:80x/", false},
             {"http://localhost\\@evil.example/", false},
             {"https://evil.example/cb", false},
             {"https://localhost/", false},
             {"javascript:alert(1)", false},
         }) {
        EXPECT_EQ(allowed_redirect(redirect, pages), allowed) << redirect;
    }
    auto c = client();
    for (const char* foreign : {"http://localhost:1@evil.example/", "http://127.0.0.1:9/"}) {
        auto refused = c.Get("/auth/v1/authorize?provider=google&redirect_to=" + signing::url_encode(foreign));
        EXPECT_EQ(refused->status, 400) << foreign << ": codes are only sent back to the program or its pages";
    }
    auto dev_pages =
        c.Get("/auth/v1/authorize?provider=google&redirect_to=" + signing::url_encode("http://127.0.0.1:1420/"));
    EXPECT_EQ(dev_pages->status, 200);
}

// Sends a request's headers only and reads the answer's status line.
std::string status_line_for_headers(int port, const std::string& head) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "connect failed";
    }
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::string answer(512, '\0');
    ssize_t n = ::recv(fd, answer.data(), answer.size(), 0);
    ::close(fd);
    answer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return answer.substr(0, answer.find("\r\n"));
}

TEST_F(ServerTest, BodiesAreCappedByRoute) {
    // Over its route's cap a body is refused from its headers, before any of it is read.
    for (auto [path, length, status] : std::initializer_list<std::tuple<const char*, std::size_t, const char*>>{
             {"/analytics/event", std::size_t{2} << 20, "413"},
             {"/crashes/report", std::size_t{2} << 20, "413"},
             {"/sessions/start", std::size_t{5} << 20, "413"},
             {"/auth/v1/token?grant_type=password", std::size_t{5} << 20, "413"},
         }) {
        std::string head = std::string("POST ") + path +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: " +
                           std::to_string(length) + "\r\n\r\n";
        EXPECT_EQ(status_line_for_headers(server->port(), head),
                  std::string("HTTP/1.1 ") + status + " Payload Too Large")
            << path;
    }
    for (const char* coding : {"chunked", "Chunked", "CHUNKED", "gzip, chunked"}) {
        std::string chunked = std::string("POST /analytics/event HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: ") +
                              coding + "\r\n\r\n";
        EXPECT_EQ(status_line_for_headers(server->port(), chunked).substr(0, 12), "HTTP/1.1 411") << coding;
    }
    // Within their caps bodies are taken as before.
    EXPECT_EQ(call("POST", "/analytics/event", "", Json{{"kind", "trial"}, {"page", "p"}}).status, 202);
    EXPECT_EQ(call("POST", "/sessions/start", "", std::nullopt, std::string(3u << 20, ' ')).status, 401);
}
// Only this machine's names are answered: a foreign site's name turned to 127.0.0.1 reaches nothing.
TEST_F(ServerTest, AnswersOnlyUnderThisMachinesNames) {
    const std::string port = std::to_string(server->port());
    for (auto [host, answered] : std::initializer_list<std::pair<std::string, bool>>{
             {"127.0.0.1:" + port, true},
             {"localhost:" + port, true},
             {"127.0.0.1", true},
             {"evil.example:" + port, false},
             {"evil.example", false},
             {"127.0.0.1.evil.example:" + port, false},
             {"127.0.0.1:x", false},
         }) {
        std::string head = "GET /auth/v1/settings HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
        EXPECT_EQ(status_line_for_headers(server->port(), head).substr(0, 12),
                  answered ? "HTTP/1.1 200" : "HTTP/1.1 421")
            << host;
    }
    EXPECT_EQ(status_line_for_headers(server->port(), "GET /auth/v1/settings HTTP/1.1\r\n\r\n").substr(0, 12),
              "HTTP/1.1 421")
        << "no Host";
}

TEST_F(ServerTest, BearerCallsRefuseMissingForgedAndExpiredTokens) {
    Json session = sign_up();
    Json claims = {{"sub", session["user"]["id"]}, {"exp", clock.load() + 100}, {"session_id", "x"}};
    const std::string forged = signing::jwt_encode(claims, "not-the-server-secret-not-the-server-secret");
    for (const std::string& token : {std::string(), std::string("garbage"), forged}) {
        for (const char* path : {"/credits", "/sellers/available", "/sessions?limit=50", "/jobs/anything"})
            EXPECT_EQ(call("GET", path, token).status, 401) << path << " with '" << token.substr(0, 10) << "'";
        EXPECT_EQ(call("POST", "/jobs", token, Json::object()).status, 401);
    }
    clock += 86401;
    EXPECT_EQ(call("GET", "/credits", token_of(session)).status, 401) << "expired";
    EXPECT_EQ(call("GET", "/play/games").status, 200) << "the game list needs no sign-in";
}

TEST_F(ServerTest, BadRequestsAreRefusedWithAnErrorAndChangeNothing) {
    std::string token = token_of(sign_up());
    struct Case {
        const char* method;
        const char* path;
        const char* body;
        int status;
    };
    const Case cases[] = {
        {"POST", "/jobs", "{not json", 400},
        {"POST", "/jobs", "[1,2]", 400},
        {"POST", "/jobs", R"({"kind":"render","engine":"blender","frameStart":1,"sceneName":"a.blend"})", 400},
        {"POST", "/jobs", R"({"kind":"render","engine":"blender","frameStart":"1","frameEnd":2,"sceneName":"a.blend"})",
         400},
        {"POST", "/jobs", R"({"kind":"render","engine":"blender","frameStart":1,"frameEnd":2,"sceneName":"../x"})",
         400},
        {"POST", "/jobs/nope/plan", R"({"chunks":[],"quoteTotal":0})", 404},
        {"GET", "/jobs/nope", "", 404},
        {"PUT", "/jobs/nope/chunks/0000", R"({"state":"rendering","dispatchToken":"x"})", 404},
        {"POST", "/storage/upload-url", R"({"jobId":"nope","kind":"input","name":"a.blend"})", 404},
        {"POST", "/sellers/register",
         R"({"gpuName":"X","vendor":"nvidia","benchmark":50,"vramMb":1,"maxConcurrentChunks":2,"machineId":"a b"})",
         400},
        {"POST", "/sellers/heartbeat", R"({"status":"online","machineId":"never-registered"})", 404},
        {"POST", "/sessions/start", R"({"sessionId":"nb-1","mode":"spaceship"})", 400},
        {"POST", "/sessions/start", R"({"sessionId":"nb 1"})", 400},
        {"POST", "/sessions/start", R"({"sessionId":"nb-2","offerId":"no-such-offer"})", 404},
        {"GET", "/sessions/nope", "", 404},
        {"POST", "/sessions/nope/end", "{}", 404},
        {"POST", "/credits/checkout", R"({"cents":499})", 400},
        {"POST", "/credits/checkout", R"({"cents":10.5})", 400},
        {"POST", "/gpu/search", R"({"minVramMb":"lots"})", 400},
    };
    for (const auto& c : cases) {
        auto r = call(c.method, c.path, token, std::nullopt, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << " -> " << r.body.dump();
        EXPECT_TRUE(r.body.is_object() && r.body["error"].is_string()) << c.path << " " << r.body.dump();
    }
    EXPECT_EQ(call("GET", "/credits", token).body["balanceUsd"], 25.0);
    EXPECT_TRUE(call("GET", "/sessions?limit=50", token).body["sessions"].empty());
}

TEST_F(ServerTest, MemberFaultsNameTheMemberAndTheFault) {
    std::string token = token_of(sign_up());
    const Json job = {
        {"kind", "render"}, {"engine", "blender"}, {"frameStart", 1}, {"frameEnd", 2}, {"sceneName", "a.blend"}};
    auto created = call("POST", "/jobs", token, job);
    ASSERT_EQ(created.status, 201);
    const std::string plan = "/jobs/" + created.body["id"].get<std::string>() + "/plan";
    auto with = [](Json body, const char* key, Json value) {
        body[key] = std::move(value);
        return body;
    };
    auto without = [](Json body, const char* key) {
        body.erase(key);
        return body;
    };
    const Json chunk = {{"chunkSk", "0000"}, {"chunkId", "c"}, {"unitStart", 1}, {"unitEnd", 2}};
    const Json planned = {{"chunks", Json::array({chunk})}, {"quoteTotal", 1}};
    struct Case {
        std::string path;
        Json body;
        std::string error;
    };
    const Case cases[] = {
        {"/jobs", without(job, "frameEnd"), "missing field `frameEnd`"},
        {"/jobs", with(job, "engine", 5), "engine: invalid type: integer `5`, expected a string"},
        // A member kept within 32 bits is described as one, a larger number as too large.
        {"/jobs", with(job, "frameStart", "1"), "frameStart: invalid type: string \"1\", expected u32"},
        {"/jobs", with(job, "frameStart", -1), "frameStart: invalid value: integer `-1`, expected u32"},
        {"/jobs", with(job, "frameStart", 4294967296ULL),
         "frameStart: invalid value: integer `4294967296`, expected a smaller number"},
        {"/credits/checkout", {{"cents", 10.5}}, "cents: invalid type: floating point `10.5`, expected u32"},
        {"/sessions/start", {{"sessionId", "nb-1"}, {"mode", 5}}, "mode: invalid type: integer `5`, expected a string"},
        {"/sessions/start",
         {{"sessionId", "nb-1"}, {"diskGb", "x"}},
         "diskGb: invalid type: string \"x\", expected f64"},
        {plan, without(planned, "chunks"), "missing field `chunks`"},
        {plan, with(planned, "chunks", Json::object()), "chunks: invalid type: map, expected a sequence"},
        {plan, with(planned, "quoteTotal", "1"), "quoteTotal: invalid type: string \"1\", expected f64"},
        {plan, with(planned, "chunks", Json::array({with(chunk, "sellerId", 3)})),
         "sellerId: invalid type: integer `3`, expected a string"},
        {plan, with(planned, "chunks", Json::array({without(chunk, "unitEnd")})), "missing field `unitEnd`"},
    };
    for (const auto& c : cases) {
        auto r = call("POST", c.path, token, c.body);
        EXPECT_EQ(r.status, 400) << c.path << " " << c.body.dump();
        EXPECT_EQ(r.body.value("error", ""), c.error) << c.path << " " << c.body.dump();
    }
}

TEST_F(ServerTest, RenderJobFromSubmitToFramesThroughAssignments) {
    std::string buyer = token_of(sign_up());
    std::string seller = token_of(sign_up());
    std::string stranger = token_of(sign_up());

    auto job = call("POST", "/jobs", buyer,
                    Json{{"kind", "render"},
                         {"engine", "blender"},
                         {"frameStart", 1},
                         {"frameEnd", 3},
                         {"sceneName", "shot.blend"}});
    ASSERT_EQ(job.status, 201);
    std::string id = job.body["id"];
    EXPECT_EQ(call("GET", "/jobs/" + id, stranger).status, 404) << "another user's job";

    // Scene upload through the signed URL; the URL is bound to its method and key.
    auto up =
        call("POST", "/storage/upload-url", buyer, Json{{"jobId", id}, {"kind", "input"}, {"name", "shot.blend"}});
    ASSERT_EQ(up.status, 200);
    std::string put_path = path_of(up.body["url"]);
    auto c = client();
    std::string get_path = put_path;
    get_path.replace(get_path.find("method=PUT"), 10, "method=GET");
    EXPECT_EQ(c.Put(get_path, "x", "application/octet-stream")->status, 403) << "a PUT URL relabelled";
    auto put = c.Put(put_path, "BLENDER-scene-bytes", "application/octet-stream");
    ASSERT_EQ(put->status, 200);
    EXPECT_FALSE(put->get_header_value("ETag").empty());
    EXPECT_EQ(c.Get(put_path)->status, 403) << "a PUT URL does not read";
    EXPECT_EQ(c.Post(put_path, "x", "text/plain")->status, 403);
    // Storage takes bodies far above the JSON cap, streamed to disk and read back as written.
    std::string big(std::size_t{6} << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
    auto big_put = c.Put(put_path, big, "application/octet-stream");
    ASSERT_TRUE(big_put);
    ASSERT_EQ(big_put->status, 200);
    auto scene_url =
        call("POST", "/storage/download-url", buyer, Json{{"jobId", id}, {"kind", "input"}, {"name", "shot.blend"}});
    ASSERT_EQ(scene_url.status, 200) << scene_url.body.dump();
    auto read_back = c.Get(path_of(scene_url.body["url"]));
    ASSERT_TRUE(read_back);
    EXPECT_EQ(read_back->body == big, true) << "read back " << read_back->body.size() << " bytes";
    EXPECT_EQ(read_back->get_header_value("ETag"), big_put->get_header_value("ETag"));
    ASSERT_EQ(c.Put(put_path, "BLENDER-scene-bytes", "application/octet-stream")->status, 200);

    Json plan = {{"quoteTotal", 1.5},
                 {"chunks",
                  {{{"chunkSk", "0000"},
                    {"chunkId", "job-1-c0"},
                    {"sellerId", "demo-seller-4090"},
                    {"unitStart", 1},
                    {"unitEnd", 2},
                    {"buyerCost", 1.0},
                    {"sellerEarnings", 0.7},
                    {"estSeconds", 30},
                    {"sceneName", "shot.blend"}},
                   {{"chunkSk", "0001"},
                    {"chunkId", "job-1-c1"},
                    {"sellerId", nullptr},
                    {"unitStart", 3},
                    {"unitEnd", 3},
                    {"buyerCost", 0.5},
                    {"sellerEarnings", 0.0},
                    {"estSeconds", nullptr},
                    {"sceneName", "shot.blend"}}}}};
    auto saved = call("POST", "/jobs/" + id + "/plan", buyer, plan);
    ASSERT_EQ(saved.status, 200) << saved.body.dump();
    EXPECT_EQ(saved.body["pushed"], 1);
    EXPECT_EQ(call("POST", "/jobs/" + id + "/plan", buyer, plan).status, 409) << "a plan is saved once";
    EXPECT_DOUBLE_EQ(call("GET", "/credits", buyer).body["balanceUsd"].get<double>(), 23.5);

    EXPECT_EQ(call("GET", "/sellers/assignments/next", seller).status, 409) << "unregistered";
    Json reg = {{"gpuName", "NVIDIA GeForce RTX 4070"},
                {"vendor", "nvidia"},
                {"benchmark", 62},
                {"vramMb", 12282},
                {"maxConcurrentChunks", 2},
                {"machineId", "box-linux"},
                {"os", "linux"}};
    auto registered = call("POST", "/sellers/register", seller, reg);
    ASSERT_EQ(registered.status, 201);
    std::string seller_id = registered.body["sellerId"];
    EXPECT_EQ(call("POST", "/sellers/heartbeat", seller, Json{{"status", "online"}, {"machineId", "box-linux"}}).status,
              200);
    auto offered = call("GET", "/sellers/available", buyer).body["sellers"];
    EXPECT_TRUE(std::any_of(offered.begin(), offered.end(), [&](const Json& s) { return s["id"] == seller_id; }));

    // The chunk planned for a demo seller goes to the real seller that asks.
    auto next = call("GET", "/sellers/assignments/next", seller);
    ASSERT_EQ(next.status, 200) << next.body.dump();
    Json a = next.body["assignment"];
    EXPECT_EQ(a["jobId"], id);
    EXPECT_EQ(a["chunkSk"], "0000");
    EXPECT_EQ(a["unitStart"], 1);
    EXPECT_EQ(next.body["sceneName"], "shot.blend");
    std::string dispatch = a["dispatchToken"];

    EXPECT_EQ(
        call("PUT", "/jobs/" + id + "/chunks/0000", seller, Json{{"state", "rendering"}, {"dispatchToken", "wrong"}})
            .status,
        403);
    EXPECT_EQ(
        call("PUT", "/jobs/" + id + "/chunks/0000", stranger, Json{{"state", "rendering"}, {"dispatchToken", dispatch}})
            .status,
        403);
    EXPECT_EQ(call("PUT", "/jobs/" + id + "/chunks/CHUNK%230000", seller,
                   Json{{"state", "rendering"}, {"dispatchToken", dispatch}})
                  .status,
              200);

    auto scene =
        call("POST", "/storage/download-url", seller, Json{{"jobId", id}, {"kind", "input"}, {"name", "shot.blend"}});
    ASSERT_EQ(scene.status, 200);
    EXPECT_EQ(c.Get(path_of(scene.body["url"]))->body, "BLENDER-scene-bytes");
    EXPECT_EQ(call("POST", "/storage/upload-url", stranger,
                   Json{{"jobId", id}, {"kind", "output"}, {"name", "frame_0001.png"}, {"chunk", "0000"}})
                  .status,
              403);

    // Only frame 1 arrives: reporting "uploaded" puts the chunk back in the queue.
    const std::string frame(300, 'p');
    auto f1 = call("POST", "/storage/upload-url", seller,
                   Json{{"jobId", id}, {"kind", "output"}, {"name", "frame_0001.png"}, {"chunk", "0000"}});
    ASSERT_EQ(f1.status, 200);
    ASSERT_EQ(c.Put(path_of(f1.body["url"]), frame, "image/png")->status, 200);
    auto partial =
        call("PUT", "/jobs/" + id + "/chunks/0000", seller, Json{{"state", "uploaded"}, {"dispatchToken", dispatch}});
    EXPECT_EQ(partial.body["state"], "pending");

    // Second attempt delivers both frames.
    a = call("GET", "/sellers/assignments/next", seller).body["assignment"];
    ASSERT_EQ(a["chunkSk"], "0000");
    dispatch = a["dispatchToken"];
    auto f2 = call("POST", "/storage/upload-url", seller,
                   Json{{"jobId", id}, {"kind", "output"}, {"name", "frame_0002.png"}, {"chunk", "0000"}});
    ASSERT_EQ(c.Put(path_of(f2.body["url"]), frame, "image/png")->status, 200);
    EXPECT_EQ(
        call("PUT", "/jobs/" + id + "/chunks/0000", seller, Json{{"state", "uploaded"}, {"dispatchToken", dispatch}})
            .body["state"],
        "uploaded");
    // The delivery pays the seller what the plan set aside for it, once.
    auto earned = [&] {
        std::vector<Json> out;
        const Json ledger = call("GET", "/credits/ledger", seller).body["entries"];
        for (const auto& e : ledger)
            if (e["reason"] == "render-earnings") out.push_back(e);
        return out;
    };
    ASSERT_EQ(earned().size(), 1u);
    EXPECT_DOUBLE_EQ(earned()[0]["deltaUsd"].get<double>(), 0.7);
    EXPECT_EQ(earned()[0]["sessionId"], id);
    EXPECT_EQ(earned()[0]["frames"], 2) << "the host's chart counts the frames a delivery paid for";
    EXPECT_EQ(
        call("PUT", "/jobs/" + id + "/chunks/0000", seller, Json{{"state", "uploaded"}, {"dispatchToken", dispatch}})
            .status,
        200);
    EXPECT_EQ(earned().size(), 1u) << "a repeated report pays nothing more";

    auto progress = call("GET", "/jobs/" + id, buyer);
    EXPECT_EQ(progress.body["job"]["state"], "rendering");
    ASSERT_EQ(progress.body["chunks"].size(), 2u);
    EXPECT_EQ(progress.body["chunks"][0]["SK"], "CHUNK#0000");
    EXPECT_EQ(progress.body["chunks"][0]["state"], "uploaded");

    // The unplanned chunk goes out too; once it is delivered the job is complete.
    a = call("GET", "/sellers/assignments/next", seller).body["assignment"];
    ASSERT_EQ(a["chunkSk"], "0001");
    auto f3 = call("POST", "/storage/upload-url", seller,
                   Json{{"jobId", id}, {"kind", "output"}, {"name", "frame_0003.png"}, {"chunk", "0001"}});
    ASSERT_EQ(c.Put(path_of(f3.body["url"]), frame, "image/png")->status, 200);
    call("PUT", "/jobs/" + id + "/chunks/0001", seller,
         Json{{"state", "uploaded"}, {"dispatchToken", a["dispatchToken"]}});
    EXPECT_EQ(call("GET", "/jobs/" + id, buyer).body["job"]["state"], "complete");
    EXPECT_EQ(call("GET", "/sellers/assignments/next", seller).status, 204);

    // The buyer finds frame 3 even when naming the wrong chunk.
    auto down = call("POST", "/storage/download-url", buyer,
                     Json{{"jobId", id}, {"kind", "output"}, {"name", "frame_0003.png"}, {"chunk", "0000"}});
    ASSERT_EQ(down.status, 200);
    EXPECT_EQ(c.Get(path_of(down.body["url"]))->body, frame);
    EXPECT_EQ(call("POST", "/storage/download-url", buyer,
                   Json{{"jobId", id}, {"kind", "output"}, {"name", "frame_0009.png"}, {"chunk", "0000"}})
                  .status,
              404);

    // Signed URLs stop working after their hour; a seller that stopped beating is no longer offered.
    clock += 3700;
    EXPECT_EQ(c.Get(path_of(down.body["url"]))->status, 403);
    offered = call("GET", "/sellers/available", buyer).body["sellers"];
    EXPECT_FALSE(std::any_of(offered.begin(), offered.end(), [&](const Json& s) { return s["id"] == seller_id; }));
    EXPECT_EQ(offered.size(), 4u) << "the demo sellers stay";
}

// A seller that stops beating loses its chunk when the lease runs out; a late report from it after
// another seller delivered is a conflict, and the new holder's repeated report changes nothing.
TEST_F(ServerTest, LeasesSendLostChunksBackToTheQueue) {
    std::string buyer = token_of(sign_up());
    std::string first = token_of(sign_up());
    std::string second = token_of(sign_up());
    std::string id = queued_job(buyer, 5, 5);
    auto c = client();
    for (auto [token, machine] : {std::pair{first, "first-linux"}, std::pair{second, "second-linux"}})
        ASSERT_EQ(call("POST", "/sellers/register", token, registration(machine, 1)).status, 201);
    Json a1 = call("GET", "/sellers/assignments/next", first).body["assignment"];
    ASSERT_EQ(a1["jobId"], id);
    ASSERT_EQ(call("PUT", "/jobs/" + id + "/chunks/0000", first,
                   Json{{"state", "rendering"}, {"dispatchToken", a1["dispatchToken"]}})
                  .status,
              200);

    // Heartbeats keep the lease of a chunk in work alive past its first end.
    clock += 1000;
    ASSERT_EQ(
        call("POST", "/sellers/heartbeat", first, Json{{"status", "online"}, {"machineId", "first-linux"}}).status,
        200);
    clock += 1500;
    EXPECT_EQ(call("GET", "/sellers/assignments/next", second).status, 204);
    EXPECT_EQ(call("GET", "/jobs/" + id, buyer).body["chunks"][0]["state"], "rendering");

    // The first seller falls silent: the chunk goes to the second.
    clock += 1900;
    auto next = call("GET", "/sellers/assignments/next", second);
    ASSERT_EQ(next.status, 200);
    Json a2 = next.body["assignment"];
    EXPECT_EQ(a2["chunkSk"], "0000");
    auto chunk = call("GET", "/jobs/" + id, buyer).body["chunks"][0];
    EXPECT_EQ(chunk["leasesLost"], 1);
    EXPECT_EQ(chunk["attempts"], 0) << "a lost seller is not a failed delivery";
    EXPECT_EQ(call("POST", "/storage/upload-url", first,
                   Json{{"jobId", id}, {"kind", "output"}, {"name", "frame_0005.png"}, {"chunk", "0000"}})
                  .status,
              403);

    auto url = call("POST", "/storage/upload-url", second,
                    Json{{"jobId", id}, {"kind", "output"}, {"name", "frame_0005.png"}, {"chunk", "0000"}});
    ASSERT_EQ(c.Put(path_of(url.body["url"]), std::string(300, 'f'), "image/png")->status, 200);
    Json done = {{"state", "uploaded"}, {"dispatchToken", a2["dispatchToken"]}};
    EXPECT_EQ(call("PUT", "/jobs/" + id + "/chunks/0000", second, done).body["state"], "uploaded");
    auto again = call("PUT", "/jobs/" + id + "/chunks/0000", second, done);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body["state"], "uploaded");
    auto late = call("PUT", "/jobs/" + id + "/chunks/0000", first,
                     Json{{"state", "uploaded"}, {"dispatchToken", a1["dispatchToken"]}});
    EXPECT_EQ(late.status, 409) << late.body.dump();
    EXPECT_EQ(call("GET", "/jobs/" + id, buyer).body["job"]["state"], "complete");
}

// An assignment whose answer was lost on the way is never started: the seller's beats do not keep it,
// and it goes back to the queue when its lease ends.
TEST_F(ServerTest, BeatsDoNotKeepAnAssignmentThatWasNeverStarted) {
    std::string buyer = token_of(sign_up());
    std::string seller = token_of(sign_up());
    std::string id = queued_job(buyer, 1, 1);
    ASSERT_EQ(call("POST", "/sellers/register", seller, registration("lossy-linux", 2)).status, 201);
    ASSERT_EQ(call("GET", "/sellers/assignments/next", seller).status, 200);  // the answer that got lost
    for (int i = 0; i < 4; ++i) {
        clock += 600;
        ASSERT_EQ(
            call("POST", "/sellers/heartbeat", seller, Json{{"status", "online"}, {"machineId", "lossy-linux"}}).status,
            200);
    }
    EXPECT_EQ(call("GET", "/jobs/" + id, buyer).body["chunks"][0]["state"], "pending");
    auto again = call("GET", "/sellers/assignments/next", seller);
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(again.body["assignment"]["jobId"], id);
}

// A seller that starts again holds nothing: its beats must not keep alive the chunks its earlier
// run took to the grave.
TEST_F(ServerTest, ARestartedSellerGivesBackWhatItsEarlierRunHeld) {
    std::string buyer = token_of(sign_up());
    std::string seller = token_of(sign_up());
    std::string id = queued_job(buyer, 1, 1);
    Json reg = registration("restarts-linux", 1);
    ASSERT_EQ(call("POST", "/sellers/register", seller, reg).status, 201);
    Json before = call("GET", "/sellers/assignments/next", seller).body["assignment"];
    ASSERT_EQ(before["jobId"], id);

    EXPECT_EQ(call("POST", "/sellers/register", seller, reg).status, 200);
    EXPECT_EQ(
        call("POST", "/sellers/heartbeat", seller, Json{{"status", "online"}, {"machineId", "restarts-linux"}}).status,
        200);
    auto chunk = call("GET", "/jobs/" + id, buyer).body["chunks"][0];
    EXPECT_EQ(chunk["state"], "pending");
    EXPECT_EQ(chunk["leasesLost"], 1);
    auto again = call("GET", "/sellers/assignments/next", seller);
    ASSERT_EQ(again.status, 200);
    EXPECT_NE(again.body["assignment"]["dispatchToken"], before["dispatchToken"]);
}

TEST_F(ServerTest, SessionMovesToReadyBillsPausesAndEnds) {
    std::string token = token_of(sign_up());
    auto start = call("POST", "/sessions/start", token,
                      Json{{"sessionId", "nb-100"},
                           {"sellerId", "auto"},
                           {"offerId", "offer-4090-fra"},
                           {"mode", "remote"},
                           {"diskGb", 73}});
    ASSERT_EQ(start.status, 200) << start.body.dump();
    EXPECT_EQ(start.body["gpu"], "NVIDIA GeForce RTX 4090");
    EXPECT_EQ(call("POST", "/sessions/start", token, Json{{"sessionId", "nb-100"}}).status, 409);

    auto status = call("GET", "/sessions/nb-100", token).body;
    EXPECT_EQ(status["status"], "provisioning");
    EXPECT_FALSE(status["ready"]);
    EXPECT_TRUE(status["provisionPct"].is_number());
    EXPECT_FALSE(status.contains("tunnelUrl"));

    clock += 10;
    status = call("GET", "/sessions/nb-100", token).body;
    EXPECT_EQ(status["status"], "ready");
    EXPECT_TRUE(status["ready"]);
    EXPECT_TRUE(status["tunnelUrl"].is_string());
    EXPECT_TRUE(status["gwToken"].is_string());
    EXPECT_EQ(status["ssh"]["privateKey"].get<std::string>().rfind("-----BEGIN OPENSSH PRIVATE KEY-----", 0), 0u);

    clock += 3600;
    auto tick = call("POST", "/sessions/nb-100/tick", token, Json::object()).body;
    EXPECT_NEAR(tick["spentUsd"].get<double>(), 0.42, 1e-9);
    EXPECT_NEAR(tick["balanceUsd"].get<double>(), 24.58, 1e-9);
    EXPECT_FALSE(tick["ended"]);

    auto paused = call("POST", "/sessions/nb-100/pause", token, Json::object());
    ASSERT_EQ(paused.status, 200);
    EXPECT_TRUE(paused.body["paused"]);
    EXPECT_NEAR(paused.body["storagePerHrUsd"].get<double>(), 0.01, 1e-9);
    EXPECT_EQ(call("POST", "/sessions/nb-100/pause", token, Json::object()).status, 409);
    ASSERT_TRUE(call("POST", "/sessions/nb-100/resume", token, Json::object()).body["resuming"]);
    EXPECT_EQ(call("GET", "/sessions/nb-100", token).body["status"], "provisioning");

    auto ended = call("POST", "/sessions/nb-100/end", token, Json::object());
    EXPECT_TRUE(ended.body["ended"]);
    EXPECT_TRUE(call("POST", "/sessions/nb-100/end", token, Json::object()).body["ended"])
        << "a retried release is confirmed";
    auto list = call("GET", "/sessions?limit=50", token).body["sessions"];
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0]["active"]);
    auto ledger = call("GET", "/credits/ledger", token).body["entries"];
    ASSERT_GE(ledger.size(), 2u);
    EXPECT_EQ(ledger[0]["reason"], "session-usage") << "the hour billed at the tick; nothing more while rebooting";
    EXPECT_EQ(ledger[0]["sessionId"], "nb-100");
    EXPECT_EQ(ledger.back()["reason"], "admin-grant");

    // A screen that stays open starts again under the same id: a new rental, the old one kept.
    std::string other = token_of(sign_up());
    EXPECT_EQ(call("POST", "/sessions/start", other, Json{{"sessionId", "nb-100"}}).status, 409) << "someone else's id";
    ASSERT_EQ(call("POST", "/sessions/start", token, Json{{"sessionId", "nb-100"}}).status, 200);
    EXPECT_EQ(call("POST", "/sessions/start", token, Json{{"sessionId", "nb-100"}}).status, 409) << "still running";
    list = call("GET", "/sessions?limit=50", token).body["sessions"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["sessionId"], "nb-100");
    EXPECT_TRUE(list[0]["active"]);
    EXPECT_EQ(list[1]["sessionId"].get<std::string>().rfind("nb-100.ended-", 0), 0u);
    EXPECT_FALSE(list[1]["active"]);
    EXPECT_NEAR(list[1]["spentUsd"].get<double>(), 0.42, 1e-9) << "the first rental keeps its cost";
}

TEST_F(ServerTest, MagicOffersExerciseFailurePaths) {
    std::string token = token_of(sign_up());
    auto busy =
        call("POST", "/sessions/start", token, Json{{"sessionId", "nb-busy"}, {"offerId", "offer-no-capacity"}});
    EXPECT_EQ(busy.status, 503);

    ASSERT_EQ(call("POST", "/sessions/start", token, Json{{"sessionId", "nb-fail"}, {"offerId", "offer-fails-to-boot"}})
                  .status,
              200);
    ASSERT_EQ(call("POST", "/sessions/start", token, Json{{"sessionId", "nb-burn"}, {"offerId", "offer-burns-credits"}})
                  .status,
              200);
    clock += 10;
    auto failed = call("GET", "/sessions/nb-fail", token).body;
    EXPECT_EQ(failed["status"], "failed");
    EXPECT_TRUE(failed["error"].is_string());
    clock += 60;  // a dollar a second
    auto tick = call("POST", "/sessions/nb-burn/tick", token, Json::object()).body;
    EXPECT_TRUE(tick["ended"]);
    EXPECT_EQ(tick["reason"], "credits-exhausted");
    EXPECT_DOUBLE_EQ(tick["balanceUsd"].get<double>(), 0.0);
    auto broke = call("POST", "/sessions/start", token, Json{{"sessionId", "nb-broke"}});
    EXPECT_EQ(broke.status, 402);
}

TEST_F(ServerTest, CheckoutPageCreditsTheOrder) {
    std::string token = token_of(sign_up());
    auto packs = call("GET", "/credits/packs?country=IN").body;
    EXPECT_TRUE(packs["enabled"]);
    EXPECT_EQ(packs["minCents"], 500);
    auto checkout = call("POST", "/credits/checkout", token, Json{{"cents", 1000}, {"country", "IN"}});
    ASSERT_EQ(checkout.status, 200);
    std::string url = checkout.body["checkoutUrl"];
    std::string order = checkout.body["orderId"];
    std::string t = url.substr(url.find("t=") + 2);

    EXPECT_EQ(call("GET", "/credits/orders/" + order + "?t=" + t).body["status"], "pending");
    EXPECT_EQ(call("GET", "/credits/orders/" + order + "?t=wrong").status, 404);
    auto c = client();
    auto page = c.Get(path_of(url));
    ASSERT_EQ(page->status, 200);
    EXPECT_NE(page->body.find(">Pay</button>"), std::string::npos);
    EXPECT_EQ(c.Post("/checkout/" + order + "/pay", httplib::Params{{"t", "wrong"}})->status, 404);
    EXPECT_EQ(c.Post("/checkout/" + order + "/pay", httplib::Params{{"t", t}})->status, 200);
    EXPECT_EQ(c.Post("/checkout/" + order + "/pay", httplib::Params{{"t", t}})->status, 200)
        << "paying twice credits once";
    auto status = call("GET", "/credits/orders/" + order + "?t=" + t).body;
    EXPECT_EQ(status["status"], "credited");
    EXPECT_EQ(status["creditCents"], 1000);
    EXPECT_DOUBLE_EQ(call("GET", "/credits", token).body["balanceUsd"].get<double>(), 35.0);
}

TEST_F(ServerTest, CorsAnswersTheProgramsOriginsOnly) {
    auto c = client();
    for (const char* origin :
         {"velotrix-app://localhost", "velotrix://app", "http://127.0.0.1:5173", "http://localhost:4173"}) {
        auto r = c.Options("/credits", httplib::Headers{{"Origin", origin}, {"Access-Control-Request-Method", "GET"}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 204);
        EXPECT_EQ(r->get_header_value("Access-Control-Allow-Origin"), origin);
        EXPECT_EQ(r->get_header_value_count("Access-Control-Allow-Origin"), 1u) << "browsers refuse a repeated origin";
        EXPECT_NE(r->get_header_value("Access-Control-Allow-Headers").find("x-supabase-api-version"),
                  std::string::npos);
    }
    auto evil = c.Get("/play/games", httplib::Headers{{"Origin", "https://evil.example"}});
    EXPECT_FALSE(evil->has_header("Access-Control-Allow-Origin"));
    for (const char* origin :
         {"http://localhost.evil.example", "velotrix-app://localhost.evil.example", "velotrix-app://evil.example"}) {
        auto lookalike = c.Get("/play/games", httplib::Headers{{"Origin", origin}});
        EXPECT_FALSE(lookalike->has_header("Access-Control-Allow-Origin")) << origin;
    }
}

TEST_F(ServerTest, SnapshotPartsGoOverHttpsAndCompletionChecksThem) {
    std::string token = token_of(sign_up());
    ASSERT_EQ(call("POST", "/sessions/start", token,
                   Json{{"sessionId", "capsule-1"}, {"mode", "capsule"}, {"capsuleId", "cap-a"}})
                  .status,
              200);
    EXPECT_EQ(call("POST", "/sessions/capsule-1/snapshot", token, Json{{"sourceSizeBytes", 10}}).status, 409)
        << "not ready yet";
    clock += 10;
    auto plan = call("POST", "/sessions/capsule-1/snapshot", token, Json{{"sourceSizeBytes", 1000}});
    ASSERT_EQ(plan.status, 200) << plan.body.dump();
    EXPECT_GE(plan.body["partSizeBytes"].get<std::uint64_t>(), 5u << 20);
    std::string url = plan.body["parts"][0]["url"];
    ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u);

    httplib::SSLClient tls("127.0.0.1", server->tls_port());
    tls.enable_server_certificate_verification(false);
    const std::string data = "tar-stream-bytes";
    auto put = tls.Put(path_of(url), data, "application/octet-stream");
    ASSERT_TRUE(put);
    ASSERT_EQ(put->status, 200);
    std::string etag = put->get_header_value("ETag");
    std::string digest = signing::to_hex(signing::sha256(data));

    Json wrong = {{"snapshotId", plan.body["snapshotId"]},
                  {"sizeBytes", data.size()},
                  {"sha256", std::string(64, 'a')},
                  {"parts", {{{"partNumber", 1}, {"eTag", etag}}}}};
    EXPECT_EQ(call("POST", "/sessions/capsule-1/snapshot-complete", token, wrong).status, 409);
    Json right = wrong;
    right["sha256"] = digest;
    auto done = call("POST", "/sessions/capsule-1/snapshot-complete", token, right);
    EXPECT_EQ(done.status, 200) << done.body.dump();

    // The next rental of the capsule names the snapshot it restores.
    call("POST", "/sessions/capsule-1/end", token, Json::object());
    auto again = call("POST", "/sessions/start", token,
                      Json{{"sessionId", "capsule-2"}, {"mode", "capsule"}, {"capsuleId", "cap-a"}});
    EXPECT_EQ(again.body["capsule"]["restoredSnapshotId"], plan.body["snapshotId"]);
}

// A database kept by an older stand-in gains the columns added since, its entries kept.
TEST(KeptDatabase, GainsTheLedgersFramesColumn) {
    const auto dir = std::filesystem::path(::testing::TempDir()) / ("devmarket-kept-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    {
        auto old = db::Database::open((dir / "devmarket.sqlite3").string());
        ASSERT_TRUE(old) << old.error();
        ASSERT_TRUE(
            old->script("CREATE TABLE ledger (id INTEGER PRIMARY KEY AUTOINCREMENT, user_id TEXT NOT NULL, "
                        "reason TEXT NOT NULL, session_id TEXT, at INTEGER NOT NULL, delta_usd REAL NOT NULL);"
                        "INSERT INTO ledger (user_id, reason, at, delta_usd) VALUES ('u', 'admin-grant', 1, 5);"));
    }
    Config config;
    config.dataDir = dir.string();
    config.port = 0;
    config.tlsPort = 0;
    auto made = Server::create(config);
    ASSERT_TRUE(made) << made.error();
    {
        auto& impl = (*made)->internals();
        std::lock_guard lock(impl.mutex);
        auto kept = impl.db.row("SELECT frames FROM ledger WHERE reason = 'admin-grant'");
        ASSERT_TRUE(kept) << kept.error();
        ASSERT_TRUE(*kept);
        EXPECT_TRUE((**kept)["frames"].is_null());
    }
    made->reset();
    std::filesystem::remove_all(dir);
}

// A stand-in with faults on: a fault spoils the exchange, never the stand-in's own records.
TEST(FaultyServer, FaultsSpoilTheExchangeButNotTheRecords) {
    Config config;
    config.memory = true;
    config.port = 0;
    config.tlsPort = 0;
    config.faultSpec = "storage:short=1;auth:reset=1";
    auto made = Server::create(config);
    ASSERT_TRUE(made) << made.error();
    auto& server = *made;
    ASSERT_TRUE(server->start());
    httplib::Client c("127.0.0.1", server->port());
    c.set_read_timeout(10);

    // A reset answers nothing at all.
    auto signup =
        c.Post("/auth/v1/signup", R"({"email":"f@example.test","password":"password-f"})", "application/json");
    EXPECT_FALSE(signup);

    // A short write: storage stops reading half-way and keeps nothing.
    auto* impl = &server->internals();
    std::string key = "jobs/j/input/s.blend";
    std::string path = impl->signer.path("PUT", key, 4'000'000'000);
    auto put = c.Put(path, std::string(1 << 20, 'x'), "application/octet-stream");
    EXPECT_TRUE(!put || put->status != 200);
    std::lock_guard lock(impl->mutex);
    auto stored = impl->db.row("SELECT 1 AS ok FROM stored_objects WHERE key = ?", {key});
    ASSERT_TRUE(stored);
    EXPECT_FALSE(*stored) << "a short write left a record";
    for (auto& entry : std::filesystem::directory_iterator(impl->objectDir)) ADD_FAILURE() << "left " << entry.path();
}

}  // namespace
}  // namespace velotrix::devmarket
