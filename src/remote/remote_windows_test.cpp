// Remote sessions on Windows: the tool candidates, the probes with the fake console tool standing in
// for docker.exe and cloudflared.exe (alone on PATH), the editor-attach entry and key file, and the
// snapshot scripts, which must reach the Linux machine with line feeds only.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/sysinfo.hpp"
#include "remote/editor_attach.hpp"
#include "remote/snapshot.hpp"
#include "remote/tools.hpp"

namespace velotrix::remote {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class WindowsRemote : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() / (std::string("velotrix-remote-") + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "bin");
        if (const wchar_t* p = _wgetenv(L"PATH")) old_path_ = p;
        if (const char* h = std::getenv("HOME")) old_home_ = h;
        _wputenv_s(L"PATH", (dir_ / "bin").wstring().c_str());
    }
    void TearDown() override {
        _wputenv_s(L"PATH", old_path_.c_str());
        _putenv_s("HOME", old_home_ ? old_home_->c_str() : "");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void tool(const std::string& name, int code, const std::string& err = "", const std::string& args = "") {
        const auto bin = dir_ / "bin";
        fs::copy_file(VELOTRIX_FAKE_TOOL, bin / (name + ".exe"), fs::copy_options::overwrite_existing);
        std::ofstream(bin / (name + ".err"), std::ios::binary) << err;
        std::ofstream(bin / (name + ".code"), std::ios::binary) << code;
        if (!args.empty()) std::ofstream(bin / (name + ".args"), std::ios::binary) << args;
    }

    fs::path dir_;
    std::wstring old_path_;
    std::optional<std::string> old_home_;
};

TEST_F(WindowsRemote, CandidateListsAreTheWindowsOnes) {
    EXPECT_EQ(docker_candidates(),
              (std::vector<std::string>{"docker", "C:\\Program Files\\Docker\\Docker\\resources\\bin\\docker.exe"}));
    EXPECT_EQ(ssh_candidates(), (std::vector<std::string>{"ssh", "C:\\Windows\\System32\\OpenSSH\\ssh.exe"}));
    EXPECT_EQ(cloudflared_candidates(),
              (std::vector<std::string>{"cloudflared", "C:\\Program Files\\cloudflared\\cloudflared.exe"}));

    _putenv_s("HOME", "");
    auto list = cloudflared_for_ssh_config_candidates();
    const auto beside = platform::executable_dir();
    ASSERT_GE(list.size(), 3u);
    EXPECT_EQ(list[0], platform::path_text(beside / "cloudflared.exe"));
    EXPECT_EQ(list[1], platform::path_text(beside / ".." / "Resources" / "cloudflared.exe"));
    EXPECT_EQ(list.back(), "cloudflared");
}

TEST_F(WindowsRemote, ProbesFindTheToolsByTheirBareNames) {
    EXPECT_FALSE(find_docker());
    auto report = virtual_cuda_prerequisites();
    EXPECT_FALSE(report.docker);
    EXPECT_FALSE(report.cloudflared);

    // A client whose engine is stopped answers "info" with a failure.
    tool("docker", 1, "  error during connect: the docker engine is not running\r\n", "info");
    EXPECT_FALSE(find_docker());  // "--version" is refused by the fake: the probe passes it over
    EXPECT_EQ(
        check_docker_engine("docker").error(),
        "Docker is installed but its engine is not running. error during connect: the docker engine is not running");
    tool("docker", 0);
    fs::remove(dir_ / "bin" / "docker.args");
    EXPECT_EQ(find_docker(), "docker");
    EXPECT_TRUE(check_docker_engine("docker"));
    tool("cloudflared", 0, "", "--version");
    EXPECT_EQ(find_cloudflared(), "cloudflared");
    report = virtual_cuda_prerequisites();
    EXPECT_TRUE(report.docker);
    EXPECT_TRUE(report.cloudflared);

    auto missing = check_docker_engine(platform::path_text(dir_ / "bin" / "missing-docker.exe"));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("could not run Docker: ")) << missing.error();
    EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

TEST_F(WindowsRemote, EditorAttachWritesTheEntryAndTheKey) {
    _putenv_s("HOME", "");
    tool("cloudflared", 0, "", "--version");
    EXPECT_EQ(write_ssh_config_entry("nb-1700000000000", "gpu.example.net", "root", "KEY").error(), "no HOME dir");

    // A user folder outside the ANSI code page's reach: names travel as UTF-8 and back to UTF-16.
    const fs::path home_dir = dir_ / L"Zo\u00eb \u5c71\u7530";
    const std::string home = platform::path_text(home_dir);
    _wputenv_s(L"HOME", home_dir.wstring().c_str());
    fs::create_directories(home_dir / ".ssh");
    std::ofstream(home_dir / ".ssh" / "config", std::ios::binary) << "Host other\r\n  HostName other.example\r\n";

    auto alias = write_ssh_config_entry("nb-1700000000000", "gpu.example.net", "root", "-----KEY-----\n");
    ASSERT_TRUE(alias) << alias.error();
    EXPECT_EQ(*alias, "velotrix-700000000000");
    const auto key = home_dir / ".ssh" / "velotrix-700000000000.key";
    EXPECT_EQ(slurp(key), "-----KEY-----\n");
    EXPECT_EQ(slurp(home_dir / ".ssh" / "config"),
              "Host other\n  HostName other.example\n"
              "# >>> velotrix velotrix-700000000000 >>>\n"
              "Host velotrix-700000000000\n"
              "  HostName gpu.example.net\n"
              "  User root\n"
              "  IdentityFile " +
                  platform::path_text(key) +
                  "\n"
                  "  IdentitiesOnly yes\n"
                  "  StrictHostKeyChecking accept-new\n"
                  "  UserKnownHostsFile " +
                  home +
                  "/.ssh/velotrix_known_hosts\n"
                  "  ProxyCommand cloudflared access tcp --hostname %h\n"
                  "# <<< velotrix velotrix-700000000000 <<<\n");
}

TEST_F(WindowsRemote, SnapshotScriptsKeepLineFeeds) {
    auto preflight = preflight_script(1000);
    EXPECT_EQ(preflight.find('\r'), std::string::npos);
    EXPECT_NE(preflight.find("VELOTRIX_WORKSPACE "), std::string::npos);

    auto upload = upload_script(R"j([{"partNumber":1,"url":"https://a/p"}])j", 5242880, 99);
    EXPECT_TRUE(upload.starts_with("#!/bin/bash\nset -euo pipefail\npython3 - <<'VELOTRIX_CAPSULE_PY'\n"));
    EXPECT_TRUE(upload.ends_with("\nVELOTRIX_CAPSULE_PY\n"));
    EXPECT_NE(upload.find("PART_SIZE = 5242880\nMAX_BYTES = 99\n"), std::string::npos);
    // No carriage return byte anywhere (the ETag pattern spells its \r as two characters).
    EXPECT_EQ(upload.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace velotrix::remote
