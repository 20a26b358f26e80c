/*
 * Keeps the finished chunks in two stores and counts them by local day and month. A new record
 * enters the recent list; once that list is over its limit, the oldest record leaves it and, if
 * delivered, is added to its day's tally. Each delivered chunk therefore sits in one store at a
 * time, and the tallies add up both. The second half turns ledger times into Unix seconds and sums
 * the earnings whose time falls on the local day of a given moment.
 */
#include "seller/history.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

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
    // The nested tally is written flat, its two counts beside the date.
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

// The caller picks the span by passing same_day or same_month, and every date is compared with the
// local date of now.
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
        // Outcomes are checked here and not for the earlier days, because add() folds nothing but
        // "ok" records into those.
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
    // This is a reference into records_, so the erase has to come after its last use. With ten
    // records held, an eleventh makes the first one leave.
    const ChunkRecord& oldest = records_.front();
    if (oldest.outcome == "ok") {
        const auto date = platform::local_date(oldest.finishedAt);
        add_earlier(DayTally{date.year, date.month, date.day, Tally{1, oldest.frames}});
    }
    records_.erase(records_.begin());
}

// Adds to the entry of the same date if there is one, which keeps one entry a day whether the
// tally comes from add() or from a caller.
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
    // Days of the current month stay, since month() still counts them; same_month compares the
    // year too, so last year's May goes in this year's May.
    std::erase_if(earlier_, [&](const DayTally& d) { return !same_month(date_of(d), today); });
}

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    // Counts years from March, so that a leap day falls at the end of its year. For 1970-01-01, y
    // becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 gives 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool read_digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
    if (at + count > text.size()) return false;
    const char* first = text.data() + at;
    // Checked digit by digit because from_chars alone would take a minus sign or stop early at a
    // non-digit.
    for (std::size_t i = 0; i < count; ++i)
        if (first[i] < '0' || first[i] > '9') return false;
    return std::from_chars(first, first + count, out).ec == std::errc{};
}

std::optional<std::int64_t> rfc3339_seconds(std::string_view t) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    // The length test comes before the first direct index; 19 characters cover every fixed
    // position up to the seconds.
    if (!read_digits(t, 0, 4, year) || t.size() < 19 || t[4] != '-' || !read_digits(t, 5, 2, month) || t[7] != '-' ||
        !read_digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') || !read_digits(t, 11, 2, hour) ||
        t[13] != ':' || !read_digits(t, 14, 2, minute) || t[16] != ':' || !read_digits(t, 17, 2, second))
        return std::nullopt;
    // Second 60 is let through for leap seconds and counts as the first second of the next minute.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
    std::size_t at = 19;
    if (at < t.size() && t[at] == '.') {
        ++at;
        const std::size_t digits = at;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
        // A dot needs at least one digit after it; the fraction is then dropped, so 00.5 counts as
        // 00.
        if (at == digits) return std::nullopt;
    }
    std::int64_t offset = 0;
    if (at + 1 == t.size() && (t[at] == 'Z' || t[at] == 'z')) {
        ++at;
    } else if (at + 6 == t.size() && (t[at] == '+' || t[at] == '-') && t[at + 3] == ':') {
        int oh = 0, om = 0;
        if (!read_digits(t, at + 1, 2, oh) || !read_digits(t, at + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
        // The offset is how far local time is ahead of UTC, hence subtracted below: 09:00:00+02:00
        // gives 7200 and ends up as 07:00:00 UTC.
        offset = (t[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
        at += 6;
    } else {
        return std::nullopt;  // a time without its zone names no moment
    }
    if (at != t.size()) return std::nullopt;
    return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
}

}  // namespace

std::optional<std::int64_t> ledger_time(std::string_view text) { return rfc3339_seconds(text); }

// An entry list with nothing for today gives 0, which differs from nullopt for an answer without a
// list. A malformed entry is skipped and does not spoil the rest.
std::optional<double> earned_on_day(const Json& ledger, std::int64_t now) {
    if (!ledger.is_object()) return std::nullopt;
    auto entries = ledger.find("entries");
    if (entries == ledger.end() || !entries->is_array()) return std::nullopt;
    const auto today = platform::local_date(now);
    double sum = 0;
    for (const auto& entry : *entries) {
        if (!entry.is_object() || entry.value("reason", Json()) != "render-earnings") continue;
        auto at = entry.find("at");
        auto amount = entry.find("deltaUsd");
        if (at == entry.end() || amount == entry.end()) continue;
        if (!at->is_string() || !amount->is_number()) continue;
        const double usd = amount->get<double>();
        auto when = ledger_time(at->get_ref<const std::string&>());
        // A single infinite or NaN amount would make the whole sum useless, so it is left out.
        if (!when || !std::isfinite(usd) || !same_day(platform::local_date(*when), today)) continue;
        sum += usd;
    }
    return sum;
}

}  // namespace velotrix::seller
