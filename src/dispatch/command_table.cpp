/*
 * Runs registered commands by name and turns each outcome into a value or an error text. dispatch
 * looks the entry up, wraps run_guarded and the reply into one task and gives it to the scheduler
 * method its kind asks for; call goes through dispatch too but blocks until the reply has arrived.
 * A queued task holds plain pointers to the table and its entry, so the table must stay alive
 * until such tasks have finished.
 */
#include "dispatch/command_table.hpp"

#include <exception>
#include <future>
#include <stdexcept>

#include "dispatch/task_queue.hpp"

namespace velotrix::dispatch {

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

std::string missing_key_text(std::string_view command, std::string_view key) {
    std::string c(command), k(key);
    return "invalid args `" + k + "` for command `" + c + "`: command " + c + " missing required key " + k;
}

std::string invalid_arg_text(std::string_view command, std::string_view key, std::string_view description) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(description);
}

struct InlineScheduler::Pool : TaskQueue {
    using TaskQueue::TaskQueue;
};

InlineScheduler::InlineScheduler(std::size_t workers) : pool_(std::make_unique<Pool>(workers ? workers : 1)) {}
// Defined here because unique_ptr needs the complete Pool to delete it; that deletion runs the
// tasks still queued and joins the workers.
InlineScheduler::~InlineScheduler() = default;
void InlineScheduler::run_sync(std::function<void()> task) { task(); }
void InlineScheduler::run_async(std::function<void()> task) { pool_->post(std::move(task)); }

void CommandTable::add_entry(Entry entry) {
    // Copied first: emplace may move entry away even when the name is already taken, and the
    // exception text still needs it.
    auto name = entry.name;
    if (!entries_.emplace(name, std::move(entry)).second) throw std::logic_error("command registered twice: " + name);
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
    std::vector<std::string> out;
    for (const auto& [name, _] : entries_) out.push_back(name);
    return out;
}

namespace {
CommandTable::FaultHandler& default_fault_handler() {
    // Built on first use, so a handler can be set even while other globals are still being
    // initialised.
    static CommandTable::FaultHandler handler;
    return handler;
}
}  // namespace

void CommandTable::set_default_fault_handler(FaultHandler handler) { default_fault_handler() = std::move(handler); }

// An error that the body returns passes through unchanged; only an exception reaches the handler.
// If a command `boom` throws "disk on fire", the handler gets "command boom failed: disk on fire"
// and the caller "internal error: disk on fire".
CommandResult CommandTable::run_guarded(const Entry& entry, const Json& args) const {
    std::string message;
    try {
        return entry.body(args);
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = "unknown exception";
    }
    const auto& handler = fault_handler_ ? fault_handler_ : default_fault_handler();
    if (handler) handler("command " + entry.name + " failed: " + message);
    return std::unexpected("internal error: " + message);
}

void CommandTable::dispatch(std::string_view name, Json args, Reply reply, Scheduler& scheduler) const {
    const Entry* entry = find(name);
    if (!entry) {
        reply(std::unexpected(texts_.not_found(name)));
        return;
    }
    auto task = [this, entry, args = std::move(args), reply = std::move(reply)]() mutable {
        reply(run_guarded(*entry, args));
    };
    if (entry->kind == Kind::Async)
        scheduler.run_async(std::move(task));
    else
        scheduler.run_sync(std::move(task));
}

void CommandTable::teardown() const {
    for (const auto& hook : teardown_) {
        try {
            hook();
        } catch (...) {
            // The program is ending: one failed hook must not keep the others from running.
        }
    }
}

CommandResult CommandTable::call(std::string_view name, Json args, Scheduler& scheduler) const {
    // std::function needs a copyable callable and a promise can only be moved, so the reply holds
    // it through a shared_ptr.
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto future = promise->get_future();
    dispatch(
        name, std::move(args), [promise](CommandResult r) { promise->set_value(std::move(r)); }, scheduler);
    return future.get();
}

}  // namespace velotrix::dispatch
