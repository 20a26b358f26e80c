/*
 * Runs the interpreter search and the agent launch against shell scripts that pose as Python, in a
 * scratch folder with its own PATH and working directory. A started script writes what it received
 * into a record file named after its process id, and the tests wait for that file and compare it
 * line by line. The process checks read /proc, so they need Linux.
 */
#include "seller/kernel_agent.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/sysinfo.hpp"
#include "seller/commands.hpp"
#include "seller/test_support.hpp"
#include "dispatch/command_table.hpp"

namespace velotrix::seller {
namespace {

using namespace velotrix::seller::testing;

// Interpreter stand-ins: they answer the probe as told and, when started with a script, record
// their process id, KMP_DUPLICATE_LIB_OK, arguments and the first line of their input in
// $FAKE_PY_RECORDS/<pid>, then stay a second so their command line can be looked at.
std::string fake_python(const std::string& probe_reply, int probe_exit, bool launcher) {
    // The launcher form sees "-3" before "-c", as "py" does; anything else falls through to the
    // recording part.
    std::string probe = launcher ? "[ \"$1\" = -3 ] && [ \"$2\" = -c ]" : "[ \"$1\" = -c ]";
    // The record is written under a temporary name and then renamed, so a waiting test never reads
    // half of it. The tools have absolute paths because PATH holds only the fake interpreters.
    return "#!/bin/sh\nif " + probe + "; then echo '" + probe_reply + "'; exit " + std::to_string(probe_exit) +
           "; fi\n"
           "IFS= read -r line\n"
           "{ echo \"pid=$$\"; echo \"kmp=$KMP_DUPLICATE_LIB_OK\"; printf '%s\\n' \"$@\"; echo \"stdin=$line\"; } > "
           "\"$FAKE_PY_RECORDS/tmp.$$\"\n"
           "/bin/mv \"$FAKE_PY_RECORDS/tmp.$$\" \"$FAKE_PY_RECORDS/$$\"\n"
           "/bin/sleep 1\n";
}

// Every process's command line that holds `secret`.
std::vector<std::string> command_lines_holding(const std::string& secret) {
    // The arguments in a cmdline file are separated by null bytes, so a secret with blanks is
    // found only where it was passed within one argument.
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string cmdline = read_file(it->path() / "cmdline");
        if (cmdline.find(secret) != std::string::npos) found.push_back(it->path().filename().string());
    }
    return found;
}

// Enters a folder and returns to the previous one on destruction, since the working directory
// belongs to the whole process and would leak into later tests.
class ScopedCwd {
public:
    explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCwd() { fs::current_path(old_); }

private:
    fs::path old_;
};

// A folder layout where only the relative candidate "../../tunnel/seller_agent.py" exists, with
// PATH limited to the fake interpreters.
struct Launch {
    // The member order matters: the later paths and variables are built from dir, and destruction
    // runs backwards, leaving the working directory before the environment is restored.
    fs::path dir = test_dir();
    fs::path bin = dir / "bin";
    fs::path records = dir / "records";
    ScopedEnv path{"PATH", bin.string()};
    ScopedEnv records_env{"FAKE_PY_RECORDS", records.string()};
    // Optional because the folder can be entered only after the constructor body has created it.
    std::optional<ScopedCwd> cwd;

    explicit Launch(bool with_script = true) {
        fs::create_directories(bin);
        fs::create_directories(records);
        fs::create_directories(dir / "a" / "b");
        if (with_script) write_file(dir / "tunnel" / "seller_agent.py", "# agent\n");
        cwd.emplace(dir / "a" / "b");
    }

    std::vector<std::string> wait_for_record(int pid) const {
        // Waits at most 300 times 100 ms, about 30 seconds, for the agent to write its record.
        const fs::path file = records / std::to_string(pid);
        for (int i = 0; i < 300 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return read_lines(file);
    }
};

TEST(LaunchKernel, StartsTheAgentDetachedThroughThePyLauncher) {
    Launch launch;
    write_tool(launch.bin / "py", fake_python("ok", 0, true));
    write_tool(launch.bin / "python", fake_python("ok", 0, false));
    dispatch::CommandTable table;
    register_commands(table);
    dispatch::InlineScheduler scheduler;
    auto result =
        table.call("launch_kernel_cmd",
                   {{"sessionId", "nb-1"}, {"wsUrl", "wss://d.example/ws"}, {"token", "tok with blanks"}}, scheduler);
    ASSERT_TRUE(result) << result.error();
    ASSERT_EQ((*result)["ok"], true) << *result;
    EXPECT_EQ((*result)["error"], nullptr);
    const int pid = (*result)["pid"].get<int>();
    // "py" is tried first, so "-3" leads the arguments. The pid line shows that the returned id is
    // that of the agent itself, and the blanks in the token show that its line arrives whole.
    const std::vector<std::string> expected = {"pid=" + std::to_string(pid),
                                               "kmp=TRUE",
                                               "-3",
                                               "../../tunnel/seller_agent.py",
                                               "--session",
                                               "nb-1",
                                               "--ws",
                                               "wss://d.example/ws",
                                               "--token-stdin",
                                               "stdin=tok with blanks"};
    EXPECT_EQ(launch.wait_for_record(pid), expected);
    // The agent is still running: its command line (and every other) is free of the token.
    EXPECT_TRUE(fs::exists("/proc/" + std::to_string(pid)));
    EXPECT_EQ(command_lines_holding("tok with blanks"), std::vector<std::string>{});

    // A second call is a second agent.
    auto again = launch_kernel_cmd("nb-1", "wss://d.example/ws", "t");
    ASSERT_TRUE(again.ok);
    EXPECT_NE(*again.pid, pid);
    // Ten lines again: pid, kmp, seven arguments and the input line.
    EXPECT_EQ(launch.wait_for_record(*again.pid).size(), 10u);
}

// "py" fails in each case, so the choice falls to "python" unless its reply or exit code rules it
// out. "ok-ish" passes because the probe looks for "ok" anywhere in the output.
TEST(LaunchKernel, SkipsInterpretersThatDoNotAnswerOk) {
    struct Case {
        std::string python_reply;
        int python_exit;
        std::optional<std::string> chosen;
    };
    const Case cases[] = {
        {"ok", 0, "python"},
        {"ok", 1, "python3"},
        {"nope", 0, "python3"},
        {"ok-ish", 0, "python"},
    };
    for (const auto& c : cases) {
        Launch launch;
        write_tool(launch.bin / "py", "#!/bin/sh\nexit 1\n");
        write_tool(launch.bin / "python", fake_python(c.python_reply, c.python_exit, false));
        write_tool(launch.bin / "python3", fake_python("ok", 0, false));
        EXPECT_EQ(find_python3(), c.chosen) << c.python_reply << " " << c.python_exit;
    }
}

TEST(LaunchKernel, Refusals) {
    {
        // The script exists here but the bin folder is empty, so the interpreter search fails
        // first.
        Launch launch;
        auto outcome = launch_kernel_cmd("s", "ws://x", "secret-token");
        EXPECT_EQ(json::compact(outcome.to_json()),
                  R"({"ok":false,"pid":null,"error":"Python not found. Install Python 3 + `pip install jupyter_client )"
                  R"(websocket-client torch` to share your GPU for notebooks."})");
    }
    {
        // Now an interpreter answers, but no script was written, so the launch stops at the second
        // check.
        Launch launch(false);
        write_tool(launch.bin / "python3", fake_python("ok", 0, false));
        auto outcome = launch_kernel_cmd("s", "ws://x", "secret-token");
        EXPECT_EQ(json::compact(outcome.to_json()),
                  R"({"ok":false,"pid":null,"error":"kernel agent script not found in app resources"})");
    }
}

// The order is part of the contract: the first existing file wins, so a script beside the
// executable goes before an installed one, and both before the working directory's.
TEST(LaunchKernel, ScriptCandidatesStartAtTheResourceDirectories) {
    const std::string exe_dir = platform::executable_dir().string();
    const std::string share = (platform::executable_dir().parent_path() / "share" / "velotrix").string();
    const std::vector<std::string> expected = {exe_dir + "/tunnel/seller_agent.py", exe_dir + "/seller_agent.py",
                                               share + "/tunnel/seller_agent.py",   share + "/seller_agent.py",
                                               "../tunnel/seller_agent.py",         "../../tunnel/seller_agent.py"};
    EXPECT_EQ(agent_script_candidates(), expected);
}

}  // namespace
}  // namespace velotrix::seller
