#pragma once
// Workspace snapshots of a rented machine: measured first, then streamed by the machine itself
// as a tar archive straight into pre-signed multipart upload URLs.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "platform/process.hpp"

namespace velotrix::remote {

struct CapsuleUploadPart {
    std::uint32_t partNumber = 0;
    std::string url;
    template <class Fields, class Self>
    static void fields(Fields& f, Self& self);  // the members in wire order, both ways
    static json::Result<CapsuleUploadPart> from_json(const json::Json& v);
    json::Json to_json() const;
};

struct CapsuleCompletedPart {
    std::uint32_t partNumber = 0;
    std::string eTag;
    template <class Fields, class Self>
    static void fields(Fields& f, Self& self);  // the members in wire order, both ways
    static json::Result<CapsuleCompletedPart> from_json(const json::Json& v);
    json::Json to_json() const;
};

struct StreamedSnapshotMetadata {
    std::uint64_t sizeBytes = 0;
    std::string sha256;
    std::vector<CapsuleCompletedPart> parts;
    static json::Result<StreamedSnapshotMetadata> from_json(const json::Json& v);
};

struct PrepareOutcome {
    bool ok = false;
    std::optional<std::uint64_t> sourceSizeBytes;
    std::optional<std::string> error;
    json::Json to_json() const;
};

struct UploadOutcome {
    bool ok = false;
    std::optional<std::uint64_t> sizeBytes;
    std::optional<std::string> sha256;
    std::optional<std::vector<CapsuleCompletedPart>> parts;
    std::optional<std::string> error;
    json::Json to_json() const;
};

PrepareOutcome prepare_capsule_snapshot(std::string sessionId, std::string sshHostname, std::string sshUser,
                                        std::string privateKey, std::uint64_t maxBytes);
UploadOutcome upload_capsule_snapshot(std::string sessionId, std::string sshHostname, std::string sshUser,
                                      std::string privateKey, std::vector<CapsuleUploadPart> parts,
                                      std::uint64_t partSizeBytes, std::uint64_t maxBytes);

// Runs a Bash script on the machine behind the alias, fed through standard input.
std::expected<platform::Output, std::string> run_remote_script(const std::string& alias, const std::string& script);

// The scripts as sent to the machine.
std::string preflight_script(std::uint64_t maxBytes);
std::string upload_script(const std::string& parts_json, std::uint64_t partSizeBytes, std::uint64_t maxBytes);

// Reading what the scripts print.
std::expected<std::uint64_t, std::string> parse_workspace_size(std::string_view stdout_text);
std::expected<StreamedSnapshotMetadata, std::string> parse_snapshot_metadata(std::string_view stdout_text,
                                                                             std::uint64_t maxBytes);
// The plan and URL checks made before the machine is contacted.
std::expected<void, std::string> check_upload_plan(const std::vector<CapsuleUploadPart>& parts,
                                                   std::uint64_t partSizeBytes, std::uint64_t maxBytes);

}  // namespace velotrix::remote
