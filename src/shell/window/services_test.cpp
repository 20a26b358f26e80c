/*
 * Drives WindowServices the way a page would, by service name and Json arguments, and checks both
 * the answer and what reached the window. A test builds a recording backend, then the services on
 * top of it, and sends requests through one helper that waits for the answer. The backend keeps
 * the last request of each kind and replies at once with fixed values, so no dialog, loop or
 * desktop is needed. State carries over between calls within a test, and several checks depend on
 * the order of those calls.
 */
#include "shell/window/services.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <utility>

namespace velotrix::window {
namespace {

using json::Json;

// Records what the services asked of the window; dialogs answer at once.
class FakeBackend final : public Backend {
public:
    std::expected<int, std::string> run(int, char**, const WindowSettings&, WindowHost&) override { return 0; }
    // Runs the task in place: the tests have no loop, and `call` blocks its own thread, so a task
    // put in a queue would never be reached.
    void post(std::function<void()> task) override { task(); }
    bool on_ui_thread() const override { return false; }
    void emit(const std::string&, const Json&) override {}
    void present() override {}
    // Copies the request so that the test can read it after the call. The answer is "/picked"
    // whatever was asked, for folders and files alike, and the test of the starting folder builds
    // on that path.
    void open_dialog(const OpenDialog& request, std::function<void(Json)> done) override {
        dialog = request;
        done(Json("/picked"));
    }
    void confirm(const ConfirmDialog& request, std::function<void(bool)> done) override {
        confirmed = request;
        done(true);
    }
    std::expected<void, std::string> open_uri(const std::string& uri) override {
        opened = uri;
        return {};
    }
    std::expected<void, std::string> reveal(const std::string&) override { return {}; }
    void set_close_guard(std::optional<std::string> message) override { guard = std::move(message); }
    // Hands out the waiting choice and clears it in one step, so a second question finds nullopt
    // unless the test sets a new choice.
    std::optional<std::string> set_close_question(std::optional<std::string> q) override {
        question = std::move(q);
        return std::exchange(pending_choice, std::nullopt);
    }
    void answer_close(bool close) override { answers.push_back(close); }
    void notify(const std::string&, const std::string&, const std::string&, const std::string& target,
                const std::vector<NoticeButton>& buttons) override {
        notice_target = target;
        notice_buttons = buttons;
    }

    OpenDialog dialog;
    // Starts as a text no test sends, so a nullopt found later proves that the service passed one
    // on, not that it was never called.
    std::optional<std::string> question = "unset";
    std::optional<std::string> pending_choice;
    std::vector<bool> answers;
    std::string notice_target;
    std::vector<NoticeButton> notice_buttons;
    ConfirmDialog confirmed;
    std::string opened;
    std::optional<std::string> guard = "unset";
};

// Turns the callback into a return value. The promise is captured by reference and stays alive
// because get() waits here for the answer. A service that never answers would hang the test, and
// one that answers twice would make set_value throw.
dispatch::CommandResult call(WindowServices& services, const std::string& name, Json args) {
    std::promise<dispatch::CommandResult> answer;
    services.call(name, std::move(args), [&](dispatch::CommandResult r) { answer.set_value(std::move(r)); });
    return answer.get_future().get();
}

TEST(WindowServices, RefusalsKeepTheServiceTexts) {
    FakeBackend backend;
    WindowServices services(backend, {{"velotrix"}, "velotrix-app://localhost", false, {}});
    struct Case {
        const char* service;
        Json args;
        // A std::string because one expected text is put together at run time from the decoder's
        // own message.
        std::string error;
    };
    // Names must match in full and in case: "Opener.open" is not found though "opener.open" is.
    // For a fault inside a list, the text names the outer argument and the inner field: a filter
    // without `extensions` is reported under `filters`. In the last notification row the notice
    // has its own `target`, so the missing one is the button's.
    const Case cases[] = {
        {"opener.launch", Json::object(), "Service opener.launch not found"},
        {"Opener.open", {{"url", "https://a"}}, "Service Opener.open not found"},
        {"opener.open", Json::object(), "invalid args `url` for service `opener.open`: missing field `url`"},
        {"opener.open",
         {{"url", 5}},
         "invalid args `url` for service `opener.open`: " + json::decode<std::string>(Json(5)).error()},
        {"opener.open", {{"url", "file:///etc/passwd"}}, "not allowed to open file:///etc/passwd"},
        {"dialog.confirm",
         {{"title", "t"}},
         "invalid args `message` for service `dialog.confirm`: missing field `message`"},
        {"dialog.open",
         {{"filters", {{{"name", "Scenes"}}}}},
         "invalid args `filters` for service `dialog.open`: missing field `extensions`"},
        {"notification.send",
         {{"id", "a"}, {"title", "b"}, {"body", "c"}},
         "invalid args `target` for service `notification.send`: missing field `target`"},
        {"notification.send",
         {{"id", "a"}, {"title", "b"}, {"body", "c"}, {"target", "d"}, {"buttons", {{{"label", "Keep"}}}}},
         "invalid args `buttons` for service `notification.send`: missing field `target`"},
        {"window.closeAnswer", Json::object(),
         "invalid args `close` for service `window.closeAnswer`: missing field `close`"},
    };
    for (const auto& c : cases) {
        auto got = call(services, c.service, c.args);
        // Stops before error() is read, which is not allowed on a result that holds a value.
        ASSERT_FALSE(got) << c.service << " " << c.args.dump();
        EXPECT_EQ(got.error(), c.error) << c.args.dump();
    }
}

TEST(WindowServices, AnswersWhatTheWindowGave) {
    FakeBackend backend;
    WindowServices services(backend,
                            {{"velotrix", "velotrix://auth-callback?code=1"}, "velotrix-app://localhost", false, {}});

    // The link is the second launch argument, after the program name; set_current_link then
    // replaces it.
    EXPECT_EQ(call(services, "deeplink.current", Json::object()), Json({"velotrix://auth-callback?code=1"}));
    services.set_current_link("velotrix://second");
    EXPECT_EQ(call(services, "deeplink.current", Json::object()), Json({"velotrix://second"}));

    // A clicked notice goes to one page, once; the latest click wins.
    EXPECT_EQ(call(services, "notice.take", Json::object()), Json(nullptr));
    services.set_clicked_notice("job-1");
    services.set_clicked_notice("hosting");
    EXPECT_EQ(call(services, "notice.take", Json::object()), Json("hosting"));
    EXPECT_EQ(call(services, "notice.take", Json::object()), Json(nullptr));

    // An https address is passed on unchanged, while the file: address among the refusals is
    // turned down.
    EXPECT_EQ(call(services, "opener.open", {{"url", "https://example.com/"}}), Json(nullptr));
    EXPECT_EQ(backend.opened, "https://example.com/");

    // `directory` is left out on purpose, to show that it reaches the window as false.
    Json pick = {
        {"title", "Scene"}, {"multiple", true}, {"filters", {{{"name", "Blender"}, {"extensions", {"blend"}}}}}};
    EXPECT_EQ(call(services, "dialog.open", pick), Json("/picked"));
    EXPECT_EQ(backend.dialog.title, "Scene");
    EXPECT_TRUE(backend.dialog.multiple);
    EXPECT_FALSE(backend.dialog.directory);
    // Must hold before filters[0] is read below.
    ASSERT_EQ(backend.dialog.filters.size(), 1u);
    EXPECT_EQ(backend.dialog.filters[0].extensions, std::vector<std::string>{"blend"});

    // Only the message is given, so the two labels checked below are the defaults.
    EXPECT_EQ(call(services, "dialog.confirm", {{"message", "Release the GPU?"}}), Json(true));
    EXPECT_EQ(backend.confirmed.message, "Release the GPU?");
    EXPECT_EQ(backend.confirmed.ok_label, "OK");
    EXPECT_EQ(backend.confirmed.cancel_label, "Cancel");

    // Only a non-empty text guards closing; null, a number or an empty text lift the guard.
    for (const auto& [message, guard] : std::vector<std::pair<Json, std::optional<std::string>>>{
             {Json("Frames are still coming home"), "Frames are still coming home"},
             {Json(nullptr), std::nullopt},
             {Json(3), std::nullopt},
             {Json(""), std::nullopt}}) {
        // A value of the wrong type is no error here: 3 answers null like the others, whereas a
        // number as the `url` of opener.open is refused.
        EXPECT_EQ(call(services, "window.closeGuard", {{"message", message}}), Json(nullptr));
        EXPECT_EQ(backend.guard, guard) << message.dump();
    }
}

// A picker the pages give no start opens where the user last chose: the folder itself, or the
// folder of the file picked.
TEST(WindowServices, APickerStartsWhereTheUserLastChose) {
    FakeBackend backend;
    WindowServices services(backend, {{"velotrix"}, "velotrix-app://localhost", false, {}});
    // Nothing has been chosen yet, so this request carries no start. Its answer, "/picked", is
    // what the next picker starts from.
    EXPECT_EQ(call(services, "dialog.open", {{"directory", true}}), Json("/picked"));
    EXPECT_EQ(backend.dialog.defaultPath, std::nullopt);
    // Only the request matters from here on, so the answers are dropped. The last choice was a
    // folder, hence the start is "/picked" itself.
    call(services, "dialog.open", {{"directory", true}});
    EXPECT_EQ(backend.dialog.defaultPath, std::optional<std::string>("/picked"));
    call(services, "dialog.open", {{"defaultPath", "/home/ada/renders"}});
    EXPECT_EQ(backend.dialog.defaultPath, std::optional<std::string>("/home/ada/renders")) << "the pages' start wins";
    // The call before had no `directory`, so its "/picked" counts as a file, and the folder of
    // that file is "/".
    call(services, "dialog.open", Json::object());
    EXPECT_EQ(backend.dialog.defaultPath, std::optional<std::string>("/")) << "a file's folder";
}

#if VELOTRIX_TEST_CAN_SET_ENV
// Each signed-in account reads back only the render jobs it wrote.
TEST(WindowServices, RenderJobsAreKeptPerAccount) {
    namespace fs = std::filesystem;
    const fs::path data = fs::path(::testing::TempDir()) / "velotrix_services_jobs";
    // Clears what an earlier run may have left, which could otherwise answer a read that must find
    // nothing.
    fs::remove_all(data);
    const char* was = std::getenv("XDG_DATA_HOME");
    // Copied now, because setenv may invalidate the text getenv points to. Afterwards `was` serves
    // only to tell whether the variable was set.
    const std::string before = was ? was : "";
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    {
        // The inner block ends the services before the variable is put back and the folder
        // removed.
        FakeBackend backend;
        WindowServices services(backend, {{"velotrix"}, "velotrix-app://localhost", false, {}});
        EXPECT_EQ(call(services, "renderJobs.write", {{"text", "[\"a\"]"}, {"account", "alice"}}), Json(nullptr));
        EXPECT_EQ(call(services, "renderJobs.read", {{"account", "alice"}}), Json("[\"a\"]"));
        // An account that wrote nothing reads null, which is not an error.
        EXPECT_EQ(call(services, "renderJobs.read", {{"account", "bob"}}), Json(nullptr));
        // An account that would climb out of its folder is refused, and so is an empty one below.
        EXPECT_FALSE(call(services, "renderJobs.read", {{"account", "../alice"}}));
        EXPECT_FALSE(call(services, "renderJobs.write", {{"text", "[]"}, {"account", ""}}));
        auto unnamed = call(services, "renderJobs.read", Json::object());
        ASSERT_FALSE(unnamed);
        EXPECT_EQ(unnamed.error(), "invalid args `account` for service `renderJobs.read`: missing field `account`");
    }
    // A variable that was set but empty is set to empty again, and one that was not set is
    // removed.
    if (was)
        ::setenv("XDG_DATA_HOME", before.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
    fs::remove_all(data);
}
#endif

TEST(WindowServices, CloseQuestionReachesTheWindowAndHandsBackAChoiceOnce) {
    FakeBackend backend;
    WindowServices services(backend, {{"velotrix"}, "velotrix-app://localhost", false, {}});
    const std::string text = "2 GPUs are still running and billing $1.48/hr.";

    EXPECT_EQ(call(services, "window.closeQuestion", {{"question", text}}), Json(nullptr));
    EXPECT_EQ(backend.question, text);
    // A choice made in the notice sent after the window went is handed to the next page once.
    backend.pending_choice = "release";
    EXPECT_EQ(call(services, "window.closeQuestion", {{"question", text}}), Json("release"));
    // The call above took the choice, so the same question now answers null.
    EXPECT_EQ(call(services, "window.closeQuestion", {{"question", text}}), Json(nullptr));
    // Null, an empty text and a number all mean no question, the same rule as for the close guard.
    for (const auto& lifted : {Json(nullptr), Json(""), Json(7)}) {
        call(services, "window.closeQuestion", {{"question", lifted}});
        EXPECT_EQ(backend.question, std::nullopt) << lifted.dump();
    }

    EXPECT_EQ(call(services, "window.closeAnswer", {{"close", true}}), Json(nullptr));
    EXPECT_EQ(call(services, "window.closeAnswer", {{"close", false}}), Json(nullptr));
    // Both answers arrive, in the order given; false is passed on too and not taken for a missing
    // argument.
    EXPECT_EQ(backend.answers, (std::vector<bool>{true, false}));
}

TEST(WindowServices, NoticeButtonsAreBounded) {
    FakeBackend backend;
    WindowServices services(backend, {{"velotrix"}, "velotrix-app://localhost", false, {}});
    Json buttons = Json::array();
    // Makes b0 to b4 with targets "0" to "4". The first three are kept in order, so index 2 holds
    // b2 and the last two are dropped.
    for (int i = 0; i < 5; ++i) buttons.push_back({{"label", "b" + std::to_string(i)}, {"target", std::to_string(i)}});
    EXPECT_EQ(call(services, "notification.send",
                   {{"id", "n"}, {"title", "t"}, {"body", "b"}, {"target", "open"}, {"buttons", buttons}}),
              Json(nullptr));
    EXPECT_EQ(backend.notice_target, "open");
    ASSERT_EQ(backend.notice_buttons.size(), 3u);
    EXPECT_EQ(backend.notice_buttons[2].label, "b2");
    EXPECT_EQ(backend.notice_buttons[2].target, "2");

    // Without buttons the notice is as before.
    call(services, "notification.send", {{"id", "n"}, {"title", "t"}, {"body", "b"}, {"target", "open"}});
    // The list held three buttons from the call before, so finding it empty shows that it was
    // replaced.
    EXPECT_TRUE(backend.notice_buttons.empty());
}

}  // namespace
}  // namespace velotrix::window
