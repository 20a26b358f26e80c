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

template <class Fields, class Self>
void DayTally::fields(Fields& f, Self& self) {
    f.required("year", self.year);
    f.required("month", self.month);
    f.required("day", self.day);
    f.required("chunks", self.tally.chunks);
    f.required("frames", self.tally.frames);
}

Json DayTally::to_json() const { return json::write_fields(*this); }

json::Result<DayTally> DayTally::from_json(const Json& value) {
    return json::read_fields<DayTally>(value, "a day's tally");
}

namespace {
bool same_day(platform::LocalDate a, platform::LocalDate b) {
    return a.year == b.year && a.month == b.month && a.day == b.day;
}
bool same_month(platform::LocalDate a, platform::LocalDate b) { return a.year == b.year && a.month == b.month; }
platform::LocalDate date_of(const DayTally& d) { return {d.year, d.month, d.day}; }

Tally tally_of(const std::vector<ChunkRecord>& records, const std::vector<DayTally>& earlier, std::int64_t now,
               bool (*same)(platform::LocalDate, platform::LocalDate)) {
    const auto today = platform::local_date(now);
    Tally t;
    for (const auto& d : earlier) {
        if (!same(date_of(d), today)) continue;
        t.chunks += d.tally.chunks;
        t.frames += d.tally.frames;
    }
    for (const auto& r : records) {
        if (r.outcome != "ok" || !same(platform::local_date(r.finishedAt), today)) continue;
        ++t.chunks;
        t.frames += r.frames;
    }
    return t;
}
}  // namespace

void ChunkHistory::add(ChunkRecord record) {
    records_.push_back(std::move(record));
    if (records_.size() <= recent_count) return;
    const ChunkRecord& oldest = records_.front();
    if (oldest.outcome == "ok") {
        const auto date = platform::local_date(oldest.finishedAt);
        add_earlier(DayTally{date.year, date.month, date.day, Tally{1, oldest.frames}});
    }
    records_.erase(records_.begin());
}

void ChunkHistory::add_earlier(const DayTally& day) {
    for (auto& d : earlier_) {
        if (!same_day(date_of(d), date_of(day))) continue;
        d.tally.chunks += day.tally.chunks;
        d.tally.frames += day.tally.frames;
        return;
    }
    earlier_.push_back(day);
}

std::vector<ChunkRecord> ChunkHistory::recent() const { return {records_.rbegin(), records_.rend()}; }

Tally ChunkHistory::today(std::int64_t now) const { return tally_of(records_, earlier_, now, same_day); }
Tally ChunkHistory::month(std::int64_t now) const { return tally_of(records_, earlier_, now, same_month); }

void ChunkHistory::prune(std::int64_t now) {
    const auto today = platform::local_date(now);
    std::erase_if(earlier_, [&](const DayTally& d) { return !same_month(date_of(d), today); });
}

}  // namespace velotrix::seller
