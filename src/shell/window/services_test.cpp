#include "shell/window/services.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

namespace velotrix::window {
namespace {

using json::Json;

// Records what the services asked of the window; dialogs answer at once.
class FakeBackend final : public Backend {
public:
    std::expected<int, std::string> run(int, char**, const WindowSettings&, WindowHost&) override { return 0; }
    void post(std::function<void()> task) override { task(); }
    bool on_ui_thread() const override { return false; }
    void emit(const std::string&, const Json&) override {}
    void present() override {}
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
    void notify(const std::string&, const std::string&, const std::string&, const std::string&) override {}

    OpenDialog dialog;
    ConfirmDialog confirmed;
    std::string opened;
    std::optional<std::string> guard = "unset";
};

shell::CommandResult call(WindowServices& services, const std::string& name, Json args) {
    std::promise<shell::CommandResult> answer;
    services.dispatch(name, std::move(args), [&](shell::CommandResult r) { answer.set_value(std::move(r)); });
    return answer.get_future().get();
}

TEST(WindowServices, RefusalsKeepTheServiceTexts) {
    FakeBackend backend;
    WindowServices services(backend, {{"velotrix"}, "velotrix-app://localhost", false, {}});
    struct Case {
        const char* service;
        Json args;
        std::string error;
    };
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
    };
    for (const auto& c : cases) {
        auto got = call(services, c.service, c.args);
        ASSERT_FALSE(got) << c.service << " " << c.args.dump();
        EXPECT_EQ(got.error(), c.error) << c.args.dump();
    }
}

TEST(WindowServices, AnswersWhatTheWindowGave) {
    FakeBackend backend;
    WindowServices services(backend,
                            {{"velotrix", "velotrix://auth-callback?code=1"}, "velotrix-app://localhost", false, {}});

    EXPECT_EQ(call(services, "deeplink.current", Json::object()), Json({"velotrix://auth-callback?code=1"}));
    services.set_current_link("velotrix://second");
    EXPECT_EQ(call(services, "deeplink.current", Json::object()), Json({"velotrix://second"}));

    EXPECT_EQ(call(services, "opener.open", {{"url", "https://example.com/"}}), Json(nullptr));
    EXPECT_EQ(backend.opened, "https://example.com/");

    Json pick = {
        {"title", "Scene"}, {"multiple", true}, {"filters", {{{"name", "Blender"}, {"extensions", {"blend"}}}}}};
    EXPECT_EQ(call(services, "dialog.open", pick), Json("/picked"));
    EXPECT_EQ(backend.dialog.title, "Scene");
    EXPECT_TRUE(backend.dialog.multiple);
    EXPECT_FALSE(backend.dialog.directory);
    ASSERT_EQ(backend.dialog.filters.size(), 1u);
    EXPECT_EQ(backend.dialog.filters[0].extensions, std::vector<std::string>{"blend"});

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
        EXPECT_EQ(call(services, "window.closeGuard", {{"message", message}}), Json(nullptr));
        EXPECT_EQ(backend.guard, guard) << message.dump();
    }
}

// A picker the pages give no start opens where the user last chose: the folder itself, or the
// folder of the file picked.
TEST(WindowServices, APickerStartsWhereTheUserLastChose) {
    FakeBackend backend;
    WindowServices services(backend, {{"velotrix"}, "velotrix-app://localhost", false, {}});
    EXPECT_EQ(call(services, "dialog.open", {{"directory", true}}), Json("/picked"));
    EXPECT_EQ(backend.dialog.defaultPath, std::nullopt);
    call(services, "dialog.open", {{"directory", true}});
    EXPECT_EQ(backend.dialog.defaultPath, std::optional<std::string>("/picked"));
    call(services, "dialog.open", {{"defaultPath", "/home/ada/renders"}});
    EXPECT_EQ(backend.dialog.defaultPath, std::optional<std::string>("/home/ada/renders")) << "the pages' start wins";
    call(services, "dialog.open", Json::object());
    EXPECT_EQ(backend.dialog.defaultPath, std::optional<std::string>("/")) << "a file's folder";
}

// Each signed-in account reads back only the render jobs it wrote.
TEST(WindowServices, RenderJobsAreKeptPerAccount) {
    namespace fs = std::filesystem;
    const fs::path data = fs::path(::testing::TempDir()) / "velotrix_services_jobs";
    fs::remove_all(data);
    const char* was = std::getenv("XDG_DATA_HOME");
    const std::string before = was ? was : "";
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    {
        FakeBackend backend;
        WindowServices services(backend, {{"velotrix"}, "velotrix-app://localhost", false, {}});
        EXPECT_EQ(call(services, "renderJobs.write", {{"text", "[\"a\"]"}, {"account", "alice"}}), Json(nullptr));
        EXPECT_EQ(call(services, "renderJobs.read", {{"account", "alice"}}), Json("[\"a\"]"));
        EXPECT_EQ(call(services, "renderJobs.read", {{"account", "bob"}}), Json(nullptr));
        EXPECT_FALSE(call(services, "renderJobs.read", {{"account", "../alice"}}));
        EXPECT_FALSE(call(services, "renderJobs.write", {{"text", "[]"}, {"account", ""}}));
        auto unnamed = call(services, "renderJobs.read", Json::object());
        ASSERT_FALSE(unnamed);
        EXPECT_EQ(unnamed.error(), "invalid args `account` for service `renderJobs.read`: missing field `account`");
    }
    if (was)
        ::setenv("XDG_DATA_HOME", before.c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");
    fs::remove_all(data);
}

}  // namespace
}  // namespace velotrix::window
