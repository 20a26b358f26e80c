#pragma once
// Opening a rented machine's notebook and desktop stream on this computer. Both answer once the
// child has started and never track it afterwards.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "remote/editor_attach.hpp"

namespace velotrix::remote {

struct NotebookOutcome {
    bool ok = false;
    std::optional<int> pid;
    std::optional<std::string> error;
    json::Json to_json() const;
};

NotebookOutcome launch_buyer_notebook(std::string tunnelUrl, std::string gwToken);
// The same with an explicit resource directory (empty when it cannot be determined).
NotebookOutcome launch_buyer_notebook_from(const std::string& resource_dir, const std::string& tunnelUrl,
                                           const std::string& gwToken);
std::vector<std::string> buyer_launcher_candidates(const std::string& resource_dir);

// Opens the stream through an owner-only local page that forwards to the login URL, so the
// password never appears on the opener's (or the browser's) command line. The page is removed a
// minute later, and pages an earlier run left are removed at the next call.
SessionOutcome open_workstation_stream(std::string streamUrl, std::string user, std::string password);
// The same with the folder the forwarding pages are written to.
SessionOutcome open_workstation_stream_in(const std::filesystem::path& pages, const std::string& streamUrl,
                                          const std::string& user, const std::string& password);
// A page that forwards at once to `url` (escaped for the attribute it sits in).
std::string forwarding_page(const std::string& url);
// "https://" + user + ":" + password + "@" + the rest, both percent-encoded.
std::optional<std::string> stream_login_url(const std::string& streamUrl, const std::string& user,
                                            const std::string& password);

}  // namespace velotrix::remote
