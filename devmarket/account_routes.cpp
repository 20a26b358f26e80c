// Credits, checkout, catalogues, GPU search, rented sessions and the small fire-and-forget calls.

#include <algorithm>
#include <cmath>

#include <sodium.h>

#include "lifecycle.hpp"
#include "offers.hpp"
#include "server_internal.hpp"

namespace velotrix::devmarket {
namespace {

constexpr double min_session_balance = 0.5;
constexpr std::int64_t min_cents = 500;
constexpr std::int64_t max_cents = 100000;
constexpr std::uint64_t max_snapshot_bytes = 50ull << 30;
constexpr std::uint64_t min_part_bytes = 5ull << 20;
constexpr std::int64_t snapshot_url_lifetime = 6 * 3600;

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
    std::uint32_t check = static_cast<std::uint32_t>(static_cast<unsigned char>(seed[0])) << 8 | static_cast<unsigned char>(seed[1]);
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

lifecycle::Session to_state(const Json& s) {
    lifecycle::Session state;
    state.status = s["status"].get<std::string>();
    state.mode = s["mode"].get<std::string>();
    state.outcome = s["outcome"].get<std::string>() == "fails" ? lifecycle::Outcome::FailsToBoot : lifecycle::Outcome::Boots;
    state.readyAt = s["ready_at"].get<std::int64_t>();
    state.billedUntil = s["billed_until"].get<std::int64_t>();
    state.ratePerHrUsd = s["rate"].get<double>();
    state.storagePerHrUsd = s["storage_rate"].get<double>();
    state.spentUsd = s["spent"].get<double>();
    state.endReason = s["end_reason"].is_string() ? s["end_reason"].get<std::string>() : "";
    state.error = s["error"].is_string() ? s["error"].get<std::string>() : "";
    return state;
}

bool valid_session_id(const std::string& id) {
    if (id.empty() || id.size() > 96) return false;
    return std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.'; });
}


std::string dollars(double amount) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "$%.2f", amount);
    return buf;
}

}  // namespace

void Server::Impl::register_account_routes() {
    // ---- credits ----
    route("GET", "/credits", [this](const httplib::Request& req, httplib::Response& res) {
        Caller caller = require_caller(req);
        send_json(res, 200, {{"balanceUsd", balance(caller.userId)}, {"trialOnly", false}, {"currency", "USD"}});
    });

    route("GET", "/credits/ledger", [this](const httplib::Request& req, httplib::Response& res) {
        Caller caller = require_caller(req);
        Json entries = Json::array();
        for (auto& e : rows("SELECT * FROM ledger WHERE user_id = ? ORDER BY id DESC LIMIT 200", {caller.userId})) {
            entries.push_back({{"reason", e["reason"]},
                               {"sessionId", e["session_id"]},
                               {"at", iso_time(e["at"].get<std::int64_t>())},
                               {"deltaUsd", e["delta_usd"]}});
        }
        send_json(res, 200, {{"entries", entries}});
    });

    route("GET", "/credits/packs", [](const httplib::Request& req, httplib::Response& res) {
        std::string country = req.get_param_value("country");
        Json methods = Json::array({"credit", "debit"});
        if (country == "IN") methods.push_back("upi_collect");
        send_json(res, 200,
                  {{"enabled", true},
                   {"minCents", min_cents},
                   {"maxCents", max_cents},
                   {"paymentMethods", methods},
                   {"currency", "USD"},
                   {"packs", Json::array({{{"cents", 1000}}, {{"cents", 2500}}, {{"cents", 5000}}})}});
    });

    route("POST", "/credits/checkout", [this](const httplib::Request& req, httplib::Response& res) {
        Caller caller = require_caller(req);
        Json body = body_object(req);
        auto cents = need_uint(body, "cents", 1u << 30);
        if (static_cast<std::int64_t>(cents) < min_cents || static_cast<std::int64_t>(cents) > max_cents)
            refuse(400, "Enter an amount between " + dollars(min_cents / 100.0) + " and " + dollars(max_cents / 100.0) + ".");
        (void)opt_string(body, "country");
        std::string order = random_id("ord_");
        std::string token = signing::random_token(18);
        exec("INSERT INTO orders (id, user_id, cents, token_hash, status, created_at) VALUES (?, ?, ?, ?, 'pending', ?)",
             {order, caller.userId, cents, signing::to_hex(signing::sha256(token)), now()});
        send_json(res, 200, {{"checkoutUrl", base_url() + "/checkout/" + order + "?t=" + token}, {"orderId", order}, {"returnToken", token}});
    });

    // The order's return token is its capability: the checkout page, the Pay button and the status
    // read all need it, whether or not a sign-in travels along.
    auto order_for = [this](const std::string& id, const std::string& token) {
        auto order = row("SELECT * FROM orders WHERE id = ?", {id});
        if (!order || !signing::equal_secret((*order)["token_hash"].get<std::string>(), signing::to_hex(signing::sha256(token))))
            refuse(404, "no such order");
        return *order;
    };

    route("GET", R"(/credits/orders/([^/]+))", [order_for](const httplib::Request& req, httplib::Response& res) {
        Json order = order_for(req.matches[1], req.get_param_value("t"));
        bool credited = order["status"].get<std::string>() == "credited";
        Json out = {{"orderId", order["id"]}, {"status", order["status"]}};
        if (credited) out["creditCents"] = order["cents"];
        send_json(res, 200, out);
    });

    route("GET", R"(/checkout/([^/]+))", [order_for](const httplib::Request& req, httplib::Response& res) {
        std::string token = req.get_param_value("t");
        Json order = order_for(req.matches[1], token);
        std::string amount = dollars(order["cents"].get<std::int64_t>() / 100.0);
        std::string action = "/checkout/" + order["id"].get<std::string>() + "/pay";
        std::string page = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Velotrix checkout (local)</title></head>"
                           "<body style=\"font-family:sans-serif;max-width:28rem;margin:4rem auto\">"
                           "<h1>Add " + amount + " of credits</h1><p>Local test checkout: no money moves.</p>";
        if (order["status"].get<std::string>() == "credited") {
            page += "<p>This order has been paid.</p>";
        } else {
            page += "<form method=\"post\" action=\"" + html_escape(action) + "\"><input type=\"hidden\" name=\"t\" value=\"" +
                    html_escape(token) + "\"><button type=\"submit\" style=\"font-size:1.2rem\">Pay</button></form>";
        }
        res.status = 200;
        res.set_content(page + "</body></html>", "text/html; charset=utf-8");
    });

    route("POST", R"(/checkout/([^/]+)/pay)", [this, order_for](const httplib::Request& req, httplib::Response& res) {
        Json order = order_for(req.matches[1], req.get_param_value("t"));
        std::string amount = dollars(order["cents"].get<std::int64_t>() / 100.0);
        if (order["status"].get<std::string>() != "credited") {
            db::Transaction tx(db);
            exec("UPDATE orders SET status = 'credited' WHERE id = ?", {order["id"]});
            add_credit(order["user_id"].get<std::string>(), order["cents"].get<std::int64_t>() / 100.0, "dodo-payment", "");
            if (auto c = tx.commit(); !c) refuse(500, c.error());
        }
        res.status = 200;
        res.set_content("<!doctype html><html><head><meta charset=\"utf-8\"><title>Paid</title></head>"
                        "<body style=\"font-family:sans-serif;max-width:28rem;margin:4rem auto\"><h1>Payment received</h1><p>" +
                            amount + " of credits were added. You can close this tab and return to Velotrix.</p></body></html>",
                        "text/html; charset=utf-8");
    });

    // ---- catalogues ----
    // The AI screen asks for the app list without a sign-in, so it is public like the game list.
    route("GET", "/workstation/apps", [this](const httplib::Request&, httplib::Response& res) {
        Json apps = Json::array();
        for (auto& a : rows("SELECT id, name, blurb FROM catalog WHERE kind = 'app' ORDER BY position"))
            apps.push_back({{"id", a["id"]}, {"name", a["name"]}, {"blurb", a["blurb"]}});
        send_json(res, 200, {{"apps", apps}});
    });

    route("GET", "/play/games", [this](const httplib::Request&, httplib::Response& res) {
        Json games = Json::array();
        for (auto& g : rows("SELECT id, name, blurb FROM catalog WHERE kind = 'game' ORDER BY position"))
            games.push_back({{"id", g["id"]}, {"name", g["name"]}, {"blurb", g["blurb"]}});
        send_json(res, 200, {{"available", !games.empty()}, {"games", games}});
    });

    route("POST", "/gpu/search", [this](const httplib::Request& req, httplib::Response& res) {
        (void)require_caller(req);
        auto answer = offers::search(body_object(req));
        if (!answer) refuse(400, answer.error());
        send_json(res, 200, *answer);
    });

    // ---- sessions ----
    auto owned_session = [this](const Caller& caller, const std::string& id) {
        auto s = row("SELECT * FROM sessions WHERE id = ? AND user_id = ?", {id, caller.userId});
        if (!s) refuse(404, "no such session");
        return *s;
    };
    auto save = [this](const std::string& id, const lifecycle::Session& s) {
        exec("UPDATE sessions SET status = ?, ready_at = ?, billed_until = ?, spent = ?, end_reason = ?, error = ? WHERE id = ?",
             {s.status, s.readyAt, s.billedUntil, s.spentUsd, s.endReason.empty() ? db::Param(nullptr) : db::Param(s.endReason),
              s.error.empty() ? db::Param(nullptr) : db::Param(s.error), id});
    };
    // Settles what the session owes up to now; ends it when the credits run out.
    auto settle = [this, save](const Json& row_, lifecycle::Session& s, std::string_view reason = "session-usage") {
        std::string user = row_["user_id"].get<std::string>();
        std::string id = row_["id"].get<std::string>();
        double bal = balance(user);
        double charged = lifecycle::bill(s, bal, now());
        if (charged > 0) add_credit(user, -charged, reason, id);
        save(id, s);
    };
    auto view = [this](const Json& r, const lifecycle::Session& s) {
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
            out["provisionStage"] = pct < 34 ? "Reserving the host…" : pct < 67 ? "Pulling the runtime image…" : "Starting services…";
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
            out["virtualCuda"] = {{"sshHostname", host}, {"sshUser", "root"}, {"privateKey", key}, {"serverPort", 14833},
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
    };

    route("POST", "/sessions/start", [this, view, settle](const httplib::Request& req, httplib::Response& res) {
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
            auto previous = to_state(*earlier);
            settle(*earlier, previous);
            if (lifecycle::is_active(previous)) refuse(409, "a session with this id is still running");
            const std::string stem = id + ".ended-" + std::to_string((*earlier)["created_at"].get<std::int64_t>());
            std::string archived = stem;
            for (int n = 2; row("SELECT 1 AS ok FROM sessions WHERE id = ?", {archived}); ++n) archived = stem + "-" + std::to_string(n);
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
        exec("INSERT INTO sessions (id, user_id, mode, app, game, gpu, offer_id, rate, storage_rate, status, outcome, disk_gb, "
             "resolution, ready_at, billed_until, spent, capsule_id, capsule_name, restored_snapshot_id, created_at) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'provisioning', ?, ?, ?, ?, ?, 0, ?, ?, ?, ?)",
             {id, caller.userId, mode, app, game, offer->gpu, offer->offerId, offer->buyerPerHrUsd, storage_rate,
              offer->offerId == offers::fails_to_boot_offer ? "fails" : "boots", disk_gb, resolution, t + config.bootSeconds, t,
              capsule_id, capsule_name, restored, t});
        Json answer = {{"ok", true},
                       {"sessionId", id},
                       {"status", "provisioning"},
                       {"mode", mode},
                       {"gpu", offer->gpu},
                       {"ratePerHrUsd", offer->buyerPerHrUsd},
                       {"offerReplaced", false}};
        if (mode == "capsule") answer["capsule"] = {{"capsuleId", *capsule_id}, {"restoredSnapshotId", restored ? Json(*restored) : Json(nullptr)}};
        if (restored) answer["restoredSnapshotId"] = *restored;
        send_json(res, 200, answer);
    });

    route("GET", "/sessions", [this, view, settle](const httplib::Request& req, httplib::Response& res) {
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
        for (auto& r : rows("SELECT * FROM sessions WHERE user_id = ? ORDER BY created_at DESC, id LIMIT ?", {caller.userId, limit})) {
            auto s = to_state(r);
            settle(r, s);
            Json v = view(r, s);
            Json item;
            for (const char* k : {"sessionId", "active", "status", "app", "mode", "gpu", "spentUsd", "ratePerHrUsd",
                                  "bootstrapStage", "bootstrapPct", "createdAt", "endReason"})
                item[k] = v[k];
            list.push_back(item);
        }
        send_json(res, 200, {{"sessions", list}});
    });

    route("GET", R"(/sessions/([^/]+))", [this, owned_session, view, settle](const httplib::Request& req, httplib::Response& res) {
        Caller caller = require_caller(req);
        Json r = owned_session(caller, req.matches[1]);
        auto s = to_state(r);
        settle(r, s);
        send_json(res, 200, view(r, s));
    });

    route("POST", R"(/sessions/([^/]+)/tick)", [this, owned_session, settle](const httplib::Request& req, httplib::Response& res) {
        Caller caller = require_caller(req);
        Json r = owned_session(caller, req.matches[1]);
        auto s = to_state(r);
        db::Transaction tx(db);
        settle(r, s);
        if (auto c = tx.commit(); !c) refuse(500, c.error());
        bool ended = !lifecycle::is_active(s);
        Json out = {{"ok", true}, {"status", s.status}, {"balanceUsd", balance(caller.userId)}, {"spentUsd", s.spentUsd}, {"ended", ended}};
        if (ended) out["reason"] = s.endReason.empty() ? (s.status == "failed" ? "failed" : "ended") : s.endReason;
        send_json(res, 200, out);
    });

    route("POST", R"(/sessions/([^/]+)/end)", [this, owned_session, settle, save](const httplib::Request& req, httplib::Response& res) {
        Caller caller = require_caller(req);
        Json r = owned_session(caller, req.matches[1]);
        auto s = to_state(r);
        db::Transaction tx(db);
        settle(r, s, "session-usage-final");
        lifecycle::end(s, now(), "ended");
        save(r["id"].get<std::string>(), s);
        if (auto c = tx.commit(); !c) refuse(500, c.error());
        send_json(res, 200, {{"ok", true}, {"ended", true}, {"status", s.status}, {"reason", s.endReason},
                             {"spentUsd", s.spentUsd}, {"balanceUsd", balance(caller.userId)}});
    });

    route("POST", R"(/sessions/([^/]+)/pause)", [this, owned_session, settle, save](const httplib::Request& req, httplib::Response& res) {
        Caller caller = require_caller(req);
        Json r = owned_session(caller, req.matches[1]);
        auto s = to_state(r);
        db::Transaction tx(db);
        settle(r, s);
        if (auto p = lifecycle::pause(s, now()); !p) refuse(409, p.error());
        save(r["id"].get<std::string>(), s);
        if (auto c = tx.commit(); !c) refuse(500, c.error());
        send_json(res, 200, {{"ok", true}, {"paused", true}, {"status", s.status}, {"storagePerHrUsd", s.storagePerHrUsd}});
    });

    route("POST", R"(/sessions/([^/]+)/resume)", [this, owned_session, settle, save](const httplib::Request& req, httplib::Response& res) {
        Caller caller = require_caller(req);
        Json r = owned_session(caller, req.matches[1]);
        auto s = to_state(r);
        db::Transaction tx(db);
        settle(r, s);
        if (auto p = lifecycle::resume(s, now(), config.bootSeconds); !p) refuse(409, p.error());
        save(r["id"].get<std::string>(), s);
        if (auto c = tx.commit(); !c) refuse(500, c.error());
        send_json(res, 200, {{"ok", true}, {"resuming", true}, {"status", s.status}});
    });

    route("POST", R"(/sessions/([^/]+)/snapshot)", [this, owned_session, settle](const httplib::Request& req, httplib::Response& res) {
        Caller caller = require_caller(req);
        Json r = owned_session(caller, req.matches[1]);
        auto s = to_state(r);
        settle(r, s);
        if (r["mode"].get<std::string>() != "capsule") refuse(409, "only capsule sessions keep snapshots");
        if (s.status != "ready") refuse(409, "the session is " + s.status + ", not ready");
        Json body = body_object(req);
        auto size = need_uint(body, "sourceSizeBytes", UINT64_MAX);
        if (size > max_snapshot_bytes) refuse(413, "The workspace is larger than the 50 GiB snapshot limit.");
        // Room for tar's headers and padding on top of the measured size.
        std::uint64_t budget = size + size / 10 + (64ull << 20);
        std::uint64_t part = std::max(min_part_bytes, (budget + 9999) / 10000);
        std::uint64_t count = std::min<std::uint64_t>((budget + part - 1) / part, 10000);
        std::string sid = r["id"].get<std::string>();
        std::string snap = random_id("snap_");
        std::int64_t expires = now() + snapshot_url_lifetime;
        Json parts = Json::array();
        for (std::uint64_t n = 1; n <= count; ++n) {
            std::string key = "sessions/" + sid + "/snapshots/" + snap + "/part-" + std::to_string(n);
            parts.push_back({{"partNumber", n}, {"url", tls_base_url() + signer.path("PUT", key, expires)}});
        }
        exec("INSERT INTO snapshots (id, session_id, user_id, capsule_id, part_size, parts, max_bytes, state, created_at) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, 'uploading', ?)",
             {snap, sid, caller.userId, r["capsule_id"], static_cast<std::int64_t>(part), static_cast<std::int64_t>(count),
              static_cast<std::int64_t>(part * count), now()});
        send_json(res, 200, {{"ok", true}, {"snapshotId", snap}, {"partSizeBytes", part}, {"maxSnapshotBytes", part * count}, {"parts", parts}});
    });

    route("POST", R"(/sessions/([^/]+)/snapshot-complete)", [this, owned_session](const httplib::Request& req, httplib::Response& res) {
        Caller caller = require_caller(req);
        Json r = owned_session(caller, req.matches[1]);
        Json body = body_object(req);
        std::string snap_id = need_string(body, "snapshotId");
        auto size = need_uint(body, "sizeBytes", UINT64_MAX);
        std::string digest = need_string(body, "sha256");
        auto parts_it = body.find("parts");
        if (parts_it == body.end()) refuse(400, velotrix::json::missing_field("parts"));
        if (!parts_it->is_array() || parts_it->empty()) refuse(400, "parts must be a non-empty list");
        auto snap = row("SELECT * FROM snapshots WHERE id = ? AND session_id = ?", {snap_id, r["id"]});
        if (!snap) refuse(404, "no such snapshot");
        if ((*snap)["state"].get<std::string>() == "complete") {
            send_json(res, 200, {{"ok", true}, {"snapshotId", snap_id}, {"sizeBytes", (*snap)["size"]}});
            return;
        }
        if (parts_it->size() > static_cast<std::size_t>((*snap)["parts"].get<std::int64_t>())) refuse(400, "more parts than were signed");
        // The snapshot is promoted only when every part is in storage as reported and the whole
        // stream has the reported size and digest.
        crypto_hash_sha256_state hash;
        crypto_hash_sha256_init(&hash);
        std::uint64_t total = 0;
        std::uint32_t expected_number = 1;
        for (const auto& p : *parts_it) {
            if (!p.is_object()) refuse(400, "every part must be an object");
            auto number = need_uint(p, "partNumber", 10000);
            std::string etag = need_string(p, "eTag");
            if (number != expected_number++) refuse(400, "parts must be numbered 1, 2, 3, … without gaps");
            std::string key = "sessions/" + r["id"].get<std::string>() + "/snapshots/" + snap_id + "/part-" + std::to_string(number);
            auto stored = row("SELECT etag FROM stored_objects WHERE key = ?", {key});
            auto strip = [](std::string v) {
                v.erase(std::remove(v.begin(), v.end(), '"'), v.end());
                return v;
            };
            if (!stored || strip((*stored)["etag"].get<std::string>()) != strip(etag))
                refuse(409, "part " + std::to_string(number) + " is missing or its ETag does not match");
            auto data = read_object(key);
            if (!data) refuse(500, "part " + std::to_string(number) + " cannot be read");
            crypto_hash_sha256_update(&hash, reinterpret_cast<const unsigned char*>(data->data()), data->size());
            total += data->size();
        }
        std::string sum(crypto_hash_sha256_BYTES, '\0');
        crypto_hash_sha256_final(&hash, reinterpret_cast<unsigned char*>(sum.data()));
        std::string lower_digest = digest;
        std::transform(lower_digest.begin(), lower_digest.end(), lower_digest.begin(), [](unsigned char c) { return std::tolower(c); });
        if (total != size) refuse(409, "the stored parts hold " + std::to_string(total) + " bytes, not " + std::to_string(size));
        if (signing::to_hex(sum) != lower_digest) refuse(409, "the stored parts do not match the reported SHA-256");
        exec("UPDATE snapshots SET state = 'complete', size = ?, sha256 = ? WHERE id = ?", {size, lower_digest, snap_id});
        send_json(res, 200, {{"ok", true}, {"snapshotId", snap_id}, {"sizeBytes", size}});
    });

    route("POST", R"(/sessions/([^/]+)/project-upload-url)", [this, owned_session](const httplib::Request& req, httplib::Response& res) {
        Caller caller = require_caller(req);
        Json r = owned_session(caller, req.matches[1]);
        if (r["mode"].get<std::string>() != "workstation") refuse(409, "only workstation sessions take project files");
        Json body = body_object(req);
        std::string name = need_string(body, "name");
        check_name(name, "name");
        std::string key = "sessions/" + r["id"].get<std::string>() + "/project/" + name;
        std::int64_t expires = now() + 3600;
        send_json(res, 200, {{"uploadUrl", base_url() + signer.path("PUT", key, expires)},
                             {"downloadUrl", base_url() + signer.path("GET", key, expires)},
                             {"name", name}});
    });

    // The rented workstation's own control endpoint (project open), guarded by its control token.
    route("POST", R"(/workstation/([^/]+)/control/open)", [this](const httplib::Request& req, httplib::Response& res) {
        std::string id = req.matches[1];
        std::string header = req.get_header_value("Authorization");
        std::string expected = "Bearer " + derived_secret("control", id);
        if (!row("SELECT 1 AS ok FROM sessions WHERE id = ? AND mode = 'workstation'", {id}) || !signing::equal_secret(header, expected))
            refuse(401, "invalid control token");
        Json body = body_object(req);
        std::string url = need_string(body, "downloadUrl");
        std::string name = opt_string(body, "name").value_or("project");
        check_name(name, "name");
        (void)url;
        send_json(res, 200, {{"ok", true}, {"name", name}});
    });

    auto stand_in_page = [](const std::string& title, const std::string& text) {
        return "<!doctype html><html><head><meta charset=\"utf-8\"><title>" + html_escape(title) +
               "</title></head><body style=\"font-family:sans-serif;margin:4rem\"><h1>" + html_escape(title) + "</h1><p>" +
               html_escape(text) + "</p></body></html>";
    };
    route("GET", R"(/tunnel/([^/]+).*)", [stand_in_page](const httplib::Request& req, httplib::Response& res) {
        res.set_content(stand_in_page("JupyterLab (local stand-in)", "Session " + std::string(req.matches[1]) +
                                                                         ": a real rental would show JupyterLab here."),
                        "text/html; charset=utf-8");
    });
    for (httplib::Server* server : {static_cast<httplib::Server*>(&http), static_cast<httplib::Server*>(https.get())}) {
        route_on(*server, "GET", R"(/stream/([^/]+))", [stand_in_page](const httplib::Request& req, httplib::Response& res) {
            res.set_content(stand_in_page("GPU desktop stream (local stand-in)", "Session " + std::string(req.matches[1]) +
                                                                                     ": a real rental would stream its desktop here."),
                            "text/html; charset=utf-8");
        });
    }

    // ---- fire-and-forget ----
    route("POST", "/crashes/report", [this](const httplib::Request& req, httplib::Response& res) {
        auto caller = optional_caller(req);
        Json body = body_object(req);
        exec("INSERT INTO events (kind, user_id, body, at) VALUES ('crash', ?, ?, ?)",
             {caller ? db::Param(caller->userId) : db::Param(nullptr), body.dump(), now()});
        send_json(res, 202, {{"ok", true}});
    });
    route("POST", "/analytics/event", [this](const httplib::Request& req, httplib::Response& res) {
        auto caller = optional_caller(req);
        Json body = body_object(req);
        exec("INSERT INTO events (kind, user_id, body, at) VALUES ('analytics', ?, ?, ?)",
             {caller ? db::Param(caller->userId) : db::Param(nullptr), body.dump(), now()});
        send_json(res, 202, {{"ok", true}});
    });
    route("POST", "/interest/share", [this](const httplib::Request& req, httplib::Response& res) {
        Caller caller = require_caller(req);
        Json body = body_object(req);
        exec("INSERT INTO events (kind, user_id, body, at) VALUES ('interest', ?, ?, ?)", {caller.userId, body.dump(), now()});
        send_json(res, 200, {{"ok", true}});
    });
    route("GET", "/", [this](const httplib::Request&, httplib::Response& res) {
        send_json(res, 200, {{"service", "devmarket"}, {"auth", base_url() + "/auth/v1"}, {"https", tls_base_url()}});
    });
}

}  // namespace velotrix::devmarket
