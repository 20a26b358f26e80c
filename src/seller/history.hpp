#pragma once
// The chunks this machine finished and the tallies the hosting panel shows of them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace velotrix::seller {

using Json = json::Json;

struct ChunkRecord {
    std::string jobId;
    std::string chunkSk;
    std::uint32_t unitStart = 0;
    std::uint32_t unitEnd = 0;
    std::string outcome;       // "ok", "failed", "abandoned"
    std::uint64_t frames = 0;  // frames delivered
    double seconds = 0;
    std::int64_t finishedAt = 0;  // Unix seconds
    std::optional<std::string> error;

    Json to_json() const;
    static json::Result<ChunkRecord> from_json(const Json& value);
    template <class Fields, class Self>
    static void fields(Fields& f, Self& self);  // the members in wire order, both ways
};

struct Tally {
    std::uint64_t chunks = 0;
    std::uint64_t frames = 0;
};

// The delivered chunks of one local calendar day that the recent list no longer holds.
struct DayTally {
    int year = 1970;
    int month = 1;
    int day = 1;
    Tally tally;

    Json to_json() const;
    static json::Result<DayTally> from_json(const Json& value);
    template <class Fields, class Self>
    static void fields(Fields& f, Self& self);
};

// The chunks this machine finished, kept for today's and this month's tallies and the recent list.
// A host may share for months: only the recent list keeps whole records, the chunks before it live
// on as their days' tallies, so neither memory nor the settings file grows with the chunks.
class ChunkHistory {
public:
    static constexpr std::size_t recent_count = 10;
    void add(ChunkRecord record);
    // Delivered chunks of a day before the recent list (as the settings file keeps them).
    void add_earlier(const DayTally& day);
    // Newest first, at most recent_count.
    std::vector<ChunkRecord> recent() const;
    // Delivered chunks ("ok") and their frames on the local calendar day / month of `now`.
    Tally today(std::int64_t now) const;
    Tally month(std::int64_t now) const;
    // Drops what no tally or list of `now` needs any more (the days of older months).
    void prune(std::int64_t now);
    // The recent list, oldest first.
    const std::vector<ChunkRecord>& records() const { return records_; }
    // The days before it, one entry a day.
    const std::vector<DayTally>& earlier() const { return earlier_; }

private:
    std::vector<ChunkRecord> records_;  // oldest first, at most recent_count
    std::vector<DayTally> earlier_;
};

// ---- What the marketplace paid for them ----

// A time of the marketplace's ledger, an RFC 3339 text ("2026-05-01T10:00:00Z",
// "2026-06-15T09:00:00.5+02:00"), in Unix seconds; nullopt for anything else.
std::optional<std::int64_t> ledger_time(std::string_view text);
// What this account's machines earned on the local calendar day of `now`: the sum of the
// "render-earnings" entries of a ledger answer ({"entries": [...]}), read as the hosting panel
// reads them (a time text, an amount that is a number; other entries count for nothing); nullopt
// when the answer has no entry list.
std::optional<double> earned_on_day(const Json& ledger, std::int64_t now);

}  // namespace velotrix::seller
