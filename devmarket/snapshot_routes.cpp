// Capsule snapshots (multipart uploads over https) and project uploads into a workstation.

#include <sodium.h>

#include <algorithm>
#include <cmath>

#include "lifecycle.hpp"
#include "offers.hpp"
#include "server_internal.hpp"

namespace velotrix::devmarket {
namespace {

// Limit on the workspace size the client reports, before room for tar is added.
constexpr std::uint64_t max_snapshot_bytes = 50ull << 30;
// Floor for the part size, so that small snapshots are not cut into thousands of tiny uploads.
constexpr std::uint64_t min_part_bytes = 5ull << 20;
constexpr std::int64_t snapshot_url_lifetime = 6 * 3600;

}  // namespace

// Opens a multipart upload: sizes the parts from the reported workspace size, signs one PUT URL
// for each part and records the plan in a row that complete_snapshot later checks against.
void Server::Impl::start_snapshot(const httplib::Request& req, httplib::Response& res) {
    Caller caller = require_caller(req);
    Json r = owned_session(caller, req.matches[1]);
    auto s = session_state(r);
    // The state goes through settle_session before its status is tested; keep this order, since
    // the refusal below depends on s.status.
    settle_session(r, s);
    if (r["mode"].get<std::string>() != "capsule") refuse(409, "only capsule sessions keep snapshots");
    if (s.status != "ready") refuse(409, "the session is " + s.status + ", not ready");
    Json body = body_object(req);
    auto size = need_uint(body, "sourceSizeBytes", UINT64_MAX);
    // This check also keeps the sums below far from overflowing 64 bits.
    if (size > max_snapshot_bytes) refuse(413, "The workspace is larger than the 50 GiB snapshot limit.");
    // Room for tar's headers and padding on top of the measured size.
    std::uint64_t budget = size + size / 10 + (64ull << 20);
    // Both divisions round up. For 1 GiB the budget is 1,248,224,870 bytes, a ten-thousandth of
    // that is below the floor, so parts are 5 MiB and 239 are needed. At the full 50 GiB the part
    // size grows to 5,912,291 bytes, which keeps the count at 10000.
    std::uint64_t part = std::max(min_part_bytes, (budget + 9999) / 10000);
    std::uint64_t count = std::min<std::uint64_t>((budget + part - 1) / part, 10000);
    std::string sid = r["id"].get<std::string>();
    std::string snap = random_id("snap_");
    std::int64_t expires = now() + snapshot_url_lifetime;
    Json parts = Json::array();
    for (std::uint64_t n = 1; n <= count; ++n) {
        // complete_snapshot rebuilds this key from the session, snapshot and part number, so the
        // two must keep the same format.
        std::string key = "sessions/" + sid + "/snapshots/" + snap + "/part-" + std::to_string(n);
        parts.push_back({{"partNumber", n}, {"url", tls_base_url() + signer.path("PUT", key, expires)}});
    }
    // The part count stored here is the most that complete_snapshot accepts. The byte limit is
    // part * count, which is at least the budget because the count was rounded up.
    exec(
        "INSERT INTO snapshots (id, session_id, user_id, capsule_id, part_size, parts, max_bytes, state, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, 'uploading', ?)",
        {snap, sid, caller.userId, r["capsule_id"], static_cast<std::int64_t>(part), static_cast<std::int64_t>(count),
         static_cast<std::int64_t>(part * count), now()});
    send_json(res, 200,
              {{"ok", true},
               {"snapshotId", snap},
               {"partSizeBytes", part},
               {"maxSnapshotBytes", part * count},
               {"parts", parts}});
}

// Closes an upload by reading the stored parts back in order and comparing them with what the
// client reports. A refusal on the way leaves the row in 'uploading', so the client can upload a
// part again and repeat the call.
void Server::Impl::complete_snapshot(const httplib::Request& req, httplib::Response& res) {
    Caller caller = require_caller(req);
    Json r = owned_session(caller, req.matches[1]);
    Json body = body_object(req);
    std::string snap_id = need_string(body, "snapshotId");
    auto size = need_uint(body, "sizeBytes", UINT64_MAX);
    std::string digest = need_string(body, "sha256");
    const Json& parts = need_member(body, "parts");
    if (!parts.is_array() || parts.empty()) refuse(400, "parts must be a non-empty list");
    // Matching on the session as well keeps a snapshot id from another session from being
    // completed here.
    auto snap = row("SELECT * FROM snapshots WHERE id = ? AND session_id = ?", {snap_id, r["id"]});
    if (!snap) refuse(404, "no such snapshot");
    // A repeated call after success gets the recorded size again, without reading the parts a
    // second time.
    if ((*snap)["state"].get<std::string>() == "complete") {
        send_json(res, 200, {{"ok", true}, {"snapshotId", snap_id}, {"sizeBytes", (*snap)["size"]}});
        return;
    }
    // Fewer parts than signed are fine, since the budget leaves room that the real archive may not
    // fill.
    if (parts.size() > static_cast<std::size_t>((*snap)["parts"].get<std::int64_t>()))
        refuse(400, "more parts than were signed");
    // The snapshot is promoted only when every part is in storage as reported and the whole
    // stream has the reported size and digest.
    crypto_hash_sha256_state hash;
    crypto_hash_sha256_init(&hash);
    std::uint64_t total = 0;
    std::uint32_t expected_number = 1;
    for (const auto& p : parts) {
        if (!p.is_object()) refuse(400, "every part must be an object");
        auto number = need_uint(p, "partNumber", 10000);
        std::string etag = need_string(p, "eTag");
        // Parts are hashed in list order, so the numbers must follow that order for the digest to
        // describe the whole stream. A list 1, 3 is refused at its second entry, and a duplicate
        // or 0 fails in the same way.
        if (number != expected_number++) refuse(400, "parts must be numbered 1, 2, 3, … without gaps");
        std::string key =
            "sessions/" + r["id"].get<std::string>() + "/snapshots/" + snap_id + "/part-" + std::to_string(number);
        auto stored = row("SELECT etag FROM stored_objects WHERE key = ?", {key});
        // ETags are often sent inside double quotes; removing them on both sides lets "abc" match
        // with or without them.
        auto strip = [](std::string v) {
            v.erase(std::remove(v.begin(), v.end(), '"'), v.end());
            return v;
        };
        if (!stored || strip((*stored)["etag"].get<std::string>()) != strip(etag))
            refuse(409, "part " + std::to_string(number) + " is missing or its ETag does not match");
        // One part at a time is held in memory; the running hash carries the result from part to
        // part.
        auto data = read_object(key);
        if (!data) refuse(500, "part " + std::to_string(number) + " cannot be read");
        crypto_hash_sha256_update(&hash, reinterpret_cast<const unsigned char*>(data->data()), data->size());
        total += data->size();
    }
    std::string sum(crypto_hash_sha256_BYTES, '\0');
    crypto_hash_sha256_final(&hash, reinterpret_cast<unsigned char*>(sum.data()));
    // The client may send its hex digest in upper case, while to_hex writes lower case.
    std::string lower_digest = digest;
    std::transform(lower_digest.begin(), lower_digest.end(), lower_digest.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (total != size)
        refuse(409, "the stored parts hold " + std::to_string(total) + " bytes, not " + std::to_string(size));
    if (signing::to_hex(sum) != lower_digest) refuse(409, "the stored parts do not match the reported SHA-256");
    exec("UPDATE snapshots SET state = 'complete', size = ?, sha256 = ? WHERE id = ?", {size, lower_digest, snap_id});
    send_json(res, 200, {{"ok", true}, {"snapshotId", snap_id}, {"sizeBytes", size}});
}

// Signs an upload and a download URL for the same key, both valid for one hour, so that a file put
// through the first can be fetched through the second.
void Server::Impl::project_upload_url(const httplib::Request& req, httplib::Response& res) {
    Caller caller = require_caller(req);
    Json r = owned_session(caller, req.matches[1]);
    if (r["mode"].get<std::string>() != "workstation") refuse(409, "only workstation sessions take project files");
    Json body = body_object(req);
    std::string name = need_string(body, "name");
    // The name becomes the tail of the storage key, so it is checked before the key is built.
    check_name(name, "name");
    std::string key = "sessions/" + r["id"].get<std::string>() + "/project/" + name;
    std::int64_t expires = now() + 3600;
    send_json(res, 200,
              {{"uploadUrl", base_url() + signer.path("PUT", key, expires)},
               {"downloadUrl", base_url() + signer.path("GET", key, expires)},
               {"name", name}});
}

// The captured group in each pattern is the session id, which the handlers read as req.matches[1].
void Server::Impl::register_snapshot_routes() {
    static const RouteEntry routes[] = {
        {"POST", R"(/sessions/([^/]+)/snapshot)", &Impl::start_snapshot},
        {"POST", R"(/sessions/([^/]+)/snapshot-complete)", &Impl::complete_snapshot},
        {"POST", R"(/sessions/([^/]+)/project-upload-url)", &Impl::project_upload_url},
    };
    add_routes(routes);
}

}  // namespace velotrix::devmarket
