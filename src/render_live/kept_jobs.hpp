#pragma once
// The render jobs the user keeps: "render-jobs.json" in the signed-in account's folder, a JSON array
// of job records. The window's pages replace the list whole; a submit records its job there the
// moment the marketplace names it, before the scene goes up, so a submit cut short (the program
// killed, the network gone) is found again by the next submit of the same render and resumed
// rather than created, and paid for, a second time. Both go through one KeptJobs, so neither
// overwrites what the other just wrote.

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/json.hpp"
#include "matching/render.hpp"

namespace velotrix::render_live {

// The state of a job whose submit has not finished: the marketplace named it, but its scene or
// its plan may not have arrived.
inline constexpr const char* submitting_state = "submitting";

// The signed-in account an access token belongs to (its "sub" claim), so a submit records its job
// in the list that account's pages show; empty when the token names none. Only a local file is
// chosen by it: the marketplace still checks the token.
std::string account_of_token(const std::string& token);

class KeptJobs {
public:
    explicit KeptJobs(std::filesystem::path file);
    // The list of one signed-in account, in its own folder under the application data folder; with
    // no account (a headless submit whose token names none), the program's own list beside it.
    static std::expected<KeptJobs*, std::string> of_account(const std::string& account);

    // The list's text for the pages; nullopt when there is none yet. A file that cannot be read
    // as a list is moved aside (its name + ".unreadable-<seconds>") and the failure says where, once;
    // the list then starts empty.
    std::expected<std::optional<std::string>, std::string> read();
    // Replaces the list with the pages' text, keeping the jobs a submit of this run recorded that
    // the pages have not listed yet. Durable when it answers.
    std::expected<void, std::string> write(const std::string& text);

    // The unfinished submit of this render (same marketplace, scene and frames), claimed for this
    // submit: nullopt when there is none. Fails while another submit of this run holds it.
    std::expected<std::optional<std::string>, std::string> claim_unfinished(const matching::SubmitInput& input);
    // Records a job the marketplace just named for this input, claimed; durable when it answers.
    std::expected<void, std::string> record(const matching::SubmitInput& input, const std::string& jobId,
                                            const std::string& sceneName);
    // The submit of the claimed job ended. Done: the job goes on rendering (without an output
    // folder to bring its frames to, the caller follows it and the record goes). Not done: the
    // record stays to be resumed, with the error.
    void finish(const std::string& jobId, const std::optional<std::string>& error);
    // The marketplace no longer knows the job: the record goes.
    void forget(const std::string& jobId);

    const std::filesystem::path& file() const { return file_; }

private:
    std::expected<json::Json, std::string> load();
    std::expected<void, std::string> store(const json::Json& list);

    std::filesystem::path file_;
    std::mutex mutex_;
    std::set<std::string> claimed_;         // submits running now
    std::set<std::string> unlisted_;        // recorded by a submit, not yet in the pages' list
    std::optional<std::string> set_aside_;  // an unreadable file moved aside, not yet reported
};

}  // namespace velotrix::render_live
