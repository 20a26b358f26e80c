/*
 * Checks the system queries on Linux. Facts that differ between machines are only held to bounds
 * and to each other, while the parsers get fixed texts with exact results. The memory test watches
 * one large block come and go in both the allocator's and the system's figures, and the last test
 * covers cutting a path's final component.
 */
#include "platform/sysinfo.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

namespace velotrix::platform {
namespace {

TEST(Sysinfo, MachineFacts) {
    auto cpu = cpu_info();
    EXPECT_GE(cpu.logical, 1u);
    EXPECT_GE(cpu.physical, 1u);
    // Several logical processors may share a core, never the other way round.
    EXPECT_LE(cpu.physical, cpu.logical);
    EXPECT_GT(total_memory_bytes(), 0u);
    EXPECT_STREQ(os_word(), "linux");
    EXPECT_FALSE(os_version().empty());
    EXPECT_EQ(os_version().find('"'), std::string::npos);
    EXPECT_FALSE(host_name().empty());
    EXPECT_TRUE(std::filesystem::exists(executable_dir()));
}

TEST(Sysinfo, OsReleaseNameIsEmptyWhenItCannotBeRead) {
    // The process id keeps test runs at the same time out of each other's folder.
    const auto dir = std::filesystem::temp_directory_path() / ("velotrix-os-release-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    struct Case {
        const char* text;
        std::string name;
    } cases[] = {
        {"NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
        {"PRETTY_NAME='Arch'\n", "Arch"},
        {"NAME=x\n", ""},
    };
    for (const auto& c : cases) {
        // The unnamed stream closes at the end of this statement, so the text is on file before it
        // is read; opening it again replaces the previous case.
        std::ofstream(dir / "os-release") << c.text;
        EXPECT_EQ(os_release_name(dir / "os-release"), c.name) << c.text;
    }
    EXPECT_EQ(os_release_name(dir / "missing"), "");
    std::filesystem::remove_all(dir);
}

TEST(Sysinfo, AnonymousMemory) {
    struct Case {
        const char* status;
        std::optional<std::uint64_t> bytes;
    } cases[] = {
        {"Name:\tx\nVmRSS:\t  9000 kB\nRssAnon:\t    1536 kB\nRssFile:\t 7 kB\n", 1536 * 1024},
        {"RssAnon:\t0 kB", 0},
        {"Name:\tx\nVmRSS:\t9000 kB\n", std::nullopt},
        {"RssAnon:\tlots kB\n", std::nullopt},
        {"RssAnon:\t12 MB\n", std::nullopt},
    };
    // The cases include a last line without a newline, a real zero as opposed to a missing line,
    // and a unit other than kB.
    for (const auto& c : cases) EXPECT_EQ(rss_anon_bytes(c.status), c.bytes) << c.status;

    ASSERT_TRUE(anonymous_memory_bytes());
    EXPECT_GT(*anonymous_memory_bytes(), 0u);
    // Eight megabytes in use show in the allocator's count (where it keeps one: a sanitizer's does
    // not) and, once touched, in the system's.
    const auto heap_before = heap_in_use_bytes();
    // Filling the block writes to each of its pages; memory that is only reserved would not count
    // as resident.
    std::vector<char> block(8 << 20, 'x');
    if (heap_before) {
        // value_or(0) makes a reading that has gone missing fail the check.
        EXPECT_GE(heap_in_use_bytes().value_or(0), *heap_before + block.size());
    }
    EXPECT_GE(*anonymous_memory_bytes(), block.size());
    // Swapping with an empty vector frees the memory right here; clear() would keep the capacity.
    std::vector<char>().swap(block);
    release_free_heap();
    if (heap_before) {
        // Allows up to 1 MiB of other allocations, far less than the 8 MiB that must be gone.
        EXPECT_LT(heap_in_use_bytes().value_or(0), *heap_before + (1 << 20));
    }
}

TEST(Sysinfo, AppDataFollowsXdgDataHome) {
    ::setenv("XDG_DATA_HOME", "/tmp/xdg-here", 1);
    // The identifier is joined directly to the variable's value; .local/share belongs only to the
    // fallback below.
    EXPECT_EQ(app_data_dir(), std::filesystem::path("/tmp/xdg-here/app.velotrix.desktop"));
    ::unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(app_data_dir(), home_dir() / ".local/share/app.velotrix.desktop");
}

}  // namespace
}  // namespace velotrix::platform

namespace velotrix::platform {
namespace {

// On Linux only "/" separates: a backslash is an ordinary character of a file name.
TEST(Sysinfo, LastPathComponentCutsAtSlashesOnly) {
    EXPECT_EQ(last_path_component("/home/ana/shot/tiny.blend"), "tiny.blend");
    // Both trailing slashes are dropped before the cut, otherwise the name would come out empty.
    EXPECT_EQ(last_path_component("shot/tiny.blend//"), "tiny.blend");
    EXPECT_EQ(last_path_component("tiny.blend"), "tiny.blend");
    EXPECT_EQ(last_path_component("D:\\Projects\\tiny.blend"), "D:\\Projects\\tiny.blend");
    // The drive rule applies only where a backslash separates too, so here this is an ordinary
    // name.
    EXPECT_EQ(last_path_component("D:"), "D:");
    // "//" shrinks to "/", since one character is always kept, and nothing follows that slash.
    for (std::string_view none : {"", "/", "//", "a/.", "a/..", "."}) EXPECT_EQ(last_path_component(none), "") << none;
}

}  // namespace
}  // namespace velotrix::platform
