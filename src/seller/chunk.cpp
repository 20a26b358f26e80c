#include "seller/chunk.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "common/json_fields.hpp"
#include "marketplace/marketplace.hpp"
#include "marketplace/retry.hpp"
#include "platform/http.hpp"
#include "platform/sysinfo.hpp"
#include "seller/render.hpp"
#include "transfer/transfer.hpp"

namespace velotrix::seller {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds request_timeout{30000};

// Repeats `step` while it fails with a passing fault and tries are left, waiting as `retries` says
// unless the chunk is stopping. Answers the last try.
template <class Step>
auto with_retries(const ChunkRetries& retries, Step step) {
    return marketplace::with_retries(
        retries.attempts,
        [&](int failed) {
            if (retries.stopping && retries.stopping()) return false;
            if (retries.wait) retries.wait(failed);
            return true;
        },
        step);
}

// An answer outside 2xx as a failure of its status: "-> 503 Service Unavailable".
std::expected<platform::HttpResponse, marketplace::Failure> answered(
    std::expected<platform::HttpResponse, marketplace::Failure> response) {
    if (response && !response->ok())
        return std::unexpected(
            marketplace::status_failure(response->status, "-> " + platform::status_text(response->status)));
    return response;
}

// The answer is not examined beyond telling a passing fault from the rest: a lost update leaves the
// chunk to the marketplace's lease. Answers whether the marketplace answered (taken or refused).
bool send_chunk_state(std::string_view api_base, std::string_view token, std::string_view chunk_path,
                      std::string_view state, const std::string& dispatch_token, const ChunkRetries& retries) {
    Json body = Json::object();
    body["state"] = std::string(state);
    body["dispatchToken"] = dispatch_token;
    auto last = with_retries(retries, [&] {
        return answered(marketplace::request("PUT", api_base, chunk_path, token, &body, request_timeout));
    });
    return !marketplace::passing_fault(last);
}

// POSTs a storage request and returns the pre-signed "url" of the answer (empty when absent).
std::expected<std::string, marketplace::Failure> storage_url(std::string_view api_base, std::string_view path,
                                                             std::string_view token, const Json& body) {
    auto response = marketplace::request("POST", api_base, path, token, &body, request_timeout);
    if (!response) return std::unexpected(std::move(response.error()));
    if (!response->ok())
        return std::unexpected(marketplace::status_failure(
            response->status, std::string(path) + " -> " + platform::status_text(response->status)));
    auto answer = json::parse(response->body);
    // A 2xx answer that does not read is taken for one cut short; its text is the reader's own.
    if (!answer) return std::unexpected(marketplace::failure(marketplace::FailureKind::CutOff, answer.error()));
    return json::string_member(*answer, "url").value_or("");
}

// Fetches the chunk's scene to scene_path; the failure text names the step that failed.
std::optional<std::string> pull_scene(std::string_view api_base, std::string_view token,
                                      const matching::ChunkAssignment& assignment, const std::string& scene_name,
                                      const std::string& scene_path, const ChunkRetries& retries) {
    Json scene_request = Json::object();
    scene_request["jobId"] = assignment.jobId;
    scene_request["kind"] = "input";
    scene_request["name"] = scene_name;
    auto scene_url =
        with_retries(retries, [&] { return storage_url(api_base, "/storage/download-url", token, scene_request); });
    if (!scene_url) return "download-url: " + scene_url.error().text;

    // A stranger's scene may not fill the host's disk: room stays for the frames and the host's own work.
    transfer::TransferOptions scene_options;
    scene_options.keep_free_bytes = scene_disk_reserve;
    auto pulled = with_retries(
        retries, [&] { return transfer::download(*scene_url, platform::path_from_text(scene_path), scene_options); });
    if (!pulled.ok) return "scene pull: " + pulled.error.value_or("");
    return std::nullopt;
}

// Sends the rendered frames, counting in `uploaded` those that arrived. A frame that still fails
// does not stop the rest: the counts tell the marketplace the chunk is short. No upload address
// stops it (the failure text).
std::optional<std::string> upload_frames(std::string_view api_base, std::string_view token,
                                         const matching::ChunkAssignment& assignment,
                                         const std::vector<FrameFile>& frames, const ChunkRetries& retries,
                                         std::uint64_t& uploaded) {
    for (const auto& frame : frames) {
        Json frame_request = Json::object();
        frame_request["jobId"] = assignment.jobId;
        frame_request["kind"] = "output";
        frame_request["name"] = matching::frame_file_name(frame.frame);
        frame_request["chunk"] = assignment.chunkSk;
        auto frame_url =
            with_retries(retries, [&] { return storage_url(api_base, "/storage/upload-url", token, frame_request); });
        if (!frame_url) return "upload-url: " + frame_url.error().text;
        // The worker wrote this folder: the file is sent only as the regular file the render found.
        auto sent = with_retries(retries, [&] {
            return transfer::upload(platform::path_from_text(frame.path), *frame_url, {}, transfer::Source::Untrusted);
        });
        if (sent.ok) ++uploaded;
    }
    return std::nullopt;
}

}  // namespace

Json ChunkOutcome::to_json() const {
    Json j = Json::object();
    j["ok"] = ok;
    j["jobId"] = jobId;
    j["chunkSk"] = chunkSk;
    j["framesRendered"] = framesRendered;
    j["framesUploaded"] = framesUploaded;
    j["seconds"] = json::finite_or_null(seconds);
    j["error"] = json::string_or_null(error);
    return j;
}

bool valid_chunk_key(std::string_view chunk_sk) {
    if (chunk_sk.empty()) return false;
    for (unsigned char c : chunk_sk) {
        bool allowed =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

std::string chunk_folder(std::string_view workDir, std::string_view jobId, std::string_view chunkSk) {
    while (!workDir.empty() && platform::path_separators.find(workDir.back()) != std::string_view::npos)
        workDir.remove_suffix(1);
    return std::string(workDir) + "/" + std::string(jobId) + "." + std::string(chunkSk);
}

bool send_chunk_report(std::string_view apiBase, std::string_view token, const matching::ChunkAssignment& assignment,
                       std::string_view state, const ChunkRetries& retries) {
    const std::string chunk_path = "/jobs/" + platform::encode_path_segment(assignment.jobId) + "/chunks/" +
                                   platform::encode_path_segment(assignment.chunkSk);
    return send_chunk_state(apiBase, token, chunk_path, state, assignment.dispatchToken, retries);
}

ChunkOutcome process_chunk_cmd(std::string apiBase, std::string token, matching::ChunkAssignment assignment,
                               std::string workDir, std::string sceneName) {
    auto renderer = choose_renderer();
    if (!renderer)
        return ChunkOutcome{false, assignment.jobId, assignment.chunkSk, 0, 0, 0, "render: " + renderer.error()};
    return process_chunk(std::move(apiBase), std::move(token), std::move(assignment), std::move(workDir),
                         std::move(sceneName), ChunkRetries{}, *renderer);
}

ChunkOutcome process_chunk(std::string apiBase, std::string token, matching::ChunkAssignment assignment,
                           std::string workDir, std::string sceneName, const ChunkRetries& retries,
                           const Renderer& renderer) {
    const auto start = Clock::now();
    // What the chunk got done before it stopped: the outcome counts it, whatever stopped it.
    std::uint64_t rendered = 0;
    std::uint64_t uploaded = 0;
    auto stop = [&](std::string error) {
        return ChunkOutcome{
            false,           assignment.jobId, assignment.chunkSk,
            rendered,        uploaded,         std::chrono::duration<double>(Clock::now() - start).count(),
            std::move(error)};
    };
    // The keys and the range come from the network and name a folder or size the render: refuse
    // them before touching anything.
    if (!valid_chunk_key(assignment.jobId)) return stop("invalid job id");
    if (!valid_chunk_key(assignment.chunkSk)) return stop("invalid chunk key");
    if (auto too_many = oversized_frame_range(assignment.unitStart, assignment.unitEnd)) return stop(*too_many);

    const std::string chunk_dir = chunk_folder(workDir, assignment.jobId, assignment.chunkSk);
    const std::string in_dir = chunk_dir + "/in";
    const std::string out_dir = chunk_dir + "/out";
    const std::string scene_path = in_dir + "/scene.blend";
    // A chunk that stops is given up (the marketplace hands it out again and the next attempt
    // starts afresh), so its folder, scene and frames (often tens of MiB) go at once.
    auto give_up = [&](std::string error) {
        std::error_code ignored;
        fs::remove_all(platform::path_from_text(chunk_dir), ignored);
        return stop(std::move(error));
    };
    {
        // Whatever an earlier, stopped attempt left here must not count as this chunk's frames.
        std::error_code ec;
        fs::remove_all(platform::path_from_text(chunk_dir), ec);
        if (ec) return stop("work folder: " + ec.message());
        // Failures to create show up as download or render failures below.
        fs::create_directories(platform::path_from_text(in_dir), ec);
        fs::create_directories(platform::path_from_text(out_dir), ec);
    }

    const std::string chunk_path = "/jobs/" + platform::encode_path_segment(assignment.jobId) + "/chunks/" +
                                   platform::encode_path_segment(assignment.chunkSk);
    (void)send_chunk_state(apiBase, token, chunk_path, "rendering", assignment.dispatchToken, retries);

    if (auto failed = pull_scene(apiBase, token, assignment, sceneName, scene_path, retries))
        return give_up(std::move(*failed));

    auto render = render_with(renderer, in_dir, out_dir, assignment.unitStart, assignment.unitEnd);
    rendered = render.frames.size();
    if (!render.ok) return give_up("render: " + render.log);
    if (auto failed = upload_frames(apiBase, token, assignment, render.frames, retries, uploaded))
        return give_up(std::move(*failed));

    (void)send_chunk_state(apiBase, token, chunk_path, "uploaded", assignment.dispatchToken, retries);
    {
        std::error_code ec;
        fs::remove_all(platform::path_from_text(chunk_dir), ec);
    }
    return ChunkOutcome{uploaded > 0 && uploaded == rendered,
                        assignment.jobId,
                        assignment.chunkSk,
                        rendered,
                        uploaded,
                        std::chrono::duration<double>(Clock::now() - start).count(),
                        std::nullopt};
}

}  // namespace velotrix::seller
