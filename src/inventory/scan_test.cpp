/*
 * Tests the scan at three levels: the vendor and parser functions on literal text, detect_gpus
 * with fake tools, and the whole scan, both directly and as a command. The fake tools are shell
 * scripts in a folder that replaces PATH for one test, so the code under test starts real
 * processes but meets only the scripts that test wrote. A tool that a test doesn't create is
 * simply not found, which is a case of its own.
 */
#include "inventory/scan.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "inventory/commands.hpp"

namespace velotrix::inventory {
namespace {

namespace fs = std::filesystem;

// Initialises by position, so the arguments must follow the member order of GpuInfo; swapping two
// strings there would still compile.
GpuInfo gpu(std::string name, std::string vendor, std::uint32_t vram, std::string driver, bool capable,
            std::string source) {
    return GpuInfo{std::move(name), std::move(vendor), vram, std::move(driver), capable, std::move(source)};
}

// Compares the JSON text of both lists, which covers all fields and the order of the cards, and
// shows both lists in full when they differ.
void expect_same(const std::vector<GpuInfo>& got, const std::vector<GpuInfo>& want) {
    Json g = Json::array(), w = Json::array();
    for (const auto& x : got) g.push_back(x.to_json());
    for (const auto& x : want) w.push_back(x.to_json());
    EXPECT_EQ(g.dump(), w.dump());
}

TEST(ClassifyVendor, FirstMatchingGroupDecides) {
    // Several rows contain needles of more than one group: "Radeon RTX hybrid" holds both "radeon"
    // and "rtx", and the nvidia group is tried first. "RX 580" matches through "rx " with its
    // blank.
    const std::pair<const char*, const char*> cases[] = {
        {"NVIDIA GeForce RTX 4090", "nvidia"},
        {"Quadro P2000", "nvidia"},
        {"Tesla T4", "nvidia"},
        {"AMD Radeon RX 7900 XTX", "amd"},
        {"FirePro W7100", "amd"},
        {"RX 580", "amd"},
        {"Radeon RTX hybrid", "nvidia"},
        {"Apple M2 Max", "apple"},
        {"Chip M3", "apple"},
        {"M1", "unknown"},  // the chip words need a leading blank
        {"Intel(R) UHD Graphics 770", "intel"},
        {"Iris Xe", "intel"},
        {"Arc A770", "intel"},
        {"Microsoft Basic Display Adapter", "unknown"},
        {"", "unknown"},
    };
    for (const auto& [name, vendor] : cases) EXPECT_EQ(classify_vendor(name), vendor) << name;
}

TEST(ParseNvidiaSmi, Outputs) {
    struct Case {
        const char* label;
        std::string output;
        std::vector<GpuInfo> want;
    };
    // Memory is read as a whole number or not at all: "+49140" is accepted, while "2GB", "-5" and
    // 4294967296, one above the 32-bit maximum, give 0. The card stays in the list in each case.
    // Cards "A" to "C" have an unknown vendor yet count as render-capable, because this tool
    // listed them.
    const Case cases[] = {
        {"one card",
         "NVIDIA GeForce RTX 4090, 24564, 551.86\n",
         {gpu("NVIDIA GeForce RTX 4090", "nvidia", 24564, "551.86", true, "nvidia-smi")}},
        {"name only", "Tesla T4\n", {gpu("Tesla T4", "nvidia", 0, "", true, "nvidia-smi")}},
        {"blank lines only", "\n  \r\n\t\n", {}},
        {"two cards, CRLF, blank line between, plus sign and junk memory",
         "RTX A6000, +49140, 535.1\r\n\r\nQuadro P400, 2GB, 535.1\r\n",
         {gpu("RTX A6000", "nvidia", 49140, "535.1", true, "nvidia-smi"),
          gpu("Quadro P400", "nvidia", 0, "535.1", true, "nvidia-smi")}},
        {"memory too large for 32 bits or negative",
         "A, 4294967296, 1\nB, -5, 2\nC, 4294967295, 3\n",
         {gpu("A", "unknown", 0, "1", true, "nvidia-smi"), gpu("B", "unknown", 0, "2", true, "nvidia-smi"),
          gpu("C", "unknown", 4294967295u, "3", true, "nvidia-smi")}},
        {"missing name", ", 8192, 550.0", {gpu("NVIDIA GPU", "nvidia", 8192, "550.0", true, "nvidia-smi")}},
        {"invalid UTF-8 is replaced",
         "GeForce \xFF\xC3, 1, 2\n",
         {gpu("GeForce \xEF\xBF\xBD\xEF\xBF\xBD", "nvidia", 1, "2", true, "nvidia-smi")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        expect_same(parse_nvidia_smi(c.output), c.want);
    }
}

TEST(ParseWmic, Outputs) {
    // Lines end in two carriage returns and a line feed, after a first line that is blank. The
    // parser has to drop that blank line before it skips the header, or the header would be read
    // as a card.
    const std::string header = "\r\r\nNode,AdapterRAM,DriverVersion,Name\r\r\n";
    struct Case {
        const char* label;
        std::string output;
        std::vector<GpuInfo> want;
    };
    // In the third case "PC,1,2" has three fields and is ignored, "+" has no digits and the
    // 20-digit number overflows 64 bits. Those two cards keep their place with 0 memory.
    const Case cases[] = {
        {"intel",
         header + "DESKTOP-1,4293918720,31.0.101.4502,Intel(R) UHD Graphics 770\r\r\n",
         {gpu("Intel(R) UHD Graphics 770", "intel", 4095, "31.0.101.4502", false, "wmic")}},
        {"amd and nvidia, render-capable",
         header + "PC,4293918720,31.0.24002.92,AMD Radeon RX 7900 XTX\r\r\nPC,,551.86,NVIDIA GeForce GTX 1650\r\r\n",
         {gpu("AMD Radeon RX 7900 XTX", "amd", 4095, "31.0.24002.92", true, "wmic"),
          gpu("NVIDIA GeForce GTX 1650", "nvidia", 0, "551.86", true, "wmic")}},
        {"short rows ignored, bad memory gives 0",
         header + "PC,1,2\r\nPC,+,1.0,Apple M1\r\nPC,-,1.0,Mystery\r\nPC,99999999999999999999,1,Radeon X\r\n",
         {gpu("Apple M1", "apple", 0, "1.0", true, "wmic"), gpu("Mystery", "unknown", 0, "1.0", false, "wmic"),
          gpu("Radeon X", "amd", 0, "1", true, "wmic")}},
        {"header only", header, {}},
        {"nothing", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        expect_same(parse_wmic(c.output), c.want);
    }
}

// Fake GPU tools first (and alone) on PATH, so the scan never sees a real tool.
class FakeTools : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Process id and test name keep tests that run at the same time out of each other's
        // folders.
        dir_ = fs::temp_directory_path() / ("velotrix-scan-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // Must be read before PATH is replaced below, since TearDown restores it from here.
        if (const char* p = std::getenv("PATH")) old_path_ = p;
        ::setenv("PATH", dir_.c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", old_path_.c_str(), 1);
        fs::remove_all(dir_);
    }
    // The script refuses arguments other than the real tool's, so a wrong call shows as no cards.
    void tool(const std::string& name, const std::string& expected_args, const std::string& body) {
        auto path = dir_ / name;
        // "$*" joins the arguments with single blanks, so they are compared as one string. The
        // temporary stream closes at the end of this statement, so the script is complete before
        // it is made executable and run. With PATH holding only this folder, the script names its
        // shell by full path, and the bodies keep to commands built into the shell.
        std::ofstream(path) << "#!/bin/sh\n"
                            << "[ \"$*\" = \"" << expected_args << "\" ] || exit 64\n"
                            << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
    }
    void nvidia_smi(const std::string& body) {
        tool("nvidia-smi", "--query-gpu=name,memory.total,driver_version --format=csv,noheader,nounits", body);
    }
    void wmic(const std::string& body) {
        tool("wmic", "path win32_VideoController get Name,AdapterRAM,DriverVersion /format:csv", body);
    }

    fs::path dir_;
    std::string old_path_;
};

// A shell command, not the output itself: the doubled backslashes reach the script as \r and \n,
// and printf turns them into the line ends.
const char* kWmicIntel =
    "printf '\\r\\r\\nNode,AdapterRAM,DriverVersion,Name\\r\\r\\nPC,4293918720,31.0.101.4502,Intel(R) UHD Graphics "
    "770\\r\\r\\n'";

TEST_F(FakeTools, NvidiaSmiWins) {
    nvidia_smi("echo 'NVIDIA GeForce RTX 4090, 24564, 551.86'");
    wmic(kWmicIntel);
    expect_same(detect_gpus(), {gpu("NVIDIA GeForce RTX 4090", "nvidia", 24564, "551.86", true, "nvidia-smi")});
}

// The tool succeeds here but lists no card, which must lead to wmic just as a failure does.
TEST_F(FakeTools, WmicWhenNvidiaSmiPrintsOnlyBlankLines) {
    nvidia_smi("printf '\\n  \\n'");
    wmic(kWmicIntel);
    expect_same(detect_gpus(), {gpu("Intel(R) UHD Graphics 770", "intel", 4095, "31.0.101.4502", false, "wmic")});
}

TEST_F(FakeTools, WmicWhenNvidiaSmiFails) {
    // Prints a valid card before failing, so the test shows that the exit code decides and not the
    // output.
    nvidia_smi("echo 'NVIDIA GeForce RTX 4090, 24564, 551.86'; echo 'driver not loaded' >&2; exit 9");
    wmic(kWmicIntel);
    expect_same(detect_gpus(), {gpu("Intel(R) UHD Graphics 770", "intel", 4095, "31.0.101.4502", false, "wmic")});
}

TEST_F(FakeTools, NoCardsWhenWmicFailsToo) {
    nvidia_smi("exit 1");
    // Also prints a readable row before its error exit, which must not be reported as a card.
    wmic("printf 'Node,AdapterRAM,DriverVersion,Name\\nPC,1,2,Radeon\\n'; exit 2");
    EXPECT_TRUE(detect_gpus().empty());
}

// No script is created, so neither tool can be started. The card list is then empty, and the
// processor, memory and OS values must still be filled in.
TEST_F(FakeTools, ScanWithoutAnyToolStillDescribesTheMachine) {
    auto report = scan_system();
    EXPECT_TRUE(report.gpus.empty());
    EXPECT_FALSE(report.renderCapable);
    EXPECT_FALSE(report.cpuBrand.empty());
    EXPECT_GT(report.cpuThreads, 0u);
    EXPECT_GT(report.cpuCores, 0u);
    EXPECT_LE(report.cpuCores, report.cpuThreads);
    EXPECT_GT(report.ramMb, 0u);
    EXPECT_EQ(report.os, "linux");
}

TEST_F(FakeTools, ScanCommandReportsCardsAndIgnoresExtraKeys) {
    // Appends a second card to the first printf's output. Its 25753026560 bytes don't fit in 32
    // bits and give 24560 MiB.
    wmic(kWmicIntel + std::string("; printf 'PC,25753026560,551.86,NVIDIA GeForce RTX 4090\\r\\n'"));
    dispatch::CommandTable table;
    register_commands(table);
    dispatch::InlineScheduler scheduler{1};
    auto r = table.call("scan_system", Json::parse(R"({"unexpected":1})"), scheduler);
    ASSERT_TRUE(r) << r.error();
    std::vector<std::string> keys;
    for (const auto& [k, v] : r->items()) keys.push_back(k);
    // A vector comparison, so it checks the order of the members as well as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"gpus", "cpuBrand", "cpuCores", "cpuThreads", "ramMb", "os", "osVersion",
                                              "renderCapable"}));
    ASSERT_EQ((*r)["gpus"].size(), 2u);
    EXPECT_EQ((*r)["gpus"][1]["vramMb"], 24560);
    // One capable card is enough: the Intel card in the same list is not render-capable.
    EXPECT_EQ((*r)["renderCapable"], true);
}

}  // namespace
}  // namespace velotrix::inventory
