#pragma once
// The AI planning module's commands: plan_batch_ai, plan_finetune, quote_notebook, each priced
// against the marketplace's seller list.

namespace velotrix::dispatch {
class CommandTable;
}

namespace velotrix::ai_planning {

void register_commands(dispatch::CommandTable& table);

}  // namespace velotrix::ai_planning
