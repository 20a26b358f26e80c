// Render jobs: creation, the saved plan, the job record and chunk state reports.

#include <iostream>
#include <set>

#include "lifecycle.hpp"
#include "server_internal.hpp"

namespace velotrix::devmarket {
namespace {

constexpr int max_chunk_attempts = 3;
// Also bounds the work of one upload report, which looks up each frame of the chunk in turn.
constexpr std::uint64_t max_frames_per_chunk = 100000;

// Expects a complete row of the chunks table, since it reads nearly every column by name.
Json chunk_json(const Json& c) {
    // A plan may leave out costs and times, which are stored as NULL and go out as null.
    auto number_or_null = [](const Json& v) { return v.is_number() ? v : Json(nullptr); };
    return {{"SK", "CHUNK#" + c["chunk_sk"].get<std::string>()},
            {"chunkSk", c["chunk_sk"]},
            {"chunkId", c["chunk_id"]},
            {"state", c["state"]},
            {"sellerId", c["seller_id"]},
            {"assignedSellerId", c["assigned_seller"]},
            {"unitStart", c["unit_start"]},
            {"unitEnd", c["unit_end"]},
            {"buyerCost", number_or_null(c["buyer_cost"])},
            {"sellerEarnings", number_or_null(c["seller_earnings"])},
            {"estSeconds", number_or_null(c["est_seconds"])},
            {"attempts", c["attempts"]},
            {"leasesLost", c["leases_lost"]}};
}

}  // namespace

void Server::Impl::expire_leases() {
    const std::int64_t t = now();
    // rows returns a finished list, so updating the same table inside the loop does not disturb
    // the query. A chunk without lease_until counts from its last update: with a lease of 600 and
    // an update at 1000, it lapses once the time is past 1600.
    for (auto& lapsed : rows("SELECT job_id, chunk_sk FROM chunks WHERE state IN ('assigned', 'rendering') "
                             "AND COALESCE(lease_until, updated_at + ?) < ?",
                             {config.lease, t})) {
        // A lost seller is not the chunk's fault: this does not count as a failed delivery.
        exec(
            "UPDATE chunks SET state = 'pending', assigned_seller = NULL, dispatch_hash = NULL, lease_until = NULL, "
            "leases_lost = leases_lost + 1, updated_at = ? WHERE job_id = ? AND chunk_sk = ?",
            {t, lapsed["job_id"], lapsed["chunk_sk"]});
        std::cerr << "devmarket: lease of " << lapsed["job_id"].get<std::string>() << "/"
                  << lapsed["chunk_sk"].get<std::string>() << " ran out; back in the queue\n";
    }
}

Json Server::Impl::owned_job(const Caller& caller, const std::string& job_id) {
    // Looks up by id and owner together, so another user's job gives the same 404 as one that does
    // not exist. The dereference below relies on refuse not returning.
    auto job = row("SELECT * FROM jobs WHERE id = ? AND user_id = ?", {job_id, caller.userId});
    if (!job) refuse(404, "no such job");
    return *job;
}

// The caller may act for the seller a chunk was handed to.
bool Server::Impl::works_on(const Caller& caller, const std::string& job_id, std::optional<std::string> chunk) {
    // With a chunk key the caller must hold that very chunk; without one, holding some chunk of
    // the job is enough. Both go by assigned_seller, so the right ends when a lapsed lease or a
    // failed delivery clears it.
    if (chunk) {
        return row("SELECT 1 AS ok FROM chunks c JOIN sellers s ON s.id = c.assigned_seller "
                   "WHERE c.job_id = ? AND c.chunk_sk = ? AND s.user_id = ?",
                   {job_id, *chunk, caller.userId})
            .has_value();
    }
    return row("SELECT 1 AS ok FROM chunks c JOIN sellers s ON s.id = c.assigned_seller "
               "WHERE c.job_id = ? AND s.user_id = ? LIMIT 1",
               {job_id, caller.userId})
        .has_value();
}

// Works the job state out afresh from plan_saved and the states of the chunks, without looking at
// the old state. Call it after those are written, in the same transaction, so that they change
// together. An unknown job is ignored.
void Server::Impl::refresh_job_state(const std::string& job_id) {
    auto job = row("SELECT plan_saved FROM jobs WHERE id = ?", {job_id});
    if (!job) return;
    std::vector<std::string> states;
    for (auto& c : rows("SELECT state FROM chunks WHERE job_id = ? ORDER BY chunk_sk", {job_id}))
        states.push_back(c["state"].get<std::string>());
    std::string state = lifecycle::job_state((*job)["plan_saved"].get<std::int64_t>() != 0, states);
    exec("UPDATE jobs SET state = ?, updated_at = ? WHERE id = ?", {state, now(), job_id});
}

void Server::Impl::create_job(const httplib::Request& req, httplib::Response& res) {
    Caller caller = require_caller(req);
    Json body = body_object(req);
    std::string kind = need_string(body, "kind");
    if (kind != "render") refuse(400, "kind: only \"render\" jobs are accepted");
    std::string engine = need_string(body, "engine");
    auto start = need_uint(body, "frameStart", 0xffffffffu);
    auto end = need_uint(body, "frameEnd", 0xffffffffu);
    std::string scene = need_string(body, "sceneName");
    check_name(scene, "sceneName");
    std::string id = random_id("job_");
    // One reading of the clock serves both columns, so a new job has equal creation and update
    // times.
    const std::int64_t t = now();
    exec(
        "INSERT INTO jobs (id, user_id, kind, engine, frame_start, frame_end, scene_name, state, created_at, "
        "updated_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, 'created', ?, ?)",
        {id, caller.userId, kind, engine, start, end, scene, t, t});
    send_json(res, 201, {{"id", id}, {"jobId", id}, {"state", "created"}});
}

// Reads and checks the entire plan before the first write, then stores the chunks, marks the plan
// as saved and charges the quote in one transaction.
void Server::Impl::save_plan(const httplib::Request& req, httplib::Response& res) {
    Caller caller = require_caller(req);
    std::string job_id = req.matches[1];
    Json job = owned_job(caller, job_id);
    Json body = body_object(req);
    // A second plan would add chunks and charge the buyer again, so a job takes just one.
    if (job["plan_saved"].get<std::int64_t>() != 0) refuse(409, "this job already has a plan");
    const Json& chunks = need_member(body, "chunks");
    if (!chunks.is_array()) refuse(400, "chunks: " + velotrix::json::invalid_type(chunks, "a sequence"));
    double quote = need_number(body, "quoteTotal");
    // The negated comparison refuses NaN along with negative amounts.
    if (!(quote >= 0) || quote > 1e9) refuse(400, "quoteTotal must be a non-negative amount");

    struct Planned {
        std::string sk, id;
        std::optional<std::string> seller, scene;
        std::uint64_t start, end;
        std::optional<double> cost, earnings, seconds;
    };
    // Chunks are collected here first, so a bad one late in the list is refused before anything is
    // stored.
    std::vector<Planned> planned;
    std::set<std::string> keys;
    for (const auto& c : chunks) {
        if (!c.is_object()) refuse(400, "chunks: every chunk must be an object");
        Planned p;
        p.sk = bare_chunk_key(need_string(c, "chunkSk"));
        if (!is_token_chars(p.sk))
            refuse(400, "chunkSk \"" + p.sk.substr(0, 40) + "\" may hold only letters, digits, - and _");
        // Compares keys after bare_chunk_key, so two spellings that reduce to the same key count
        // as a repeat.
        if (!keys.insert(p.sk).second) refuse(400, "chunkSk \"" + p.sk + "\" appears twice");
        p.id = need_string(c, "chunkId");
        p.seller = opt_string(c, "sellerId");
        p.start = need_uint(c, "unitStart", 0xffffffffu);
        p.end = need_uint(c, "unitEnd", 0xffffffffu);
        // The order matters: the numbers are unsigned, so subtracting with end below start would
        // wrap to a huge value. Both ends are included, so 1 to 100000 is accepted as 100000
        // frames and 0 to 100000 is refused as one too many.
        if (p.end < p.start || p.end - p.start >= max_frames_per_chunk)
            refuse(400, "chunk " + p.sk + " has an invalid frame range");
        p.cost = opt_number(c, "buyerCost");
        p.earnings = opt_number(c, "sellerEarnings");
        p.seconds = opt_number(c, "estSeconds");
        p.scene = opt_string(c, "sceneName");
        planned.push_back(std::move(p));
    }
    // The tiny allowance keeps rounding in the balance from refusing a buyer who has exactly the
    // quoted amount.
    if (balance(caller.userId) + 1e-9 < quote) refuse(402, "Not enough credits for this render.");

    // Leaving this scope before commit rolls back the chunks, the plan mark and the charge
    // together.
    db::Transaction tx(db);
    const std::int64_t t = now();
    int pushed = 0;
    for (const auto& p : planned) {
        // Counts the chunks that name a seller. They are still stored as pending, with seller_id
        // set and assigned_seller left out of the insert.
        if (p.seller) ++pushed;
        auto num = [](const std::optional<double>& v) { return v ? db::Param(*v) : db::Param(nullptr); };
        exec(
            "INSERT INTO chunks (job_id, chunk_sk, chunk_id, seller_id, unit_start, unit_end, buyer_cost, "
            "seller_earnings, est_seconds, scene_name, state, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
            "'pending', ?)",
            {job_id, p.sk, p.id, p.seller, p.start, p.end, num(p.cost), num(p.earnings), num(p.seconds), p.scene, t});
    }
    // Has to come before refresh_job_state, which reads plan_saved back from the table.
    exec("UPDATE jobs SET plan_saved = 1, quote_total = ? WHERE id = ?", {quote, job_id});
    // The charge is a credit entry with a negative amount; a quote of 0 makes no entry.
    if (quote > 0) add_credit(caller.userId, -quote, "render-job", job_id);
    refresh_job_state(job_id);
    if (auto c = tx.commit(); !c) refuse(500, c.error());
    send_json(res, 200, {{"ok", true}, {"jobId", job_id}, {"chunks", planned.size()}, {"pushed", pushed}});
}

void Server::Impl::get_job(const httplib::Request& req, httplib::Response& res) {
    Caller caller = require_caller(req);
    std::string job_id = req.matches[1];
    Json job = owned_job(caller, job_id);
    // Runs before the chunks are read, so that lapsed ones show as pending in the answer. It
    // covers the chunks of all jobs, not just this one.
    expire_leases();
    Json chunks = Json::array();
    for (auto& c : rows("SELECT * FROM chunks WHERE job_id = ? ORDER BY chunk_sk", {job_id}))
        chunks.push_back(chunk_json(c));
    Json out = {{"job",
                 {{"id", job["id"]},
                  {"jobId", job["id"]},
                  {"kind", job["kind"]},
                  {"state", job["state"]},
                  {"engine", job["engine"]},
                  {"frameStart", job["frame_start"]},
                  {"frameEnd", job["frame_end"]},
                  {"sceneName", job["scene_name"]},
                  {"quoteTotal", job["quote_total"]},
                  {"createdAt", iso_time(job["created_at"].get<std::int64_t>())}}},
                {"chunks", chunks}};
    send_json(res, 200, out);
}

// Takes a seller's progress report: checks who holds the chunk, works out the next state, confirms
// that a claimed upload is complete, then stores the state and any payment in one transaction.
void Server::Impl::set_chunk_state(const httplib::Request& req, httplib::Response& res) {
    Caller caller = require_caller(req);
    std::string job_id = req.matches[1];
    std::string sk = bare_chunk_key(std::string(req.matches[2]));
    Json body = body_object(req);
    std::string state = need_string(body, "state");
    std::string token = need_string(body, "dispatchToken");
    // The LEFT JOIN keeps chunks that have no assigned seller, so a 404 means the chunk is
    // missing. For an unassigned chunk seller_user is null and the holder check below fails.
    auto chunk =
        row("SELECT c.*, s.user_id AS seller_user FROM chunks c LEFT JOIN sellers s ON s.id = c.assigned_seller "
            "WHERE c.job_id = ? AND c.chunk_sk = ?",
            {job_id, sk});
    if (!chunk) refuse(404, "no such chunk");
    // The table holds just the SHA-256 of the dispatch token, so the reported token is hashed
    // before comparing. Releasing a chunk clears the hash, after which the old token no longer
    // matches.
    bool current_token =
        (*chunk)["dispatch_hash"].is_string() &&
        signing::equal_secret((*chunk)["dispatch_hash"].get<std::string>(), signing::to_hex(signing::sha256(token)));
    // A seller whose lease ran out may report long after another delivered the chunk.
    if (!current_token && lifecycle::is_done((*chunk)["state"].get<std::string>()))
        refuse(409, "this chunk was handed to another seller and is already delivered");
    // Needs both the user account behind the assigned seller and the current token; either one
    // alone gives 403.
    bool holder =
        (*chunk)["seller_user"].is_string() && (*chunk)["seller_user"].get<std::string>() == caller.userId &&
        (*chunk)["dispatch_hash"].is_string() &&
        signing::equal_secret((*chunk)["dispatch_hash"].get<std::string>(), signing::to_hex(signing::sha256(token)));
    if (!holder) refuse(403, "this chunk is not assigned to you (or the dispatch token is stale)");
    auto next = lifecycle::report_chunk((*chunk)["state"].get<std::string>(), state);
    if (!next) refuse(409, next.error());
    std::string new_state = *next;
    int attempts = static_cast<int>((*chunk)["attempts"].get<std::int64_t>());
    // Looks only at the step into uploaded, so repeating the report for a delivered chunk does not
    // check the frames again.
    if (new_state == "uploaded" && (*chunk)["state"].get<std::string>() != "uploaded") {
        // Only a chunk whose frames are all in storage counts as delivered.
        bool complete = true;
        // The last frame is included: a chunk from 5 to 7 needs three stored objects. An empty
        // object counts as missing, and the first gap ends the search.
        for (auto f = (*chunk)["unit_start"].get<std::uint64_t>(); f <= (*chunk)["unit_end"].get<std::uint64_t>();
             ++f) {
            if (!row("SELECT 1 AS ok FROM stored_objects WHERE key = ? AND size > 0",
                     {output_key(job_id, sk, frame_name(f))})) {
                complete = false;
                break;
            }
        }
        if (!complete) new_state = "rejected";
    }
    // Reached by an incomplete upload or when report_chunk itself answers "rejected". The count
    // goes up before the limit is applied, so a chunk with two failures passes 3 against a limit
    // of 3.
    if (new_state == "rejected") {
        ++attempts;
        new_state = lifecycle::after_incomplete_upload(attempts, max_chunk_attempts);
    }
    // The payment, the chunk and the job state are written together, so a failure cannot pay
    // without recording the delivery. The payment entry also carries the number of frames, 7 - 5 +
    // 1 = 3 for a chunk from 5 to 7.
    db::Transaction tx(db);
    // A delivery pays the seller what the plan set aside for the chunk, once.
    if (new_state == "uploaded" && (*chunk)["state"].get<std::string>() != "uploaded" &&
        (*chunk)["seller_earnings"].is_number() && (*chunk)["seller_earnings"].get<double>() > 0)
        add_credit(caller.userId, (*chunk)["seller_earnings"].get<double>(), "render-earnings", job_id,
                   (*chunk)["unit_end"].get<std::int64_t>() - (*chunk)["unit_start"].get<std::int64_t>() + 1);
    // Going back to pending removes the seller, the token hash and the lease, so the chunk can be
    // handed out anew and its former holder is refused.
    if (new_state == "pending") {
        exec(
            "UPDATE chunks SET state = 'pending', assigned_seller = NULL, dispatch_hash = NULL, lease_until = NULL, "
            "attempts = ?, updated_at = ? "
            "WHERE job_id = ? AND chunk_sk = ?",
            {attempts, now(), job_id, sk});
    } else {
        // The seller keeps the chunk here, and each accepted report moves the end of the lease to
        // config.lease from now.
        exec(
            "UPDATE chunks SET state = ?, attempts = ?, updated_at = ?, lease_until = ? WHERE job_id = ? AND chunk_sk "
            "= ?",
            {new_state, attempts, now(), now() + config.lease, job_id, sk});
    }
    // Comes after the chunk update so that the job state is worked out from the new chunk state.
    refresh_job_state(job_id);
    if (auto c = tx.commit(); !c) refuse(500, c.error());
    send_json(res, 200, {{"ok", true}, {"state", new_state}});
}

void Server::Impl::register_job_routes() {
    // Each ([^/]+) matches within one path segment, so the plain job pattern does not take in
    // "/plan" or chunk paths. The handlers read the groups by position: 1 is the job id, 2 the
    // chunk key.
    static const RouteEntry routes[] = {
        {"POST", "/jobs", &Impl::create_job},
        {"POST", R"(/jobs/([^/]+)/plan)", &Impl::save_plan},
        {"GET", R"(/jobs/([^/]+))", &Impl::get_job},
        {"PUT", R"(/jobs/([^/]+)/chunks/([^/]+))", &Impl::set_chunk_state},
    };
    add_routes(routes);
}

}  // namespace velotrix::devmarket
