/*
 * Measures or archives /workspace on a rented machine by sending a generated Bash script over SSH
 * and reading one tagged line back from its output. Both entry points write an SSH config entry,
 * wait until the machine answers, run their script, and turn a non-zero exit into the last
 * non-blank line of standard error. For an upload the part plan is checked first and then embedded
 * as JSON in a Python program, so the archive bytes go from the machine to the URLs and just the
 * size, digest and ETags return here. Failures come back inside the outcome objects, including
 * exceptions derived from std::exception.
 */
#include "remote/snapshot.hpp"

#include <limits>

#include "common/json_fields.hpp"
#include "remote/editor_attach.hpp"
#include "remote/text.hpp"

namespace velotrix::remote {
namespace {

using platform::Process;
using platform::ProcessOptions;
using platform::Stream;

// The S3 multipart limits. They bound the planned part size, not what is sent: the last part holds
// whatever is left of the stream and may be smaller than 5 MiB.
constexpr std::uint64_t min_part_size = 5242880;     // 5 MiB
constexpr std::uint64_t max_part_size = 5368709120;  // 5 GiB
constexpr std::size_t max_parts = 10000;

// Runs on the rented machine with python3. Placeholders are replaced before sending; the parts
// are a JSON array of objects with integer and string members, which is also a Python literal.
constexpr const char* upload_template = R"PY(import hashlib
import json
import os
import re
import subprocess
import sys
import threading

ETAG_PATTERN = re.compile(r"__ETAG_HEADER_REGEX__")
PARTS = __PARTS__
PART_SIZE = __PART_SIZE__
MAX_BYTES = __MAX_BYTES__
PART_FILE = "/tmp/velotrix-capsule-upload.part"
HEADERS_FILE = "/tmp/velotrix-capsule-upload.headers"
READ_BLOCK = 4194304
STDERR_BLOCK = 8192
STDERR_KEEP = 65536


class SnapshotError(Exception):
    pass


def remove_scratch():
    for path in (PART_FILE, HEADERS_FILE):
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass


def upload_part(url, size):
    result = subprocess.run(
        ["curl", "--fail", "--silent", "--show-error", "--retry", "3", "--retry-all-errors",
         "--request", "PUT", "--dump-header", HEADERS_FILE,
         "--header", "content-length: %d" % size, "--upload-file", PART_FILE, url],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if result.returncode != 0:
        raise SnapshotError(result.stderr.decode("utf-8", "replace").strip() or "S3 multipart upload failed")
    with open(HEADERS_FILE, "rb") as headers:
        text = headers.read().decode("utf-8", "replace")
    tags = ETAG_PATTERN.findall(text)
    if not tags:
        raise SnapshotError("S3 part response did not include an ETag")
    return tags[-1].strip()


def main():
    tar = subprocess.Popen(
        ["tar", "--one-file-system", "--sparse", "-cf", "-", "-C", "/workspace", "."],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    tail = bytearray()

    def collect_errors():
        while True:
            block = os.read(tar.stderr.fileno(), STDERR_BLOCK)
            if not block:
                return
            tail.extend(block)
            del tail[:-STDERR_KEEP]

    reader = threading.Thread(target=collect_errors, daemon=True)
    reader.start()
    digest = hashlib.sha256()
    uploaded = []
    total = 0
    ended = False
    try:
        for part in PARTS:
            filled = 0
            with open(PART_FILE, "wb") as out:
                while filled < PART_SIZE:
                    block = tar.stdout.read(min(READ_BLOCK, PART_SIZE - filled))
                    if not block:
                        ended = True
                        break
                    if total + len(block) > MAX_BYTES:
                        raise SnapshotError("tar snapshot exceeds deployment limit")
                    out.write(block)
                    digest.update(block)
                    total += len(block)
                    filled += len(block)
            if filled == 0:
                break
            etag = upload_part(part["url"], filled)
            uploaded.append({"partNumber": part["partNumber"], "eTag": etag})
            print("[velotrix-capsule] uploaded part %d" % part["partNumber"], flush=True)
            remove_scratch()
            if ended:
                break
        if not ended and tar.stdout.read(1):
            raise SnapshotError("snapshot needs more parts than the signed plan")
        status = tar.wait()
        reader.join()
        if status != 0:
            raise SnapshotError(bytes(tail).decode("utf-8", "replace").strip()
                                or "workspace changed while being archived")
        if not uploaded or total == 0:
            raise SnapshotError("workspace produced an empty archive")
        metadata = {"sizeBytes": total, "sha256": digest.hexdigest(), "parts": uploaded}
        print("VELOTRIX_SNAPSHOT " + json.dumps(metadata, separators=(",", ":")), flush=True)
        return 0
    except BaseException as error:
        tar.kill()
        try:
            tar.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
        reader.join(timeout=1)
        print(str(error) or type(error).__name__, file=sys.stderr, flush=True)
        return 1
    finally:
        remove_scratch()


sys.exit(main())
)PY";

// The placeholder must not be empty, because find would match it at each position and the loop
// would not end.
void replace_all(std::string& text, std::string_view placeholder, std::string_view value) {
    std::size_t pos = 0;
    while ((pos = text.find(placeholder, pos)) != std::string::npos) {
        text.replace(pos, placeholder.size(), value);
        // Resumes behind the inserted text, so a value that contains its own placeholder is not
        // expanded again. Replacing "__P__" in "a__P__b" with "x" finds it at 1 and goes on at 2.
        pos += value.size();
    }
}

// Returns the first matching line without its newline, as a view into text, so the caller has to
// keep that text alive. A last line with no newline is still tested; empty text gives nullopt.
std::optional<std::string_view> first_line_with_prefix(std::string_view text, std::string_view prefix) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (line.starts_with(prefix)) return line;
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return std::nullopt;
}

// Accepts decimal digits with at most one leading plus. A minus sign, a unit such as "12kB" or a
// lone "+" gives nullopt rather than a partial number.
std::optional<std::uint64_t> parse_u64(std::string_view word) {
    if (!word.empty() && word.front() == '+') word.remove_prefix(1);
    if (word.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently.
        // With value 1844674407370955161 the bound is that same number for digit 5, which passes,
        // but one less for digit 6, which is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The config entry has to be written first: it yields the alias through which the wait and the
// later script run connect.
std::expected<std::string, std::string> reach_machine(const std::string& sessionId, const std::string& sshHostname,
                                                      const std::string& sshUser, const std::string& privateKey) {
    auto alias = write_ssh_config_entry(sessionId, sshHostname, sshUser, privateKey);
    if (!alias) return std::unexpected(alias.error());
    if (auto ready = wait_for_ssh(*alias); !ready) return std::unexpected(ready.error());
    return *alias;
}

// Leaves ok false and the size unset, so the JSON answer carries null there next to the message.
PrepareOutcome prepare_failed(std::string message) {
    PrepareOutcome out;
    out.error = std::move(message);
    return out;
}

UploadOutcome upload_failed(std::string message) {
    UploadOutcome out;
    out.error = std::move(message);
    return out;
}

}  // namespace

// One field list serves reading and writing. The Python program looks up the same keys,
// "partNumber" and "url", so a renamed key has to change there too.
template <class Fields, class Self>
void CapsuleUploadPart::fields(Fields& f, Self& self) {
    f.required("partNumber", self.partNumber);
    f.required("url", self.url);
}

json::Result<CapsuleUploadPart> CapsuleUploadPart::from_json(const json::Json& v) {
    return json::read_fields<CapsuleUploadPart>(v, "struct CapsuleUploadPart");
}

json::Json CapsuleUploadPart::to_json() const { return json::write_fields(*this); }

// These keys must match the entries the Python program appends to its uploaded list. The ETag
// keeps the double quotes the server sent around it.
template <class Fields, class Self>
void CapsuleCompletedPart::fields(Fields& f, Self& self) {
    f.required("partNumber", self.partNumber);
    f.required("eTag", self.eTag);
}

json::Result<CapsuleCompletedPart> CapsuleCompletedPart::from_json(const json::Json& v) {
    return json::read_fields<CapsuleCompletedPart>(v, "struct CapsuleCompletedPart");
}

json::Json CapsuleCompletedPart::to_json() const { return json::write_fields(*this); }

json::Result<StreamedSnapshotMetadata> StreamedSnapshotMetadata::from_json(const json::Json& v) {
    json::FieldReader r(v, "struct StreamedSnapshotMetadata");
    StreamedSnapshotMetadata m;
    r.required("sizeBytes", m.sizeBytes);
    r.required("sha256", m.sha256);
    r.required("parts", m.parts);
    if (auto e = r.error()) return std::unexpected(*e);
    return m;
}

json::Json PrepareOutcome::to_json() const {
    return json::Json{{"ok", ok},
                      {"sourceSizeBytes", sourceSizeBytes ? json::Json(*sourceSizeBytes) : json::Json(nullptr)},
                      {"error", json::string_or_null(error)}};
}

json::Json UploadOutcome::to_json() const {
    // Starts as null so that an outcome without parts differs from one with an empty list, which
    // would be written as [].
    json::Json list = nullptr;
    if (parts) {
        list = json::Json::array();
        for (const auto& p : *parts) list.push_back(p.to_json());
    }
    return json::Json{{"ok", ok},
                      {"sizeBytes", sizeBytes ? json::Json(*sizeBytes) : json::Json(nullptr)},
                      {"sha256", json::string_or_null(sha256)},
                      {"parts", list},
                      {"error", json::string_or_null(error)}};
}

// An error here means that SSH could not be started, fed or waited for. A script that ran and
// failed still returns its output, so callers must check the exit status themselves.
std::expected<platform::Output, std::string> run_remote_script(const std::string& alias, const std::string& script) {
    ProcessOptions options;
    options.argv = ssh_program_args();
    // No terminal is allocated, so the output stays plain, and BatchMode makes SSH fail instead of
    // prompting for a password. A dead connection is dropped after about 15 * 12 = 180 seconds
    // without a reply, while a slow but silent upload survives because the SSH server answers the
    // keepalives.
    for (const char* a : {"-T", "-o", "BatchMode=yes", "-o", "ConnectTimeout=20", "-o", "ServerAliveInterval=15", "-o",
                          "ServerAliveCountMax=12"})
        options.argv.push_back(a);
    options.argv.push_back(alias);
    options.argv.push_back("bash -s");
    options.in = platform::Stdin::Pipe;
    options.out = Stream::Capture;
    options.err = Stream::Capture;
    auto child = Process::start(options);
    if (!child) return std::unexpected("could not start SSH: " + child.error());
    auto sent = child->write_stdin(script);
    // Bash reads its script until end of input, so the pipe must be closed before waiting. It is
    // closed before the write result is checked, so Bash also sees the end when sending failed.
    child->close_stdin();
    if (!sent) return std::unexpected("could not send snapshot command: " + sent.error());
    auto output = child->wait();
    if (!output) return std::unexpected("snapshot SSH failed: " + output.error());
    return std::move(*output);
}

std::string preflight_script(std::uint64_t maxBytes) {
    // Bash compares signed 64-bit numbers; no workspace is larger than that, so a bigger limit
    // means the same as the largest one Bash can read.
    const std::uint64_t limit = std::min<std::uint64_t>(maxBytes, std::numeric_limits<std::int64_t>::max());
    std::string s;
    s += "set -euo pipefail\n";
    s += "workspace=/workspace\n";
    s += "limit=" + std::to_string(limit) + "\n";
    s += "test -d \"$workspace\"\n";
    // The du output is the size, a tab and the path, and awk keeps the size. With pipefail and -e,
    // a failing du ends the script here instead of passing a doubtful size on.
    s += "size=$(du -sb --apparent-size \"$workspace\" | awk '{print $1}')\n";
    // A workspace of exactly the limit passes. The message goes to standard error, where
    // prepare_capsule_snapshot picks it up as the error text.
    s += "if [ \"$size\" -gt \"$limit\" ]; then\n";
    s += "  echo \"workspace exceeds snapshot limit\" >&2\n";
    s += "  exit 73\n";
    s += "fi\n";
    s += "printf 'VELOTRIX_WORKSPACE %s\\n' \"$size\"\n";
    return s;
}

// The program cuts tar's stream into part files, hashing as it reads, and deletes each file after
// its upload, so scratch space stays within one part. If the plan is used up before tar's end was
// seen, it reads one more byte: end of stream means the archive fitted exactly, a byte means it
// needs more parts. A thread drains tar's standard error meanwhile, so tar cannot block on a full
// pipe.
std::string upload_script(const std::string& parts_json, std::uint64_t partSizeBytes, std::uint64_t maxBytes) {
    std::string python = upload_template;
    // Header names match in any case and on any line, and the carriage return stays outside the
    // capture: an "ETag: "e1"" line yields "e1" with its quotes. A header dump can hold several
    // responses, so the program takes the last match.
    replace_all(python, "__ETAG_HEADER_REGEX__", "(?im)^etag:\\s*(.+?)\\r?$");
    replace_all(python, "__PARTS__", parts_json);
    replace_all(python, "__PART_SIZE__", std::to_string(partSizeBytes));
    replace_all(python, "__MAX_BYTES__", std::to_string(maxBytes));
    // The quoted delimiter stops Bash from expanding dollar signs, backticks or backslashes in the
    // program and its URLs. Python runs last, so its exit code becomes that of the script.
    std::string script = "#!/bin/bash\nset -euo pipefail\npython3 - <<'VELOTRIX_CAPSULE_PY'\n";
    script += python;
    // The closing delimiter is recognised only at the start of its own line.
    if (!script.ends_with('\n')) script.push_back('\n');
    script += "VELOTRIX_CAPSULE_PY\n";
    return script;
}

std::expected<std::uint64_t, std::string> parse_workspace_size(std::string_view stdout_text) {
    // The prefix ends in a space, so "VELOTRIX_WORKSPACE4096" counts as a missing line, whereas
    // the tag with nothing behind it is found and then refused as an invalid size. Words after the
    // number are ignored.
    auto line = first_line_with_prefix(stdout_text, "VELOTRIX_WORKSPACE ");
    if (!line) return std::unexpected(std::string("GPU did not return snapshot metadata"));
    auto words = split_whitespace(*line);
    if (words.size() < 2) return std::unexpected(std::string("GPU returned invalid workspace size"));
    auto size = parse_u64(words[1]);
    if (!size) return std::unexpected(std::string("GPU returned invalid workspace size"));
    return *size;
}

std::expected<StreamedSnapshotMetadata, std::string> parse_snapshot_metadata(std::string_view stdout_text,
                                                                             std::uint64_t maxBytes) {
    constexpr std::string_view prefix = "VELOTRIX_SNAPSHOT ";
    // Progress lines start with a different tag and are passed over on the way to the metadata.
    auto line = first_line_with_prefix(stdout_text, prefix);
    if (!line) return std::unexpected(std::string("GPU did not return multipart snapshot metadata"));
    auto parsed = json::parse(line->substr(prefix.size()));
    if (!parsed) return std::unexpected("GPU returned invalid snapshot metadata: " + parsed.error());
    auto metadata = StreamedSnapshotMetadata::from_json(*parsed);
    if (!metadata) return std::unexpected("GPU returned invalid snapshot metadata: " + metadata.error());
    // The limit is applied again here because these values come from the machine's output. A
    // SHA-256 digest is 32 bytes, hence 64 hex digits.
    bool safe = metadata->sizeBytes >= 1 && metadata->sizeBytes <= maxBytes && metadata->sha256.size() == 64 &&
                !metadata->parts.empty();
    for (char c : metadata->sha256) safe = safe && is_hex(c);
    if (!safe) return std::unexpected(std::string("GPU returned unsafe snapshot metadata"));
    // Brings the digest to lower case so that equal digests compare equal as strings. Digits and
    // lower-case letters stay as they are.
    for (char& c : metadata->sha256) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return std::move(*metadata);
}

std::expected<void, std::string> check_upload_plan(const std::vector<CapsuleUploadPart>& parts,
                                                   std::uint64_t partSizeBytes, std::uint64_t maxBytes) {
    // Both part size bounds are inclusive, and so is the maximum count of parts.
    if (parts.empty() || parts.size() > max_parts || partSizeBytes < min_part_size || partSizeBytes > max_part_size ||
        maxBytes == 0)
        return std::unexpected(std::string("invalid multipart snapshot plan"));
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto& part = parts[i];
        if (part.partNumber != i + 1 || !part.url.starts_with("https://") ||
            part.url.find_first_of("\r\n") != std::string::npos)
            return std::unexpected(std::string("invalid multipart snapshot URL"));
    }
    return {};
}

PrepareOutcome prepare_capsule_snapshot(std::string sessionId, std::string sshHostname, std::string sshUser,
                                        std::string privateKey, std::uint64_t maxBytes) {
    try {
        auto alias = reach_machine(sessionId, sshHostname, sshUser, privateKey);
        if (!alias) return prepare_failed(alias.error());
        auto run = run_remote_script(*alias, preflight_script(maxBytes));
        if (!run) return prepare_failed(run.error());
        if (!run->status.success()) {
            // Warnings may come earlier on standard error, so the last non-blank line is taken as
            // the reason. The fixed text covers a failure that printed nothing.
            auto line = last_nonblank_line(utf8_lossy(run->err));
            return prepare_failed(line.empty() ? "could not archive /workspace" : line);
        }
        auto size = parse_workspace_size(utf8_lossy(run->out));
        if (!size) return prepare_failed(size.error());
        PrepareOutcome out;
        out.ok = true;
        out.sourceSizeBytes = *size;
        return out;
    } catch (const std::exception& e) {
        return prepare_failed(std::string("snapshot preflight task failed: ") + e.what());
    }
}

UploadOutcome upload_capsule_snapshot(std::string sessionId, std::string sshHostname, std::string sshUser,
                                      std::string privateKey, std::vector<CapsuleUploadPart> parts,
                                      std::uint64_t partSizeBytes, std::uint64_t maxBytes) {
    try {
        // Comes before reach_machine, so a bad plan neither writes an SSH config entry nor waits
        // for the machine.
        if (auto plan = check_upload_plan(parts, partSizeBytes, maxBytes); !plan) return upload_failed(plan.error());
        auto alias = reach_machine(sessionId, sshHostname, sshUser, privateKey);
        if (!alias) return upload_failed(alias.error());

        std::string parts_json;
        try {
            json::Json list = json::Json::array();
            for (const auto& p : parts) list.push_back(p.to_json());
            parts_json = json::compact(list);
        } catch (const std::exception& e) {
            return upload_failed(std::string("could not encode multipart plan: ") + e.what());
        }

        auto run = run_remote_script(*alias, upload_script(parts_json, partSizeBytes, maxBytes));
        if (!run) return upload_failed(run.error());
        if (!run->status.success()) {
            // The Python program prints its exception text to standard error and exits with 1, so
            // that text, such as "tar snapshot exceeds deployment limit", becomes the error here.
            auto line = last_nonblank_line(utf8_lossy(run->err));
            return upload_failed(line.empty() ? "snapshot upload failed" : line);
        }
        auto metadata = parse_snapshot_metadata(utf8_lossy(run->out), maxBytes);
        if (!metadata) return upload_failed(metadata.error());
        UploadOutcome out;
        out.ok = true;
        out.sizeBytes = metadata->sizeBytes;
        out.sha256 = metadata->sha256;
        // The list is moved out last; the metadata is not read again afterwards.
        out.parts = std::move(metadata->parts);
        return out;
    } catch (const std::exception& e) {
        return upload_failed(std::string("snapshot upload task failed: ") + e.what());
    }
}

}  // namespace velotrix::remote
