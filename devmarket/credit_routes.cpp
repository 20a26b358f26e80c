// Credits: the balance, its ledger, credit packs and the checkout an order goes through.

#include <sodium.h>

#include <algorithm>
#include <cmath>

#include "lifecycle.hpp"
#include "offers.hpp"
#include "server_internal.hpp"

namespace velotrix::devmarket {
namespace {

// Bounds for one purchase, $5.00 to $1000.00, both included. get_packs tells the client about them
// and start_checkout enforces them, so the two agree as long as both read these constants.
constexpr std::int64_t min_cents = 500;
constexpr std::int64_t max_cents = 100000;

// Always two decimals: 12.5 gives "$12.50". The buffer bounds the text at 31 characters, and
// snprintf would cut anything longer.
std::string dollars(double amount) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "$%.2f", amount);
    return buf;
}

}  // namespace

// An unknown user has a balance of 0, not an error.
double Server::Impl::balance(const std::string& user_id) {
    auto r = row("SELECT balance_usd FROM users WHERE id = ?", {user_id});
    return r ? (*r)["balance_usd"].get<double>() : 0.0;
}

// Changes the balance and records why, in two statements. Callers must hold a transaction, as
// sign_up and pay_checkout do, or a failure between the two leaves a balance the ledger does not
// explain. A negative delta lowers the balance, and no lower limit is checked here.
void Server::Impl::add_credit(const std::string& user_id, double delta, std::string_view reason,
                              std::string_view session_id, std::optional<std::int64_t> frames) {
    // The sum is made inside the statement, not from a balance read earlier, so a change made in
    // between is not overwritten.
    exec("UPDATE users SET balance_usd = balance_usd + ? WHERE id = ?", {delta, user_id});
    exec("INSERT INTO ledger (user_id, reason, session_id, at, delta_usd, frames) VALUES (?, ?, ?, ?, ?, ?)",
         {user_id, reason, session_id.empty() ? db::Param(nullptr) : db::Param(session_id), now(), delta,
          frames ? db::Param(*frames) : db::Param(nullptr)});
}

void Server::Impl::get_credits(const httplib::Request& req, httplib::Response& res) {
    Caller caller = require_caller(req);
    send_json(res, 200, {{"balanceUsd", balance(caller.userId)}, {"trialOnly", false}, {"currency", "USD"}});
}

void Server::Impl::get_ledger(const httplib::Request& req, httplib::Response& res) {
    Caller caller = require_caller(req);
    Json entries = Json::array();
    // Newest first by id, which also orders entries made in the same second. Only the latest 200
    // are sent, so their sum need not equal the balance.
    for (auto& e : rows("SELECT * FROM ledger WHERE user_id = ? ORDER BY id DESC LIMIT 200", {caller.userId})) {
        entries.push_back({{"reason", e["reason"]},
                           {"sessionId", e["session_id"]},
                           {"at", iso_time(e["at"].get<std::int64_t>())},
                           {"deltaUsd", e["delta_usd"]}});
        // Entries without a frame count leave the key out instead of sending null.
        if (e["frames"].is_number_integer()) entries.back()["frames"] = e["frames"];
    }
    send_json(res, 200, {{"entries", entries}});
}

void Server::Impl::get_packs(const httplib::Request& req, httplib::Response& res) {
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
}

void Server::Impl::start_checkout(const httplib::Request& req, httplib::Response& res) {
    Caller caller = require_caller(req);
    Json body = body_object(req);
    // The wide bound given to need_uint keeps the value small enough for the signed casts below;
    // the real limits are tested next, with a message in dollars.
    auto cents = need_uint(body, "cents", 1u << 30);
    if (static_cast<std::int64_t>(cents) < min_cents || static_cast<std::int64_t>(cents) > max_cents)
        refuse(400,
               "Enter an amount between " + dollars(min_cents / 100.0) + " and " + dollars(max_cents / 100.0) + ".");
    (void)opt_string(body, "country");
    std::string order = random_id("ord_");
    std::string token = signing::random_token(18);
    // Only the token's hash is stored. The plain token leaves in this answer, in the checkout link
    // and as returnToken, and cannot be recovered from the row.
    exec("INSERT INTO orders (id, user_id, cents, token_hash, status, created_at) VALUES (?, ?, ?, ?, 'pending', ?)",
         {order, caller.userId, cents, signing::to_hex(signing::sha256(token)), now()});
    send_json(res, 200,
              {{"checkoutUrl", base_url() + "/checkout/" + order + "?t=" + token},
               {"orderId", order},
               {"returnToken", token}});
}

// The order's return token is its capability: the checkout page, the Pay button and the status
// read all need it, whether or not a sign-in travels along.
Json Server::Impl::order_for(const std::string& id, const std::string& token) {
    auto order = row("SELECT * FROM orders WHERE id = ?", {id});
    if (!order ||
        !signing::equal_secret((*order)["token_hash"].get<std::string>(), signing::to_hex(signing::sha256(token))))
        refuse(404, "no such order");
    return *order;
}

void Server::Impl::get_order(const httplib::Request& req, httplib::Response& res) {
    Json order = order_for(req.matches[1], req.get_param_value("t"));
    bool credited = order["status"].get<std::string>() == "credited";
    Json out = {{"orderId", order["id"]}, {"status", order["status"]}};
    // The amount appears only once the order is credited, so a client polling this route can take
    // its presence as proof of payment.
    if (credited) out["creditCents"] = order["cents"];
    send_json(res, 200, out);
}

void Server::Impl::checkout_page(const httplib::Request& req, httplib::Response& res) {
    std::string token = req.get_param_value("t");
    Json order = order_for(req.matches[1], token);
    std::string amount = dollars(order["cents"].get<std::int64_t>() / 100.0);
    std::string action = "/checkout/" + order["id"].get<std::string>() + "/pay";
    std::string page =
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Velotrix checkout (local)</title></head>"
        "<body style=\"font-family:sans-serif;max-width:28rem;margin:4rem auto\">"
        "<h1>Add " +
        amount + " of credits</h1><p>Local test checkout: no money moves.</p>";
    if (order["status"].get<std::string>() == "credited") {
        page += "<p>This order has been paid.</p>";
    } else {
        // The token goes into the form as a hidden field because the Pay request is checked by
        // order_for as well. It comes from the query, hence the escaping.
        page += "<form method=\"post\" action=\"" + html_escape(action) +
                "\"><input type=\"hidden\" name=\"t\" value=\"" + html_escape(token) +
                "\"><button type=\"submit\" style=\"font-size:1.2rem\">Pay</button></form>";
    }
    res.status = 200;
    res.set_content(page + "</body></html>", "text/html; charset=utf-8");
}

void Server::Impl::pay_checkout(const httplib::Request& req, httplib::Response& res) {
    Json order = order_for(req.matches[1], req.get_param_value("t"));
    std::string amount = dollars(order["cents"].get<std::int64_t>() / 100.0);
    // An order that is already credited skips the block, so reloading the result page shows the
    // receipt again without adding the credits twice.
    if (order["status"].get<std::string>() != "credited") {
        // The status and the credit are committed together: a 2500 cent order becomes "credited"
        // and adds 25.0, or neither is stored. The receipt is sent only after the commit
        // succeeded.
        db::Transaction tx(db);
        exec("UPDATE orders SET status = 'credited' WHERE id = ?", {order["id"]});
        add_credit(order["user_id"].get<std::string>(), order["cents"].get<std::int64_t>() / 100.0, "dodo-payment", "");
        if (auto c = tx.commit(); !c) refuse(500, c.error());
    }
    res.status = 200;
    res.set_content(
        "<!doctype html><html><head><meta charset=\"utf-8\"><title>Paid</title></head>"
        "<body style=\"font-family:sans-serif;max-width:28rem;margin:4rem auto\"><h1>Payment received</h1><p>" +
            amount + " of credits were added. You can close this tab and return to Velotrix.</p></body></html>",
        "text/html; charset=utf-8");
}

void Server::Impl::register_credit_routes() {
    // The group "[^/]+" stops at a slash, so the page pattern does not match a path ending in
    // "/pay". The handlers read the order id from this group as req.matches[1], so a pattern with
    // another group in front would break them.
    static const RouteEntry routes[] = {
        {"GET", "/credits", &Impl::get_credits},
        {"GET", "/credits/ledger", &Impl::get_ledger},
        {"GET", "/credits/packs", &Impl::get_packs},
        {"POST", "/credits/checkout", &Impl::start_checkout},
        {"GET", R"(/credits/orders/([^/]+))", &Impl::get_order},
        {"GET", R"(/checkout/([^/]+))", &Impl::checkout_page},
        {"POST", R"(/checkout/([^/]+)/pay)", &Impl::pay_checkout},
    };
    add_routes(routes);
}

}  // namespace velotrix::devmarket
