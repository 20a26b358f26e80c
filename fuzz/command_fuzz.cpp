// Arbitrary bytes as the arguments of every command without outside effects. Each input must
// end as a result or an "invalid args" refusal: a crash, a hang, an internal error or any other
// refusal is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/json.hpp"
#include "inventory/commands.hpp"
#include "render_planning/commands.hpp"
#include "dispatch/command_table.hpp"

namespace {

using velotrix::dispatch::CommandTable;

struct Module {
    void (*register_commands)(CommandTable&);
    std::vector<const char*> commands;  // the module's commands that touch no network, file or process
};

// A module with pure commands adds itself here (and its library in CMakeLists.txt).
const std::vector<Module>& modules() {
    static const std::vector<Module> list = {
        {velotrix::inventory::register_commands, {"estimate_earnings"}},
        {velotrix::render_planning::register_commands, {"preview_split"}},
    };
    return list;
}

const CommandTable& table() {
    static const CommandTable t = [] {
        CommandTable t;
        for (const auto& m : modules()) m.register_commands(t);
        return t;
    }();
    return t;
}

[[noreturn]] void finding(const char* command, const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", command, what.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Text that is not JSON never reaches a command (the bridge and the runner refuse it).
    auto args = velotrix::json::Json::parse(data, data + size, nullptr, false);
    if (args.is_discarded()) return 0;

    static velotrix::dispatch::InlineScheduler scheduler{1};
    for (const auto& m : modules()) {
        for (const char* command : m.commands) {
            auto result = table().call(command, args, scheduler);
            if (result) {
                if (velotrix::json::compact(*result).empty()) finding(command, "empty encoding");
                continue;
            }
            if (!result.error().starts_with("invalid args `")) finding(command, result.error());
        }
    }
    return 0;
}
