// Storage: signed upload and download URLs for jobs, and the objects they name.

#include <iostream>
#include <set>

#include "lifecycle.hpp"
#include "server_internal.hpp"

namespace velotrix::devmarket {
namespace {

// One hour in seconds, used for both upload and download URLs.
constexpr std::int64_t url_lifetime = 3600;

std::string input_key(const std::string& job, const std::string& name) { return "jobs/" + job + "/input/" + name; }

}  // namespace

// Sits outside the unnamed namespace so that other sources can build the same key. The search in
// download_url relies on this layout, with one path segment for the chunk and one for the name.
std::string output_key(const std::string& job, const std::string& chunk, const std::string& name) {
    return "jobs/" + job + "/output/" + chunk + "/" + name;
}

// Signs a PUT for one object of a job. The job's owner may upload the input scene, while an output
// needs a caller who works on the chunk it belongs to.
void Server::Impl::upload_url(const httplib::Request& req, httplib::Response& res) {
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
        // Another user's job gets the same answer as an unknown id, so the reply does not tell
        // whether the job exists.
        if (!owner) refuse(404, "no such job");
        if (name != (*job)["scene_name"].get<std::string>()) refuse(400, "name must be the job's sceneName");
        key = input_key(job_id, name);
    } else if (kind == "output") {
        auto chunk = opt_string(body, "chunk");
        if (!chunk) refuse(400, velotrix::json::missing_field("chunk"));
        // The bare form is used for the chunk lookup, the assignment check and the key alike, so
        // all three speak of the same chunk.
        std::string sk = bare_chunk_key(*chunk);
        if (!row("SELECT 1 AS ok FROM chunks WHERE job_id = ? AND chunk_sk = ?", {job_id, sk}))
            refuse(404, "no such chunk");
        if (!works_on(caller, job_id, sk)) refuse(403, "this chunk is not assigned to you");
        key = output_key(job_id, sk, name);
    } else {
        refuse(400, "kind must be \"input\" or \"output\"");
    }
    std::int64_t expires = now() + url_lifetime;
    send_json(res, 200, {{"url", base_url() + signer.path("PUT", key, expires)}, {"key", key}, {"expiresAt", expires}});
}

// Signs a GET for an object that is already stored. The job's owner and those who work on the job
// may ask; anyone else is told the job does not exist.
void Server::Impl::download_url(const httplib::Request& req, httplib::Response& res) {
    Caller caller = require_caller(req);
    Json body = body_object(req);
    std::string job_id = need_string(body, "jobId");
    std::string kind = need_string(body, "kind");
    std::string name = need_string(body, "name");
    check_name(name, "name");
    auto job = row("SELECT * FROM jobs WHERE id = ?", {job_id});
    if (!job) refuse(404, "no such job");
    bool owner = (*job)["user_id"].get<std::string>() == caller.userId;
    // Passing no chunk asks about the job as a whole, where upload_url asks about one particular
    // chunk.
    if (!owner && !works_on(caller, job_id, std::nullopt)) refuse(404, "no such job");
    std::string key;
    if (kind == "input") {
        key = input_key(job_id, name);
    } else if (kind == "output") {
        auto chunk = opt_string(body, "chunk");
        // A request without a chunk is looked up under "0000" first and then goes through the
        // search below if nothing is stored there.
        key = output_key(job_id, bare_chunk_key(chunk.value_or("0000")), name);
        if (!row("SELECT 1 AS ok FROM stored_objects WHERE key = ?", {key})) {
            // The buyer may name the wrong chunk (a frame outside every range asks for "0000");
            // the frame is still found wherever a chunk of this job delivered it.
            std::string prefix = "jobs/" + job_id + "/output/";
            std::string suffix = "/" + name;
            // Newest first, so if several chunks delivered a frame of this name, the latest one is
            // taken. Comparing a substring instead of using LIKE keeps "%" and "_" in an id from
            // acting as wildcards.
            for (auto& o : rows("SELECT key FROM stored_objects WHERE substr(key, 1, ?) = ? ORDER BY created_at DESC",
                                {static_cast<std::int64_t>(prefix.size()), prefix})) {
                std::string k = o["key"].get<std::string>();
                // The key must end in the name and have exactly one segment before it. With prefix
                // "jobs/j1/output/" (15 characters), the key "jobs/j1/output/0002/frame_0007.png"
                // has 34 characters and a suffix of 15, so the first slash after the prefix must
                // be at 19, and it is. A deeper path would have its first slash too early.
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
    // Covers inputs as well as outputs for which the search found nothing, so no URL is signed for
    // an object without a record.
    if (!row("SELECT 1 AS ok FROM stored_objects WHERE key = ?", {key})) refuse(404, "no such object: " + name);
    std::int64_t expires = now() + url_lifetime;
    send_json(res, 200, {{"url", base_url() + signer.path("GET", key, expires)}, {"key", key}, {"expiresAt", expires}});
}

void Server::Impl::register_storage_routes() {
    static const RouteEntry routes[] = {
        {"POST", "/storage/upload-url", &Impl::upload_url},
        {"POST", "/storage/download-url", &Impl::download_url},
    };
    add_routes(routes);
}

// The key a signed storage URL names, once its method, expiry and signature check out.
std::string Server::Impl::signed_object_key(const httplib::Request& req, const char* method) {
    // The signature was made over the plain key, not its percent-encoded form, so the decoded path
    // match is what goes into the check.
    std::string key = req.matches[1];
    // Tested apart from the signature to give a clearer message. The check below then takes the
    // method the handler serves, not the one in the query.
    if (req.get_param_value("method") != method) refuse(403, "this URL is not signed for " + std::string(method));
    auto ok = signer.check(method, key, req.get_param_value("expires"), req.get_param_value("sig"), now());
    if (!ok) refuse(403, ok.error());
    return key;
}

// The row decides whether an object exists, so a missing row is a 404, while a row whose data
// cannot be read is a server error.
void Server::Impl::get_object(const httplib::Request& req, httplib::Response& res) {
    std::string key = signed_object_key(req, "GET");
    auto stored = row("SELECT etag FROM stored_objects WHERE key = ?", {key});
    if (!stored) refuse(404, "no such object");
    auto data = read_object(key);
    if (!data) refuse(500, "the object cannot be read");
    res.set_header("ETag", (*stored)["etag"].get<std::string>());
    bool png = key.size() > 4 && key.compare(key.size() - 4, 4, ".png") == 0;
    res.status = 200;
    res.set_content(std::move(*data), png ? "image/png" : "application/octet-stream");
}

// Uploads go straight to a file while they arrive, outside the handlers' lock; only the
// signature check before and the record after take it.
void Server::Impl::put_object(const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& content) {
    // The fault is drawn before the signature check, so an injected failure also hits requests
    // that would have been refused. ShortWrite is left out of the branch below because it needs a
    // valid key and part of the body.
    auto fault = take_fault(req);
    if (fault.kind == faults::Kind::Status500 || fault.kind == faults::Kind::Status502 ||
        fault.kind == faults::Kind::Status503 || fault.kind == faults::Kind::Reset ||
        fault.kind == faults::Kind::Stall) {
        // The body is left unread, so the connection cannot carry another request.
        res.set_header("Connection", "close");
        if (fault.kind == faults::Kind::Reset || fault.kind == faults::Kind::Stall)
            reset_connection(req);
        else
            send_json(res,
                      fault.kind == faults::Kind::Status500   ? 500
                      : fault.kind == faults::Kind::Status502 ? 502
                                                              : 503,
                      {{"error", "injected fault"}});
        return;
    }
    std::string key;
    {
        std::lock_guard lock(mutex);
        // This handler is registered directly with server.Put, not through route_on, so it turns a
        // Refusal into a response itself.
        try {
            key = signed_object_key(req, "PUT");
        } catch (const Refusal& r) {
            send_json(res, r.status, {{"error", r.text}});
            return;
        }
    }
    std::expected<StoredObject, std::string> stored;
    if (fault.kind == faults::Kind::ShortWrite) {
        // Storage takes half of the body and then stops reading: the object must not appear.
        std::uint64_t half = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) / 2;
        // Counts the bytes passed on. A missing Content-Length parses as 0, which makes the first
        // non-empty piece fail.
        std::uint64_t seen = 0;
        stored = store_object(key, [&](const httplib::ContentReceiver& receiver) {
            return content([&](const char* data, std::size_t length) {
                // A piece that would cross the half is dropped whole. With a length of 1000 and
                // pieces of 200 bytes, two are passed on and the third is refused, because 600 is
                // over 500.
                if (seen + length > half) return false;
                seen += length;
                return receiver(data, length);
            });
        });
        // Returning here skips the insert, so the cut-off upload gets no record. An empty body
        // does not reach the limit, and if it is stored it goes on like a normal upload.
        if (!stored) {
            reset_connection(req);
            return;
        }
    } else {
        stored = store_object(key, content);
    }
    // Taken again after the body has arrived, so a slow upload does not hold up other handlers.
    std::lock_guard lock(mutex);
    if (!stored) {
        std::cerr << "devmarket: PUT " << req.path << " failed: " << stored.error() << "\n";
        send_json(res, 500, {{"error", "the upload could not be stored"}});
        return;
    }
    try {
        // Uploading to the same key again replaces the record. The new ETag is the one
        // complete_snapshot compares with, and the new created_at puts the object first in
        // download_url's search.
        exec(
            "INSERT INTO stored_objects (key, etag, size, created_at) VALUES (?, ?, ?, ?) "
            "ON CONFLICT(key) DO UPDATE SET etag = excluded.etag, size = excluded.size, created_at = "
            "excluded.created_at",
            {key, stored->etag, static_cast<std::int64_t>(stored->size), now()});
    } catch (const std::exception& e) {
        std::cerr << "devmarket: PUT " << req.path << " failed: " << e.what() << "\n";
        send_json(res, 500, {{"error", "internal error"}});
        return;
    }
    // A snapshot client needs this value, since it has to report each part's ETag when it
    // completes the upload.
    res.set_header("ETag", stored->etag);
    res.status = 200;
}

// Storage objects are served on both listeners (the https one takes snapshot parts).
void Server::Impl::register_object_routes(httplib::Server& server) {
    route_on(server, "GET", R"(/storage/objects/(.+))",
             [this](const httplib::Request& req, httplib::Response& res) { get_object(req, res); });
    // The ContentReader form hands over the body in pieces, which lets put_object stream it to
    // storage and stop partway for an injected fault.
    server.Put(R"(/storage/objects/(.+))",
               [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& content) {
                   put_object(req, res, content);
               });
    // The pattern here also takes an empty key, so these methods get the 403 even on the bare
    // path.
    for (const char* method : {"POST", "DELETE", "PATCH"}) {
        route_on(server, method, R"(/storage/objects/(.*))", [](const httplib::Request&, httplib::Response&) {
            refuse(403, "storage objects accept only signed GET and PUT");
        });
    }
}

}  // namespace velotrix::devmarket
