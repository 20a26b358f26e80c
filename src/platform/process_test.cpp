/*
 * Exercises the process layer with real children such as python3, sh and sleep, checking captured
 * output, exit and signal statuses, input, environment, working folder and detaching. Outcomes
 * that arrive on their own time are polled for with short sleeps. One test starts this same
 * executable again as the program to be killed: an environment variable selects that role, and a
 * file carries the pids back to the outer run.
 */
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/sysinfo.hpp"

namespace velotrix::platform {
namespace {

// Each stream gets 4000 lines of 101 bytes, 404000 in all. Reading one stream to its end before
// the other would leave the child stuck on the full pipe.
TEST(Process, CapturesBothStreamsOfAChattyChildWithoutDeadlock) {
    // Far more than a pipe buffer on each stream, interleaved.
    auto out = run({.argv = {"python3", "-c",
                             "import sys\n"
                             "for i in range(4000):\n"
                             "    sys.stdout.write('o'*100+'\\n'); sys.stderr.write('e'*100+'\\n')\n"
                             "sys.exit(3)"}});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->out.size(), 4000u * 101);
    EXPECT_EQ(out->err.size(), 4000u * 101);
    EXPECT_FALSE(out->status.success());
    EXPECT_EQ(out->status.code, 3);
    EXPECT_EQ(out->status.describe(), "exit status: 3");
}

// A child that never stops talking keeps only the end of what it said.
TEST(Process, CapturedOutputKeepsItsLastPartAtTheLimit) {
    // Each stream carries 80 blocks of 65536 bytes, a little over five times the limit of 1048576.
    // That passes twice the limit, so the buffer is cut while reading, and the exact size below
    // depends on the final trim in wait.
    auto out = run({.argv = {"python3", "-c",
                             "import sys\n"
                             "for i in range(80):\n"
                             "    sys.stdout.write('o' * 65536); sys.stderr.write('e' * 65536)\n"
                             "sys.stdout.write('END\\n'); sys.stderr.write('last line\\n')"},
                    .capture_limit = 1 << 20});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->out.size(), 1u << 20);
    EXPECT_TRUE(out->out.ends_with("oooEND\n"));
    EXPECT_TRUE(out->err.ends_with("eeelast line\n"));
    EXPECT_TRUE(out->out_cut);
    EXPECT_TRUE(out->err_cut);

    // Output under the limit must come back whole and not be marked as cut.
    auto small = run({.argv = {"echo", "fits"}, .capture_limit = 1 << 20});
    ASSERT_TRUE(small);
    EXPECT_EQ(small->out, "fits\n");
    EXPECT_FALSE(small->out_cut);
}

// At the program's end, children that running commands still wait for are ended, so those
// commands return; detached children are left alone.
TEST(Process, EndRunningChildrenEndsOwnedOnesOnly) {
    auto detached = spawn_detached({.argv = {"sleep", "30"}});
    ASSERT_TRUE(detached);
    std::expected<Output, std::string> waited;
    std::atomic<bool> done{false};
    std::thread command([&] {
        waited = run({.argv = {"sleep", "30"}});
        done = true;
    });
    // Repeated because the first calls may come before the other thread has registered its child;
    // a single early call would leave run waiting out the 30 seconds.
    while (!done) {
        end_running_children();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    command.join();
    ASSERT_TRUE(waited);
    EXPECT_EQ(waited->status.signal, 9);
    // Signal 0 delivers nothing and just tells whether the pid exists, so 0 means the detached
    // child was spared.
    EXPECT_EQ(::kill(*detached, 0), 0);
    ::kill(*detached, SIGKILL);
}

TEST(Process, StartFailureIsKeptApartFromNonZeroExit) {
    // A bare name fails in the PATH search and a path fails in stat, both before any fork. The
    // program `false` does start, so its result holds a value with code 1.
    auto missing = run({.argv = {"velotrix-no-such-program"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    auto missing_path = run({.argv = {"/nonexistent/bin/tool"}});
    ASSERT_FALSE(missing_path);
    auto failing = run({.argv = {"false"}});
    ASSERT_TRUE(failing);
    EXPECT_EQ(failing->status.code, 1);
}

TEST(Process, StdinEnvironmentAndWorkingFolder) {
    // cat has to see the end of its input before printf runs, so the text after the 'a's also
    // shows that close_stdin worked.
    auto p = Process::start({.argv = {"sh", "-c", "cat; printf '%s|%s' \"$VELOTRIX_T\" \"$(pwd)\""},
                             .in = Stdin::Pipe,
                             .env = {{"VELOTRIX_T", "x y"}},
                             .cwd = std::filesystem::path("/tmp")});
    ASSERT_TRUE(p) << p.error();
    // More than a pipe holds by default, and cat echoes it while it is being sent, so this would
    // hang if write_stdin did not read output as it writes.
    ASSERT_TRUE(p->write_stdin(std::string(200000, 'a')));
    p->close_stdin();
    auto out = p->wait();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->out, std::string(200000, 'a') + "x y|/tmp");
}

TEST(Process, DiscardedStreamsAndKill) {
    auto p = Process::start({.argv = {"sleep", "30"}, .out = Stream::Discard, .err = Stream::Discard});
    ASSERT_TRUE(p);
    // The child is still sleeping, so there is no status yet.
    EXPECT_FALSE(p->try_wait());
    p->kill();
    auto out = p->wait();
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->status.exited);
    EXPECT_EQ(out->status.describe(), "signal: 9 (SIGKILL)");
}

TEST(Process, TryWaitSeesExitAndDetachedChildOutlivesHandle) {
    auto p = Process::start({.argv = {"true"}});
    ASSERT_TRUE(p);
    std::optional<ExitStatus> st;
    // Polls for about 5 seconds at most.
    for (int i = 0; i < 500 && !st; ++i) {
        st = p->try_wait();
        if (!st) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->success());

    // The pid in the name keeps test runs going on at the same time apart.
    auto dir = std::filesystem::temp_directory_path() / ("velotrix-detach-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    // With sh -c the first argument after the script becomes $0, so the path needs no quoting
    // inside the script. The folder appears after the 0.2 second sleep, when the handle is already
    // gone.
    auto pid = spawn_detached({.argv = {"sh", "-c", "sleep 0.2; mkdir \"$0\"", dir.string()}});
    ASSERT_TRUE(pid) << pid.error();
    EXPECT_GT(*pid, 0);
    for (int i = 0; i < 300 && !std::filesystem::exists(dir); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(std::filesystem::exists(dir));
    std::filesystem::remove_all(dir);
    EXPECT_FALSE(spawn_detached({.argv = {"velotrix-no-such-program"}}));
}

// Whether the process runs: neither gone nor a zombie waiting for a parent to reap it.
bool running(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The line looks like "42 (name) S ...". The name may itself contain a bracket, so the last
    // one is searched for, and the state letter stands two places after it.
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// A program killed outright takes its children with it, also those started on a thread that has
// ended since (as a seller's chunk thread does), while children started in a session of their own
// are left running. This test runs itself as that program.
TEST(Process, ChildrenDieWithTheProgramKilledOutright) {
    // This branch runs in the inner program, where the variable is set; the outer test skips it.
    if (auto pid_file = env_var("VELOTRIX_TEST_CHILDREN_FILE")) {
        std::optional<Process> child;
        // The thread that asks for the child is joined at once, so the child would die here if its
        // life were tied to that thread.
        std::thread([&] { child.emplace(*Process::start({.argv = {"sleep", "60"}})); }).join();
        auto launcher = spawn_detached({.argv = {"sleep", "60"}});
        // Leaves time for such a death to happen before running() is sampled for the file.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Written under another name and then renamed, so the outer test, which polls for the
        // file, can't read it half written.
        std::ofstream(*pid_file + ".new") << child->pid() << " " << *launcher << " " << running(child->pid());
        std::filesystem::rename(*pid_file + ".new", *pid_file);
        std::this_thread::sleep_for(std::chrono::seconds(60));
        std::_Exit(0);
    }
    auto pid_file = std::filesystem::temp_directory_path() / ("velotrix-children-" + std::to_string(::getpid()));
    std::filesystem::remove(pid_file);
    // The filter makes the inner run execute just this test.
    auto program = Process::start(
        {.argv = {own_executable().string(), "--gtest_filter=Process.ChildrenDieWithTheProgramKilledOutright"},
         .out = Stream::Discard,
         .env = {{"VELOTRIX_TEST_CHILDREN_FILE", pid_file.string()}}});
    ASSERT_TRUE(program) << program.error();
    for (int i = 0; i < 500 && !std::filesystem::exists(pid_file); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The zeros remain if the file never appeared, and the assertions below then fail.
    int child = 0, launcher = 0, alive_after_its_thread = 0;
    std::ifstream(pid_file) >> child >> launcher >> alive_after_its_thread;
    std::filesystem::remove(pid_file);
    ASSERT_GT(child, 0);
    ASSERT_GT(launcher, 0);
    EXPECT_EQ(alive_after_its_thread, 1) << "the child died with the thread that started it";

    program->kill();
    ASSERT_TRUE(program->wait());
    // The kill reaches the child a moment after its parent ends, so up to about 5 seconds are
    // allowed.
    for (int i = 0; i < 250 && running(child); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(running(child)) << "the child outlived the program";
    EXPECT_TRUE(running(launcher)) << "a launcher is left running";
    ::kill(child, SIGKILL);
    ::kill(launcher, SIGKILL);
}

TEST(Process, FindOnPath) {
    EXPECT_TRUE(find_on_path("sh"));
    EXPECT_FALSE(find_on_path("velotrix-no-such-program"));
    EXPECT_FALSE(find_on_path(""));
}

}  // namespace
}  // namespace velotrix::platform
