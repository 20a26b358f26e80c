// Runs the built program's command line as a user or script would.
#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "shell/runner.hpp"

namespace velotrix::shell {
namespace {

platform::Output velotrix(std::vector<std::string> args, std::string input = {}) {
    args.insert(args.begin(), VELOTRIX_EXE);
    auto p = platform::Process::start({.argv = args, .in = platform::Stdin::Pipe});
    EXPECT_TRUE(p) << p.error();
    if (!input.empty()) {
        EXPECT_TRUE(p->write_stdin(input));
    }
    p->close_stdin();
    auto out = p->wait();
    EXPECT_TRUE(out);
    return *out;
}

TEST(Runner, VersionAndUsage) {
    auto v = velotrix({"--version"});
    EXPECT_EQ(v.out, "0.1.5\n");
    auto bad = velotrix({"invoke", "scan_system", "[1]"});
    EXPECT_EQ(bad.status.code, 2);
    EXPECT_NE(bad.err.find("usage"), std::string::npos);
    EXPECT_EQ(velotrix({"invoke", "scan_system", "{not json"}).status.code, 2);
    EXPECT_EQ(velotrix({"invoke"}).status.code, 2);
}

#ifdef __linux__
// The web engine and its toolkit load only when a window opens: a command line, a script calling
// `invoke` or a host running `seller` pays for none of their libraries. The loader lists every
// file it maps, at start and later.
TEST(Runner, CommandsWithoutAWindowLoadNoWebEngine) {
    const std::vector<std::vector<std::string>> runs = {
        {"--version"}, {"--help"}, {"invoke", "scan_system"}, {"seller", "--help"}};
    for (const auto& run : runs) {
        std::vector<std::string> argv = {VELOTRIX_EXE};
        argv.insert(argv.end(), run.begin(), run.end());
        auto out = platform::run({.argv = argv, .env = {{"LD_DEBUG", "files"}}});
        ASSERT_TRUE(out) << out.error();
        ASSERT_NE(out->err.find("file=libc.so.6"), std::string::npos) << "the loader said nothing";
        for (const char* library : {"libwebkit2gtk", "libjavascriptcoregtk", "libgtk-3", "libgdk-3", "libsoup"})
            EXPECT_EQ(out->err.find(library), std::string::npos) << run.front() << " loaded " << library;
    }
}
#endif

// A reader that goes away (a closed pipe) makes writes fail; it must not end the program by a signal.
TEST(Runner, AClosedOutputPipeIsAWriteErrorNotTheEnd) {
    auto p = platform::run({.argv = {"python3", "-c",
                                     "import os, subprocess, sys\n"
                                     "r, w = os.pipe(); os.close(r)\n"
                                     "print(subprocess.run([sys.argv[1], '--version'], stdout=w).returncode)",
                                     VELOTRIX_EXE}});
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->out, "0\n") << p->err;
}

// A session that lives as long as the program cannot outlive a one-shot run: refused before it
// starts anything.
TEST(Runner, RefusesCommandsWhoseSessionWouldOutliveIt) {
    auto r = velotrix({"invoke", "start_virtual_cuda", "{}"});
    EXPECT_EQ(r.status.code, 1);
    EXPECT_EQ(r.err,
              "velotrix invoke: start_virtual_cuda starts a session that lives as long as the program; start it from "
              "the Velotrix window\n");
    EXPECT_TRUE(r.out.empty());
}

TEST(Runner, UnknownCommandAndArgumentRefusals) {
    auto nf = velotrix({"invoke", "stop_virtual_cuda_nope", "{}"});
    EXPECT_EQ(nf.status.code, 1);
    EXPECT_EQ(nf.err, "Command stop_virtual_cuda_nope not found\n");
    EXPECT_TRUE(nf.out.empty());
}

TEST(Runner, RunsACommandWithArgumentsFromStdin) {
    auto r =
        velotrix({"invoke", "estimate_earnings", "-"},
                 R"({"vendor":"nvidia","name":"NVIDIA GeForce RTX 4090","idleHours":8,"demand":2,"earlyBird":false})");
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(r.out.front(), '{');
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);  // one compact line
    auto bad = velotrix({"invoke", "estimate_earnings", R"({"vendor":"nvidia"})"});
    EXPECT_EQ(bad.status.code, 1);
    EXPECT_EQ(
        bad.err,
        "invalid args `name` for command `estimate_earnings`: command estimate_earnings missing required key name\n");
}

}  // namespace
}  // namespace velotrix::shell

namespace velotrix::shell {
namespace {

TEST(Runner, ProgressLineOfEachPhase) {
    using namespace std::chrono_literals;
    const struct {
        json::Json payload;
        std::chrono::steady_clock::duration elapsed;
        std::string line;
    } cases[] = {
        {{{"phase", "upload"}, {"done", 1u << 30}, {"total", 4ull << 30}, {"bytes", 1u << 30}},
         10s,
         "upload 1.0 GiB/4.0 GiB 25% · 102.4 MiB/s · 30s left"},
        {{{"phase", "download"}, {"done", 250u}, {"total", 1000u}, {"bytes", 5u << 20}},
         2min,
         "download 250/1000 frames 25% · 5.0 MiB · 42.7 KiB/s · 6m 0s left"},
        {{{"phase", "download"}, {"done", 1000u}, {"total", 1000u}, {"bytes", 0u}},
         0s,
         "download 1000/1000 frames 100% · 0 B"},
        {{{"phase", "upload"}, {"done", 0u}, {"total", 0u}, {"bytes", 0u}}, 1s, "upload 0 B/0 B"},
        {{{"phase", "pack"}, {"done", 0u}, {"total", 1u}, {"bytes", 0u}}, 1s, "packing the scene's files"},
        {{{"phase", "pack"}, {"done", 1u}, {"total", 1u}, {"bytes", 0u}}, 4s, "packed the scene's files"},
        {{{"what", "else"}}, 1s, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(progress_line(c.payload, c.elapsed), c.line);
    }
}

}  // namespace
}  // namespace velotrix::shell
