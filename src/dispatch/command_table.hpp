#pragma once
// The fixed table of named commands the pages (and the `invoke` runner) call.
//
// A command is one plain function with typed parameters; it is registered once with its name,
// its argument keys in parameter order and its kind:
//
//   CommandResult estimate_earnings(std::string vendor, std::string name, double idleHours,
//                                   std::uint8_t demand, bool earlyBird);
//   table.add<&estimate_earnings>("estimate_earnings", Kind::Sync,
//                                 {"vendor", "name", "idleHours", "demand", "earlyBird"});
//
// Parameter types: std::string, bool, double, std::uint8_t/16/32/64, std::int64_t, Json, records
// with a static `from_json`, std::vector of those, and std::optional<T> for an optional key
// (absent or null gives an empty optional). The function returns CommandResult, Json, or a record
// with a `to_json()` member. Decoding, threading and replies live here, never in a command.
//
// A member function is registered with the object it runs on:
//   table.add<&Services::open_url>("opener.open", Kind::Sync, {"url"}, this);

#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace velotrix::dispatch {

using Json = json::Json;
using CommandResult = std::expected<Json, std::string>;
using Reply = std::function<void(CommandResult)>;

enum class Kind { Sync, Async };
// Whether what a command starts ends with the call, or lives on in the program (a session in a
// registry) until the program's teardown. The one-shot runner refuses the latter: its process
// ends with the call.
enum class Lifetime { Call, Program };

// Where command bodies run. The window runs sync commands one at a time on its command thread
// and async ones on a worker pool; the headless runner runs sync commands inline.
class Scheduler {
public:
    virtual ~Scheduler() = default;
    virtual void run_sync(std::function<void()> task) = 0;
    virtual void run_async(std::function<void()> task) = 0;
};

// Runs sync tasks inline on the calling thread and async tasks on a small worker pool.
class InlineScheduler final : public Scheduler {
public:
    explicit InlineScheduler(std::size_t workers = 4);
    ~InlineScheduler() override;
    void run_sync(std::function<void()> task) override;
    void run_async(std::function<void()> task) override;

    struct Pool;

private:
    std::unique_ptr<Pool> pool_;
};

// Texts of the table's own refusals.
std::string not_found_text(std::string_view name);
std::string missing_key_text(std::string_view command, std::string_view key);
std::string invalid_arg_text(std::string_view command, std::string_view key, std::string_view description);

// The words of a table's refusals: the product's commands use the texts above; the window's own
// services have theirs ("Service NAME not found", "... for service `NAME`: missing field `KEY`").
struct TableTexts {
    std::string (*not_found)(std::string_view name);
    std::string (*missing_key)(std::string_view entry, std::string_view key);
    std::string (*invalid_arg)(std::string_view entry, std::string_view key, std::string_view description);
};
inline constexpr TableTexts command_texts{not_found_text, missing_key_text, invalid_arg_text};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class R>
CommandResult to_result(R&& r) {
    using T = std::remove_cvref_t<R>;
    if constexpr (std::is_same_v<T, CommandResult>) {
        return std::forward<R>(r);
    } else if constexpr (std::is_same_v<T, Json>) {
        return std::forward<R>(r);
    } else {
        return r.to_json();
    }
}

template <class T>
std::expected<T, std::string> decode_arg(const Json& args, std::string_view command, std::string_view key,
                                         const TableTexts& texts) {
    auto it = args.is_object() ? args.find(key) : args.end();
    if constexpr (is_optional<T>::value) {
        if (it == args.end() || it->is_null()) return T{};
    } else {
        if (it == args.end()) return std::unexpected(texts.missing_key(command, key));
    }
    auto decoded = json::decode<T>(*it);
    if (!decoded) return std::unexpected(texts.invalid_arg(command, key, decoded.error()));
    return std::move(*decoded);
}

template <class F>
struct signature;
template <class R, class... A>
struct signature<R (*)(A...)> {
    using result = R;
    using args = std::tuple<std::remove_cvref_t<A>...>;
    static constexpr std::size_t arity = sizeof...(A);
};
template <class R, class C, class... A>
struct signature<R (C::*)(A...)> : signature<R (*)(A...)> {
    using object = C;
};
template <class R, class C, class... A>
struct signature<R (C::*)(A...) const> : signature<R (*)(A...)> {
    using object = const C;
};

template <class Args, class Call, std::size_t... I>
CommandResult invoke_decoded(const Call& call, [[maybe_unused]] const Json& args,
                             [[maybe_unused]] std::string_view command,
                             [[maybe_unused]] const std::vector<std::string>& keys,
                             [[maybe_unused]] const TableTexts& texts, std::index_sequence<I...>) {
    std::tuple<std::expected<std::tuple_element_t<I, Args>, std::string>...> decoded;
    std::optional<std::string> failure;
    // Decode in parameter order; the first failure wins and later keys are not examined.
    (
        [&] {
            if (failure) return;
            std::get<I>(decoded) = decode_arg<std::tuple_element_t<I, Args>>(args, command, keys[I], texts);
            if (!std::get<I>(decoded)) failure = std::get<I>(decoded).error();
        }(),
        ...);
    if (failure) return std::unexpected(*failure);
    return to_result(call(std::move(*std::get<I>(decoded))...));
}

}  // namespace detail

class CommandTable {
public:
    using Body = std::function<CommandResult(const Json& args)>;

    struct Entry {
        std::string name;
        Kind kind = Kind::Sync;
        std::vector<std::string> keys;
        Body body;  // decodes and runs; may throw (caught by dispatch)
        Lifetime lifetime = Lifetime::Call;
    };

    explicit CommandTable(TableTexts texts = command_texts) : texts_(texts) {}

    template <auto Fn>
    void add(std::string name, Kind kind, std::vector<std::string> keys, Lifetime lifetime = Lifetime::Call) {
        add_decoded<Fn>(std::move(name), kind, std::move(keys), lifetime,
                        [](auto&&... a) { return Fn(std::forward<decltype(a)>(a)...); });
    }

    // A member function, run on `self` (which must outlive the table's calls).
    template <auto Fn>
    void add(std::string name, Kind kind, std::vector<std::string> keys,
             typename detail::signature<decltype(Fn)>::object* self, Lifetime lifetime = Lifetime::Call) {
        add_decoded<Fn>(std::move(name), kind, std::move(keys), lifetime,
                        [self](auto&&... a) { return (self->*Fn)(std::forward<decltype(a)>(a)...); });
    }

    void add_entry(Entry entry);
    const Entry* find(std::string_view name) const;
    std::vector<std::string> names() const;

    // Finds the command (exact, case-sensitive name), runs it by its kind on the scheduler and
    // calls reply exactly once, on the thread that ran the body. A body that throws is a fault of
    // that command: it is reported through the fault handler and the call rejected with
    // "internal error: " + the message; the program keeps running.
    void dispatch(std::string_view name, Json args, Reply reply, Scheduler& scheduler) const;

    // Runs a command to completion (waiting for async ones) and returns its answer.
    CommandResult call(std::string_view name, Json args, Scheduler& scheduler) const;

    // What the program runs once at its end (window closed, or the runner's call answered), in
    // registration order: ending what Lifetime::Program commands left running. Errors are ignored.
    void add_teardown(std::function<void()> hook) { teardown_.push_back(std::move(hook)); }
    void teardown() const;

    using FaultHandler = std::function<void(const std::string& message)>;
    void set_fault_handler(FaultHandler handler) { fault_handler_ = std::move(handler); }
    // Used by every table without a handler of its own (the program sets the crash reporter).
    static void set_default_fault_handler(FaultHandler handler);

private:
    template <auto Fn, class Call>
    void add_decoded(std::string name, Kind kind, std::vector<std::string> keys, Lifetime lifetime, Call call) {
        using Sig = detail::signature<decltype(Fn)>;
        if (keys.size() != Sig::arity)
            throw std::logic_error("command " + name + ": key count differs from parameters");
        Entry e{name, kind, keys, {}, lifetime};
        e.body = [name, keys, call, texts = texts_](const Json& args) {
            return detail::invoke_decoded<typename Sig::args>(call, args, name, keys, texts,
                                                              std::make_index_sequence<Sig::arity>{});
        };
        add_entry(std::move(e));
    }

    CommandResult run_guarded(const Entry& entry, const Json& args) const;

    std::map<std::string, Entry, std::less<>> entries_;
    std::vector<std::function<void()>> teardown_;
    FaultHandler fault_handler_;
    TableTexts texts_;
};

}  // namespace velotrix::dispatch
