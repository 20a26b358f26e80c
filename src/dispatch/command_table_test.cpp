/*
 * Checks the command table from JSON text to reply, using small commands that mostly echo what
 * they were given. The fixture registers them on a fresh table for each test, and its call helper
 * parses the arguments and blocks for the answer, so sync and async commands are tested alike. The
 * tests cover refusal texts, decoding at the limits of the integer types, optional keys, throwing
 * commands and the thread a reply runs on. Registration errors are tested on a separate table,
 * without the fixture.
 */
#include "dispatch/command_table.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>

namespace velotrix::dispatch {
namespace {

// Echoes all five parameters, so the resulting JSON shows what each one was decoded to.
CommandResult estimate(std::string vendor, std::string name, double idleHours, std::uint8_t demand, bool earlyBird) {
    return Json{
        {"vendor", vendor}, {"name", name}, {"idleHours", idleHours}, {"demand", demand}, {"earlyBird", earlyBird}};
}
CommandResult stop(std::string sessionId) { return Json{{"stopped", sessionId}}; }
CommandResult open_editor(std::string sessionId, std::optional<std::string> remotePath) {
    return Json{{"sessionId", sessionId}, {"remotePath", json::string_or_null(remotePath)}};
}
// Returns only the length of the list, while the 64-bit number goes back whole so that a loss of
// precision would show.
CommandResult frames(std::uint32_t frameStart, std::uint64_t big, std::vector<std::uint32_t> list) {
    return Json{{"frameStart", frameStart}, {"big", big}, {"count", list.size()}};
}
CommandResult boom() { throw std::runtime_error("disk on fire"); }
// Returns plain Json instead of CommandResult, which takes the second branch of to_result; with no
// parameters, nothing is looked up in the arguments.
Json no_args() { return Json{{"ok", true}}; }

class CommandTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Keys are matched to parameters by position, so this order must follow the signature of
        // estimate; swapping two keys would still pass the count check.
        table.add<&estimate>("estimate_earnings", Kind::Sync, {"vendor", "name", "idleHours", "demand", "earlyBird"});
        table.add<&stop>("stop_virtual_cuda", Kind::Sync, {"sessionId"});
        table.add<&open_editor>("open_in_editor", Kind::Async, {"sessionId", "remotePath"});
        table.add<&frames>("frames", Kind::Sync, {"frameStart", "big", "list"});
        table.add<&boom>("boom", Kind::Sync, {});
        table.add<&no_args>("scan_system", Kind::Sync, {});
    }
    CommandResult call(std::string_view name, const char* args) {
        return table.call(name, Json::parse(args), scheduler);
    }
    CommandTable table;
    // Declared after the table so that it is destroyed first: its destructor joins the workers
    // while the table their tasks point to still exists.
    InlineScheduler scheduler{2};
};

TEST_F(CommandTableTest, RefusalTexts) {
    struct Case {
        const char* name;
        const char* args;
        const char* error;
    };
    // The numeric cases sit just outside a type's range: 256 and -1 for u8 (0 to 255), and
    // 4294967296, which is 2^32, for u32. A bad list element is reported under the key of the
    // whole list, without its index. `Stop_virtual_cuda` differs from a registered name only in
    // its capital letter, which proves that lookup is case-sensitive.
    const Case cases[] = {
        {"stop_virtual_cuda", "{}",
         "invalid args `sessionId` for command `stop_virtual_cuda`: command stop_virtual_cuda missing required key "
         "sessionId"},
        {"estimate_earnings", R"({"vendor":"nvidia","name":"x","idleHours":"8","demand":2,"earlyBird":false})",
         "invalid args `idleHours` for command `estimate_earnings`: invalid type: string \"8\", expected f64"},
        {"estimate_earnings", R"({"vendor":"nvidia","name":"x","idleHours":8,"demand":256,"earlyBird":false})",
         "invalid args `demand` for command `estimate_earnings`: invalid value: integer `256`, expected u8"},
        {"estimate_earnings", R"({"vendor":"nvidia","name":"x","idleHours":8,"demand":-1,"earlyBird":false})",
         "invalid args `demand` for command `estimate_earnings`: invalid value: integer `-1`, expected u8"},
        {"estimate_earnings", R"({"vendor":"nvidia","name":"x","idleHours":8,"demand":1.5,"earlyBird":false})",
         "invalid args `demand` for command `estimate_earnings`: invalid type: floating point `1.5`, expected u8"},
        // The first failing key in parameter order wins.
        {"estimate_earnings", R"({"name":5,"idleHours":"x"})",
         "invalid args `vendor` for command `estimate_earnings`: command estimate_earnings missing required key "
         "vendor"},
        {"frames", R"({"frameStart":4294967296,"big":1,"list":[]})",
         "invalid args `frameStart` for command `frames`: invalid value: integer `4294967296`, expected u32"},
        {"frames", R"({"frameStart":1,"big":1,"list":[1,"2"]})",
         "invalid args `list` for command `frames`: invalid type: string \"2\", expected u32"},
        {"frames", R"({"frameStart":1,"big":true,"list":[]})",
         "invalid args `big` for command `frames`: invalid type: boolean `true`, expected u64"},
        {"Stop_virtual_cuda", "{}", "Command Stop_virtual_cuda not found"},
        {"nope", "{}", "Command nope not found"},
    };
    for (const auto& c : cases) {
        auto r = call(c.name, c.args);
        // Reading error() needs a failed result, so a case that unexpectedly succeeds ends the
        // test here.
        ASSERT_FALSE(r) << c.name << " " << c.args;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST_F(CommandTableTest, DecodesTypedArgumentsAndIgnoresExtras) {
    auto r = call("estimate_earnings",
                  R"({"vendor":"nvidia","name":"RTX","idleHours":8,"demand":255,"earlyBird":true,"extra":[1]})");
    ASSERT_TRUE(r) << r.error();
    // The 8 comes back as 8.0 because it passed through a double; "extra" is missing since only
    // registered keys are looked up.
    EXPECT_EQ(json::compact(*r), R"({"vendor":"nvidia","name":"RTX","idleHours":8.0,"demand":255,"earlyBird":true})");
    EXPECT_EQ(json::compact(*call("scan_system", R"({"anything":1})")), R"({"ok":true})");
    // 2^64 - 1 does not fit a double exactly, so this fails if the value takes a detour through
    // floating point.
    EXPECT_EQ((*call("frames", R"({"frameStart":4294967295,"big":18446744073709551615,"list":[0]})"))["big"],
              18446744073709551615ull);
}

TEST_F(CommandTableTest, OptionalKeyMayBeAbsentOrNull) {
    // Both forms make decode_arg return an empty optional before json::decode is reached.
    for (const char* args : {R"({"sessionId":"s1"})", R"({"sessionId":"s1","remotePath":null})"}) {
        auto r = call("open_in_editor", args);
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE((*r)["remotePath"].is_null());
    }
    EXPECT_EQ((*call("open_in_editor", R"({"sessionId":"s1","remotePath":"/w"})"))["remotePath"], "/w");
    // Optional covers only an absent or null key; a present value of the wrong type is still
    // refused.
    EXPECT_EQ(call("open_in_editor", R"({"sessionId":"s1","remotePath":3})").error(),
              "invalid args `remotePath` for command `open_in_editor`: invalid type: integer `3`, expected a string");
}

TEST_F(CommandTableTest, ThrowingCommandIsReportedOnceAndRejected) {
    std::atomic<int> faults{0};
    std::string seen;
    // boom is a sync command and this scheduler runs those inline, so the handler has finished on
    // this thread before call returns and `seen` needs no lock.
    table.set_fault_handler([&](const std::string& m) {
        ++faults;
        seen = m;
    });
    auto r = call("boom", "{}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "internal error: disk on fire");
    EXPECT_EQ(faults.load(), 1);
    // Searched for rather than compared, because the handler's text also carries the "command boom
    // failed: " prefix.
    EXPECT_NE(seen.find("disk on fire"), std::string::npos);
    // The table keeps working after a faulty command.
    EXPECT_TRUE(call("scan_system", "{}"));
}

TEST_F(CommandTableTest, AsyncCommandsRunOffTheCallingThread) {
    auto caller = std::this_thread::get_id();
    std::thread::id ran_on;
    std::promise<void> done;
    // Uses dispatch directly because the test needs its own reply to record the thread it runs on.
    table.dispatch(
        "open_in_editor", Json{{"sessionId", "a"}},
        [&](CommandResult r) {
            ran_on = std::this_thread::get_id();
            EXPECT_TRUE(r);
            done.set_value();
        },
        scheduler);
    // The reply writes to locals of this test, so the wait must come before they are read or go
    // out of scope; it also makes the worker's write to ran_on visible here.
    done.get_future().wait();
    EXPECT_TRUE(ran_on != caller);
}

TEST(CommandTableRegistration, RefusesDuplicatesAndKeyCountMismatch) {
    CommandTable t;
    t.add<&stop>("stop", Kind::Sync, {"sessionId"});
    EXPECT_THROW(t.add<&stop>("stop", Kind::Sync, {"sessionId"}), std::logic_error);
    // One parameter against zero keys: add_decoded throws before the entry is inserted.
    EXPECT_THROW(t.add<&stop>("other", Kind::Sync, {}), std::logic_error);
}

}  // namespace
}  // namespace velotrix::dispatch
