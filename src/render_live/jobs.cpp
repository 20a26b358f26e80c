#include "render_live/jobs.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "marketplace/marketplace.hpp"
#include "marketplace/retry.hpp"
#include "platform/files.hpp"
#include "platform/http.hpp"
#include "platform/sysinfo.hpp"
#include "platform/thread.hpp"
#include "render_live/frame_check.hpp"
#include "render_live/kept_jobs.hpp"
#include "render_live/packing.hpp"
#include "dispatch/events.hpp"
#include "common/json_fields.hpp"
#include "common/utf8.hpp"

namespace velotrix::render_live {

namespace {

namespace fs = std::filesystem;

// Frames shorter than this are error pages or truncated files, not images.
constexpr std::uintmax_t min_frame_bytes = 257;

std::expected<Json, marketplace::Failure> get_json(const std::string& base, const std::string& path,
                                                   const std::string& token, const JobClientOptions& options) {
    return marketplace::api_json("GET", base, path, token, nullptr, options.request_timeout);
}

std::expected<Json, marketplace::Failure> post_json(const std::string& base, const std::string& path,
                                                    const std::string& token, const Json& body,
                                                    const JobClientOptions& options) {
    return marketplace::api_json("POST", base, path, token, &body, options.request_timeout);
}

// The job record and the storage answers are read leniently: a member missing or of another
// type falls back to a default rather than failing the job.
using json::member;
using json::string_member;

std::optional<std::uint64_t> non_negative_integer(const Json* value) {
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return std::nullopt;
}

std::string scene_name_of(const std::string& scene_path) {
    std::string_view name = platform::last_path_component(scene_path);
    if (name.empty() || !valid_utf8(name)) return "scene.blend";
    return std::string(name);
}

// What goes up as the scene: a packed copy when one could be made, else the user's file as it is.
struct ScenePayload {
    fs::path file;
    std::optional<PackedScene> packed;
    std::optional<std::string> not_packed;
};

ScenePayload scene_payload(const matching::SubmitInput& input, const JobClientOptions& options) {
    ScenePayload payload{platform::path_from_text(input.scenePath), std::nullopt, std::nullopt};
    if (options.packing != ScenePacking::Pack) {
        payload.not_packed = "packing not asked for";
        return payload;
    }
    if (input.engine != "blender") {
        payload.not_packed = "not a Blender scene";
        return payload;
    }
    if (options.on_packing) options.on_packing(false);
    auto packed = pack_scene(payload.file);
    if (options.on_packing) options.on_packing(true);
    if (!packed) {
        payload.not_packed = packed.error();
        return payload;
    }
    payload.file = packed->file();
    payload.packed = std::move(*packed);
    return payload;
}

SubmitOutcome submit_scene(const matching::SubmitInput& input, const std::string& scene_name,
                           const fs::path& scene_file, const JobClientOptions& options);

std::string job_path(const std::string& jobId) { return "/jobs/" + platform::encode_path_segment(jobId); }

SubmitOutcome submit_failure(std::string error) { return SubmitOutcome{false, std::nullopt, 0, 0, std::move(error)}; }

Json plan_body(const matching::SubmitInput& input, const std::string& scene_name) {
    Json chunks = Json::array();
    for (std::size_t i = 0; i < input.chunks.size(); ++i) {
        const auto& c = input.chunks[i];
        Json chunk = Json::object();
        chunk["chunkSk"] = matching::four_digits(i);
        chunk["chunkId"] = c.chunkId;
        chunk["sellerId"] = json::string_or_null(c.sellerId);
        chunk["unitStart"] = c.unitStart;
        chunk["unitEnd"] = c.unitEnd;
        chunk["buyerCost"] = json::finite_or_null(c.buyerCost);
        chunk["sellerEarnings"] = json::finite_or_null(c.sellerEarnings);
        chunk["estSeconds"] = json::finite_or_null(c.estSeconds);
        chunk["sceneName"] = scene_name;
        chunks.push_back(std::move(chunk));
    }
    Json body = Json::object();
    body["chunks"] = std::move(chunks);
    body["quoteTotal"] = json::finite_or_null(input.quoteTotal);
    return body;
}

// One chunk's claim on a frame range, as the job record states it.
struct FrameOwner {
    std::string key;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
};

std::vector<FrameOwner> frame_owners(const Json& record) {
    std::vector<FrameOwner> owners;
    const Json* chunks = member(record, "chunks");
    if (!chunks || !chunks->is_array()) return owners;
    for (const Json& chunk : *chunks) {
        std::string key = string_member(chunk, "SK").value_or("");
        while (key.starts_with("CHUNK#")) key.erase(0, 6);
        // Integers beyond 32 bits keep their low 32 bits, as frame numbers are u32.
        auto start = static_cast<std::uint32_t>(non_negative_integer(member(chunk, "unitStart")).value_or(0));
        auto end = static_cast<std::uint32_t>(non_negative_integer(member(chunk, "unitEnd")).value_or(0));
        owners.push_back(FrameOwner{std::move(key), start, end});
    }
    return owners;
}

// The last chunk covering the frame wins; ranges are searched rather than expanded so that a
// record claiming billions of frames costs nothing.
std::string owner_of(const std::vector<FrameOwner>& owners, std::uint32_t frame) {
    for (auto it = owners.rbegin(); it != owners.rend(); ++it)
        if (it->start <= frame && frame <= it->end) return it->key;
    return "0000";
}

// What fetching one frame did to its file in the output folder. Downloads land in a temporary
// file and are renamed into place only when complete, so a frame that was not fetched, or whose
// download failed, leaves a file an earlier run saved exactly as it was.
enum class FrameFetch : std::uint8_t { Stored, Untouched, Undersized };

struct FrameAttempt {
    FrameFetch fetch = FrameFetch::Untouched;
    bool passing = false;                 // failed with a fault that another try may not meet
    std::optional<std::string> no_space;  // the system's text when the folder's disk is full
    bool fetched = false;                 // stored by this run's download, not kept from an earlier one
};

// A frame an earlier run stored completely (frame_check.hpp).
bool already_home(const fs::path& local, const Json& answer) {
    return frame_is_home(local, non_negative_integer(member(answer, "size")));
}

// ".frame_0001.png.part-0123456789ab": the temporary file of a frame download (transfer.cpp) that
// a run killed mid-download left behind.
bool frame_download_leftover(std::string_view name) {
    if (!name.starts_with(".frame_")) return false;
    auto part = name.find(".png.part-");
    if (part == std::string_view::npos) return false;
    auto digits = name.substr(7, part - 7);
    auto suffix = name.substr(part + 10);
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    auto is_hex = [&](char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); };
    return digits.size() >= 4 && std::all_of(digits.begin(), digits.end(), is_digit) && suffix.size() == 12 &&
           std::all_of(suffix.begin(), suffix.end(), is_hex);
}

// An earlier run killed mid-download (each fetcher holds a temporary file of a MiB or two) leaves
// them behind for good unless a later run clears them; links and other names are left alone.
void remove_frame_leftovers(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!frame_download_leftover(platform::path_text(it->path().filename()))) continue;
        if (!platform::is_regular_no_follow(it->path())) continue;
        std::error_code ignored;
        fs::remove(it->path(), ignored);
    }
}

// A frame to try again (marketplace::with_retries asks).
bool passing_fault(const FrameAttempt& attempt) { return attempt.passing; }

FrameAttempt fetch_frame(const std::string& apiBase, const std::string& token, const std::string& jobId,
                         const std::string& chunk, const std::string& name, const fs::path& local,
                         const JobClientOptions& options, std::uint64_t& bytes) {
    Json body = Json::object();
    body["jobId"] = jobId;
    body["kind"] = "output";
    body["name"] = name;
    body["chunk"] = chunk;
    auto answer = post_json(apiBase, "/storage/download-url", token, body, options);
    if (!answer) return FrameAttempt{FrameFetch::Untouched, marketplace::transient_failure(answer.error()), {}};
    if (already_home(local, *answer)) {
        std::error_code ec;
        bytes = fs::file_size(local, ec);
        return FrameAttempt{FrameFetch::Stored};
    }
    std::string url = string_member(*answer, "url").value_or("");
    if (url.empty()) return FrameAttempt{};
    auto outcome = transfer::download(url, local, options.transfer);
    if (!outcome.ok) {
        // Another try cannot help a full disk, and nor can any other frame.
        if (outcome.failure && marketplace::disk_full(*outcome.failure))
            return FrameAttempt{FrameFetch::Untouched, false, std::move(outcome.failure->text)};
        return FrameAttempt{FrameFetch::Untouched, transfer::passing_fault(outcome), {}};
    }
    std::error_code ec;
    auto size = fs::file_size(local, ec);
    if (ec || size < min_frame_bytes) return FrameAttempt{FrameFetch::Undersized};
    bytes = size;
    return FrameAttempt{FrameFetch::Stored, false, {}, true};
}

// The wait after the attempt-th failed try (from 1): doubling from the first wait, capped, with no
// random part (one buyer's frames, not a crowd of sellers).
std::chrono::milliseconds retry_wait(const JobClientOptions& options, int attempt) {
    return marketplace::retry_delay(attempt, 1.0, options.first_retry_wait, options.retry_wait_cap);
}

// Frames are fetched in windows of this many, so a range of billions of frames never holds more
// than one window of outcomes.
constexpr std::uint64_t frame_window = 4096;

}  // namespace

Json SubmitOutcome::to_json() const {
    Json j = Json::object();
    j["ok"] = ok;
    j["jobId"] = json::string_or_null(jobId);
    j["chunks"] = chunks;
    j["dispatched"] = dispatched;
    j["error"] = json::string_or_null(error);
    j["packed"] = packed;
    j["packError"] = json::string_or_null(packError);
    return j;
}

Json JobProgress::to_json() const {
    Json j = Json::object();
    j["state"] = state;
    j["totalChunks"] = totalChunks;
    j["uploaded"] = uploaded;
    j["rendering"] = rendering;
    j["failed"] = failed;
    j["complete"] = complete;
    Json list = Json::array();
    for (const auto& c : chunks)
        list.push_back(Json{{"unitStart", c.unitStart}, {"unitEnd", c.unitEnd}, {"state", c.state}});
    j["chunks"] = std::move(list);
    return j;
}

Json FinalizeReport::to_json() const {
    Json j = Json::object();
    j["ok"] = ok;
    j["outDir"] = outDir;
    j["framesDownloaded"] = framesDownloaded;
    j["expected"] = expected;
    j["missing"] = missing;
    j["error"] = json::string_or_null(error);
    return j;
}

JobProgress progress_of(const Json& record) {
    JobProgress progress;
    const Json* job = member(record, "job");
    progress.state = (job ? string_member(*job, "state") : std::nullopt).value_or("unknown");
    const Json* chunks = member(record, "chunks");
    if (chunks && chunks->is_array()) {
        progress.totalChunks = chunks->size();
        for (const Json& chunk : *chunks) {
            auto state = string_member(chunk, "state");
            std::string shown = "waiting";
            if (state && (*state == "uploaded" || *state == "verified")) {
                ++progress.uploaded;
                shown = "uploaded";
            } else if (state && (*state == "rendering" || *state == "assigned")) {
                ++progress.rendering;
                shown = "rendering";
            } else if (state && *state == "rejected") {
                ++progress.failed;
                shown = "failed";
            }
            auto frame = [&](const char* key) -> std::optional<std::uint32_t> {
                const Json* v = member(chunk, key);
                if (!v || !v->is_number_integer() || v->get<std::int64_t>() < 0 ||
                    v->get<std::int64_t>() > std::numeric_limits<std::uint32_t>::max())
                    return std::nullopt;
                return static_cast<std::uint32_t>(v->get<std::int64_t>());
            };
            const auto start = frame("unitStart");
            const auto end = frame("unitEnd");
            if (start && end && progress.chunks.size() < 100'000)
                progress.chunks.push_back(JobProgress::Chunk{*start, *end, std::move(shown)});
        }
    }
    progress.complete =
        progress.state == "complete" || (progress.totalChunks > 0 && progress.uploaded == progress.totalChunks);
    return progress;
}

SubmitOutcome submit_render_job(const matching::SubmitInput& input, const JobClientOptions& options) {
    const std::string scene_name = scene_name_of(input.scenePath);
    ScenePayload payload = scene_payload(input, options);
    auto outcome = submit_scene(input, scene_name, payload.file, options);
    outcome.packed = payload.packed.has_value();
    outcome.packError = std::move(payload.not_packed);
    return outcome;
}

namespace {

// Whether a failure of a marketplace request is its refusal with this status.
bool refused_with(const marketplace::Failure& error, int status) {
    return error.kind == marketplace::FailureKind::HttpStatus && error.status == status;
}

enum class SceneCheck : std::uint8_t { Upload, UploadUnlessStored };

// The steps after the job exists: the scene to storage (unless it is there already) and the plan.
// A resumed submit asks storage first: a scene that arrived whole before the cut is not sent again.
SubmitOutcome send_scene_and_plan(const matching::SubmitInput& input, const std::string& job_id,
                                  const std::string& scene_name, const fs::path& scene_file, SceneCheck check,
                                  const JobClientOptions& options) {
    Json scene_request = Json::object();
    scene_request["jobId"] = job_id;
    scene_request["kind"] = "input";
    scene_request["name"] = scene_name;
    bool stored = false;
    if (check == SceneCheck::UploadUnlessStored) {
        auto found = post_json(input.apiBase, "/storage/download-url", input.token, scene_request, options);
        if (!found && !refused_with(found.error(), 404)) return submit_failure("scene check: " + found.error().text);
        stored = found.has_value();
    }
    if (!stored) {
        auto upload_url = post_json(input.apiBase, "/storage/upload-url", input.token, scene_request, options);
        if (!upload_url) return submit_failure("scene upload-url: " + upload_url.error().text);

        transfer::TransferOptions scene_transfer = options.transfer;
        if (options.on_scene_bytes)
            scene_transfer.on_progress = [&](std::uint64_t sent, std::uint64_t total) {
                options.on_scene_bytes(job_id, sent, total);
            };
        auto uploaded = transfer::upload(scene_file, string_member(*upload_url, "url").value_or(""), scene_transfer);
        // The transfer's own reports may stop short of the last byte; the finished upload says it all.
        if (uploaded.ok && options.on_scene_bytes) options.on_scene_bytes(job_id, uploaded.bytes, uploaded.bytes);
        if (!uploaded.ok) return submit_failure("scene upload: " + uploaded.error.value_or(""));
    }

    auto saved =
        post_json(input.apiBase, job_path(job_id) + "/plan", input.token, plan_body(input, scene_name), options);
    // A resumed submit whose plan arrived before the cut finds it there: it is not paid twice.
    if (!saved && check == SceneCheck::UploadUnlessStored && refused_with(saved.error(), 409))
        return SubmitOutcome{true, job_id, input.chunks.size(), 0, std::nullopt};
    if (!saved) return submit_failure("save plan: " + saved.error().text);

    return SubmitOutcome{true, job_id, input.chunks.size(), non_negative_integer(member(*saved, "pushed")).value_or(0),
                         std::nullopt};
}

// Picks up a recorded job whose submit was cut short: a job that has its chunks was planned (and
// charged) already; one without gets what it lacks. nullopt when the marketplace no longer knows
// the job, which then has to be created afresh.
std::optional<SubmitOutcome> resume_submit(const matching::SubmitInput& input, const std::string& job_id,
                                           const std::string& scene_name, const fs::path& scene_file,
                                           const JobClientOptions& options) {
    auto record = get_json(input.apiBase, job_path(job_id), input.token, options);
    if (!record) {
        if (refused_with(record.error(), 404) || refused_with(record.error(), 403)) return std::nullopt;
        return submit_failure("resume job: " + record.error().text);
    }
    const Json* chunks = member(*record, "chunks");
    if (chunks && chunks->is_array() && !chunks->empty())
        return SubmitOutcome{true, job_id, chunks->size(), 0, std::nullopt};
    return send_scene_and_plan(input, job_id, scene_name, scene_file, SceneCheck::UploadUnlessStored, options);
}

// Creates the job and, with kept jobs, records it before anything else happens to it.
std::expected<std::string, SubmitOutcome> create_job(const matching::SubmitInput& input, const std::string& scene_name,
                                                     const JobClientOptions& options) {
    Json create = Json::object();
    create["kind"] = "render";
    create["engine"] = input.engine;
    create["frameStart"] = input.frameStart;
    create["frameEnd"] = input.frameEnd;
    create["sceneName"] = scene_name;
    auto created = post_json(input.apiBase, "/jobs", input.token, create, options);
    if (!created) return std::unexpected(submit_failure("create job: " + created.error().text));

    auto job_id = string_member(*created, "id");
    if (!job_id) job_id = string_member(*created, "jobId");
    if (!job_id || job_id->empty())
        return std::unexpected(submit_failure("no job id in response: " + json::excerpt(*created)));
    if (options.kept) {
        if (auto recorded = options.kept->record(input, *job_id, scene_name); !recorded)
            return std::unexpected(submit_failure("keep job " + *job_id + ": " + recorded.error()));
    }
    return *job_id;
}

SubmitOutcome submit_scene(const matching::SubmitInput& input, const std::string& scene_name,
                           const fs::path& scene_file, const JobClientOptions& options) {
    std::optional<std::string> job_id;
    if (options.kept) {
        auto unfinished = options.kept->claim_unfinished(input);
        if (!unfinished) return submit_failure("kept jobs: " + unfinished.error());
        job_id = *unfinished;
    }
    SubmitOutcome outcome;
    std::optional<SubmitOutcome> resumed;
    if (job_id) resumed = resume_submit(input, *job_id, scene_name, scene_file, options);
    if (resumed) {
        outcome = std::move(*resumed);
    } else {
        if (job_id) options.kept->forget(*job_id);
        auto created = create_job(input, scene_name, options);
        if (!created) return created.error();
        job_id = *created;
        // The page learns at once that the job is kept, before the first byte goes up.
        if (options.on_scene_bytes) {
            std::error_code unknown;
            auto size = fs::file_size(scene_file, unknown);
            options.on_scene_bytes(*job_id, 0, unknown ? 0 : size);
        }
        outcome = send_scene_and_plan(input, *job_id, scene_name, scene_file, SceneCheck::Upload, options);
    }
    if (options.kept) options.kept->finish(*job_id, outcome.error);
    return outcome;
}

}  // namespace

std::expected<JobProgress, std::string> poll_render_job(const std::string& apiBase, const std::string& token,
                                                        const std::string& jobId, const JobClientOptions& options) {
    auto record = get_json(apiBase, job_path(jobId), token, options);
    if (!record) return std::unexpected(record.error().text);
    return progress_of(*record);
}

namespace {

// One job's frames travelling into one folder, with the pieces finalize and the incremental fetch share.
struct FrameFetcher {
    const std::string& apiBase;
    const std::string& token;
    const std::string& jobId;
    const std::vector<FrameOwner>& owners;
    std::string folder;  // without trailing "/"
    const JobClientOptions& options;
    std::function<void(std::uint64_t)> settle;  // after each frame, with the bytes stored for it
    std::mutex mutex;
    // Once the folder's disk is full, the frames not yet fetched are left missing untried.
    std::atomic<bool> disk_full{false};
    std::optional<std::string> no_space;
    // Frames this run downloaded, put on the disk in one batch before anyone calls them home.
    std::vector<fs::path> written;

    fs::path local(std::uint32_t frame) const {
        return platform::path_from_text(folder + "/" + matching::frame_file_name(frame));
    }

    // Fetches the frames several at once; outcomes[i] and sizes[i] tell how frames[i] went.
    void fetch(const std::vector<std::uint32_t>& frames, std::vector<FrameFetch>& outcomes,
               std::vector<std::uint64_t>& sizes) {
        const std::uint64_t count = frames.size();
        outcomes.assign(count, FrameFetch::Untouched);
        sizes.assign(count, 0);
        std::atomic<std::uint64_t> next{0};
        auto work = [&] {
            // Each fetcher keeps its connections to the marketplace and storage alive across frames.
            std::optional<platform::ConnectionReuse> reuse;
            if (options.reuse_connections) reuse.emplace();
            for (std::uint64_t i = next++; i < count; i = next++) {
                const std::uint32_t frame = frames[i];
                std::string name = matching::frame_file_name(frame);
                fs::path path = local(frame);
                std::uint64_t bytes = 0;
                FrameAttempt attempt;
                if (!disk_full)
                    attempt = marketplace::with_retries(
                        options.attempts,
                        [&](int failed) {
                            std::this_thread::sleep_for(retry_wait(options, failed));
                            return !disk_full;
                        },
                        [&] {
                            return fetch_frame(apiBase, token, jobId, owner_of(owners, frame), name, path, options,
                                               bytes);
                        });
                outcomes[i] = attempt.fetch;
                sizes[i] = bytes;
                if (attempt.no_space) {
                    std::lock_guard lock(mutex);
                    if (!disk_full.exchange(true)) no_space = name + ": " + *attempt.no_space;
                }
                // An error page or a truncated image that just replaced the file must not pass for a frame.
                if (outcomes[i] == FrameFetch::Undersized) {
                    std::error_code gone;
                    fs::remove(path, gone);
                }
                if (attempt.fetched) {
                    std::lock_guard lock(mutex);
                    written.push_back(path);
                }
                if (settle) settle(bytes);
            }
        };
        std::vector<std::thread> threads;
        const unsigned workers = std::max(1u, options.parallel_frames);
        const auto extra = count == 0 ? 0u : static_cast<unsigned>(std::min<std::uint64_t>(workers, count)) - 1;
        try {
            for (unsigned t = 0; t < extra; ++t) threads.push_back(platform::start_thread(work));
        } catch (const std::system_error&) {
            // No more threads to be had: the ones running and this one fetch every frame anyway.
        }
        work();
        for (auto& t : threads) t.join();
    }

    // Puts what this run downloaded on the disk with its folder; the frames among `frames` that
    // only the cache would hold after a failed flush come back as not home, with the failure.
    std::optional<std::string> flush_written(const std::vector<std::uint32_t>& frames,
                                             std::vector<FrameFetch>& outcomes) {
        if (written.empty()) return std::nullopt;
        auto flushed = options.flush(written, platform::path_from_text(folder.empty() ? "/" : folder));
        std::vector<fs::path> unflushed;
        unflushed.swap(written);
        if (flushed) return std::nullopt;
        for (std::size_t i = 0; i < frames.size(); ++i)
            if (std::find(unflushed.begin(), unflushed.end(), local(frames[i])) != unflushed.end())
                outcomes[i] = FrameFetch::Untouched;
        return "could not put the frames on the disk: " + flushed.error();
    }
};

std::expected<Json, marketplace::Failure> read_job_record(const std::string& apiBase, const std::string& token,
                                                          const std::string& jobId, const JobClientOptions& options) {
    return marketplace::with_retries(
        options.attempts,
        [&](int failed) {
            std::this_thread::sleep_for(retry_wait(options, failed));
            return true;
        },
        [&] { return get_json(apiBase, job_path(jobId), token, options); });
}

std::string without_trailing_slashes(std::string folder) {
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    return folder;
}

}  // namespace

FinalizeReport finalize_render_job(const std::string& apiBase, const std::string& token, const std::string& jobId,
                                   std::uint32_t frameStart, std::uint32_t frameEnd, const std::string& outDir,
                                   const JobClientOptions& options) {
    FinalizeReport report;
    report.outDir = outDir;
    report.expected = frameEnd < frameStart ? 0 : std::uint64_t{frameEnd} - frameStart + 1;

    std::error_code ignored;  // an unusable folder shows up as missing frames
    fs::create_directories(platform::path_from_text(outDir), ignored);
    remove_frame_leftovers(platform::path_from_text(outDir));

    auto record = read_job_record(apiBase, token, jobId, options);
    if (!record) {
        report.error = record.error().text;
        return report;
    }
    const auto owners = frame_owners(*record);
    const std::uint64_t total = report.expected;

    std::uint64_t settled = 0;
    std::uint64_t stored_bytes = 0;
    FrameFetcher fetcher{apiBase, token, jobId, owners, without_trailing_slashes(outDir), options, {}};
    if (options.on_frames)
        fetcher.settle = [&](std::uint64_t bytes) {
            std::lock_guard lock(fetcher.mutex);
            stored_bytes += bytes;
            options.on_frames(++settled, total, stored_bytes);
        };

    std::vector<std::uint32_t> frames;
    std::vector<FrameFetch> outcomes;
    std::vector<std::uint64_t> sizes;
    for (std::uint64_t first = 0; first < total; first += frame_window) {
        const std::uint64_t count = std::min(frame_window, total - first);
        frames.clear();
        for (std::uint64_t i = 0; i < count; ++i) frames.push_back(static_cast<std::uint32_t>(frameStart + first + i));
        fetcher.fetch(frames, outcomes, sizes);
        if (auto unflushed = fetcher.flush_written(frames, outcomes); unflushed && !report.error)
            report.error = unflushed;
        for (std::uint64_t i = 0; i < count; ++i) {
            if (outcomes[i] == FrameFetch::Stored)
                ++report.framesDownloaded;
            else
                report.missing.push_back(frames[i]);
        }
    }
    if (fetcher.no_space) report.error = fetcher.no_space;
    report.ok = report.missing.empty();
    return report;
}

template <class Fields, class Self>
void FrameHome::fields(Fields& f, Self& self) {
    f.required("frame", self.frame);
    f.required("bytes", self.bytes);
}

json::Result<FrameHome> FrameHome::from_json(const Json& v) {
    return json::read_fields<FrameHome>(v, "struct FrameHome");
}

Json FrameHome::to_json() const { return json::write_fields(*this); }

Json ChunkDetail::to_json() const {
    Json j = Json::object();
    j["chunkSk"] = chunkSk;
    j["unitStart"] = unitStart;
    j["unitEnd"] = unitEnd;
    j["state"] = state;
    j["sellerId"] = json::string_or_null(sellerId);
    j["attempts"] = attempts ? Json(*attempts) : Json(nullptr);
    j["leasesLost"] = leasesLost ? Json(*leasesLost) : Json(nullptr);
    j["error"] = json::string_or_null(error);
    return j;
}

std::vector<ChunkDetail> chunk_details(const Json& record) {
    std::vector<ChunkDetail> details;
    const Json* chunks = member(record, "chunks");
    if (!chunks || !chunks->is_array()) return details;
    for (const Json& chunk : *chunks) {
        ChunkDetail d;
        d.chunkSk = string_member(chunk, "SK").value_or("");
        while (d.chunkSk.starts_with("CHUNK#")) d.chunkSk.erase(0, 6);
        d.unitStart = static_cast<std::uint32_t>(non_negative_integer(member(chunk, "unitStart")).value_or(0));
        d.unitEnd = static_cast<std::uint32_t>(non_negative_integer(member(chunk, "unitEnd")).value_or(0));
        d.state = string_member(chunk, "state").value_or("");
        d.sellerId = string_member(chunk, "assignedSellerId");
        if (!d.sellerId) d.sellerId = string_member(chunk, "sellerId");
        d.attempts = non_negative_integer(member(chunk, "attempts"));
        d.leasesLost = non_negative_integer(member(chunk, "leasesLost"));
        d.error = string_member(chunk, "error");
        if (!d.error) d.error = string_member(chunk, "reason");
        // A text from the network is shown on screen: bounded.
        if (d.error && d.error->size() > 500) d.error->resize(500);
        if (d.error && !valid_utf8(*d.error)) d.error = utf8_lossy(*d.error);
        details.push_back(std::move(d));
    }
    return details;
}

Json ReadyFrames::to_json() const {
    Json j = Json::object();
    j["progress"] = progress.to_json();
    Json chunk_list = Json::array();
    for (const auto& c : chunks) chunk_list.push_back(c.to_json());
    j["chunks"] = std::move(chunk_list);
    Json list = Json::array();
    for (const auto& h : home) list.push_back(h.to_json());
    j["home"] = std::move(list);
    j["fetched"] = fetched;
    j["allHome"] = allHome;
    j["error"] = json::string_or_null(error);
    return j;
}

std::expected<ReadyFrames, std::string> fetch_ready_frames(const std::string& apiBase, const std::string& token,
                                                           const std::string& jobId, std::uint32_t frameStart,
                                                           std::uint32_t frameEnd, const std::string& outDir,
                                                           const std::vector<FrameHome>& home,
                                                           const JobClientOptions& options) {
    auto record = get_json(apiBase, job_path(jobId), token, options);
    if (!record) return std::unexpected(record.error().text);
    ReadyFrames answer;
    answer.progress = progress_of(*record);
    answer.chunks = chunk_details(*record);
    if (frameEnd < frameStart) return answer;

    const std::string folder = without_trailing_slashes(outDir);
    std::error_code ignored;
    fs::create_directories(platform::path_from_text(folder), ignored);
    remove_frame_leftovers(platform::path_from_text(folder));
    const auto owners = frame_owners(*record);
    FrameFetcher fetcher{apiBase, token, jobId, owners, folder, options, {}};

    // What an earlier call brought home counts while the folder still holds it as it was stored.
    std::map<std::uint32_t, std::uint64_t> kept;
    for (const auto& h : home) {
        if (h.frame < frameStart || h.frame > frameEnd || kept.contains(h.frame)) continue;
        std::error_code ec;
        fs::path path = fetcher.local(h.frame);
        if (!fs::is_regular_file(fs::symlink_status(path, ec))) continue;
        if (fs::file_size(path, ec) != h.bytes || ec || h.bytes < min_frame_bytes) continue;
        kept[h.frame] = h.bytes;
    }

    // Frames of the delivered chunks not home yet, at most one window a call.
    std::vector<std::uint32_t> wanted;
    const Json* chunks = member(*record, "chunks");
    std::set<std::uint32_t> queued;
    if (chunks && chunks->is_array()) {
        for (const Json& chunk : *chunks) {
            auto state = string_member(chunk, "state");
            if (!state || (*state != "uploaded" && *state != "verified")) continue;
            auto start = static_cast<std::uint32_t>(non_negative_integer(member(chunk, "unitStart")).value_or(0));
            auto end = static_cast<std::uint32_t>(non_negative_integer(member(chunk, "unitEnd")).value_or(0));
            for (std::uint64_t f = std::max(start, frameStart); f <= std::min(end, frameEnd); ++f) {
                auto frame = static_cast<std::uint32_t>(f);
                if (kept.contains(frame) || !queued.insert(frame).second) continue;
                wanted.push_back(frame);
                if (wanted.size() >= frame_window) break;
            }
            if (wanted.size() >= frame_window) break;
        }
    }
    std::vector<FrameFetch> outcomes;
    std::vector<std::uint64_t> sizes;
    fetcher.fetch(wanted, outcomes, sizes);
    answer.error = fetcher.flush_written(wanted, outcomes);
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (outcomes[i] != FrameFetch::Stored) continue;
        kept[wanted[i]] = sizes[i];
        ++answer.fetched;
    }
    if (fetcher.no_space) answer.error = fetcher.no_space;
    for (const auto& [frame, bytes] : kept) answer.home.push_back(FrameHome{frame, bytes});
    answer.allHome = answer.home.size() == std::uint64_t{frameEnd} - frameStart + 1;
    return answer;
}

namespace {

Json progress_payload(const std::string& jobId, const char* phase, std::uint64_t done, std::uint64_t total,
                      std::uint64_t bytes) {
    Json j = Json::object();
    j["jobId"] = jobId;
    j["phase"] = phase;
    j["done"] = done;
    j["total"] = total;
    j["bytes"] = bytes;
    return j;
}

}  // namespace

SubmitOutcome submit_render_job_cmd(matching::SubmitInput input) {
    JobClientOptions options;
    // Recorded where the signed-in account's pages look; a list that cannot be had only loses the
    // resume of a cut-short submit, never the submit.
    if (auto kept = KeptJobs::of_account(account_of_token(input.token)); kept) options.kept = *kept;
    options.packing = ScenePacking::Pack;
    options.on_packing = [](bool done) {
        dispatch::emit_event(progress_event, progress_payload("", "pack", done ? 1 : 0, 1, 0));
    };
    dispatch::ProgressPacer pacer;
    options.on_scene_bytes = [&pacer](const std::string& jobId, std::uint64_t sent, std::uint64_t total) {
        if (pacer.due(sent, total))
            dispatch::emit_event(progress_event, progress_payload(jobId, "upload", sent, total, sent));
    };
    return submit_render_job(input, options);
}

std::expected<Json, std::string> poll_render_job_cmd(std::string apiBase, std::string token, std::string jobId) {
    auto progress = poll_render_job(apiBase, token, jobId, {});
    if (!progress) return std::unexpected(progress.error());
    return progress->to_json();
}

std::expected<Json, std::string> fetch_ready_frames_cmd(std::string apiBase, std::string token, std::string jobId,
                                                        std::uint32_t frameStart, std::uint32_t frameEnd,
                                                        std::string outDir, std::vector<FrameHome> home) {
    JobClientOptions options;
    auto ready = fetch_ready_frames(apiBase, token, jobId, frameStart, frameEnd, outDir, home, options);
    if (!ready) return std::unexpected(ready.error());
    return ready->to_json();
}

FinalizeReport finalize_render_job_cmd(std::string apiBase, std::string token, std::string jobId,
                                       std::uint32_t frameStart, std::uint32_t frameEnd, std::string outDir) {
    JobClientOptions options;
    dispatch::ProgressPacer pacer;
    options.on_frames = [&](std::uint64_t done, std::uint64_t total, std::uint64_t bytes) {
        if (pacer.due(done, total))
            dispatch::emit_event(progress_event, progress_payload(jobId, "download", done, total, bytes));
    };
    return finalize_render_job(apiBase, token, jobId, frameStart, frameEnd, outDir, options);
}

}  // namespace velotrix::render_live
