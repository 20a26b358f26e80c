// Arbitrary bytes as a request body of the local marketplace stand-in, read with its own readers the
// way its routes read them. Every input must end as a value or a refusal (an answer of 400); a
// crash, a hang or any other exception is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "devmarket/server_internal.hpp"

namespace dm = velotrix::devmarket;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    httplib::Request req;
    req.body.assign(reinterpret_cast<const char*>(data), size);
    try {
        auto body = dm::body_object(req);
        for (const char* key : {"name", "chunkSk", "jobId", "state", "machineId"}) {
            try {
                auto text = dm::need_string(body, key);
                dm::check_name(text, key);
                auto bare = dm::bare_chunk_key(text);
                if (dm::is_token_chars(bare) && bare.find('/') != std::string::npos) std::abort();
            } catch (const dm::Refusal& r) {
                if (r.status != 400) std::abort();
            }
        }
        for (const char* key : {"frameStart", "unitEnd", "quoteTotal"}) {
            try {
                if (dm::need_uint(body, key, 0xffffffffu) > 0xffffffffu) std::abort();
                (void)dm::opt_number(body, key);
            } catch (const dm::Refusal& r) {
                if (r.status != 400) std::abort();
            }
        }
        if (auto chunks = body.find("chunks"); chunks != body.end() && chunks->is_array()) {
            for (const auto& c : *chunks) {
                if (!c.is_object()) continue;
                try {
                    (void)dm::opt_string(c, "sellerId");
                    (void)dm::need_uint(c, "unitStart", 0xffffffffu);
                } catch (const dm::Refusal& r) {
                    if (r.status != 400) std::abort();
                }
            }
        }
    } catch (const dm::Refusal& r) {
        if (r.status != 400) std::abort();
    }
    return 0;
}
