#pragma once
// The chunk planner: splits a job into chunks, matches them to the sellers on offer and prices them.
// Pure computation over its inputs; the seller list reaches it through a SellerSource.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "matching/render.hpp"

namespace velotrix::matching {

// Where the planner's seller list comes from (the marketplace in the program, a table in tests).
// Any failure is an empty list: planning then prices every chunk on the reference GPU.
class SellerSource {
public:
    virtual ~SellerSource() = default;
    virtual std::vector<AvailableSeller> available_sellers(std::string_view apiBase, std::string_view token) = 0;
};

// A fixed list, whatever the address asked for.
class FixedSellers final : public SellerSource {
public:
    explicit FixedSellers(std::vector<AvailableSeller> sellers) : sellers_(std::move(sellers)) {}
    std::vector<AvailableSeller> available_sellers(std::string_view, std::string_view) override { return sellers_; }

private:
    std::vector<AvailableSeller> sellers_;
};

inline constexpr double reference_frame_px = 2073600.0;  // 1920 x 1080
inline constexpr double buyer_markup_first = 1.25;
inline constexpr double buyer_markup_second = 1.15;
inline constexpr double min_unassigned_price = 0.01;
inline constexpr std::string_view reference_gpu_name = "RTX 4090";
inline constexpr std::string_view reference_gpu_vendor = "NVIDIA";
inline constexpr std::uint32_t min_frames_per_chunk = 8;
inline constexpr std::uint64_t max_frame_chunks = 256;

struct PooledSeller {
    std::string id;
    std::string gpuName;
    std::string vendor;
    std::uint32_t benchmark = 0;
    std::uint32_t vramMb = 0;
    double reputation = 0;
    std::uint32_t freeSlots = 1;  // at least 1
    std::uint32_t reserved = 0;   // chunks of the current plan given to this seller
};

// The sellers of one planning run, indexed by tier and by memory size.
class SellerPool {
public:
    SellerPool() = default;
    explicit SellerPool(const std::vector<AvailableSeller>& sellers);

    // The last occurrence of an id wins.
    void insert(const AvailableSeller& seller);
    const PooledSeller* get(std::string_view id) const;
    bool try_reserve(std::string_view id);
    void release(std::string_view id);
    std::size_t size() const { return by_id_.size(); }

    // Ids of sellers of tier >= minTier with vramMb >= minVramMb that can take another chunk.
    std::vector<std::string> eligible(std::uint8_t minTier, std::uint32_t minVramMb) const;

    // Slot-level access used by the planner, which works on slot numbers rather than ids.
    std::optional<std::uint32_t> slot_of(std::string_view id) const;
    std::vector<std::uint32_t> eligible_slots(std::uint8_t minTier, std::uint32_t minVramMb) const;
    const PooledSeller& at(std::uint32_t slot) const { return slots_[slot]; }
    bool try_reserve_slot(std::uint32_t slot);
    void release_slot(std::uint32_t slot);

private:
    void index(std::uint32_t slot);
    void unindex(std::uint32_t slot);
    bool is_available(std::uint32_t slot) const { return slots_[slot].reserved < slots_[slot].freeSlots; }

    // Slots are never reused for another id; a replaced seller keeps its slot.
    std::vector<PooledSeller> slots_;
    std::unordered_map<std::string, std::uint32_t> by_id_;
    std::map<std::uint8_t, std::vector<std::uint32_t>> by_tier_;  // slot lists, no empty lists
    std::map<std::uint32_t, std::vector<std::uint32_t>> by_vram_;
};

std::vector<std::string> eligible_sellers(const SellerPool& pool, std::uint8_t minTier, std::uint32_t minVramMb);

// The rate of the first row of the GPU rate table (dollars per hour paid to a seller) whose key
// the lower-cased card name contains; nothing when no row matches. The planner and the earnings
// estimate share these rows; each lower-cases names and falls back for unknown cards its own way.
std::optional<double> gpu_table_rate(std::string_view lowered_name);

// Dollars per hour paid to a seller with this GPU.
double hourly_rate(std::string_view gpuName, std::string_view vendor);

// Seconds a benchmark-100 GPU needs for one frame of the job, divided by 16.
double reference_seconds_per_frame(const RenderJob& job);

struct PlannedChunk {
    std::string chunkId;
    std::uint32_t frameStart = 0;
    std::uint32_t frameEnd = 0;
    std::optional<std::string> sellerId;
    std::optional<std::string> sellerGpu;
    double buyerCost = 0;
    double sellerEarnings = 0;
    double estSeconds = 0;
};

// Chunks with ids and ranges only. Frame-split jobs never exceed 256 chunks or their frame count.
std::vector<PlannedChunk> split(const RenderJob& job, const std::vector<Shot>& shots, std::uint64_t parallelism);

struct PlanResult {
    std::vector<PlannedChunk> chunks;
    std::uint64_t unassigned = 0;
    double estFinishSeconds = 0;
};

// Reservations made while assigning are released before returning, so the pool ends as it started.
PlanResult plan(const RenderJob& job, SellerPool& pool, const std::vector<Shot>& shots, std::uint64_t now);

// The command line a seller runs for one chunk.
struct ChunkCommand {
    std::string program;
    std::vector<std::string> args;
    std::string outputPattern;
    std::uint64_t framePad = 4;

    Json to_json() const;
};

ChunkCommand chunk_command(const RenderJob& job, std::uint32_t frameStart, std::uint32_t frameEnd);

struct JobPlan {
    std::string jobId;
    std::string engine;
    double buyerTotal = 0;
    double sellerEarningsTotal = 0;
    double platformTake = 0;
    double estFinishSeconds = 0;
    std::uint64_t unassigned = 0;
    bool withinBudget = true;
    std::vector<PlannedChunk> chunks;
    std::vector<ChunkCommand> commands;  // one per chunk

    Json to_json() const;
};

// The whole of plan_job once the clock is read: derive the job, fetch sellers, plan, total up.
JobPlan plan_job(const JobInput& input, SellerSource& sellers, std::uint64_t now);

struct SplitPreview {
    std::string engine;
    std::vector<PlannedChunk> chunks;

    Json to_json() const;  // {engine, chunkCount, ranges: [[start, end], ...]}
};

// How a job would be split for a parallelism (0 counts as 1); contacts nobody.
SplitPreview preview_split(const JobInput& input, std::uint64_t parallelism, std::uint64_t now);

}  // namespace velotrix::matching
