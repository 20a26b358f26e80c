// The sign-in service stand-in under "/auth/v1/": answers in the shapes the official JS client reads.

#include <algorithm>

#include "server_internal.hpp"

namespace velotrix::devmarket {
namespace {

// Seconds during which a refresh token that was already exchanged still works. The check in
// issue_token uses a strict "greater than": a token revoked at 100 is accepted at 110 and refused
// at 111.
constexpr std::int64_t refresh_reuse_seconds = 10;
// Longest age in seconds of a PKCE code between confirm_authorize, which stores it, and the "pkce"
// grant in issue_token, which spends it. An age of exactly 300 still passes.
constexpr std::int64_t flow_state_seconds = 300;
constexpr std::size_t min_password = 6;

// Used for e-mail addresses, the bearer scheme, hosts and method names, so that both sides of a
// comparison have the same case. The lambda takes unsigned char because std::tolower is undefined
// for negative values, which a plain char can hold for non-ASCII bytes.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// A shape check only: "a@b" passes without a dot, while "@b" and "a@" fail because nothing stands
// before or after the first "@". Spaces, control characters and DEL are refused. The unsigned char
// matters here too: as a negative char, a non-ASCII byte would compare below the space and be
// refused.
bool plausible_email(const std::string& email) {
    auto at = email.find('@');
    if (at == std::string::npos || at == 0 || at + 1 >= email.size() || email.size() > 254) return false;
    return std::none_of(email.begin(), email.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; });
}

// Refresh tokens and PKCE codes are stored only as this hash. The same input gives the same hash,
// so a presented token is hashed and looked up by equality; a change to the hash or its hex form
// would orphan the rows already stored.
std::string token_hash(std::string_view token) { return signing::to_hex(signing::sha256(token)); }

// How long a sign-in page stays usable, counted from authorize_page. confirm_authorize applies the
// same limit itself, because expired entries are only swept when another page is requested.
constexpr std::int64_t authorize_page_seconds = 600;
// Cap on sign-in pages waiting at once. The entries live in memory and are created before anybody
// has proved who they are, so without a cap repeated requests would grow the map until the entries
// expire.
constexpr std::size_t max_authorize_requests = 256;

// Builds the form that posts back to confirm_authorize. The hidden "request" field is the key into
// authorizeRequests, so redirect and challenge stay on the server and the browser cannot change
// them between the two steps. The three arguments go through html_escape because the e-mail can
// come straight from a query parameter.
std::string account_page(const std::string& request_id, const std::string& email, const std::string& error) {
    std::string page =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Choose an account</title></head>"
        "<body style=\"font-family:sans-serif;max-width:28rem;margin:4rem auto\">"
        "<h1>Choose an account</h1><p>to continue to Velotrix (local sign-in stand-in)</p>";
    if (!error.empty()) page += "<p role=\"alert\" style=\"color:#b00\">" + html_escape(error) + "</p>";
    // Cancel carries formnovalidate because both inputs are required: without it the browser would
    // refuse to submit an empty form, and the user could not back out.
    page +=
        "<form method=\"post\" action=\"/auth/v1/authorize\">"
        "<input type=\"hidden\" name=\"request\" value=\"" +
        html_escape(request_id) +
        "\">"
        "<p><label>Account <input type=\"email\" name=\"email\" required value=\"" +
        html_escape(email) +
        "\"></label></p>"
        "<p><label>Password <input type=\"password\" name=\"password\" required></label></p>"
        "<p><button type=\"submit\" name=\"action\" value=\"continue\">Continue</button> "
        "<button type=\"submit\" name=\"action\" value=\"cancel\" formnovalidate>Cancel</button></p>"
        "</form></body></html>";
    return page;
}

void send_page(httplib::Response& res, int status, const std::string& html) {
    res.status = status;
    // The page signs somebody in: no other site may frame it, and nothing of it is cached.
    res.set_header("X-Frame-Options", "DENY");
    // Says the same as X-Frame-Options for browsers that follow the newer policy header; older
    // ones know only the first.
    res.set_header("Content-Security-Policy", "frame-ancestors 'none'");
    res.set_header("Cache-Control", "no-store");
    res.set_content(html, "text/html; charset=utf-8");
}

// Turns a full users row into the user object the client reads. The callers select every column,
// since a row without one of the fields read here would not convert.
Json user_json(const Json& u) {
    // The metadata column holds JSON as text. Text that does not parse, or parses to something
    // other than an object, becomes an empty object, so the client can count on an object.
    auto metadata = velotrix::json::parse(u["user_metadata"].get<std::string>());
    Json meta = metadata && metadata->is_object() ? *metadata : Json::object();
    std::string created = iso_time(u["created_at"].get<std::int64_t>());
    std::string updated = iso_time(u["updated_at"].get<std::int64_t>());
    // Null until the first sign-in. The null has to be tested before the conversion, because
    // reading a JSON null as an integer throws.
    Json last =
        u["last_sign_in_at"].is_null() ? Json(nullptr) : Json(iso_time(u["last_sign_in_at"].get<std::int64_t>()));
    std::string provider = u["provider"].get<std::string>();
    std::string id = u["id"].get<std::string>();
    std::string email = u["email"].get<std::string>();
    return {{"id", id},
            {"aud", "authenticated"},
            {"role", "authenticated"},
            {"email", email},
            {"email_confirmed_at", created},
            {"phone", ""},
            {"confirmed_at", created},
            {"last_sign_in_at", last},
            {"app_metadata", {{"provider", provider}, {"providers", Json::array({provider})}}},
            {"user_metadata", meta},
            {"identities", Json::array({{{"identity_id", id},
                                         {"id", id},
                                         {"user_id", id},
                                         {"identity_data", {{"email", email}, {"sub", id}, {"email_verified", true}}},
                                         {"provider", provider},
                                         {"last_sign_in_at", last},
                                         {"created_at", created},
                                         {"updated_at", updated},
                                         {"email", email}}})},
            {"created_at", created},
            {"updated_at", updated},
            {"is_anonymous", false}};
}

}  // namespace

// Decides where a sign-in may send the browser, and with it a code or tokens, so what is not
// recognised is refused. Two forms pass: the app's own link, and an http page on a loopback host
// whose origin is listed in page_origins.
bool allowed_redirect(std::string_view url, const std::vector<std::string>& page_origins) {
    constexpr std::string_view app = "velotrix://auth-callback";
    if (url.substr(0, app.size()) == app &&
        (url.size() == app.size() || url[app.size()] == '?' || url[app.size()] == '#'))
        return true;
    constexpr std::string_view web = "http://";
    if (url.substr(0, web.size()) != web) return false;
    std::string_view rest = url.substr(web.size());
    // The authority ends at the first "/", "?" or "#". With none of them find_first_of gives npos,
    // and substr then takes the whole rest.
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // No user part: what stands before an "@" is not the host.
    if (authority.find('@') != std::string_view::npos || authority.find('\\') != std::string_view::npos) return false;
    std::string_view host = authority;
    std::string_view port;
    // An IPv6 host has colons of its own, so the port is looked for only after the closing
    // bracket: "[::1]:1420" gives host "[::1]" and port "1420". Anything but a colon after the
    // bracket is refused, and so is a colon with no port.
    if (authority.starts_with("[")) {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(0, close + 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') return false;
        port = after.empty() ? after : after.substr(1);
        if (!after.empty() && port.empty()) return false;
    } else if (auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
        if (port.empty()) return false;
    }
    if (!port.empty()) {
        // The length and digit tests come before std::stoi, which would throw on text without
        // digits and on numbers too large for an int. Five digits are at most 99999, so only the
        // range is left to check.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos) return false;
        int number = std::stoi(std::string(port));
        if (number < 1 || number > 65535) return false;
    }
    std::string h = lower(std::string(host));
    if (h != "127.0.0.1" && h != "localhost" && h != "[::1]") return false;
    const std::string origin = "http://" + lower(std::string(authority));
    return std::find(page_origins.begin(), page_origins.end(), origin) != page_origins.end();
}

// Gives the signed-in user or refuses with 401. With auth_style the refusal takes the form of the
// sign-in endpoints, otherwise that of the other routes. The code after each fail relies on it not
// returning, since the next lines dereference what was just tested.
Caller Server::Impl::require_caller(const httplib::Request& req, bool auth_style) {
    auto fail = [&](const std::string& text) {
        if (auth_style) refuse_auth(401, "bad_jwt", "invalid JWT: " + text);
        refuse(401, text);
    };
    std::string header = req.get_header_value("Authorization");
    // "bearer " is seven characters long, and the scheme is compared without regard to case. The
    // size test comes first so that substr(7) below stays in range; extra spaces before the token
    // are dropped.
    if (header.size() < 7 || lower(header.substr(0, 7)) != "bearer ") fail("missing bearer token");
    std::string token = header.substr(7);
    while (!token.empty() && token.front() == ' ') token.erase(0, 1);
    auto claims = signing::jwt_verify(token, jwtSecret, now());
    if (!claims) fail(claims.error());
    auto sub = velotrix::json::string_member(*claims, "sub");
    auto sid = velotrix::json::string_member(*claims, "session_id");
    if (!sub || !sid) fail("token has no subject");
    // A valid signature is not enough: the session row must still exist and belong to the token's
    // subject. This is how sign_out ends access tokens before their expiry. The e-mail comes from
    // the users table and not from the claims, which may be older.
    auto session =
        row("SELECT s.id, u.email FROM auth_sessions s JOIN users u ON u.id = s.user_id "
            "WHERE s.id = ? AND s.user_id = ?",
            {*sid, *sub});
    if (!session) fail("the sign-in session has ended");
    return Caller{*sub, (*session)["email"].get<std::string>(), *sid};
}

// For routes that work with or without a sign-in. A missing header and a refused token both give
// nullopt, so an expired token counts as signed out; exceptions other than Refusal still pass
// through.
std::optional<Caller> Server::Impl::optional_caller(const httplib::Request& req) {
    if (!req.has_header("Authorization")) return std::nullopt;
    try {
        return require_caller(req);
    } catch (const Refusal&) {
        return std::nullopt;
    }
}

// Issues a session: a new sign-in session row unless one is given (refresh keeps its session).
Json Server::Impl::issue_session(const std::string& user_id, std::string session_id, std::string_view method) {
    const std::int64_t t = now();
    if (session_id.empty()) {
        session_id = random_id("");
        exec("INSERT INTO auth_sessions (id, user_id, created_at) VALUES (?, ?, ?)", {session_id, user_id, t});
    }
    // Runs before the row is read, so the user object in the answer already shows this sign-in's
    // time.
    exec("UPDATE users SET last_sign_in_at = ? WHERE id = ?", {t, user_id});
    auto u = row("SELECT * FROM users WHERE id = ?", {user_id});
    if (!u) refuse_auth(404, "user_not_found", "User not found");
    Json user = user_json(*u);
    // The plain refresh token exists only in this answer; the table gets its hash. It cannot be
    // shown again later, so each refresh creates a new one.
    std::string refresh = signing::random_token(24);
    exec("INSERT INTO refresh_tokens (token_hash, session_id, revoked_at, created_at) VALUES (?, ?, NULL, ?)",
         {token_hash(refresh), session_id, t});
    // require_caller depends on "sub" and "session_id"; without either the token is refused. "exp"
    // and the "expires_at" below come from the same t: with t 1000 and a lifetime of 3600 both are
    // 4600.
    Json claims = {{"aud", "authenticated"},
                   {"exp", t + config.tokenLifetime},
                   {"iat", t},
                   {"iss", base_url() + "/auth/v1"},
                   {"sub", user_id},
                   {"email", user["email"]},
                   {"phone", ""},
                   {"app_metadata", user["app_metadata"]},
                   {"user_metadata", user["user_metadata"]},
                   {"role", "authenticated"},
                   {"aal", "aal1"},
                   {"amr", Json::array({{{"method", method}, {"timestamp", t}}})},
                   {"session_id", session_id},
                   {"is_anonymous", false}};
    return {{"access_token", signing::jwt_encode(claims, jwtSecret)},
            {"token_type", "bearer"},
            {"expires_in", config.tokenLifetime},
            {"expires_at", t + config.tokenLifetime},
            {"refresh_token", refresh},
            {"user", user}};
}

void Server::Impl::auth_settings(const httplib::Request&, httplib::Response& res) {
    send_json(res, 200,
              {{"external", {{"email", true}, {"google", true}, {"phone", false}}},
               {"disable_signup", false},
               {"mailer_autoconfirm", true},
               {"phone_autoconfirm", false},
               {"sms_provider", ""},
               {"saml_enabled", false}});
}

void Server::Impl::auth_health(const httplib::Request&, httplib::Response& res) {
    send_json(res, 200, {{"name", "devmarket-auth"}, {"description", "local sign-in stand-in"}});
}

void Server::Impl::sign_up(const httplib::Request& req, httplib::Response& res) {
    Json body = body_object(req);
    auto email = opt_string(body, "email");
    auto password = opt_string(body, "password");
    if (!email || !plausible_email(*email))
        refuse_auth(400, "validation_failed", "Unable to validate email address: invalid format");
    if (!password || password->size() < min_password) {
        // Sent directly and not through refuse_auth because this answer carries an extra
        // "weak_password" member with the reasons.
        Json answer = {{"code", 422},
                       {"error_code", "weak_password"},
                       {"msg", "Password should be at least 6 characters."},
                       {"weak_password", {{"reasons", Json::array({"length"})}}}};
        send_json(res, 422, answer);
        return;
    }
    // Addresses are stored in lower case, and the password grant and confirm_authorize lower their
    // input before the lookup. Storing one as typed would make that account impossible to find.
    std::string address = lower(*email);
    Json data = Json::object();
    if (const Json* given = velotrix::json::member(body, "data"); given && given->is_object()) data = *given;
    const std::int64_t t = now();
    if (auto existing = row("SELECT * FROM users WHERE email = ?", {address})) {
        // As the hosted service does, a taken address answers a user without identities and no
        // session, so nobody learns more than "already registered".
        Json user = user_json(*existing);
        user["id"] = random_id("");
        user["identities"] = Json::array();
        user["user_metadata"] = Json::object();
        send_json(res, 200, user);
        return;
    }
    // Hashed before the transaction opens, so a failure leaves nothing to undo and the slow
    // hashing does not keep the transaction open.
    auto hash = signing::hash_password(*password);
    if (!hash) refuse(500, hash.error());
    std::string id = random_id("");
    db::Transaction tx(db);
    // The balance starts at 0 and add_credit raises it to 25 together with a ledger entry.
    // Inserting 25 here instead would leave the ledger short of the balance.
    exec(
        "INSERT INTO users (id, email, password_hash, user_metadata, balance_usd, created_at, updated_at) "
        "VALUES (?, ?, ?, ?, 0, ?, ?)",
        {id, address, *hash, data.dump(), t, t});
    // Every new local account starts with trial credits so the flows can be tried at once.
    add_credit(id, 25.0, "admin-grant", "");
    Json session = issue_session(id, "", "password");
    if (auto c = tx.commit(); !c) refuse(500, c.error());
    send_json(res, 200, session);
}

// Three grants share this route, chosen by the grant_type query parameter; the fields come from
// the JSON body. Each branch answers and returns, so the refusal at the end is reached only by an
// unknown or missing grant type.
void Server::Impl::issue_token(const httplib::Request& req, httplib::Response& res) {
    std::string grant = req.get_param_value("grant_type");
    Json body = body_object(req);
    const std::int64_t t = now();
    if (grant == "password") {
        auto email = opt_string(body, "email");
        auto password = opt_string(body, "password");
        if (!email || !password) refuse_auth(400, "validation_failed", "missing email or phone");
        auto u = row("SELECT id, password_hash FROM users WHERE email = ?", {lower(*email)});
        // An unknown address and a wrong password give the same answer, so the reply does not tell
        // which one it was. The order of the tests also keeps an empty row from being
        // dereferenced.
        if (!u || !signing::verify_password((*u)["password_hash"].get<std::string>(), *password))
            refuse_auth(400, "invalid_credentials", "Invalid login credentials");
        db::Transaction tx(db);
        Json session = issue_session((*u)["id"].get<std::string>(), "", "password");
        if (auto c = tx.commit(); !c) refuse(500, c.error());
        send_json(res, 200, session);
        return;
    }
    if (grant == "refresh_token") {
        auto refresh = opt_string(body, "refresh_token");
        if (!refresh || refresh->empty()) refuse_auth(400, "validation_failed", "Refresh Token is required");
        // The join means a refresh token is found only while its session exists, so deleting the
        // session in sign_out also ends its refresh tokens.
        auto r =
            row("SELECT r.session_id, r.revoked_at, s.user_id FROM refresh_tokens r "
                "JOIN auth_sessions s ON s.id = r.session_id WHERE r.token_hash = ?",
                {token_hash(*refresh)});
        if (!r) refuse_auth(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
        // Rotation with a short grace period: two tabs refreshing at once both succeed.
        if (!(*r)["revoked_at"].is_null() && t - (*r)["revoked_at"].get<std::int64_t>() > refresh_reuse_seconds)
            refuse_auth(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
        db::Transaction tx(db);
        // "revoked_at IS NULL" keeps the time of the first exchange. Without it each reuse inside
        // the grace period would start the period again, and an old token could be kept alive for
        // good.
        exec("UPDATE refresh_tokens SET revoked_at = ? WHERE token_hash = ? AND revoked_at IS NULL",
             {t, token_hash(*refresh)});
        Json session =
            issue_session((*r)["user_id"].get<std::string>(), (*r)["session_id"].get<std::string>(), "password");
        if (auto c = tx.commit(); !c) refuse(500, c.error());
        send_json(res, 200, session);
        return;
    }
    if (grant == "pkce") {
        auto code = opt_string(body, "auth_code");
        auto verifier = opt_string(body, "code_verifier");
        if (!code || !verifier || code->empty() || verifier->empty())
            refuse_auth(400, "validation_failed",
                        "invalid request: both auth code and code verifier should be non-empty");
        auto flow = row("SELECT * FROM flow_states WHERE code_hash = ?", {token_hash(*code)});
        if (!flow) refuse_auth(404, "flow_state_not_found", "invalid flow state, no valid flow state found");
        // A code is good for one exchange, whatever its outcome.
        exec("DELETE FROM flow_states WHERE code_hash = ?", {token_hash(*code)});
        if (t - (*flow)["created_at"].get<std::int64_t>() > flow_state_seconds)
            refuse_auth(400, "flow_state_expired", "invalid flow state, flow state has expired");
        // The method was lowered and limited to "s256" or "plain" by authorize_page before it was
        // stored, and those are the spellings compared here.
        if (!signing::pkce_matches((*flow)["method"].get<std::string>(), (*flow)["challenge"].get<std::string>(),
                                   *verifier))
            refuse_auth(400, "bad_code_verifier", "code challenge does not match previously saved code verifier");
        db::Transaction tx(db);
        Json session = issue_session((*flow)["user_id"].get<std::string>(), "", "oauth");
        if (auto c = tx.commit(); !c) refuse(500, c.error());
        send_json(res, 200, session);
        return;
    }
    refuse_auth(400, "unsupported_grant_type", "unsupported_grant_type");
}

void Server::Impl::get_user(const httplib::Request& req, httplib::Response& res) {
    Caller caller = require_caller(req, true);
    auto u = row("SELECT * FROM users WHERE id = ?", {caller.userId});
    if (!u) refuse_auth(404, "user_not_found", "User from sub claim in JWT does not exist");
    send_json(res, 200, user_json(*u));
}

void Server::Impl::update_user(const httplib::Request& req, httplib::Response& res) {
    Caller caller = require_caller(req, true);
    Json body = body_object(req);
    auto u = row("SELECT * FROM users WHERE id = ?", {caller.userId});
    if (!u) refuse_auth(404, "user_not_found", "User from sub claim in JWT does not exist");
    const std::int64_t t = now();
    if (auto email = opt_string(body, "email"); email && lower(*email) != (*u)["email"].get<std::string>())
        refuse_auth(422, "email_change_not_supported", "Changing the e-mail address is not supported here");
    if (auto password = opt_string(body, "password")) {
        if (password->size() < min_password)
            refuse_auth(422, "weak_password", "Password should be at least 6 characters.");
        auto hash = signing::hash_password(*password);
        if (!hash) refuse(500, hash.error());
        exec("UPDATE users SET password_hash = ?, updated_at = ? WHERE id = ?", {*hash, t, caller.userId});
    }
    if (const Json* given = velotrix::json::member(body, "data"); given && !given->is_null()) {
        if (!given->is_object()) refuse_auth(400, "validation_failed", "data must be an object");
        auto current = velotrix::json::parse((*u)["user_metadata"].get<std::string>());
        Json meta = current && current->is_object() ? *current : Json::object();
        // Merges the given keys into the stored ones, and null removes a key: {a:1, b:2} with
        // {a:null, c:3} becomes {b:2, c:3}. The merge goes one level deep, so a nested object
        // replaces the old one whole.
        for (auto& [k, v] : given->items()) {
            if (v.is_null())
                meta.erase(k);
            else
                meta[k] = v;
        }
        exec("UPDATE users SET user_metadata = ?, updated_at = ? WHERE id = ?", {meta.dump(), t, caller.userId});
    }
    // Read again because u still holds the row from before the updates.
    send_json(res, 200, user_json(*row("SELECT * FROM users WHERE id = ?", {caller.userId})));
}

void Server::Impl::sign_out(const httplib::Request& req, httplib::Response& res) {
    Caller caller = require_caller(req, true);
    // "local" ends this session and "others" every session of the user but this one. Any other
    // value, a misspelt one included, falls through to the widest choice and ends them all, the
    // caller's own among them.
    std::string scope = req.has_param("scope") ? req.get_param_value("scope") : "global";
    if (scope == "local") {
        exec("DELETE FROM auth_sessions WHERE id = ?", {caller.sessionId});
    } else if (scope == "others") {
        exec("DELETE FROM auth_sessions WHERE user_id = ? AND id <> ?", {caller.userId, caller.sessionId});
    } else {
        exec("DELETE FROM auth_sessions WHERE user_id = ?", {caller.userId});
    }
    res.status = 204;
}

// The development server's pages (`make dev`), and the pages a test serves.
std::vector<std::string> Server::Impl::sign_in_returns() const {
    std::vector<std::string> origins{"http://127.0.0.1:1420", "http://localhost:1420"};
    for (const auto& origin : config.signInReturns) origins.push_back(lower(origin));
    return origins;
}

// Stand-in for the Google pages: a page where the user chooses an account ("login_hint" only
// preselects it) and confirms it with its password; only then does the browser go back with a
// PKCE code (or, without a challenge, the tokens in the fragment).
void Server::Impl::authorize_page(const httplib::Request& req, httplib::Response& res) {
    std::string provider = req.get_param_value("provider");
    if (provider != "google")
        refuse_auth(400, "validation_failed", "Unsupported provider: Provider " + provider + " could not be found");
    // The redirect is checked here, before it is stored; confirm_authorize then uses the stored
    // value without checking it again. A new way of filling authorizeRequests would need the same
    // check.
    std::string redirect = req.get_param_value("redirect_to");
    if (redirect.empty() || !allowed_redirect(redirect, sign_in_returns()))
        refuse_auth(400, "validation_failed", "redirect_to must be the program's return link or one of its pages");
    AuthorizeRequest request{redirect, req.get_param_value("code_challenge"), "plain", now()};
    // An empty challenge selects the implicit flow later on, and the method is then unused. With a
    // challenge but no method, "plain" applies, as the PKCE standard has it.
    if (!request.challenge.empty()) {
        request.method =
            lower(req.has_param("code_challenge_method") ? req.get_param_value("code_challenge_method") : "plain");
        if (request.method != "s256" && request.method != "plain")
            refuse_auth(400, "validation_failed", "unsupported code_challenge_method");
    }
    // Expired entries go before the count is taken, so abandoned pages do not use up the limit for
    // good.
    std::erase_if(authorizeRequests,
                  [&](const auto& entry) { return now() - entry.second.createdAt > authorize_page_seconds; });
    if (authorizeRequests.size() >= max_authorize_requests)
        refuse_auth(429, "over_request_rate_limit", "Too many sign-ins waiting");
    std::string id = signing::random_token(24);
    authorizeRequests.emplace(id, std::move(request));
    std::string hint = req.has_param("login_hint") ? req.get_param_value("login_hint") : seed.demoEmail;
    send_page(res, 200, account_page(id, hint, ""));
}

// Second half of the sign-in: finds the waiting request by its id, then cancels it, shows the page
// again, or sends the browser back with a code or tokens.
void Server::Impl::confirm_authorize(const httplib::Request& req, httplib::Response& res) {
    auto found = authorizeRequests.find(req.get_param_value("request"));
    if (found == authorizeRequests.end() || now() - found->second.createdAt > authorize_page_seconds) {
        if (found != authorizeRequests.end()) authorizeRequests.erase(found);
        send_page(res, 400,
                  "<!doctype html><html><body><h1>This sign-in has expired</h1><p>Start again from "
                  "Velotrix.</p></body></html>");
        return;
    }
    // A copy, because the map entry is erased before its redirect and challenge are used; a
    // reference would dangle.
    AuthorizeRequest request = found->second;
    std::string separator = request.redirect.find('?') == std::string::npos ? "?" : "&";
    if (req.get_param_value("action") == "cancel") {
        authorizeRequests.erase(found);
        std::string base = request.redirect.substr(0, request.redirect.find('#'));
        // Status 303 makes the browser follow with a GET, so the posted form is not sent on to the
        // return address.
        res.set_redirect(base + separator + "error=access_denied&error_description=" +
                             signing::url_encode("The user cancelled the sign-in"),
                         303);
        return;
    }
    std::string email = lower(req.get_param_value("email"));
    auto u = row("SELECT id, password_hash FROM users WHERE email = ?", {email});
    // The entry stays in the map after a wrong password, so the same page can be tried again with
    // the same id. Its creation time is not renewed, so the ten minutes keep running.
    if (!u || !signing::verify_password((*u)["password_hash"].get<std::string>(), req.get_param_value("password"))) {
        send_page(res, 401, account_page(found->first, email, "Wrong account or password."));
        return;
    }
    // One confirmation per page: a second submit finds nothing.
    authorizeRequests.erase(found);
    std::string user_id = (*u)["id"].get<std::string>();
    if (!request.challenge.empty()) {
        // The code goes to the browser in plain and to the table as a hash, next to the challenge.
        // It is of use only to the client that holds the matching verifier, which the "pkce" grant
        // checks.
        std::string code = random_id("");
        exec("INSERT INTO flow_states (code_hash, user_id, challenge, method, created_at) VALUES (?, ?, ?, ?, ?)",
             {token_hash(code), user_id, request.challenge, request.method, now()});
        res.set_redirect(request.redirect + separator + "code=" + code, 303);
        return;
    }
    // Implicit flow: the tokens travel in the fragment.
    db::Transaction tx(db);
    Json session = issue_session(user_id, "", "oauth");
    if (auto c = tx.commit(); !c) refuse(500, c.error());
    // A URL has one fragment, so an existing one is cut off before the tokens are added as the new
    // one. Browsers do not send the fragment to the server of the page.
    std::string base = request.redirect.substr(0, request.redirect.find('#'));
    res.set_redirect(base + "#access_token=" + session["access_token"].get<std::string>() +
                         "&expires_at=" + std::to_string(session["expires_at"].get<std::int64_t>()) +
                         "&expires_in=" + std::to_string(config.tokenLifetime) + "&refresh_token=" +
                         session["refresh_token"].get<std::string>() + "&token_type=bearer&provider_token=",
                     303);
}

void Server::Impl::register_auth_routes() {
    static const RouteEntry routes[] = {
        {"GET", "/auth/v1/settings", &Impl::auth_settings},
        {"GET", "/auth/v1/health", &Impl::auth_health},
        {"POST", "/auth/v1/signup", &Impl::sign_up},
        {"POST", "/auth/v1/token", &Impl::issue_token},
        {"GET", "/auth/v1/user", &Impl::get_user},
        {"PUT", "/auth/v1/user", &Impl::update_user},
        {"POST", "/auth/v1/logout", &Impl::sign_out},
        {"GET", "/auth/v1/authorize", &Impl::authorize_page},
        {"POST", "/auth/v1/authorize", &Impl::confirm_authorize},
    };
    add_routes(routes);
}

}  // namespace velotrix::devmarket
