// Catalogues, GPU search and rented sessions: start, status, billing ticks, pause, resume and end.

#include <sodium.h>

#include <algorithm>
#include <cmath>

#include "lifecycle.hpp"
#include "offers.hpp"
#include "server_internal.hpp"

namespace velotrix::devmarket {
namespace {

constexpr double min_session_balance = 0.5;

const char* const known_modes[] = {"remote", "virtual-cuda", "capsule", "workstation", "gaming"};

void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}
void put_string(std::string& out, std::string_view s) {
    put_u32(out, static_cast<std::uint32_t>(s.size()));
    out.append(s);
}

// An Ed25519 key in OpenSSH's private key format, made from a 32-byte seed.
std::string openssh_private_key(const std::string& seed, const std::string& comment) {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, reinterpret_cast<const unsigned char*>(seed.data()));
    std::string pub;
    put_string(pub, "ssh-ed25519");
    put_string(pub, std::string_view(reinterpret_cast<char*>(pk), sizeof pk));
    std::string priv;
    std::uint32_t check =
        static_cast<std::uint32_t>(static_cast<unsigned char>(seed[0])) << 8 | static_cast<unsigned char>(seed[1]);
    put_u32(priv, check);
    put_u32(priv, check);
    put_string(priv, "ssh-ed25519");
    put_string(priv, std::string_view(reinterpret_cast<char*>(pk), sizeof pk));
    put_string(priv, std::string_view(reinterpret_cast<char*>(sk), sizeof sk));
    put_string(priv, comment);
    for (char pad = 1; priv.size() % 8 != 0; ++pad) priv.push_back(pad);
    std::string blob("openssh-key-v1\0", 15);
    put_string(blob, "none");
    put_string(blob, "none");
    put_string(blob, "");
    put_u32(blob, 1);
    put_string(blob, pub);
    put_string(blob, priv);
    sodium_memzero(sk, sizeof sk);
    std::string b64(sodium_base64_encoded_len(blob.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(blob.data()), blob.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    b64.resize(std::char_traits<char>::length(b64.c_str()));
    std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
    for (std::size_t i = 0; i < b64.size(); i += 70) out += b64.substr(i, 70) + "\n";
    return out + "-----END OPENSSH PRIVATE KEY-----\n";
}

bool valid_session_id(const std::string& id) {
    if (id.empty() || id.size() > 96) return false;
    return std::all_of(id.begin(), id.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.'; });
}

}  // namespace

lifecycle::Session session_state(const Json& s) {
    lifecycle::Session state;
    state.status = s["status"].get<std::string>();
    state.mode = s["mode"].get<std::string>();
    state.outcome =
        s["outcome"].get<std::string>() == "fails" ? lifecycle::Outcome::FailsToBoot : lifecycle::Outcome::Boots;
    state.readyAt = s["ready_at"].get<std::int64_t>();
    state.billedUntil = s["billed_until"].get<std::int64_t>();
    state.ratePerHrUsd = s["rate"].get<double>();
    state.storagePerHrUsd = s["storage_rate"].get<double>();
    state.spentUsd = s["spent"].get<double>();
    state.endReason = s["end_reason"].is_string() ? s["end_reason"].get<std::string>() : "";
    state.error = s["error"].is_string() ? s["error"].get<std::string>() : "";
    return state;
}

// The AI screen asks for the app list without a sign-in, so it is public like the game list.
void Server::Impl::workstation_apps(const httplib::Request&, httplib::Response& res) {
    Json apps = Json::array();
    for (auto& a : rows("SELECT id, name, blurb FROM catalog WHERE kind = 'app' ORDER BY position"))
        apps.push_back({{"id", a["id"]}, {"name", a["name"]}, {"blurb", a["blurb"]}});
    send_json(res, 200, {{"apps", apps}});
}

void Server::Impl::play_games(const httplib::Request&, httplib::Response& res) {
    Json games = Json::array();
    for (auto& g : rows("SELECT id, name, blurb FROM catalog WHERE kind = 'game' ORDER BY position"))
        games.push_back({{"id", g["id"]}, {"name", g["name"]}, {"blurb", g["blurb"]}});
    send_json(res, 200, {{"available", !games.empty()}, {"games", games}});
}

void Server::Impl::search_gpus(const httplib::Request& req, httplib::Response& res) {
    (void)require_caller(req);
    auto answer = offers::search(body_object(req));
    if (!answer) refuse(400, answer.error());
    send_json(res, 200, *answer);
}

Json Server::Impl::owned_session(const Caller& caller, const std::string& id) {
    auto s = row("SELECT * FROM sessions WHERE id = ? AND user_id = ?", {id, caller.userId});
    if (!s) refuse(404, "no such session");
    return *s;
}

void Server::Impl::save_session(const std::string& id, const lifecycle::Session& s) {
    exec(
        "UPDATE sessions SET status = ?, ready_at = ?, billed_until = ?, spent = ?, end_reason = ?, error = ? WHERE id "
        "= ?",
        {s.status, s.readyAt, s.billedUntil, s.spentUsd,
         s.endReason.empty() ? db::Param(nullptr) : db::Param(s.endReason),
         s.error.empty() ? db::Param(nullptr) : db::Param(s.error), id});
}

// Settles what the session owes up to now; ends it when the credits run out.
void Server::Impl::settle_session(const Json& row_, lifecycle::Session& s, std::string_view reason) {
    std::string user = row_["user_id"].get<std::string>();
    std::string id = row_["id"].get<std::string>();
    double bal = balance(user);
    double charged = lifecycle::bill(s, bal, now());
    if (charged > 0) add_credit(user, -charged, reason, id);
    save_session(id, s);
}

Json Server::Impl::session_view(const Json& r, const lifecycle::Session& s) {
    const std::int64_t t = now();
    std::string id = r["id"].get<std::string>();
    std::string mode = r["mode"].get<std::string>();
    Json out = {{"sessionId", id},
                {"status", s.status},
                {"ready", s.status == "ready"},
                {"active", lifecycle::is_active(s)},
                {"mode", mode},
                {"app", r["app"].is_string() ? r["app"] : Json(mode)},
                {"game", r["game"]},
                {"gpu", r["gpu"]},
                {"ratePerHrUsd", s.ratePerHrUsd},
                {"storagePerHrUsd", s.storagePerHrUsd},
                {"spentUsd", s.spentUsd},
                {"createdAt", iso_time(r["created_at"].get<std::int64_t>())},
                {"endReason", s.endReason.empty() ? Json(nullptr) : Json(s.endReason)},
                {"bootstrapStage", nullptr},
                {"bootstrapPct", nullptr}};
    if (s.status == "failed") out["error"] = s.error;
    if (s.status == "provisioning") {
        int pct = lifecycle::provision_percent(s, t, config.bootSeconds);
        out["provisionPct"] = pct;
        out["provisionStage"] = pct < 34   ? "Reserving the host…"
                                : pct < 67 ? "Pulling the runtime image…"
                                           : "Starting services…";
        if (mode == "workstation" || mode == "gaming") {
            out["bootstrapPct"] = pct;
            out["bootstrapStage"] = pct < 50 ? "downloading-app" : "extracting-app";
        }
    } else if (s.status == "ready") {
        out["bootstrapStage"] = "ready";
        out["bootstrapPct"] = 100;
    }
    if (mode == "capsule")
        out["capsule"] = {{"capsuleId", r["capsule_id"]}, {"restoredSnapshotId", r["restored_snapshot_id"]}};
    if (s.status != "ready") return out;
    std::string host = "gpu-" + id + ".devmarket.invalid";
    std::string key = openssh_private_key(signing::hmac_sha256(jwtSecret, "ssh-key:" + id), "velotrix-" + id);
    if (mode == "remote" || mode == "capsule") {
        out["tunnelUrl"] = base_url() + "/tunnel/" + id;
        out["gwToken"] = derived_secret("gateway", id);
        out["ssh"] = {{"hostname", host}, {"user", "root"}, {"privateKey", key}, {"port", 22}};
    } else if (mode == "virtual-cuda") {
        out["virtualCuda"] = {{"sshHostname", host},
                              {"sshUser", "root"},
                              {"privateKey", key},
                              {"serverPort", 14833},
                              {"clientImage", "ghcr.io/velotrix/vcuda-client:latest"}};
    } else if (mode == "workstation" || mode == "gaming") {
        Json stream = {{"streamUrl", tls_base_url() + "/stream/" + id},
                       {"user", "velotrix"},
                       {"password", derived_secret("stream-password", id).substr(0, 16)}};
        if (mode == "workstation") {
            stream["controlUrl"] = base_url() + "/workstation/" + id + "/control";
            stream["controlToken"] = derived_secret("control", id);
            out["workstation"] = stream;
        } else {
            out["gaming"] = stream;
        }
    }
    return out;
}

void Server::Impl::start_session(const httplib::Request& req, httplib::Response& res) {
    Caller caller = require_caller(req);
    Json body = body_object(req);
    std::string id = need_string(body, "sessionId");
    if (!valid_session_id(id)) refuse(400, "sessionId may hold only letters, digits, '.', '-' and '_'");
    std::string mode = opt_string(body, "mode").value_or("remote");
    if (std::none_of(std::begin(known_modes), std::end(known_modes), [&](const char* m) { return mode == m; }))
        refuse(400, "unknown mode \"" + mode.substr(0, 40) + "\"");
    auto offer_id = opt_string(body, "offerId");
    auto game = opt_string(body, "game");
    auto app = opt_string(body, "app");
    auto disk = opt_number(body, "diskGb");
    auto capsule_id = opt_string(body, "capsuleId");
    auto capsule_name = opt_string(body, "capsuleName");
    auto resolution = opt_string(body, "resolution");
    (void)opt_string(body, "sellerId");
    (void)opt_string(body, "gpuName");
    if (disk && (!(*disk >= 0) || *disk > 100000)) refuse(400, "diskGb is out of range");
    if (mode == "gaming") {
        if (!game) refuse(400, velotrix::json::missing_field("game"));
        if (!row("SELECT 1 AS ok FROM catalog WHERE kind = 'game' AND id = ?", {*game})) refuse(404, "unknown game");
    }
    // A screen that stays open sends the same id for every start it makes (the play screen does).
    // Once the caller's earlier rental under that id is over, it moves to an archived id so the
    // history keeps it, and the id starts a new rental.
    if (auto earlier = row("SELECT * FROM sessions WHERE id = ?", {id})) {
        if ((*earlier)["user_id"] != caller.userId) refuse(409, "a session with this id already exists");
        auto previous = session_state(*earlier);
        settle_session(*earlier, previous);
        if (lifecycle::is_active(previous)) refuse(409, "a session with this id is still running");
        const std::string stem = id + ".ended-" + std::to_string((*earlier)["created_at"].get<std::int64_t>());
        std::string archived = stem;
        for (int n = 2; row("SELECT 1 AS ok FROM sessions WHERE id = ?", {archived}); ++n)
            archived = stem + "-" + std::to_string(n);
        exec("UPDATE sessions SET id = ? WHERE id = ?", {archived, id});
        exec("UPDATE snapshots SET session_id = ? WHERE session_id = ?", {archived, id});
        exec("UPDATE ledger SET session_id = ? WHERE session_id = ?", {archived, id});
    }

    std::optional<offers::Offer> offer;
    if (offer_id && *offer_id != "auto") {
        offer = offers::find(*offer_id);
        if (!offer) refuse(404, "unknown offer");
    } else {
        offer = offers::find(mode == "gaming" || mode == "workstation" ? "offer-4090-fra" : "offer-4070-bom");
    }
    if (offer->offerId == offers::no_capacity_offer) refuse(503, "No GPU free right now — try again shortly.");
    if (balance(caller.userId) < min_session_balance) refuse(402, "Not enough credits. Add credits and try again.");

    const std::int64_t t = now();
    double disk_gb = disk.value_or(50);
    double storage_rate = 0.1 * disk_gb / 730.0;
    std::optional<std::string> restored;
    if (mode == "capsule") {
        if (!capsule_id) capsule_id = random_id("cap_");
        if (auto snap = row("SELECT id FROM snapshots WHERE user_id = ? AND capsule_id = ? AND state = 'complete' "
                            "ORDER BY created_at DESC LIMIT 1",
                            {caller.userId, *capsule_id}))
            restored = (*snap)["id"].get<std::string>();
    }
    exec(
        "INSERT INTO sessions (id, user_id, mode, app, game, gpu, offer_id, rate, storage_rate, status, outcome, "
        "disk_gb, "
        "resolution, ready_at, billed_until, spent, capsule_id, capsule_name, restored_snapshot_id, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'provisioning', ?, ?, ?, ?, ?, 0, ?, ?, ?, ?)",
        {id, caller.userId, mode, app, game, offer->gpu, offer->offerId, offer->buyerPerHrUsd, storage_rate,
         offer->offerId == offers::fails_to_boot_offer ? "fails" : "boots", disk_gb, resolution, t + config.bootSeconds,
         t, capsule_id, capsule_name, restored, t});
    Json answer = {{"ok", true},
                   {"sessionId", id},
                   {"status", "provisioning"},
                   {"mode", mode},
                   {"gpu", offer->gpu},
                   {"ratePerHrUsd", offer->buyerPerHrUsd},
                   {"offerReplaced", false}};
    if (mode == "capsule")
        answer["capsule"] = {{"capsuleId", *capsule_id},
                             {"restoredSnapshotId", restored ? Json(*restored) : Json(nullptr)}};
    if (restored) answer["restoredSnapshotId"] = *restored;
    send_json(res, 200, answer);
}

void Server::Impl::list_sessions(const httplib::Request& req, httplib::Response& res) {
    Caller caller = require_caller(req);
    std::int64_t limit = 50;
    if (req.has_param("limit")) {
        try {
            limit = std::clamp<std::int64_t>(std::stoll(req.get_param_value("limit")), 1, 200);
        } catch (const std::exception&) {
            refuse(400, "limit must be a number");
        }
    }
    Json list = Json::array();
    for (auto& r : rows("SELECT * FROM sessions WHERE user_id = ? ORDER BY created_at DESC, id LIMIT ?",
                        {caller.userId, limit})) {
        auto s = session_state(r);
        settle_session(r, s);
        Json v = session_view(r, s);
        Json item;
        for (const char* k : {"sessionId", "active", "status", "app", "mode", "gpu", "spentUsd", "ratePerHrUsd",
                              "bootstrapStage", "bootstrapPct", "createdAt", "endReason"})
            item[k] = v[k];
        list.push_back(item);
    }
    send_json(res, 200, {{"sessions", list}});
}

void Server::Impl::get_session(const httplib::Request& req, httplib::Response& res) {
    Caller caller = require_caller(req);
    Json r = owned_session(caller, req.matches[1]);
    auto s = session_state(r);
    settle_session(r, s);
    send_json(res, 200, session_view(r, s));
}

void Server::Impl::tick_session(const httplib::Request& req, httplib::Response& res) {
    Caller caller = require_caller(req);
    Json r = owned_session(caller, req.matches[1]);
    auto s = session_state(r);
    db::Transaction tx(db);
    settle_session(r, s);
    if (auto c = tx.commit(); !c) refuse(500, c.error());
    bool ended = !lifecycle::is_active(s);
    Json out = {{"ok", true},
                {"status", s.status},
                {"balanceUsd", balance(caller.userId)},
                {"spentUsd", s.spentUsd},
                {"ended", ended}};
    if (ended) out["reason"] = s.endReason.empty() ? (s.status == "failed" ? "failed" : "ended") : s.endReason;
    send_json(res, 200, out);
}

void Server::Impl::end_session(const httplib::Request& req, httplib::Response& res) {
    Caller caller = require_caller(req);
    Json r = owned_session(caller, req.matches[1]);
    auto s = session_state(r);
    db::Transaction tx(db);
    settle_session(r, s, "session-usage-final");
    lifecycle::end(s, now(), "ended");
    save_session(r["id"].get<std::string>(), s);
    if (auto c = tx.commit(); !c) refuse(500, c.error());
    send_json(res, 200,
              {{"ok", true},
               {"ended", true},
               {"status", s.status},
               {"reason", s.endReason},
               {"spentUsd", s.spentUsd},
               {"balanceUsd", balance(caller.userId)}});
}

void Server::Impl::pause_session(const httplib::Request& req, httplib::Response& res) {
    Caller caller = require_caller(req);
    Json r = owned_session(caller, req.matches[1]);
    auto s = session_state(r);
    db::Transaction tx(db);
    settle_session(r, s);
    if (auto p = lifecycle::pause(s, now()); !p) refuse(409, p.error());
    save_session(r["id"].get<std::string>(), s);
    if (auto c = tx.commit(); !c) refuse(500, c.error());
    send_json(res, 200, {{"ok", true}, {"paused", true}, {"status", s.status}, {"storagePerHrUsd", s.storagePerHrUsd}});
}

void Server::Impl::resume_session(const httplib::Request& req, httplib::Response& res) {
    Caller caller = require_caller(req);
    Json r = owned_session(caller, req.matches[1]);
    auto s = session_state(r);
    db::Transaction tx(db);
    settle_session(r, s);
    if (auto p = lifecycle::resume(s, now(), config.bootSeconds); !p) refuse(409, p.error());
    save_session(r["id"].get<std::string>(), s);
    if (auto c = tx.commit(); !c) refuse(500, c.error());
    send_json(res, 200, {{"ok", true}, {"resuming", true}, {"status", s.status}});
}

// The rented workstation's own control endpoint (project open), guarded by its control token.
void Server::Impl::workstation_open_project(const httplib::Request& req, httplib::Response& res) {
    std::string id = req.matches[1];
    std::string header = req.get_header_value("Authorization");
    std::string expected = "Bearer " + derived_secret("control", id);
    if (!row("SELECT 1 AS ok FROM sessions WHERE id = ? AND mode = 'workstation'", {id}) ||
        !signing::equal_secret(header, expected))
        refuse(401, "invalid control token");
    Json body = body_object(req);
    std::string url = need_string(body, "downloadUrl");
    std::string name = opt_string(body, "name").value_or("project");
    check_name(name, "name");
    (void)url;
    send_json(res, 200, {{"ok", true}, {"name", name}});
}

std::string Server::Impl::stand_in_page(const std::string& title, const std::string& text) {
    return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + html_escape(title) +
           "</title></head><body style=\"font-family:sans-serif;margin:4rem\"><h1>" + html_escape(title) + "</h1><p>" +
           html_escape(text) + "</p></body></html>";
}

void Server::Impl::tunnel_page(const httplib::Request& req, httplib::Response& res) {
    res.set_content(stand_in_page("JupyterLab (local stand-in)", "Session " + std::string(req.matches[1]) +
                                                                     ": a real rental would show JupyterLab here."),
                    "text/html; charset=utf-8");
}

void Server::Impl::register_session_routes() {
    static const RouteEntry routes[] = {
        {"GET", "/workstation/apps", &Impl::workstation_apps},
        {"GET", "/play/games", &Impl::play_games},
        {"POST", "/gpu/search", &Impl::search_gpus},
        {"POST", "/sessions/start", &Impl::start_session},
        {"GET", "/sessions", &Impl::list_sessions},
        {"GET", R"(/sessions/([^/]+))", &Impl::get_session},
        {"POST", R"(/sessions/([^/]+)/tick)", &Impl::tick_session},
        {"POST", R"(/sessions/([^/]+)/end)", &Impl::end_session},
        {"POST", R"(/sessions/([^/]+)/pause)", &Impl::pause_session},
        {"POST", R"(/sessions/([^/]+)/resume)", &Impl::resume_session},
        {"POST", R"(/workstation/([^/]+)/control/open)", &Impl::workstation_open_project},
        {"GET", R"(/tunnel/([^/]+).*)", &Impl::tunnel_page},
    };
    add_routes(routes);
    for (httplib::Server* server : {static_cast<httplib::Server*>(&http), static_cast<httplib::Server*>(https.get())}) {
        route_on(*server, "GET", R"(/stream/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
            res.set_content(stand_in_page("GPU desktop stream (local stand-in)",
                                          "Session " + std::string(req.matches[1]) +
                                              ": a real rental would stream its desktop here."),
                            "text/html; charset=utf-8");
        });
    }
}

}  // namespace velotrix::devmarket
