// Render jobs, sellers and the storage URLs they use.

#include <iostream>
#include <set>

#include "lifecycle.hpp"

#include "server_internal.hpp"

namespace velotrix::devmarket {
namespace {

constexpr int max_chunk_attempts = 3;
constexpr std::uint64_t max_frames_per_chunk = 100000;
constexpr std::int64_t url_lifetime = 3600;

// The assignment query builds this same key in SQL to see whether the scene is in storage, so the
// two must change together.
std::string input_key(const std::string& job, const std::string& name) { return "jobs/" + job + "/input/" + name; }
// The download route's search relies on exactly one path segment, the chunk, standing between
// output/ and the name.
std::string output_key(const std::string& job, const std::string& chunk, const std::string& name) {
    return "jobs/" + job + "/output/" + chunk + "/" + name;
}

// Takes a full row of chunks. SK gets CHUNK# in front of the key, while chunkSk shows the key as
// stored. Costs, earnings and estimates are optional in a plan and come out as null when absent.
Json chunk_json(const Json& c) {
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

// Puts chunks whose holder has gone quiet back in the queue; it is called when a job is read, a
// seller beats or a seller asks for work. A row without lease_until falls back to its last update
// plus the lease: with updated_at 1000 and a lease of 60 the chunk is kept at 1060 and released at
// 1061.
void Server::Impl::expire_leases() {
    const std::int64_t t = now();
    // Clearing the holder and the dispatch hash makes the old token stale, so a late report with
    // it is refused. The job's own state is not recomputed here; a job left at rendering still has
    // its pending chunks handed out, because the assignment query accepts queued and rendering
    // alike.
    for (auto& lapsed : rows("SELECT job_id, chunk_sk FROM chunks WHERE state IN ('assigned', 'rendering') "
                             "AND COALESCE(lease_until, updated_at + ?) < ?",
                             {config.lease, t})) {
        // A lost seller is not the chunk's fault: this does not count as a failed delivery.
        exec("UPDATE chunks SET state = 'pending', assigned_seller = NULL, dispatch_hash = NULL, lease_until = NULL, "
             "leases_lost = leases_lost + 1, updated_at = ? WHERE job_id = ? AND chunk_sk = ?",
             {t, lapsed["job_id"], lapsed["chunk_sk"]});
        std::cerr << "devmarket: lease of " << lapsed["job_id"].get<std::string>() << "/" << lapsed["chunk_sk"].get<std::string>()
                  << " ran out; back in the queue\n";
    }
}

void Server::Impl::register_market_routes() {
    // Answers 404 both for a missing job and for one that belongs to someone else, so the reply
    // does not tell them apart. refuse throws, so the dereference is reached only with a row.
    auto owned_job = [this](const Caller& caller, const std::string& job_id) {
        auto job = row("SELECT * FROM jobs WHERE id = ? AND user_id = ?", {job_id, caller.userId});
        if (!job) refuse(404, "no such job");
        return *job;
    };
    // The caller may act for the seller a chunk was handed to.
    auto works_on = [this](const Caller& caller, const std::string& job_id, std::optional<std::string> chunk) {
        // The join goes through assigned_seller, which is cleared when a chunk returns to the
        // queue, so its former seller no longer passes. A delivered chunk keeps its seller, who
        // still does. With no chunk named, holding one chunk of the job is enough.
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
    };
    // Derives the job's state anew from plan_saved and all of its chunks. Callers run it inside
    // their transaction and after their own changes, so that it reads the new rows and the job is
    // committed together with its chunks.
    auto refresh_job_state = [this](const std::string& job_id) {
        auto job = row("SELECT plan_saved FROM jobs WHERE id = ?", {job_id});
        if (!job) return;
        std::vector<std::string> states;
        for (auto& c : rows("SELECT state FROM chunks WHERE job_id = ? ORDER BY chunk_sk", {job_id}))
            states.push_back(c["state"].get<std::string>());
        std::string state = lifecycle::job_state((*job)["plan_saved"].get<std::int64_t>() != 0, states);
        exec("UPDATE jobs SET state = ?, updated_at = ? WHERE id = ?", {state, now(), job_id});
    };

    route("POST", "/jobs", [this](const httplib::Request& req, httplib::Response& res) {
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
        const std::int64_t t = now();
        exec("INSERT INTO jobs (id, user_id, kind, engine, frame_start, frame_end, scene_name, state, created_at, updated_at) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, 'created', ?, ?)",
             {id, caller.userId, kind, engine, start, end, scene, t, t});
        send_json(res, 201, {{"id", id}, {"jobId", id}, {"state", "created"}});
    });

    // Saves the buyer's split of the job into chunks and charges the whole quote at once. The
    // chunks are checked and collected in planned before the transaction opens, so a plan with one
    // bad chunk writes nothing. A job takes one plan only; a second would charge again and add
    // chunks to work that may already be handed out.
    route("POST", R"(/jobs/([^/]+)/plan)", [this, owned_job, refresh_job_state](const httplib::Request& req, httplib::Response& res) {
        Caller caller = require_caller(req);
        std::string job_id = req.matches[1];
        Json job = owned_job(caller, job_id);
        Json body = body_object(req);
        if (job["plan_saved"].get<std::int64_t>() != 0) refuse(409, "this job already has a plan");
        auto chunks_it = body.find("chunks");
        if (chunks_it == body.end()) refuse(400, velotrix::json::missing_field("chunks"));
        if (!chunks_it->is_array()) refuse(400, "chunks: " + velotrix::json::invalid_type(*chunks_it, "a sequence"));
        double quote = need_number(body, "quoteTotal");
        // Written as a negated comparison so that NaN, for which >= is false, is refused too.
        if (!(quote >= 0) || quote > 1e9) refuse(400, "quoteTotal must be a non-negative amount");

        struct Planned {
            std::string sk, id;
            std::optional<std::string> seller, scene;
            std::uint64_t start, end;
            std::optional<double> cost, earnings, seconds;
        };
        std::vector<Planned> planned;
        std::set<std::string> keys;
        for (const auto& c : *chunks_it) {
            if (!c.is_object()) refuse(400, "chunks: every chunk must be an object");
            Planned p;
            p.sk = bare_chunk_key(need_string(c, "chunkSk"));
            // The key becomes a path segment in output_key and in the chunk's URL, where a slash
            // would split it. The message quotes at most 40 characters of a bad key.
            if (!is_token_chars(p.sk)) refuse(400, "chunkSk \"" + p.sk.substr(0, 40) + "\" may hold only letters, digits, - and _");
            // Chunk rows are found and updated by job and key alone, so two chunks with one key
            // could not be told apart.
            if (!keys.insert(p.sk).second) refuse(400, "chunkSk \"" + p.sk + "\" appears twice");
            p.id = need_string(c, "chunkId");
            p.seller = opt_string(c, "sellerId");
            p.start = need_uint(c, "unitStart", 0xffffffffu);
            p.end = need_uint(c, "unitEnd", 0xffffffffu);
            // Both ends belong to the chunk, so the difference is one less than the count: 0 to
            // 99999 is 100000 frames and passes, 0 to 100000 is refused. Testing end against start
            // first keeps the unsigned subtraction from wrapping.
            if (p.end < p.start || p.end - p.start >= max_frames_per_chunk) refuse(400, "chunk " + p.sk + " has an invalid frame range");
            p.cost = opt_number(c, "buyerCost");
            p.earnings = opt_number(c, "sellerEarnings");
            p.seconds = opt_number(c, "estSeconds");
            p.scene = opt_string(c, "sceneName");
            planned.push_back(std::move(p));
        }
        // The small allowance absorbs rounding in summed credits: a balance of 4.9999999999 still
        // covers a quote of 5.
        if (balance(caller.userId) + 1e-9 < quote) refuse(402, "Not enough credits for this render.");

        // The chunks, the saved flag, the charge and the job state are committed as one, so a
        // failure halfway cannot leave a plan without its charge, or a charge without its plan.
        db::Transaction tx(db);
        const std::int64_t t = now();
        int pushed = 0;
        for (const auto& p : planned) {
            // Counts the chunks that name a preferred seller, for the reply. Nothing is sent to
            // that seller here; the chunk waits as pending until a seller asks for work.
            if (p.seller) ++pushed;
            auto num = [](const std::optional<double>& v) { return v ? db::Param(*v) : db::Param(nullptr); };
            exec("INSERT INTO chunks (job_id, chunk_sk, chunk_id, seller_id, unit_start, unit_end, buyer_cost, "
                 "seller_earnings, est_seconds, scene_name, state, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending', ?)",
                 {job_id, p.sk, p.id, p.seller, p.start, p.end, num(p.cost), num(p.earnings), num(p.seconds), p.scene, t});
        }
        exec("UPDATE jobs SET plan_saved = 1, quote_total = ? WHERE id = ?", {quote, job_id});
        if (quote > 0) add_credit(caller.userId, -quote, "render-job", job_id);
        // plan_saved must be set before this call, because the state is derived from the stored
        // row. A plan with an empty chunk list makes the job complete at once; otherwise it
        // becomes queued.
        refresh_job_state(job_id);
        if (auto c = tx.commit(); !c) refuse(500, c.error());
        send_json(res, 200, {{"ok", true}, {"jobId", job_id}, {"chunks", planned.size()}, {"pushed", pushed}});
    });

    route("GET", R"(/jobs/([^/]+))", [this, owned_job](const httplib::Request& req, httplib::Response& res) {
        Caller caller = require_caller(req);
        std::string job_id = req.matches[1];
        Json job = owned_job(caller, job_id);
        // Runs before the chunks are read, so that a chunk whose lease has lapsed is shown as
        // pending.
        expire_leases();
        Json chunks = Json::array();
        for (auto& c : rows("SELECT * FROM chunks WHERE job_id = ? ORDER BY chunk_sk", {job_id})) chunks.push_back(chunk_json(c));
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
    });

    // Takes a seller's report on one chunk. The order matters: the caller must hold the chunk,
    // report_chunk must accept the step, an uploaded claim is checked against storage, and only
    // then are payment, chunk and job written in one transaction.
    route("PUT", R"(/jobs/([^/]+)/chunks/([^/]+))", [this, refresh_job_state](const httplib::Request& req, httplib::Response& res) {
        Caller caller = require_caller(req);
        std::string job_id = req.matches[1];
        std::string sk = bare_chunk_key(std::string(req.matches[2]));
        Json body = body_object(req);
        std::string state = need_string(body, "state");
        std::string token = need_string(body, "dispatchToken");
        // The left join keeps a chunk that nobody holds in the result, with a null seller_user, so
        // it is refused as not assigned and not as missing.
        auto chunk = row("SELECT c.*, s.user_id AS seller_user FROM chunks c LEFT JOIN sellers s ON s.id = c.assigned_seller "
                         "WHERE c.job_id = ? AND c.chunk_sk = ?",
                         {job_id, sk});
        if (!chunk) refuse(404, "no such chunk");
        // Only the hash of the dispatch token is stored, so the reported token is hashed before
        // comparing. The hash is cleared when the chunk goes back to the queue, and a new
        // assignment replaces it, which makes earlier tokens stale.
        bool current_token = (*chunk)["dispatch_hash"].is_string() &&
                             signing::equal_secret((*chunk)["dispatch_hash"].get<std::string>(), signing::to_hex(signing::sha256(token)));
        // A seller whose lease ran out may report long after another delivered the chunk.
        if (!current_token && lifecycle::is_done((*chunk)["state"].get<std::string>()))
            refuse(409, "this chunk was handed to another seller and is already delivered");
        bool holder = (*chunk)["seller_user"].is_string() && (*chunk)["seller_user"].get<std::string>() == caller.userId &&
                      (*chunk)["dispatch_hash"].is_string() &&
                      signing::equal_secret((*chunk)["dispatch_hash"].get<std::string>(), signing::to_hex(signing::sha256(token)));
        if (!holder) refuse(403, "this chunk is not assigned to you (or the dispatch token is stale)");
        auto next = lifecycle::report_chunk((*chunk)["state"].get<std::string>(), state);
        if (!next) refuse(409, next.error());
        std::string new_state = *next;
        int attempts = static_cast<int>((*chunk)["attempts"].get<std::int64_t>());
        // Runs on the step into uploaded, so a repeated report does not check storage again. A
        // verified chunk stays out as well, since report_chunk answers verified for it.
        if (new_state == "uploaded" && (*chunk)["state"].get<std::string>() != "uploaded") {
            // Only a chunk whose frames are all in storage counts as delivered.
            bool complete = true;
            // unit_end is part of the chunk: frames 10 to 12 need three stored objects, each
            // larger than zero bytes. The first missing frame ends the search.
            for (auto f = (*chunk)["unit_start"].get<std::uint64_t>(); f <= (*chunk)["unit_end"].get<std::uint64_t>(); ++f) {
                if (!row("SELECT 1 AS ok FROM stored_objects WHERE key = ? AND size > 0", {output_key(job_id, sk, frame_name(f))})) {
                    complete = false;
                    break;
                }
            }
            if (!complete) new_state = "rejected";
        }
        // A seller's own rejected report and an incomplete upload are counted alike. With a limit
        // of 3, going from 0 to 1 or from 1 to 2 attempts sends the chunk back as pending, and
        // going from 2 to 3 leaves it rejected, which fails the job.
        if (new_state == "rejected") {
            ++attempts;
            new_state = lifecycle::after_incomplete_upload(attempts, max_chunk_attempts);
        }
        db::Transaction tx(db);
        // A delivery pays the seller what the plan set aside for the chunk, once.
        if (new_state == "uploaded" && (*chunk)["state"].get<std::string>() != "uploaded" &&
            (*chunk)["seller_earnings"].is_number() && (*chunk)["seller_earnings"].get<double>() > 0)
            add_credit(caller.userId, (*chunk)["seller_earnings"].get<double>(), "render-earnings", job_id);
        // Back in the queue the chunk loses its seller and token, so whoever asks next gets a
        // fresh token and another report with this one is refused. attempts is written here,
        // unlike in expire_leases, because this was a failed delivery.
        if (new_state == "pending") {
            exec("UPDATE chunks SET state = 'pending', assigned_seller = NULL, dispatch_hash = NULL, lease_until = NULL, "
                 "attempts = ?, updated_at = ? "
                 "WHERE job_id = ? AND chunk_sk = ?",
                 {attempts, now(), job_id, sk});
        } else {
            // An accepted report also renews the lease. On a finished chunk the new time has no
            // effect, because expire_leases looks only at assigned and rendering.
            exec("UPDATE chunks SET state = ?, attempts = ?, updated_at = ?, lease_until = ? WHERE job_id = ? AND chunk_sk = ?",
                 {new_state, attempts, now(), now() + config.lease, job_id, sk});
        }
        refresh_job_state(job_id);
        if (auto c = tx.commit(); !c) refuse(500, c.error());
        send_json(res, 200, {{"ok", true}, {"state", new_state}});
    });

    // Signs a PUT for one object. The owner may upload the scene, and the seller holding a chunk
    // may upload that chunk's output. The transfer itself goes to the storage routes, which ask
    // for no caller and go by the signed URL.
    route("POST", "/storage/upload-url", [this, owned_job, works_on](const httplib::Request& req, httplib::Response& res) {
        Caller caller = require_caller(req);
        Json body = body_object(req);
        std::string job_id = need_string(body, "jobId");
        std::string kind = need_string(body, "kind");
        std::string name = need_string(body, "name");
        check_name(name, "name");
        auto job = row("SELECT * FROM jobs WHERE id = ?", {job_id});
        if (!job) refuse(404, "no such job");
        bool owner = (*job)["user_id"].get<std::string>() == caller.userId;
        std::string key;
        if (kind == "input") {
            if (!owner) refuse(404, "no such job");
            // The assignment query looks for the input under the job's scene name, so a scene
            // stored under another name would keep the chunks from being handed out.
            if (name != (*job)["scene_name"].get<std::string>()) refuse(400, "name must be the job's sceneName");
            key = input_key(job_id, name);
        } else if (kind == "output") {
            auto chunk = opt_string(body, "chunk");
            if (!chunk) refuse(400, velotrix::json::missing_field("chunk"));
            std::string sk = bare_chunk_key(*chunk);
            if (!row("SELECT 1 AS ok FROM chunks WHERE job_id = ? AND chunk_sk = ?", {job_id, sk})) refuse(404, "no such chunk");
            if (!works_on(caller, job_id, sk)) refuse(403, "this chunk is not assigned to you");
            key = output_key(job_id, sk, name);
        } else {
            refuse(400, "kind must be \"input\" or \"output\"");
        }
        // The method, key and expiry go into the signed path, and the storage route checks the
        // same three. With a lifetime of 3600, a URL made at 1000 carries 4600.
        std::int64_t expires = now() + url_lifetime;
        send_json(res, 200, {{"url", base_url() + signer.path("PUT", key, expires)}, {"key", key}, {"expiresAt", expires}});
    });

    route("POST", "/storage/download-url", [this, works_on](const httplib::Request& req, httplib::Response& res) {
        Caller caller = require_caller(req);
        Json body = body_object(req);
        std::string job_id = need_string(body, "jobId");
        std::string kind = need_string(body, "kind");
        std::string name = need_string(body, "name");
        check_name(name, "name");
        auto job = row("SELECT * FROM jobs WHERE id = ?", {job_id});
        if (!job) refuse(404, "no such job");
        bool owner = (*job)["user_id"].get<std::string>() == caller.userId;
        // A seller holding any chunk of the job may read too, since it needs the scene to render.
        // Others get the same 404 as for a missing job.
        if (!owner && !works_on(caller, job_id, std::nullopt)) refuse(404, "no such job");
        std::string key;
        if (kind == "input") {
            key = input_key(job_id, name);
        } else if (kind == "output") {
            auto chunk = opt_string(body, "chunk");
            key = output_key(job_id, bare_chunk_key(chunk.value_or("0000")), name);
            if (!row("SELECT 1 AS ok FROM stored_objects WHERE key = ?", {key})) {
                // The buyer may name the wrong chunk (a frame outside every range asks for "0000");
                // the frame is still found wherever a chunk of this job delivered it.
                std::string prefix = "jobs/" + job_id + "/output/";
                std::string suffix = "/" + name;
                // Newest first, so the most recently stored frame wins when several chunks hold
                // the name. substr compares the prefix literally, where LIKE would treat the
                // underscore in a job id as a wildcard.
                for (auto& o : rows("SELECT key FROM stored_objects WHERE substr(key, 1, ?) = ? ORDER BY created_at DESC",
                                    {static_cast<std::int64_t>(prefix.size()), prefix})) {
                    std::string k = o["key"].get<std::string>();
                    // The first slash after the prefix must be the one that starts the suffix, so
                    // only the chunk lies between them. For jobs/job_1/output/0002/a.png the
                    // prefix has 18 characters and the suffix 6 of 28; the slash is found at 22,
                    // which equals 28 minus 6.
                    if (k.size() > suffix.size() && k.compare(k.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                        k.find('/', prefix.size()) == k.size() - suffix.size()) {
                        key = k;
                        break;
                    }
                }
            }
        } else {
            refuse(400, "kind must be \"input\" or \"output\"");
        }
        // Covers inputs as well, and an output search that found nothing, where key is still the
        // first guess. The caller learns here that a frame is missing, not from a signed URL that
        // leads nowhere.
        if (!row("SELECT 1 AS ok FROM stored_objects WHERE key = ?", {key})) refuse(404, "no such object: " + name);
        std::int64_t expires = now() + url_lifetime;
        send_json(res, 200, {{"url", base_url() + signer.path("GET", key, expires)}, {"key", key}, {"expiresAt", expires}});
    });

    // Registers a machine, or brings a known one back. A seller is the user together with
    // machineId, so the same machineId under another user is another seller. A repeat keeps the
    // seller id and the reputation, and answers 200 where a new one gets 201.
    route("POST", "/sellers/register", [this](const httplib::Request& req, httplib::Response& res) {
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
        // With zero slots the busy test on assignments would hold at once, as 0 >= 0, and the
        // seller would never be given a chunk.
        if (slots == 0) slots = 1;
        const std::int64_t t = now();
        auto existing = row("SELECT id FROM sellers WHERE user_id = ? AND machine_id = ?", {caller.userId, machine});
        std::string id = existing ? (*existing)["id"].get<std::string>() : random_id("seller_");
        db::Transaction tx(db);
        if (existing) {
            exec("UPDATE sellers SET gpu_name = ?, vendor = ?, benchmark = ?, vram_mb = ?, max_chunks = ?, status = 'online', "
                 "last_heartbeat = ? WHERE id = ?",
                 {gpu, vendor, benchmark, vram, slots, t, id});
            // A seller registers when it starts: whatever its earlier run held died with it, and its
            // beats from now on must not keep those leases alive.
            exec("UPDATE chunks SET state = 'pending', assigned_seller = NULL, dispatch_hash = NULL, lease_until = NULL, "
                 "leases_lost = leases_lost + 1, updated_at = ? WHERE assigned_seller = ? AND state IN ('assigned', 'rendering')",
                 {t, id});
        } else {
            exec("INSERT INTO sellers (id, user_id, machine_id, gpu_name, vendor, benchmark, vram_mb, max_chunks, reputation, "
                 "demo, status, last_heartbeat, registered_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0.9, 0, 'online', ?, ?)",
                 {id, caller.userId, machine, gpu, vendor, benchmark, vram, slots, t, t});
        }
        if (auto c = tx.commit(); !c) refuse(500, c.error());
        send_json(res, existing ? 200 : 201, {{"ok", true}, {"sellerId", id}});
    });

    route("POST", "/sellers/heartbeat", [this](const httplib::Request& req, httplib::Response& res) {
        Caller caller = require_caller(req);
        Json body = body_object(req);
        std::string status = need_string(body, "status");
        if (status != "online" && status != "paused") refuse(400, "status must be \"online\" or \"paused\"");
        std::string machine = need_string(body, "machineId");
        const std::int64_t t = now();
        db::Transaction tx(db);
        // Lapsed leases go first: a beat that comes too late finds the chunk already without a
        // seller, so the renewal below cannot bring it back.
        expire_leases();
        int changed = exec("UPDATE sellers SET status = ?, last_heartbeat = ? WHERE user_id = ? AND machine_id = ?",
                           {status, t, caller.userId, machine});
        if (changed == 0) refuse(404, "this machine is not registered as a seller");
        // A beating seller is still at work on the chunks it started: their leases run on from now.
        // One it never reported starting may be an assignment whose answer it never got; that one
        // keeps the lease it was given.
        exec("UPDATE chunks SET lease_until = ? WHERE state = 'rendering' AND assigned_seller IN "
             "(SELECT id FROM sellers WHERE user_id = ? AND machine_id = ?)",
             {t + config.lease, caller.userId, machine});
        if (auto c = tx.commit(); !c) refuse(500, c.error());
        send_json(res, 200, {{"ok", true}});
    });

    route("GET", "/sellers/available", [this](const httplib::Request& req, httplib::Response& res) {
        (void)require_caller(req);
        const std::int64_t t = now();
        Json sellers = Json::array();
        // A demo seller is listed whenever the option is on, whatever its heartbeat; a real one
        // must be online and have beaten within the window. The edge still counts: at 1000 with a
        // window of 30, a beat at 970 is recent enough.
        for (auto& s : rows("SELECT s.*, (SELECT COUNT(*) FROM chunks c WHERE c.assigned_seller = s.id "
                            "AND c.state IN ('assigned', 'rendering')) AS busy FROM sellers s "
                            "WHERE (s.demo = 1 AND ? = 1) OR (s.demo = 0 AND s.status = 'online' AND s.last_heartbeat >= ?) "
                            "ORDER BY s.demo, s.id",
                            {config.demoSellers ? 1 : 0, t - config.heartbeatWindow})) {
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
    });

    // How a seller learns of work: it asks. A chunk planned for a demo seller (which cannot render),
    // for no seller, or for a seller that stopped beating goes to whichever real seller asks first.
    route("GET", "/sellers/assignments/next", [this, refresh_job_state](const httplib::Request& req, httplib::Response& res) {
        Caller caller = require_caller(req);
        const std::int64_t t = now();
        auto seller = row("SELECT * FROM sellers WHERE user_id = ? ORDER BY last_heartbeat DESC LIMIT 1", {caller.userId});
        if (!seller) refuse(409, "register this machine as a seller first");
        std::string seller_id = (*seller)["id"].get<std::string>();
        // Asking for work counts as a heartbeat, even from a paused seller, but it renews no
        // lease; that takes a beat or a report.
        exec("UPDATE sellers SET last_heartbeat = ? WHERE id = ?", {t, seller_id});
        if ((*seller)["status"].get<std::string>() == "paused") {
            res.status = 204;
            return;
        }
        db::Transaction tx(db);
        expire_leases();
        // Counted after the sweep, so a chunk just lost no longer fills a slot.
        auto busy = row("SELECT COUNT(*) AS n FROM chunks WHERE assigned_seller = ? AND state IN ('assigned', 'rendering')", {seller_id});
        if ((*busy)["n"].get<std::int64_t>() >= (*seller)["max_chunks"].get<std::int64_t>()) {
            // Committed even though nothing is handed out, so the leases released above stay
            // released.
            if (auto c = tx.commit(); !c) refuse(500, c.error());
            res.status = 204;
            return;
        }
        // Picks the first waiting chunk of the oldest job whose scene is in storage; a failed job
        // hands out nothing more. A chunk stays reserved for its planned seller while that seller
        // is registered, is no demo and has beaten within the window, so a paused seller that
        // still beats keeps it. The strict < mirrors the >= of the seller list, so both agree on
        // who is live.
        auto candidate = row(
            "SELECT c.*, j.scene_name AS job_scene FROM chunks c JOIN jobs j ON j.id = c.job_id "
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
        // The seller gets the token itself in this reply and must send it with its reports on the
        // chunk; the row keeps just the hash.
        std::string token = signing::random_token(24);
        exec("UPDATE chunks SET state = 'assigned', assigned_seller = ?, dispatch_hash = ?, updated_at = ?, lease_until = ? "
             "WHERE job_id = ? AND chunk_sk = ?",
             {seller_id, signing::to_hex(signing::sha256(token)), t, t + config.lease, job_id, sk});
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
    });
}

void Server::Impl::register_storage_routes(httplib::Server& server) {
    // Answers the object key from the path or throws a refusal. The method named in the query is
    // compared first, so a URL made for GET and used for PUT gets a plain message before the
    // signature is looked at.
    auto check = [this](const httplib::Request& req, const char* method) {
        std::string key = req.matches[1];
        if (req.get_param_value("method") != method) refuse(403, "this URL is not signed for " + std::string(method));
        auto ok = signer.check(method, key, req.get_param_value("expires"), req.get_param_value("sig"), now());
        if (!ok) refuse(403, ok.error());
        return key;
    };
    route_on(server, "GET", R"(/storage/objects/(.+))", [this, check](const httplib::Request& req, httplib::Response& res) {
        std::string key = check(req, "GET");
        auto stored = row("SELECT etag FROM stored_objects WHERE key = ?", {key});
        if (!stored) refuse(404, "no such object");
        auto data = read_object(key);
        // The row exists but its file cannot be read, which is the server's failure, so the answer
        // is 500 and not 404.
        if (!data) refuse(500, "the object cannot be read");
        res.set_header("ETag", (*stored)["etag"].get<std::string>());
        bool png = key.size() > 4 && key.compare(key.size() - 4, 4, ".png") == 0;
        res.status = 200;
        res.set_content(std::move(*data), png ? "image/png" : "application/octet-stream");
    });
    // Uploads go straight to a file while they arrive, outside the handlers' lock; only the
    // signature check before and the record after take it.
    server.Put(R"(/storage/objects/(.+))", [this, check](const httplib::Request& req, httplib::Response& res,
                                                          const httplib::ContentReader& content) {
        auto fault = take_fault(req);
        if (fault.kind == faults::Kind::Status500 || fault.kind == faults::Kind::Status502 ||
            fault.kind == faults::Kind::Status503 || fault.kind == faults::Kind::Reset || fault.kind == faults::Kind::Stall) {
            // The body is left unread, so the connection cannot carry another request.
            res.set_header("Connection", "close");
            if (fault.kind == faults::Kind::Reset || fault.kind == faults::Kind::Stall) reset_connection(req);
            else send_json(res, fault.kind == faults::Kind::Status500 ? 500 : fault.kind == faults::Kind::Status502 ? 502 : 503,
                           {{"error", "injected fault"}});
            return;
        }
        std::string key;
        {
            // The lock ends with this block; holding it longer would let one slow upload block the
            // other handlers. This handler is registered on the server directly, so it turns
            // refusals into replies itself.
            std::lock_guard lock(mutex);
            try {
                key = check(req, "PUT");
            } catch (const Refusal& r) {
                send_json(res, r.status, {{"error", r.text}});
                return;
            }
        }
        std::expected<StoredObject, std::string> stored;
        if (fault.kind == faults::Kind::ShortWrite) {
            // Storage takes half of the body and then stops reading: the object must not appear.
            std::uint64_t half = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) / 2;
            std::uint64_t seen = 0;
            stored = store_object(key, [&](const httplib::ContentReceiver& receiver) {
                return content([&](const char* data, std::size_t length) {
                    if (seen + length > half) return false;
                    seen += length;
                    return receiver(data, length);
                });
            });
            if (!stored) {
                reset_connection(req);
                return;
            }
        } else {
            stored = store_object(key, content);
        }
        std::lock_guard lock(mutex);
        if (!stored) {
            std::cerr << "devmarket: PUT " << req.path << " failed: " << stored.error() << "\n";
            send_json(res, 500, {{"error", "the upload could not be stored"}});
            return;
        }
        try {
            // A second upload to the same key replaces the row and renews created_at, which the
            // newest-first search for downloads goes by.
            exec("INSERT INTO stored_objects (key, etag, size, created_at) VALUES (?, ?, ?, ?) "
                 "ON CONFLICT(key) DO UPDATE SET etag = excluded.etag, size = excluded.size, created_at = excluded.created_at",
                 {key, stored->etag, static_cast<std::int64_t>(stored->size), now()});
        } catch (const std::exception& e) {
            std::cerr << "devmarket: PUT " << req.path << " failed: " << e.what() << "\n";
            send_json(res, 500, {{"error", "internal error"}});
            return;
        }
        res.set_header("ETag", stored->etag);
        res.status = 200;
    });
    // Gives these methods a clear refusal. The * in the pattern also matches an empty key, which
    // the + of the signed routes does not.
    for (const char* method : {"POST", "DELETE", "PATCH"}) {
        route_on(server, method, R"(/storage/objects/(.*))", [](const httplib::Request&, httplib::Response&) {
            refuse(403, "storage objects accept only signed GET and PUT");
        });
    }
}

}  // namespace velotrix::devmarket
