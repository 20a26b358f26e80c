/*
 * Keeps a JSON array of job records on disk for two kinds of writer: pages that replace the whole
 * list, and submits that add, claim and finish single records. Operations lock the list's mutex
 * and work from the file's current text, not from a copy in memory. Claims, ids the pages have not
 * listed and an unreported notice live only in memory; after a restart the "submit" member on disk
 * lets a job be claimed again. A submit tries claim_unfinished, then record if nothing was found,
 * and releases its claim through finish or forget.
 */
#include "render_live/kept_jobs.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <system_error>
#include <utility>

#include "common/json_fields.hpp"
#include "platform/accounts.hpp"
#include "platform/crypto.hpp"
#include "platform/files.hpp"
#include "platform/sysinfo.hpp"
#include "render_live/kept_file.hpp"

namespace velotrix::render_live {

namespace {

namespace fs = std::filesystem;
using json::Json;
using json::member;
using json::string_member;

// Drops every trailing slash, so a base given with or without one compares equal; submit_record
// and same_render both use it and have to agree.
std::string trimmed_base(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::optional<std::string> job_id_of(const Json& entry) { return string_member(entry, "jobId"); }

// Whether a record is the unfinished submit of this input: the same marketplace, scene and frames.
// The plan is left out on purpose: planned again after a crash it may differ, and the job must
// still be the one the marketplace may already have charged. A record keeps what resuming needs
// until its submit finishes, whatever state the pages show for it meanwhile (a failed try).
bool same_render(const Json& entry, const matching::SubmitInput& input) {
    // finish erases "submit" when a submit succeeds, so a finished job of the same scene and
    // frames does not match and the render can be ordered anew.
    const Json* submit = member(entry, "submit");
    if (!submit || string_member(*submit, "apiBase") != trimmed_base(input.apiBase)) return false;
    const Json* start = member(entry, "frameStart");
    const Json* end = member(entry, "frameEnd");
    // write stores the pages' records without checking their fields, so the type is tested before
    // get, which throws on a string or null.
    return string_member(entry, "scenePath") == input.scenePath && start && start->is_number_unsigned() &&
           start->get<std::uint64_t>() == input.frameStart && end && end->is_number_unsigned() &&
           end->get<std::uint64_t>() == input.frameEnd;
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The record as the pages keep their jobs, with what resuming the submit needs (never the token).
Json submit_record(const matching::SubmitInput& input, const std::string& jobId, const std::string& sceneName) {
    Json chunks = Json::array();
    for (const auto& c : input.chunks) chunks.push_back(c.to_json());
    Json entry = Json::object();
    entry["jobId"] = jobId;
    entry["sceneName"] = sceneName;
    entry["scenePath"] = input.scenePath;
    entry["frameStart"] = input.frameStart;
    entry["frameEnd"] = input.frameEnd;
    // A missing folder becomes an empty string, which finish takes as the sign to remove the
    // record.
    entry["outDir"] = input.outDir.value_or("");
    entry["quoteUsd"] = json::finite_or_null(input.quoteTotal);
    entry["submittedAt"] = now_ms();
    entry["state"] = submitting_state;
    entry["progress"] = nullptr;
    entry["framesDownloaded"] = nullptr;
    entry["missing"] = nullptr;
    entry["error"] = nullptr;
    entry["resumeAt"] = "rendering";
    entry["submit"] = Json{{"apiBase", trimmed_base(input.apiBase)},
                           {"engine", input.engine},
                           {"chunks", std::move(chunks)},
                           {"quoteTotal", json::finite_or_null(input.quoteTotal)}};
    return entry;
}

Json* find_job(Json& list, const std::string& jobId) {
    for (auto& entry : list)
        if (job_id_of(entry) == jobId) return &entry;
    return nullptr;
}

void remove_job(Json& list, const std::string& jobId) {
    for (auto it = list.begin(); it != list.end(); ++it)
        if (job_id_of(*it) == jobId) {
            list.erase(it);
            return;
        }
}

}  // namespace

KeptJobs::KeptJobs(fs::path file) : file_(std::move(file)) {
    // A write killed before its rename left its temporary file; nothing of this run writes yet.
    platform::remove_replace_leftovers(file_);
}

// Decodes the part between the first two dots as base64url JSON and reads "sub"; a step that fails
// gives an empty string, which of_account maps to the program's own list.
std::string account_of_token(const std::string& token) {
    const auto first = token.find('.');
    const auto second = first == std::string::npos ? first : token.find('.', first + 1);
    if (second == std::string::npos || second - first - 1 > 16384) return {};
    std::string payload = token.substr(first + 1, second - first - 1);
    for (char& c : payload) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    // Pads to a multiple of four: 10 characters get two "=", 12 get none because the outer % 4
    // turns 4 into 0.
    payload.append((4 - payload.size() % 4) % 4, '=');
    auto bytes = platform::crypto::base64_decode(payload);
    if (!bytes) return {};
    auto claims = json::parse(*bytes);
    if (!claims || !claims->is_object()) return {};
    return string_member(*claims, "sub").value_or("");
}

std::expected<KeptJobs*, std::string> KeptJobs::of_account(const std::string& account) {
    // Shared by the whole process, so callers naming one account get the same object, and with it
    // the same mutex and claims. Entries are not removed, which keeps returned pointers usable.
    static std::mutex lists_mutex;
    static std::map<std::string, std::unique_ptr<KeptJobs>> lists;
    std::lock_guard lock(lists_mutex);
    if (auto found = lists.find(account); found != lists.end()) return found->second.get();
    fs::path file = platform::app_data_dir() / "render-jobs.json";
    if (!account.empty()) {
        auto own = platform::account_file(platform::app_data_dir(), account, "render-jobs.json");
        if (!own) return std::unexpected(own.error());
        file = *own;
    }
    // Inserted only after the path is known: an error returned after this line would leave a null
    // pointer for the next lookup to hand out.
    auto& kept = lists[account];
    kept = std::make_unique<KeptJobs>(file);
    return kept.get();
}

// The list on disk. A file that is there but is no list (cut short by a power failure, written by
// something else) is moved aside rather than overwritten by the next write, and reported.
std::expected<Json, std::string> KeptJobs::load() {
    auto text = read_kept_file(file_);
    std::optional<std::string> why;
    Json list = Json::array();
    if (!text) {
        why = text.error();
    } else if (*text) {
        auto parsed = json::parse(**text);
        if (!parsed)
            why = parsed.error();
        else if (!parsed->is_array())
            why = "not a list of jobs";
        else
            list = std::move(*parsed);
    }
    if (!why) return list;
    fs::path aside = file_;
    aside += ".unreadable-" + std::to_string(now_ms() / 1000);
    std::error_code ec;
    fs::rename(file_, aside, ec);
    // With the rename failed the unreadable file is still in place, so load fails instead of
    // giving an empty list that a caller would store over it.
    if (ec) return std::unexpected("could not read " + platform::path_text(file_) + " (" + *why + ")");
    // load still succeeds with an empty list, so a submit can go on; the notice waits here for the
    // next read.
    set_aside_ = "could not read " + platform::path_text(file_) + " (" + *why + "); it was kept as " +
                 platform::path_text(aside);
    return list;
}

std::expected<void, std::string> KeptJobs::store(const Json& list) { return replace_kept_file(file_, list.dump()); }

std::expected<std::optional<std::string>, std::string> KeptJobs::read() {
    std::lock_guard lock(mutex_);
    std::error_code ec;
    // Looked up before load, which gives an empty array both for a missing file and for "[]"; only
    // the first is nullopt here.
    bool had_file = fs::exists(fs::symlink_status(file_, ec));
    auto list = load();
    if (!list) return std::unexpected(list.error());
    if (set_aside_) return std::unexpected(*std::exchange(set_aside_, std::nullopt));
    if (!had_file) return std::nullopt;
    return list->dump();
}

std::expected<void, std::string> KeptJobs::write(const std::string& text) {
    std::lock_guard lock(mutex_);
    auto pages = json::parse(text);
    if (!pages || !pages->is_array()) return std::unexpected(std::string("not a list of jobs"));
    if (!unlisted_.empty()) {
        auto current = load();
        // If a submit recorded "new" and the pages send only "old", the disk's record of "new" is
        // appended and its id stays in the set; a list without "new" drops it only after the pages
        // have once sent it.
        for (auto it = unlisted_.begin(); it != unlisted_.end();) {
            if (find_job(*pages, *it)) {
                it = unlisted_.erase(it);  // the pages have it: from now on their word counts
                continue;
            }
            if (current)
                if (const Json* entry = find_job(*current, *it)) pages->push_back(*entry);
            ++it;
        }
    }
    return store(*pages);
}

std::expected<std::optional<std::string>, std::string> KeptJobs::claim_unfinished(const matching::SubmitInput& input) {
    std::lock_guard lock(mutex_);
    auto list = load();
    if (!list) return std::unexpected(list.error());
    for (const auto& entry : *list) {
        if (!same_render(entry, input)) continue;
        auto id = job_id_of(entry);
        if (!id) continue;
        if (claimed_.contains(*id)) return std::unexpected(std::string("this render is being submitted already"));
        claimed_.insert(*id);
        return id;
    }
    return std::nullopt;
}

std::expected<void, std::string> KeptJobs::record(const matching::SubmitInput& input, const std::string& jobId,
                                                  const std::string& sceneName) {
    std::lock_guard lock(mutex_);
    auto list = load();
    if (!list) return std::unexpected(list.error());
    // A record with this id is replaced, and the new one goes to the front, where
    // claim_unfinished, scanning from the start, meets it first.
    remove_job(*list, jobId);
    list->insert(list->begin(), submit_record(input, jobId, sceneName));
    if (auto stored = store(*list); !stored) return stored;
    // Set only after the store succeeded, so a failed call leaves no claim behind for a job that
    // is not on disk.
    claimed_.insert(jobId);
    unlisted_.insert(jobId);
    return {};
}

void KeptJobs::finish(const std::string& jobId, const std::optional<std::string>& error) {
    std::lock_guard lock(mutex_);
    // Released before the list is loaded, so an unreadable file or a record already gone cannot
    // leave the job claimed.
    claimed_.erase(jobId);
    auto list = load();
    if (!list) return;
    Json* entry = find_job(*list, jobId);
    if (!entry) return;
    if (error) {
        (*entry)["error"] = *error;
    } else if (string_member(*entry, "outDir").value_or("").empty()) {
        // Submitted from the command line: its caller follows the job.
        remove_job(*list, jobId);
        unlisted_.erase(jobId);
    } else if (entry->contains("submit")) {
        (*entry)["state"] = "rendering";
        (*entry)["error"] = nullptr;
        entry->erase("submit");
    }
    (void)store(*list);
}

void KeptJobs::forget(const std::string& jobId) {
    std::lock_guard lock(mutex_);
    claimed_.erase(jobId);
    // Were the id kept, write would copy the record back from disk if the store below had failed.
    unlisted_.erase(jobId);
    auto list = load();
    if (!list) return;
    remove_job(*list, jobId);
    (void)store(*list);
}

}  // namespace velotrix::render_live
