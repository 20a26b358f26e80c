/*
 * Runs the tool search against small shell scripts placed first on PATH, so each test decides
 * which programs exist and how they exit. The fixture supplies the folder and the PATH; tests
 * rewrite a script midway to show that the next call sees the change. Results that depend on HOME
 * or on the real interpreters narrow the environment further.
 */
#include "remote/tools.hpp"

#include <gtest/gtest.h>

#include "remote/test_support.hpp"

namespace velotrix::remote {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_script;

// Fake tools only: the machine has no Docker engine and no cloudflared.
class RemoteToolsTest : public ::testing::Test {
protected:
    // The order of these three members matters: each initializer uses the one before it, and PATH
    // is restored before the folder is removed.
    TempDir tmp;
    std::filesystem::path bin = tmp.path() / "bin";
    // The system folders stay on PATH so that the real ssh is found.
    ScopedEnv path{"PATH", bin.string() + ":/usr/bin:/bin"};

    void tool(const std::string& name, const std::string& body) { write_script(bin / name, "#!/bin/sh\n" + body); }
};

TEST_F(RemoteToolsTest, PrerequisitesNeedBothDockerClientAndEngine) {
    tool("cloudflared", "exit 0\n");
    // Fails for "info" only, so the client is found while its engine appears to be down.
    tool("docker", "[ \"$1\" = info ] && { echo 'Cannot connect to the Docker daemon' >&2; exit 1; }\nexit 0\n");
    auto report = virtual_cuda_prerequisites();
    EXPECT_EQ(
        report.to_json().dump(),
        std::string(
            R"({"supported":true,"docker":false,"ssh":true,"cloudflared":true,"architecture":"x86_64","warning":null})"));
    EXPECT_EQ(check_docker_engine("docker").error(),
              "Docker is installed but its engine is not running. Cannot connect to the Docker daemon");

    tool("docker", "exit 0\n");
    EXPECT_TRUE(virtual_cuda_prerequisites().docker);
    EXPECT_EQ(find_docker(), "docker");
}

TEST_F(RemoteToolsTest, DockerEngineCheckReportsAClientThatCannotRun) {
    // The path names no file, so the launch itself fails and there is no exit status to judge.
    auto checked = check_docker_engine((bin / "missing-docker").string());
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().starts_with("could not run Docker: ")) << checked.error();
}

TEST_F(RemoteToolsTest, CliProbePassesOverFailingCandidates) {
    tool("gateway", "exit 3\n");
    // gateway exits with 3 and pycharm does not exist yet, so both kinds of failure are passed
    // over.
    EXPECT_FALSE(is_cli_installed({"gateway", "pycharm"}));
    tool("pycharm", "[ \"$1\" = --version ] && exit 0\nexit 1\n");
    EXPECT_TRUE(is_cli_installed({"gateway", "pycharm"}));
}

TEST_F(RemoteToolsTest, PythonMustImportTheModuleAndSayOk) {
    // Hides the machine's real interpreters. The fakes still run, since their shebang is an
    // absolute path and they use only shell builtins.
    ScopedEnv only_fakes("PATH", bin.string());
    tool("python3", "echo 'ModuleNotFoundError' >&2; exit 1\n");
    tool("python", "exit 0\n");  // imports, prints nothing
    EXPECT_FALSE(find_python_with_module("jupyterlab"));
    // $1 is "-c" and $2 the program text, so this fake answers only to the exact import statement.
    tool("python", "[ \"$2\" = \"import jupyterlab; print('ok')\" ] && echo ok\n");
    EXPECT_EQ(find_python_with_module("jupyterlab"), "python");
    // python still works at this point, so the result shows that python3 is preferred.
    tool("python3", "echo ok\n");
    EXPECT_EQ(find_python_with_module("jupyterlab"), "python3");
}

TEST_F(RemoteToolsTest, SshConfigCloudflaredSearch) {
    {
        // Without HOME the list has no per-user entry, which moves /usr/bin/cloudflared to second
        // from last.
        ScopedEnv home("HOME", std::nullopt);
        auto list = cloudflared_for_ssh_config_candidates();
        EXPECT_EQ(list.back(), "cloudflared");
        EXPECT_EQ(list[list.size() - 2], "/usr/bin/cloudflared");
        auto missing = find_cloudflared_for_ssh_config();
        ASSERT_FALSE(missing);
        EXPECT_EQ(
            missing.error(),
            "cloudflared not found (bundled copy missing) \xE2\x80\x94 reinstall Velotrix or install cloudflared");
    }
    ScopedEnv home("HOME", tmp.path().string());
    auto list = cloudflared_for_ssh_config_candidates();
    EXPECT_EQ(list[list.size() - 2], tmp.path().string() + "/.local/bin/cloudflared");
    write_script(tmp.path() / ".local/bin/cloudflared", "#!/bin/sh\nexit 0\n");
    // The script just written is the first candidate that works, so its full path is returned and
    // the bare name is not reached.
    EXPECT_EQ(find_cloudflared_for_ssh_config(), tmp.path().string() + "/.local/bin/cloudflared");
}

TEST(RemoteSplitCommandLine, SplitsOrFallsBackToPython) {
    struct Case {
        std::string text;
        std::string program;
        std::vector<std::string> args;
    } cases[] = {
        {"", "python", {}},
        {" \t\n", "python", {}},
        {"python3", "python3", {}},
        {"  py   -3\t-u ", "py", {"-3", "-u"}},
    };
    for (const auto& c : cases) {
        auto line = split_command_line(c.text);
        EXPECT_EQ(line.program, c.program) << c.text;
        EXPECT_EQ(line.args, c.args) << c.text;
    }
}

}  // namespace
}  // namespace velotrix::remote
