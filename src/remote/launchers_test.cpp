#include "remote/launchers.hpp"

#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "remote/test_support.hpp"
#include "dispatch/command_table.hpp"

namespace velotrix::remote {
void register_commands(dispatch::CommandTable& table);
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using testing::write_script;

// Every process's command line that holds `secret`.
std::vector<std::string> command_lines_holding(const std::string& secret) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        if (read_file(it->path() / "cmdline").find(secret) != std::string::npos)
            found.push_back(it->path().filename().string());
    }
    return found;
}

std::string wait_for_file(const fs::path& p) {
    for (int i = 0; i < 250 && read_file(p).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return read_file(p);
}

class RemoteLauncherTest : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path bin = tmp.path() / "bin";
    fs::path record = tmp.path() / "args";
    ScopedEnv path{"PATH", bin.string()};
    dispatch::CommandTable table;
    dispatch::InlineScheduler scheduler{1};

    void SetUp() override {
        fs::create_directories(bin);
        register_commands(table);
    }
    // A fake tool that writes its arguments, one per line.
    void recorder(const std::string& name, const std::string& before = "") {
        write_script(bin / name, "#!/bin/sh\n" + before + "printf '%s\\n' \"$@\" > '" + record.string() + "'\n");
    }
};

TEST_F(RemoteLauncherTest, StreamOpensAnOwnerOnlyPageThatForwardsWithEncodedCredentials) {
    struct Case {
        std::string url, user, password, opened, error;
    } cases[] = {
        {"https://ws.example.com/stream?x=1&y=2", "u", "p", "https://u:p@ws.example.com/stream?x=1&amp;y=2", ""},
        {"https://ws.example.com/", "me@corp", "p@ss/w:rd #1",
         "https://me%40corp:p%40ss%2Fw%3Ard%20%231@ws.example.com/", ""},
        {"https://ws.example.com/\"><script>", "u", "p", "https://u:p@ws.example.com/&quot;&gt;&lt;script&gt;", ""},
        {"http://ws.example.com/", "u", "p", "", "workstation stream URL must be https"},
        {"HTTPS://ws.example.com/", "u", "p", "", "workstation stream URL must be https"},
    };
    const fs::path pages = tmp.path() / "pages";
    // The opener stays a moment, so its command line can be looked at while it runs.
    recorder("xdg-open", "printf '%s\\n' \"$@\" > '" + (tmp.path() / "opened").string() + "'\n/bin/sleep 1\n");
    for (const auto& c : cases) {
        fs::remove(record);
        auto answer = open_workstation_stream_in(pages, c.url, c.user, c.password);
        if (!c.error.empty()) {
            EXPECT_EQ(answer.error, c.error);
            continue;
        }
        ASSERT_TRUE(answer.ok) << answer.error.value_or("");
        const std::string opened = wait_for_file(tmp.path() / "opened");
        ASSERT_TRUE(opened.starts_with("file://" + pages.string() + "/stream-")) << opened;
        EXPECT_EQ(command_lines_holding(c.password == "p" ? "u:p@" : "p%40ss"), std::vector<std::string>{});
        const fs::path page = opened.substr(7, opened.size() - 8);
        EXPECT_EQ(fs::status(page).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_NE(read_file(page).find("content=\"0;url=" + c.opened + "\""), std::string::npos) << read_file(page);
        fs::remove(tmp.path() / "opened");
    }
    // Through the command table, into the application's data folder.
    ScopedEnv data("XDG_DATA_HOME", (tmp.path() / "data").string());
    auto answer = table.call("open_workstation_stream",
                             {{"streamUrl", "https://ws.example.com/"}, {"user", "u"}, {"password", "p"}}, scheduler);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->dump(), R"({"ok":true,"error":null,"sshAlias":null})");
    EXPECT_TRUE(wait_for_file(tmp.path() / "opened").starts_with("file://")) << read_file(tmp.path() / "opened");
}

TEST_F(RemoteLauncherTest, StreamWithoutABrowserOpenerKeepsThePasswordOut) {
    ScopedEnv data("XDG_DATA_HOME", (tmp.path() / "data").string());
    auto out = open_workstation_stream("https://ws.example.com/", "u", "hunter2");
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(out.error->starts_with("couldn't open browser: ")) << *out.error;
    EXPECT_EQ(out.error->find("hunter2"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(tmp.path() / "data" / "app.velotrix.desktop" / "stream-pages"))
        << "the page of a stream that did not open is removed";
}

TEST_F(RemoteLauncherTest, NotebookNeedsJupyterLab) {
    auto out = launch_buyer_notebook_from(tmp.path().string(), "https://nb.example", "TOKEN");
    EXPECT_EQ(out.to_json().dump(),
              "{\"ok\":false,\"pid\":null,\"error\":\"JupyterLab isn't installed (or not found). Install it: pip3 "
              "install jupyterlab \xE2\x80\x94 then click Reopen.\"}");
}

TEST_F(RemoteLauncherTest, NotebookStartsTheLauncherWithThePythonThatHasJupyterLab) {
    write_script(bin / "python3", "#!/bin/sh\nexit 1\n");
    write_script(bin / "python",
                 "#!/bin/sh\n[ \"$1\" = -c ] && { echo ok; exit 0; }\nIFS= read -r line\n"
                 "{ printf '%s\\n' \"$@\"; echo \"stdin=$line\"; } > '" +
                     record.string() + ".tmp'\n/bin/mv '" + record.string() + ".tmp' '" + record.string() +
                     "'\n/bin/sleep 1\n");
    const fs::path res = tmp.path() / "res";
    write_file(res / "_up_" / "tunnel" / "buyer_launch.py", "");
    auto out = launch_buyer_notebook_from(res.string(), "https://nb.example/gw", "GATEWAY-TOKEN");
    ASSERT_TRUE(out.ok) << out.error.value_or("");
    EXPECT_GT(out.pid.value_or(0), 0);
    EXPECT_EQ(wait_for_file(record), (res / "_up_" / "tunnel" / "buyer_launch.py").string() +
                                         "\n--url\nhttps://nb.example/gw\n--token-stdin\nstdin=GATEWAY-TOKEN\n");
    EXPECT_EQ(command_lines_holding("GATEWAY-TOKEN"), std::vector<std::string>{});

    // The first candidate wins when several exist.
    fs::remove(record);
    write_file(res / "tunnel" / "buyer_launch.py", "");
    ASSERT_TRUE(launch_buyer_notebook_from(res.string(), "https://nb.example/gw", "TOKEN").ok);
    EXPECT_TRUE(wait_for_file(record).starts_with((res / "tunnel" / "buyer_launch.py").string() + "\n"));
}

// An installed program runs from <prefix>/bin with its scripts in <prefix>/share/velotrix/tunnel.
TEST_F(RemoteLauncherTest, NotebookFindsTheLauncherOfAnInstalledProgram) {
    recorder("python3", "[ \"$1\" = -c ] && { echo ok; exit 0; }\n");
    const fs::path prefix = tmp.path() / "usr";
    write_file(prefix / "share" / "velotrix" / "tunnel" / "buyer_launch.py", "");
    fs::create_directories(prefix / "bin");
    auto out = launch_buyer_notebook_from((prefix / "bin").string(), "https://nb.example/gw", "TOKEN");
    ASSERT_TRUE(out.ok) << out.error.value_or("");
    EXPECT_TRUE(wait_for_file(record).starts_with(
        (prefix / "bin" / ".." / "share" / "velotrix" / "tunnel" / "buyer_launch.py").lexically_normal().string() +
        "\n"));
}

TEST_F(RemoteLauncherTest, NotebookWithoutLauncherListsEveryPlaceTried) {
    write_script(bin / "python3", "#!/bin/sh\necho ok\n");
    const fs::path cwd = tmp.path() / "a" / "b";
    fs::create_directories(cwd);
    const fs::path old = fs::current_path();
    fs::current_path(cwd);
    auto out = launch_buyer_notebook_from("/opt/velotrix", "https://nb.example", "TOKEN");
    fs::current_path(old);
    EXPECT_EQ(out.error,
              "buyer launcher not found. resource_dir=/opt/velotrix \xC2\xB7 tried: "
              "/opt/velotrix/tunnel/buyer_launch.py | /opt/velotrix/buyer_launch.py | "
              "/opt/share/velotrix/tunnel/buyer_launch.py | /opt/share/velotrix/buyer_launch.py | "
              "/opt/velotrix/_up_/tunnel/buyer_launch.py | /opt/velotrix/_up_/_up_/tunnel/buyer_launch.py | "
              "../tunnel/buyer_launch.py | ../../tunnel/buyer_launch.py");
}

// The launcher script itself, with a stand-in "jupyterlab" module that reports how it was started.
TEST(BuyerLaunchScript, StartsJupyterLabAgainstTheGateway) {
    TempDir tmp;
    const fs::path report = tmp.path() / "report.json";
    write_file(tmp.path() / "mods" / "jupyterlab" / "__init__.py", "");
    write_file(tmp.path() / "mods" / "jupyterlab" / "__main__.py",
               "import json, os, sys\n"
               "json.dump({'argv': sys.argv[1:], 'url': os.environ.get('JUPYTER_GATEWAY_URL'),\n"
               "           'token': os.environ.get('JUPYTER_GATEWAY_AUTH_TOKEN')}, open(" +
                   json::Json(report.string()).dump() + ", 'w'))\n");
    platform::ProcessOptions options;
    options.argv = {"python3", VELOTRIX_SOURCE_DIR "/tunnel/buyer_launch.py",
                    "--url",   "https://nb.example/gw/",
                    "--token", "s3cret"};
    options.env = {{"PYTHONPATH", (tmp.path() / "mods").string()}};
    auto run = platform::run(options);
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->status.success()) << run->err;
    auto seen = json::Json::parse(read_file(report));
    EXPECT_EQ(seen["url"], "https://nb.example/gw");
    EXPECT_EQ(seen["token"], "s3cret");
    EXPECT_EQ(seen["argv"].dump().find("s3cret"), std::string::npos);

    // The form the program uses: the token on standard input.
    options.argv = {"python3", VELOTRIX_SOURCE_DIR "/tunnel/buyer_launch.py", "--url", "https://nb.example/gw",
                    "--token-stdin"};
    options.in = platform::Stdin::Pipe;
    auto piped = platform::Process::start(options);
    ASSERT_TRUE(piped);
    ASSERT_TRUE(piped->write_stdin("from-stdin\n"));
    piped->close_stdin();
    auto piped_run = piped->wait();
    ASSERT_TRUE(piped_run && piped_run->status.success()) << (piped_run ? piped_run->err : piped_run.error());
    EXPECT_EQ(json::Json::parse(read_file(report))["token"], "from-stdin");
    options.in = platform::Stdin::Null;

    options.argv = {"python3", VELOTRIX_SOURCE_DIR "/tunnel/buyer_launch.py", "--token", "s3cret"};
    auto missing = platform::run(options);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->status.success());
}

}  // namespace
}  // namespace velotrix::remote
