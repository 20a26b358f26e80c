#include "seller/history.hpp"

#include "common/json_fields.hpp"
#include "platform/local_time.hpp"

namespace velotrix::seller {

template <class Fields, class Self>
void ChunkRecord::fields(Fields& f, Self& self) {
    f.required("jobId", self.jobId);
    f.required("chunkSk", self.chunkSk);
    f.required("unitStart", self.unitStart);
    f.required("unitEnd", self.unitEnd);
    f.required("outcome", self.outcome);
    f.required("frames", self.frames);
    f.or_default("seconds", self.seconds);
    f.required("finishedAt", self.finishedAt);
    f.nullable("error", self.error);
}

Json ChunkRecord::to_json() const { return json::write_fields(*this); }

json::Result<ChunkRecord> ChunkRecord::from_json(const Json& value) {
    return json::read_fields<ChunkRecord>(value, "a chunk record");
}

namespace {
bool same_day(platform::LocalDate a, platform::LocalDate b) {
    return a.year == b.year && a.month == b.month && a.day == b.day;
}
bool same_month(platform::LocalDate a, platform::LocalDate b) { return a.year == b.year && a.month == b.month; }

Tally tally_of(const std::vector<ChunkRecord>& records, std::int64_t now,
               bool (*same)(platform::LocalDate, platform::LocalDate)) {
    const auto today = platform::local_date(now);
    Tally t;
    for (const auto& r : records) {
        if (r.outcome != "ok" || !same(platform::local_date(r.finishedAt), today)) continue;
        ++t.chunks;
        t.frames += r.frames;
    }
    return t;
}
}  // namespace

void ChunkHistory::add(ChunkRecord record) { records_.push_back(std::move(record)); }

std::vector<ChunkRecord> ChunkHistory::recent() const {
    std::vector<ChunkRecord> out;
    for (auto it = records_.rbegin(); it != records_.rend() && out.size() < recent_count; ++it) out.push_back(*it);
    return out;
}

Tally ChunkHistory::today(std::int64_t now) const { return tally_of(records_, now, same_day); }
Tally ChunkHistory::month(std::int64_t now) const { return tally_of(records_, now, same_month); }

void ChunkHistory::prune(std::int64_t now) {
    const auto today = platform::local_date(now);
    std::vector<ChunkRecord> kept;
    for (std::size_t i = 0; i < records_.size(); ++i) {
        bool recent = records_.size() - i <= recent_count;
        if (recent || same_month(platform::local_date(records_[i].finishedAt), today))
            kept.push_back(std::move(records_[i]));
    }
    records_ = std::move(kept);
}

}  // namespace velotrix::seller
