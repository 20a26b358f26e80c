/*
 * Connects the planning functions to the command table. Each handler builds a marketplace-backed
 * seller source for its own call and supplies the real time: plans get a clock they can read
 * again, a quote gets one millisecond reading.
 */
#include "ai_planning/commands.hpp"

#include <chrono>

#include "ai_planning/ai_planning.hpp"
#include "render_planning/commands.hpp"
#include "dispatch/command_table.hpp"

namespace velotrix::ai_planning {

namespace {

std::uint64_t unix_millis_now() {
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    // A system clock set before 1970 gives 0 here instead of wrapping to a huge unsigned value.
    return ms.count() > 0 ? static_cast<std::uint64_t>(ms.count()) : 0;
}

AiPlan plan_batch_ai_command(BatchAiInput input) {
    render_planning::MarketplaceSellers sellers;
    return plan_batch_ai(input, sellers, render_planning::unix_seconds_now);
}

AiPlan plan_finetune_command(FinetuneInput input) {
    render_planning::MarketplaceSellers sellers;
    return plan_finetune(input, sellers, render_planning::unix_seconds_now);
}

NotebookQuote quote_notebook_command(NotebookInput input) {
    render_planning::MarketplaceSellers sellers;
    // The URL is looked up on each call, so a changed environment variable applies to the next
    // quote.
    return quote_notebook(input, sellers, unix_millis_now(), dispatch_ws_url());
}

}  // namespace

void register_commands(dispatch::CommandTable& table) {
    using dispatch::Kind;
    table.add<&plan_batch_ai_command>("plan_batch_ai", Kind::Sync, {"input"});
    table.add<&plan_finetune_command>("plan_finetune", Kind::Sync, {"input"});
    table.add<&quote_notebook_command>("quote_notebook", Kind::Sync, {"input"});
}

}  // namespace velotrix::ai_planning
