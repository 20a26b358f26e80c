// Sellers: registration, heartbeats, the available list and the next assignment.

#include <iostream>
#include <set>

#include "lifecycle.hpp"
#include "server_internal.hpp"

namespace velotrix::devmarket {

// A seller is identified by its user and machine together. The same machine registering again
// keeps its seller id and has its row updated; a new pair gets a new row. The input checks come
// before the transaction, so a refused request has changed nothing.
void Server::Impl::register_seller(const httplib::Request& req, httplib::Response& res) {
    Caller caller = require_caller(req);
    Json body = body_object(req);
    std::string gpu = need_string(body, "gpuName");
    std::string vendor = need_string(body, "vendor");
    auto benchmark = need_uint(body, "benchmark", 1000);
    auto vram = need_uint(body, "vramMb", 10'000'000);
    auto slots = need_uint(body, "maxConcurrentChunks", 64);
    std::string machine = need_string(body, "machineId");
    if (!is_token_chars(machine)) refuse(400, "machineId may hold only letters, digits, - and _");
    (void)opt_string(body, "os");
    // A seller with no slots could never be handed a chunk by next_assignment, so zero counts as
    // one.
    if (slots == 0) slots = 1;
    const std::int64_t t = now();
    auto existing = row("SELECT id FROM sellers WHERE user_id = ? AND machine_id = ?", {caller.userId, machine});
    std::string id = existing ? (*existing)["id"].get<std::string>() : random_id("seller_");
    db::Transaction tx(db);
    if (existing) {
        // Reputation, the demo flag and registered_at are left as they were; only what the machine
        // reports about itself is replaced. A paused seller comes back online this way.
        exec(
            "UPDATE sellers SET gpu_name = ?, vendor = ?, benchmark = ?, vram_mb = ?, max_chunks = ?, status = "
            "'online', "
            "last_heartbeat = ? WHERE id = ?",
            {gpu, vendor, benchmark, vram, slots, t, id});
        // A seller registers when it starts: whatever its earlier run held died with it, and its
        // beats from now on must not keep those leases alive.
        exec(
            "UPDATE chunks SET state = 'pending', assigned_seller = NULL, dispatch_hash = NULL, lease_until = NULL, "
            "leases_lost = leases_lost + 1, updated_at = ? WHERE assigned_seller = ? AND state IN ('assigned', "
            "'rendering')",
            {t, id});
    } else {
        // A new seller starts with a reputation of 0.9 and a heartbeat of now, so it shows up in
        // the available list at once.
        exec(
            "INSERT INTO sellers (id, user_id, machine_id, gpu_name, vendor, benchmark, vram_mb, max_chunks, "
            "reputation, "
            "demo, status, last_heartbeat, registered_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0.9, 0, 'online', ?, ?)",
            {id, caller.userId, machine, gpu, vendor, benchmark, vram, slots, t, t});
    }
    if (auto c = tx.commit(); !c) refuse(500, c.error());
    // 200 tells the caller that the machine was known already, 201 that a seller was created.
    send_json(res, existing ? 200 : 201, {{"ok", true}, {"sellerId", id}});
}

// Records that a machine is alive and extends the leases of the chunks it is rendering. The status
// update, the expiry and the extension share one transaction.
void Server::Impl::seller_heartbeat(const httplib::Request& req, httplib::Response& res) {
    Caller caller = require_caller(req);
    Json body = body_object(req);
    std::string status = need_string(body, "status");
    if (status != "online" && status != "paused") refuse(400, "status must be \"online\" or \"paused\"");
    std::string machine = need_string(body, "machineId");
    const std::int64_t t = now();
    db::Transaction tx(db);
    // Leases are expired before this seller's are extended. The other way round, a beat that came
    // too late would revive a lease that had already run out.
    expire_leases();
    int changed = exec("UPDATE sellers SET status = ?, last_heartbeat = ? WHERE user_id = ? AND machine_id = ?",
                       {status, t, caller.userId, machine});
    // refuse throws, so for an unknown machine neither the extension nor the commit below is
    // reached.
    if (changed == 0) refuse(404, "this machine is not registered as a seller");
    // A beating seller is still at work on the chunks it started: their leases run on from now.
    // One it never reported starting may be an assignment whose answer it never got; that one
    // keeps the lease it was given.
    exec(
        "UPDATE chunks SET lease_until = ? WHERE state = 'rendering' AND assigned_seller IN "
        "(SELECT id FROM sellers WHERE user_id = ? AND machine_id = ?)",
        {t + config.lease, caller.userId, machine});
    if (auto c = tx.commit(); !c) refuse(500, c.error());
    send_json(res, 200, {{"ok", true}});
}

// Lists the sellers a caller may plan with. Demo sellers appear when the configuration allows
// them, whatever their heartbeat. Real ones must be online and have beaten within the window.
void Server::Impl::available_sellers(const httplib::Request& req, httplib::Response& res) {
    (void)require_caller(req);
    const std::int64_t t = now();
    Json sellers = Json::array();
    // Busy counts chunks held by assigned_seller, not those merely planned for a seller. Real
    // sellers sort first, because demo is 0 for them.
    for (auto& s :
         rows("SELECT s.*, (SELECT COUNT(*) FROM chunks c WHERE c.assigned_seller = s.id "
              "AND c.state IN ('assigned', 'rendering')) AS busy FROM sellers s "
              "WHERE (s.demo = 1 AND ? = 1) OR (s.demo = 0 AND s.status = 'online' AND s.last_heartbeat >= ?) "
              "ORDER BY s.demo, s.id",
              {config.demoSellers ? 1 : 0, t - config.heartbeatWindow})) {
        // The count of free slots is floored at zero below: 2 slots with 2 chunks held gives 0,
        // and a surplus of held chunks does not show as a negative number.
        std::int64_t free = s["max_chunks"].get<std::int64_t>() - s["busy"].get<std::int64_t>();
        sellers.push_back({{"id", s["id"]},
                           {"gpuName", s["gpu_name"]},
                           {"vendor", s["vendor"]},
                           {"benchmark", s["benchmark"]},
                           {"vramMb", s["vram_mb"]},
                           {"reputation", s["reputation"]},
                           {"freeSlots", std::max<std::int64_t>(free, 0)}});
    }
    send_json(res, 200, {{"sellers", sellers}});
}

// How a seller learns of work: it asks. A chunk planned for a demo seller (which cannot render),
// for no seller, or for a seller that stopped beating goes to whichever real seller asks first.
void Server::Impl::next_assignment(const httplib::Request& req, httplib::Response& res) {
    Caller caller = require_caller(req);
    const std::int64_t t = now();
    // The request names no machine, so the caller's seller with the latest heartbeat is taken.
    auto seller = row("SELECT * FROM sellers WHERE user_id = ? ORDER BY last_heartbeat DESC LIMIT 1", {caller.userId});
    if (!seller) refuse(409, "register this machine as a seller first");
    std::string seller_id = (*seller)["id"].get<std::string>();
    // Asking for work counts as a heartbeat. It is written before the pause check and outside the
    // transaction, so a paused seller that keeps asking stays fresh too.
    exec("UPDATE sellers SET last_heartbeat = ? WHERE id = ?", {t, seller_id});
    if ((*seller)["status"].get<std::string>() == "paused") {
        res.status = 204;
        return;
    }
    db::Transaction tx(db);
    // Chunks whose lease has run out are dealt with first, so the slot count and the search below
    // see the current state.
    expire_leases();
    auto busy = row("SELECT COUNT(*) AS n FROM chunks WHERE assigned_seller = ? AND state IN ('assigned', 'rendering')",
                    {seller_id});
    if ((*busy)["n"].get<std::int64_t>() >= (*seller)["max_chunks"].get<std::int64_t>()) {
        // Committed although nothing is assigned, so that the work of expire_leases is kept. The
        // same holds for the answer without a candidate.
        if (auto c = tx.commit(); !c) refuse(500, c.error());
        res.status = 204;
        return;
    }
    // Takes the oldest job's first pending chunk whose scene file is already stored. A chunk
    // planned for another real seller is left to it while that seller keeps beating: with a window
    // of 30 and t = 1000, a last beat at 970 keeps the claim and one at 969 loses it.
    auto candidate =
        row("SELECT c.*, j.scene_name AS job_scene FROM chunks c JOIN jobs j ON j.id = c.job_id "
            "LEFT JOIN sellers p ON p.id = c.seller_id "
            "WHERE c.state = 'pending' AND j.state IN ('queued', 'rendering') "
            "AND EXISTS (SELECT 1 FROM stored_objects o WHERE o.key = 'jobs/' || j.id || '/input/' || j.scene_name) "
            "AND (c.seller_id IS NULL OR c.seller_id = ? OR p.id IS NULL OR p.demo = 1 OR p.last_heartbeat < ?) "
            "ORDER BY j.created_at, j.id, c.chunk_sk LIMIT 1",
            {seller_id, t - config.heartbeatWindow});
    if (!candidate) {
        if (auto c = tx.commit(); !c) refuse(500, c.error());
        res.status = 204;
        return;
    }
    std::string job_id = (*candidate)["job_id"].get<std::string>();
    std::string sk = (*candidate)["chunk_sk"].get<std::string>();
    // The database keeps only the token's hash, so this answer is the one place where the seller
    // can get the token itself.
    std::string token = signing::random_token(24);
    exec(
        "UPDATE chunks SET state = 'assigned', assigned_seller = ?, dispatch_hash = ?, updated_at = ?, lease_until = ? "
        "WHERE job_id = ? AND chunk_sk = ?",
        {seller_id, signing::to_hex(signing::sha256(token)), t, t + config.lease, job_id, sk});
    // Runs inside the same transaction, so the job's state and the chunk's new state are committed
    // together.
    refresh_job_state(job_id);
    if (auto c = tx.commit(); !c) refuse(500, c.error());
    send_json(res, 200,
              {{"assignment",
                {{"jobId", job_id},
                 {"chunkSk", sk},
                 {"chunkId", (*candidate)["chunk_id"]},
                 {"unitStart", (*candidate)["unit_start"]},
                 {"unitEnd", (*candidate)["unit_end"]},
                 {"dispatchToken", token}}},
               {"sceneName", (*candidate)["job_scene"]}});
}

// The table holds member pointers; add_routes binds them to this Impl and registers them on the
// http listener.
void Server::Impl::register_seller_routes() {
    static const RouteEntry routes[] = {
        {"POST", "/sellers/register", &Impl::register_seller},
        {"POST", "/sellers/heartbeat", &Impl::seller_heartbeat},
        {"GET", "/sellers/available", &Impl::available_sellers},
        {"GET", "/sellers/assignments/next", &Impl::next_assignment},
    };
    add_routes(routes);
}

}  // namespace velotrix::devmarket
