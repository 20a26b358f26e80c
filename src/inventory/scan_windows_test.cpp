// The machine scan on Windows, with the fake console tool standing in for nvidia-smi.exe and
// wmic.exe, alone on PATH. The test prefix says "Windows 10 Pro" on build 22631.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "inventory/commands.hpp"
#include "inventory/scan.hpp"
#include "dispatch/command_table.hpp"

namespace velotrix::inventory {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own as the whole PATH and puts the old value back afterwards.
// The wide-character calls keep a path intact that the narrow code page can't express.
class WindowsFakeTools : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() / (std::string("velotrix-scan-") + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        if (const wchar_t* p = _wgetenv(L"PATH")) old_path_ = p;
        _wputenv_s(L"PATH", dir_.wstring().c_str());
    }
    void TearDown() override {
        _wputenv_s(L"PATH", old_path_.c_str());
        // With an error code, a file that can't be deleted, such as a program still in use,
        // doesn't throw out of TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // The tool refuses arguments other than the real tool's, so a wrong call shows as no cards.
    void tool(const std::string& name, const std::string& args, const std::string& out, int code = 0) {
        // One program plays both tools. Its expected arguments, output and exit code are stored
        // under the tool's own name, so the two copies can share a folder.
        fs::copy_file(VELOTRIX_FAKE_TOOL, dir_ / (name + ".exe"));
        std::ofstream(dir_ / (name + ".args"), std::ios::binary) << args;
        // Binary mode matters here: text mode would turn each line feed into a carriage return and
        // line feed and change the line ends under test.
        std::ofstream(dir_ / (name + ".out"), std::ios::binary) << out;
        std::ofstream(dir_ / (name + ".code"), std::ios::binary) << code;
    }
    void nvidia_smi(const std::string& out, int code = 0) {
        tool("nvidia-smi", "--query-gpu=name,memory.total,driver_version --format=csv,noheader,nounits", out, code);
    }
    void wmic(const std::string& out, int code = 0) {
        tool("wmic", "path win32_VideoController get Name,AdapterRAM,DriverVersion /format:csv", out, code);
    }

    fs::path dir_;
    std::wstring old_path_;
};

// The output itself, since it goes into a file and no shell reads it.
const char* kWmicIntel =
    "\r\r\nNode,AdapterRAM,DriverVersion,Name\r\r\nPC,4293918720,31.0.101.4502,Intel(R) UHD Graphics 770\r\r\n";

TEST_F(WindowsFakeTools, NvidiaSmiWins) {
    nvidia_smi("NVIDIA GeForce RTX 4090, 24564, 551.86\r\n");
    wmic(kWmicIntel);
    auto gpus = detect_gpus();
    ASSERT_EQ(gpus.size(), 1u);
    EXPECT_EQ(gpus[0].name, "NVIDIA GeForce RTX 4090");
    EXPECT_EQ(gpus[0].vramMb, 24564u);
    EXPECT_EQ(gpus[0].source, "nvidia-smi");
}

TEST_F(WindowsFakeTools, WmicWhenNvidiaSmiFails) {
    // A readable card with exit code 9: the failed run must be ignored and wmic asked instead.
    nvidia_smi("NVIDIA GeForce RTX 4090, 24564, 551.86\r\n", 9);
    wmic(kWmicIntel);
    auto gpus = detect_gpus();
    ASSERT_EQ(gpus.size(), 1u);
    EXPECT_EQ(gpus[0].name, "Intel(R) UHD Graphics 770");
    EXPECT_EQ(gpus[0].vramMb, 4095u);
    EXPECT_EQ(gpus[0].source, "wmic");
}

TEST_F(WindowsFakeTools, NoCardsWhenBothToolsFail) {
    nvidia_smi("", 1);
    // The row would parse as a card, so an empty result shows that output with a failing exit code
    // is dropped.
    wmic("Node,AdapterRAM,DriverVersion,Name\r\nPC,1,2,Radeon\r\n", 2);
    EXPECT_TRUE(detect_gpus().empty());
}

TEST_F(WindowsFakeTools, ScanCommandReportsWindowsAndThePrefixVersion) {
    // No nvidia-smi is created, so both cards come from wmic. The second has 25753026560 bytes,
    // too many for 32 bits, which is 24560 MiB.
    wmic(std::string(kWmicIntel) + "PC,25753026560,551.86,NVIDIA GeForce RTX 4090\r\n");
    dispatch::CommandTable table;
    register_commands(table);
    dispatch::InlineScheduler scheduler{1};
    auto r = table.call("scan_system", Json::object(), scheduler);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["os"], "windows");
    // The prefix's product name says 10, but build 22631 belongs to Windows 11, so the version has
    // to follow the build number and keep the edition word.
    EXPECT_EQ((*r)["osVersion"], "Windows 11 Pro");
    ASSERT_EQ((*r)["gpus"].size(), 2u);
    EXPECT_EQ((*r)["gpus"][1]["vramMb"], 24560);
    EXPECT_EQ((*r)["renderCapable"], true);
}

}  // namespace
}  // namespace velotrix::inventory
