/*
 * Checks on_battery against a real dbus-daemon and a fake UPower process. PrivateBus starts the
 * daemon and points VELOTRIX_UPOWER_BUS at it for as long as it lives, so on_battery has to be
 * called within its lifetime. One test covers both battery states, the other a bus without UPower
 * and then no bus.
 */
#include "platform/power.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/process.hpp"

namespace velotrix::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A private message bus of the test's own, named to the reader through VELOTRIX_UPOWER_BUS.
struct PrivateBus {
    fs::path dir;
    std::string address;
    std::optional<Process> daemon;

    PrivateBus() {
        // The process id keeps test programs running side by side apart; leftovers under the same
        // id are removed first.
        dir = fs::temp_directory_path() / ("velotrix-power-test-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        address = "unix:path=" + (dir / "bus").string();
        ProcessOptions options;
        options.argv = {VELOTRIX_DBUS_DAEMON, "--session", "--nofork", "--nopidfile", "--address=" + address};
        options.out = Stream::Discard;
        options.err = Stream::Discard;
        auto started = Process::start(options);
        if (started) daemon.emplace(std::move(*started));
        // Waits up to 2 s (200 times 10 ms) for the daemon to create its socket.
        for (int i = 0; i < 200 && !fs::exists(dir / "bus"); ++i) std::this_thread::sleep_for(10ms);
        ::setenv("VELOTRIX_UPOWER_BUS", address.c_str(), 1);
    }
    ~PrivateBus() {
        ::unsetenv("VELOTRIX_UPOWER_BUS");
        // The daemon is ended before its directory is removed.
        if (daemon) {
            daemon->kill();
            (void)daemon->wait();
        }
        // With an error code remove_all does not throw for a file it cannot delete; an exception
        // leaving a destructor would end the program.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    Process upower(const char* on_battery) {
        ProcessOptions options;
        options.argv = {VELOTRIX_FAKE_UPOWER, address, on_battery};
        options.out = Stream::Discard;
        options.err = Stream::Discard;
        return std::move(*Process::start(options));
    }
};

// The fake service needs a moment to take its name on the bus, so nullopt is retried every 20 ms
// until the limit.
std::optional<bool> answer_within(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (auto answer = on_battery()) return answer;
        std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
}

TEST(PowerSource, UPowerSaysWhetherTheMachineRunsOnItsBattery) {
    PrivateBus bus;
    ASSERT_TRUE(bus.daemon.has_value()) << "dbus-daemon did not start";
    for (const char* state : {"true", "false"}) {
        auto upower = bus.upower(state);
        // A missing answer fails for both states, because optional(false) is not equal to nullopt.
        EXPECT_EQ(answer_within(5s), std::optional<bool>(std::string(state) == "true")) << state;
        upower.kill();
        (void)upower.wait();
        // Gone from the bus before the next one takes the name.
        for (int i = 0; i < 200 && on_battery().has_value(); ++i) std::this_thread::sleep_for(10ms);
    }
}

TEST(PowerSource, WithoutUPowerNothingCanTell) {
    PrivateBus bus;
    ASSERT_TRUE(bus.daemon.has_value());
    EXPECT_EQ(on_battery(), std::nullopt) << "a bus without UPower";
    ::setenv("VELOTRIX_UPOWER_BUS", ("unix:path=" + (bus.dir / "no-bus").string()).c_str(), 1);
    // Nothing listens at that path, so connecting already fails.
    EXPECT_EQ(on_battery(), std::nullopt) << "no bus at all";
}

}  // namespace
}  // namespace velotrix::platform
