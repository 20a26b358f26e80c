#pragma once
// Batch-inference and fine-tune plans priced with the render planner, and notebook quotes.
// The marketplace is reached only through the SellerSource handed in; the clock and the dispatch
// URL are passed as values so the pricing stays a pure computation.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "matching/matcher.hpp"
#include "common/json.hpp"

namespace velotrix::ai_planning {

using Json = json::Json;
template <class T>
using Result = json::Result<T>;

struct BatchAiInput {
    std::string task;
    std::string modelRef;
    std::uint32_t unitCount = 0;
    double costPerUnit = 0;
    std::uint32_t minVramMb = 0;
    std::uint64_t deadlineSecsFromNow = 0;
    double budgetTotal = 0;
    std::string apiBase;
    std::string token;

    static Result<BatchAiInput> from_json(const Json& v);
};

struct FinetuneInput {
    std::string baseModel;
    std::uint32_t datasetRows = 0;
    std::uint32_t steps = 0;
    std::uint32_t minVramMb = 0;
    std::uint64_t deadlineSecsFromNow = 0;
    double budgetTotal = 0;
    std::string apiBase;
    std::string token;

    static Result<FinetuneInput> from_json(const Json& v);
};

struct NotebookInput {
    double hours = 0;
    std::uint32_t minVramMb = 0;
    std::string apiBase;
    std::string token;

    static Result<NotebookInput> from_json(const Json& v);
};

struct AiChunk {
    std::string chunkId;
    std::uint32_t unitStart = 0;
    std::uint32_t unitEnd = 0;
    std::uint32_t units = 0;
    std::optional<std::string> sellerGpu;
    double buyerCost = 0;
    double estSeconds = 0;
};

struct AiPlan {
    std::string task;
    double buyerTotal = 0;
    double sellerEarningsTotal = 0;
    double platformTake = 0;
    double estFinishSeconds = 0;
    std::uint64_t unassigned = 0;
    bool withinBudget = false;
    std::vector<AiChunk> chunks;

    Json to_json() const;
};

struct NotebookQuote {
    std::string sellerGpu;
    double hourlyBuyer = 0;
    double totalBuyer = 0;
    double hours = 0;
    std::string connectCommand;
    bool available = true;
    std::string sessionId;
    std::string wsUrl;
    std::optional<std::string> sellerId;

    Json to_json() const;
};

// Unix seconds; read once for the job id and deadline and again for planning.
using Clock = std::function<std::uint64_t()>;

// The render job a batch is priced as: one 1920 x 1080 "frame" per unit of work.
matching::RenderJob batch_job(const BatchAiInput& input, std::uint64_t now);
// The render job a fine-tune is priced as: the whole run as one unit on one seller.
matching::RenderJob finetune_job(const FinetuneInput& input, std::uint64_t now);

AiPlan plan_batch_ai(const BatchAiInput& input, matching::SellerSource& sellers, const Clock& clock);
AiPlan plan_finetune(const FinetuneInput& input, matching::SellerSource& sellers, const Clock& clock);
NotebookQuote quote_notebook(const NotebookInput& input, matching::SellerSource& sellers, std::uint64_t now_ms,
                             std::string wsUrl);

// "wss://" + the marketplace host + "/prod".
std::string builtin_ws_url(std::string_view apiBase);
// VELOTRIX_WS_URL when set to valid UTF-8 (even when empty), otherwise the built-in URL.
std::string dispatch_ws_url();

}  // namespace velotrix::ai_planning
