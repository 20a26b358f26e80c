// System information on Windows. The Wine prefix of the tests has "Windows 10 Pro" on build 22631
// written into its registry (scripts/wine-prefix.sh).
#include <gtest/gtest.h>

#include "build_config.hpp"
#include "platform/sysinfo.hpp"

namespace velotrix::platform {
namespace {

TEST(WindowsSysinfo, MachineFacts) {
    auto cpu = cpu_info();
    EXPECT_GE(cpu.logical, 1u);
    EXPECT_GE(cpu.physical, 1u);
    EXPECT_LE(cpu.physical, cpu.logical);
    EXPECT_FALSE(cpu.brand.empty());
    EXPECT_GT(total_memory_bytes(), 0u);
    EXPECT_STREQ(os_word(), "windows");
    EXPECT_STREQ(arch_word(), "x86_64");
    EXPECT_FALSE(host_name().empty());
    EXPECT_TRUE(std::filesystem::exists(executable_dir()));
    EXPECT_TRUE(std::filesystem::exists(home_dir()));
}

// Windows 11 still calls itself "Windows 10" in ProductName; the build number tells.
TEST(WindowsSysinfo, Build22631WithWindows10ProductIsWindows11) { EXPECT_EQ(os_version(), "Windows 11 Pro"); }

TEST(WindowsSysinfo, AppDataIsTheRoamingFolder) {
    auto dir = app_data_dir();
    EXPECT_EQ(dir.filename(), std::filesystem::path(config::identifier));
    EXPECT_EQ(dir.parent_path().filename(), std::filesystem::path("Roaming"));
}

TEST(WindowsSysinfo, BlenderPlacesStartInTheFoundationFolder) {
    auto places = blender_install_places();
    ASSERT_FALSE(places.empty());
    EXPECT_EQ(path_text(places.front()), "C:\\Program Files\\Blender Foundation\\Blender\\blender.exe");
}

}  // namespace
}  // namespace velotrix::platform
