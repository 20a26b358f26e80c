// Child processes on Windows, against the fake console tool built with the tests.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/process.hpp"
#include "platform/sysinfo.hpp"

namespace velotrix::platform {
namespace {

namespace fs = std::filesystem;

// Gives each test its own folder, named after the process id and the test, so runs at the same
// time share no files. The tool is copied in because configure() puts its settings beside it.
class WindowsProcess : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("velotrix-process-" + std::to_string(GetCurrentProcessId()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A run that crashed never reached TearDown, and process ids come round again, so old
        // settings could still lie here.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        fs::copy_file(VELOTRIX_FAKE_TOOL, tool(), fs::copy_options::overwrite_existing);
    }
    void TearDown() override {
        // The error_code overload does not throw. Windows refuses to delete the file of a running
        // program, such as a detached child that is still exiting.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    fs::path tool() const { return dir_ / "tool.exe"; }
    void configure(const char* ext, const std::string& text) const {
        // Writes a sibling of the tool, so ".out" gives tool.out. The stream is a temporary that
        // closes at the end of the statement, before any child starts.
        std::ofstream(fs::path(tool()).replace_extension(ext), std::ios::binary) << text;
    }
    std::string tool_arg() const { return path_text(tool()); }

    fs::path dir_;
};

// Splits text in which each item ends with a NUL, so "a\0\0b\0" gives "a", "" and "b". Bytes after
// the last NUL are dropped, and an unterminated item then shows up as a missing one.
std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\0') {
            out.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// Each argument must reach the child exactly as given, by the rules its C runtime splits the
// command line with: blanks, quotes, and backslashes (which only count before a quote).
TEST_F(WindowsProcess, ArgumentsArriveExactlyAsGiven) {
    // The value a\\"b needs five backslashes before its quote on the command line, two for each of
    // its own and one for the quote, while a\\b needs no doubling. A value with blanks that ends
    // in a backslash needs that one doubled too, or it would escape the closing quote.
    const std::vector<std::string> table = {
        "plain",
        "two words",
        "",
        "quote\"inside",
        "\"quoted\"",
        "trailing\\",
        "trailing blank and backslash \\",
        "C:\\Program Files\\Blender Foundation\\",
        "\\\\server\\share\\",
        "a\\\\\"b",
        "a\\\\b",
        "tab\there",
        "new\nline",
        "Zürich – 東京 €",
        "%PATH%",
        "& | < > ^",
    };
    std::vector<std::string> argv = {tool_arg()};
    argv.insert(argv.end(), table.begin(), table.end());
    auto out = run({.argv = argv, .env = {{"VELOTRIX_FAKE_ARGS", "1"}}});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(split_nul(out->out), table);
}

// The child fills both pipes, so reading one stream to its end before the other would leave parent
// and child waiting for each other.
TEST_F(WindowsProcess, CapturesBothLargeStreamsWithoutDeadlockAndTheExitStatus) {
    // Far more than a pipe buffer on each stream.
    configure(".out", std::string(3 << 20, 'o'));
    configure(".err", std::string(3 << 20, 'e'));
    configure(".code", "3");
    auto out = run({.argv = {tool_arg()}});
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->out, std::string(3 << 20, 'o'));
    EXPECT_EQ(out->err, std::string(3 << 20, 'e'));
    EXPECT_EQ(out->status.code, 3);
    EXPECT_FALSE(out->status.success());
    EXPECT_EQ(out->status.describe(), "exit status: 3");

    // The child writes 3145728 bytes and 1048576 are kept. Reaching the limit still gives a
    // result, marked by out_cut, and not an error.
    auto limited = run({.argv = {tool_arg()}, .capture_limit = 1 << 20});
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->out.size(), 1u << 20);
    EXPECT_TRUE(limited->out_cut);
}

TEST_F(WindowsProcess, DiscardedStreamsStdinEnvironmentAndWorkingFolder) {
    configure(".err", "noise");
    auto p = Process::start({.argv = {tool_arg()},
                             .err = Stream::Discard,
                             .in = Stdin::Pipe,
                             .env = {{"VELOTRIX_FAKE_STDIN", "1"}, {"VELOTRIX_FAKE_CWD", "1"}},
                             .cwd = dir_});
    ASSERT_TRUE(p) << p.error();
    ASSERT_TRUE(p->write_stdin(std::string(200000, 'a')));
    // Closing the pipe is what gives the child its end of input. Without it, a child that reads to
    // the end would not finish, and neither would wait().
    p->close_stdin();
    auto out = p->wait();
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(out->out, std::string(200000, 'a') + path_text(dir_));
    EXPECT_EQ(out->err, "");
}

TEST_F(WindowsProcess, MissingProgramIsAStartFailure) {
    auto missing = run({.argv = {"velotrix-no-such-program"}});
    ASSERT_FALSE(missing);
    // Error 2 is ERROR_FILE_NOT_FOUND, so the message must carry the system's own code.
    EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
    EXPECT_FALSE(run({.argv = {path_text(dir_ / "absent.exe")}}));
    EXPECT_FALSE(spawn_detached({.argv = {"velotrix-no-such-program"}}));
}

TEST_F(WindowsProcess, KillTryWaitAndDetachedLaunch) {
    const auto started = dir_ / "started.txt";
    auto p =
        Process::start({.argv = {tool_arg()},
                        .env = {{"VELOTRIX_FAKE_STARTED", path_text(started)}, {"VELOTRIX_FAKE_SLEEP_MS", "30000"}}});
    ASSERT_TRUE(p) << p.error();
    EXPECT_FALSE(p->try_wait());
    // Waits at most 500 * 20 ms = 10 s, well within the child's 30 s sleep, so kill() meets a
    // child that is still running.
    for (int i = 0; i < 500 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    p->kill();
    // A killed child still gives a result; the kill shows in its status and not as an error of
    // wait().
    auto out = p->wait();
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->status.success());

    const auto marker = dir_ / "detached.txt";
    auto pid = spawn_detached(
        {.argv = {tool_arg()}, .env = {{"VELOTRIX_FAKE_SLEEP_MS", "200"}, {"VELOTRIX_FAKE_TOUCH", path_text(marker)}}});
    ASSERT_TRUE(pid) << pid.error();
    EXPECT_GT(*pid, 0);
    // spawn_detached() returns just a process id, so the marker file is the evidence that the
    // child ran. The limit is 300 * 20 ms = 6 s.
    for (int i = 0; i < 300 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(fs::exists(marker));
}

// Wine can hang a child ended while it is still starting up, so this waits until the child runs;
// ending children in the middle of their start is not shown here.
TEST_F(WindowsProcess, EndRunningChildrenEndsOwnedOnes) {
    std::expected<Output, std::string> waited;
    std::atomic<bool> done{false};
    const auto started = dir_ / "started.txt";
    // run() blocks until its child ends, so it needs a thread of its own. That thread writes
    // `waited`, which is read here only after join().
    std::thread command([&] {
        waited = run({.argv = {tool_arg()},
                      .env = {{"VELOTRIX_FAKE_STARTED", path_text(started)}, {"VELOTRIX_FAKE_SLEEP_MS", "30000"}}});
        done = true;
    });
    for (int i = 0; i < 500 && !fs::exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Repeating the call means that one made too early does not leave the test waiting out the
    // child's sleep.
    while (!done) {
        end_running_children();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    command.join();
    ASSERT_TRUE(waited) << waited.error();
    EXPECT_FALSE(waited->status.success());
}

TEST_F(WindowsProcess, FindOnPathAddsExecutableExtensions) {
    std::wstring old_path = _wgetenv(L"PATH") ? _wgetenv(L"PATH") : L"";
    // The test folder goes first, so another tool.exe further along PATH cannot be found instead.
    _wputenv_s(L"PATH", (dir_.wstring() + L";" + old_path).c_str());
    auto found = find_on_path("tool");
    // Restored before the first ASSERT, which leaves the test on failure and would pass the
    // changed PATH on to later tests.
    _wputenv_s(L"PATH", old_path.c_str());
    ASSERT_TRUE(found);
    // Compares the files and not the spelling, since the extension that was added may differ in
    // case.
    EXPECT_EQ(fs::equivalent(*found, tool()), true);
    EXPECT_FALSE(find_on_path("velotrix-no-such-program"));
    EXPECT_FALSE(find_on_path(""));
    EXPECT_TRUE(find_on_path(tool_arg()));
}

}  // namespace
}  // namespace velotrix::platform
