/*
 * Checks the SSH attach path at three depths. Plain tests cover the text functions for alias, user
 * name and configuration entry. RemoteConfigEntryTest points HOME and PATH into a temporary folder
 * and checks the files that write_ssh_config_entry leaves there, after failures too.
 * RemoteEditorOverSshTest sends open_in_editor through the command table to a real sshd, and skips
 * when the machine can't be set up.
 */
#include "remote/editor_attach.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "remote/test_support.hpp"
#include "dispatch/command_table.hpp"

namespace velotrix::remote {
// Declared by hand to match the definition in commands.cpp; if the signature there changes, this
// one has to follow or the test won't link.
void register_commands(dispatch::CommandTable& table);
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::RemoteMachine;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using testing::write_script;

// Masks off the file type, so the result compares directly with values like 0600.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(RemoteHostAlias, LastTwelveLettersAndDigits) {
    // Dropping the dash leaves 15 characters, and the first three, "nb1", fall away.
    EXPECT_EQ(host_alias_for("nb-1700000000000"), "velotrix-700000000000");
    EXPECT_EQ(host_alias_for("a-b_c.d"), "velotrix-abcd");
    // The accented letter is two bytes in UTF-8; both are dropped, and the letters around them
    // close up.
    EXPECT_EQ(host_alias_for("s\xC3\xA9ssion-42"), "velotrix-sssion42");
    // With no letter or digit left there is no alias at all, not a bare "velotrix-" prefix.
    EXPECT_EQ(host_alias_for("--__!!"), std::nullopt);
}

TEST(RemoteSshUser, OnlyPlainNames) {
    for (const char* good : {"root", "ubuntu", "a.b_c-d"}) EXPECT_TRUE(valid_ssh_user(good)) << good;
    // The second value would read as an ssh option, and the third would add a line of its own to
    // the configuration.
    for (const char* bad : {"", "-oProxyCommand=x", "root\n  ProxyCommand x", "a b", "r@h", "caf\xC3\xA9"})
        EXPECT_FALSE(valid_ssh_user(bad)) << bad;
}

TEST(RemoteReplaceConfigEntry, KeepsOtherLinesAndLeavesOneEntryAtTheEnd) {
    // A cut-down entry is enough, because the function appends the text as given and looks for
    // markers in the old configuration only.
    const std::string entry = "# >>> velotrix velotrix-a1 >>>\nHost velotrix-a1\n# <<< velotrix velotrix-a1 <<<\n";
    struct Case {
        std::string name, before, after;
    } cases[] = {
        {"empty", "", entry},
        {"only white space", "  \n\n\t\n", entry},
        {"previous entry with padded and CRLF markers",
         "Host work\r\n  User me\r\n  # >>> velotrix velotrix-a1 >>>  \r\nHost velotrix-a1\r\n  HostName old\r\n"
         "\t# <<< velotrix velotrix-a1 <<<\r\nHost after\r\n\r\n\r\n",
         "Host work\n  User me\nHost after\n" + entry},
        // A begin marker whose end marker was lost (edited away, a write cut short): only the
        // marker and the entry it heads go; the user's lines after it stay.
        {"begin marker without end",
         "Host work\n# >>> velotrix velotrix-a1 >>>\nHost velotrix-a1\n  HostName old\n  User root\n"
         "Host mine\n  User me\nHost other\n",
         "Host work\nHost mine\n  User me\nHost other\n" + entry},
        {"begin marker without end, a comment and match block after",
         "# >>> velotrix velotrix-a1 >>>\nhost velotrix-a1\n  HostName old\n\n# my box\nMatch all\n  User me\n",
         "\n# my box\nMatch all\n  User me\n" + entry},
        {"begin marker without end, the user's own host right after",
         "# >>> velotrix velotrix-a1 >>>\nHost mine\n  User me\n", "Host mine\n  User me\n" + entry},
        {"other alias untouched",
         "# >>> velotrix velotrix-b2 >>>\nHost velotrix-b2\n# <<< velotrix velotrix-b2 <<<\nHost x",
         "# >>> velotrix velotrix-b2 >>>\nHost velotrix-b2\n# <<< velotrix velotrix-b2 <<<\nHost x\n" + entry},
    };
    for (const auto& c : cases) EXPECT_EQ(replace_config_entry(c.before, "velotrix-a1", entry), c.after) << c.name;
}

// Members are built in the order written, so the folder exists before the paths and the
// environment that use it, and they are torn down in reverse. HOME points into that folder, which
// keeps the real ~/.ssh out of these tests.
class RemoteConfigEntryTest : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path home = tmp.path() / "home";
    fs::path bin = tmp.path() / "bin";
    ScopedEnv home_env{"HOME", home.string()};
    ScopedEnv path_env{"PATH", bin.string() + ":/usr/bin:/bin"};
    fs::path config = home / ".ssh" / "config";

    // Without a cloudflared to find, write_ssh_config_entry would stop at its first step.
    void SetUp() override { write_script(bin / "cloudflared", "#!/bin/sh\nexit 0\n"); }
};

TEST_F(RemoteConfigEntryTest, WritesKeyAndEntry) {
    // The "\r\n" endings and the 0644 mode are there on purpose: the checks below expect the
    // endings to become "\n" and the mode to survive the rewrite.
    write_file(config, "Host old\r\n  User me\r\n", fs::perms(0644));
    auto alias = write_ssh_config_entry("nb-1700000000000", "gpu-1.example.net", "root", "PRIVATE KEY\n");
    ASSERT_TRUE(alias) << alias.error();
    EXPECT_EQ(*alias, "velotrix-700000000000");
    const fs::path key = home / ".ssh" / "velotrix-700000000000.key";
    EXPECT_EQ(read_file(key), "PRIVATE KEY\n");
    EXPECT_EQ(mode_of(key), 0600u);
    // Compares the whole file, so a change to any option, its order or its indentation in the
    // written entry shows up here.
    EXPECT_EQ(read_file(config),
              "Host old\n  User me\n"
              "# >>> velotrix velotrix-700000000000 >>>\n"
              "Host velotrix-700000000000\n"
              "  HostName gpu-1.example.net\n"
              "  User root\n"
              "  IdentityFile " +
                  key.string() +
                  "\n"
                  "  IdentitiesOnly yes\n"
                  "  StrictHostKeyChecking accept-new\n"
                  "  UserKnownHostsFile " +
                  home.string() +
                  "/.ssh/velotrix_known_hosts\n"
                  "  ProxyCommand cloudflared access tcp --hostname %h\n"
                  "# <<< velotrix velotrix-700000000000 <<<\n");
    // The configuration keeps the mode it had, while the key file gets 0600.
    EXPECT_EQ(mode_of(config), 0644u);

    // A second call for the same alias replaces the entry and the key instead of adding one.
    ASSERT_TRUE(write_ssh_config_entry("other-1700000000000", "gpu-2.example.net", "root", "NEW\n"));
    // The second session id differs but ends in the same 12 digits, so it maps to the same alias
    // and key file.
    auto text = read_file(config);
    EXPECT_EQ(text.find("gpu-1.example.net"), std::string::npos);
    EXPECT_NE(text.find("gpu-2.example.net"), std::string::npos);
    EXPECT_EQ(read_file(key), "NEW\n");
    EXPECT_EQ(mode_of(key), 0600u);
}

// Some users keep their configuration elsewhere and link to it. Renaming a new file over the link
// would replace the link and leave the real file stale, so the test checks both ends.
TEST_F(RemoteConfigEntryTest, LinkedConfigStaysLinked) {
    write_file(tmp.path() / "dotfiles" / "ssh_config", "Host mine\n");
    fs::create_directories(config.parent_path());
    fs::create_symlink(tmp.path() / "dotfiles" / "ssh_config", config);
    ASSERT_TRUE(write_ssh_config_entry("s1", "h.example", "root", "k"));
    EXPECT_TRUE(fs::is_symlink(config));
    EXPECT_NE(read_file(tmp.path() / "dotfiles" / "ssh_config").find("Host velotrix-s1"), std::string::npos);
}

TEST_F(RemoteConfigEntryTest, UndecodableConfigIsLeftUntouched) {
    // 0xE9 opens a three-byte sequence in UTF-8, and the line break after it can't continue one,
    // so the text doesn't decode.
    const std::string latin1 = "Host caf\xE9\n";
    write_file(config, latin1);
    auto alias = write_ssh_config_entry("s1", "h.example", "root", "k");
    ASSERT_FALSE(alias);
    EXPECT_EQ(alias.error(), "read ssh config: " + config.string() + " is not valid UTF-8; it was left unchanged");
    EXPECT_EQ(read_file(config), latin1);
}

// A configuration that cannot be rewritten leaves no key behind either.
TEST_F(RemoteConfigEntryTest, NothingIsLeftHalfDone) {
    // The two halves fail at different points. The undecodable file stops the attach before the
    // key is written; the linked kernel file reads well but fails at the replacement, when the key
    // is already on disk and has to be removed again.
    const fs::path key = home / ".ssh" / "velotrix-s1.key";
    write_file(config, "Host caf\xE9\n");
    ASSERT_FALSE(write_ssh_config_entry("s1", "h.example", "root", "k"));
    EXPECT_FALSE(fs::exists(key));

    // A configuration that reads but cannot be replaced, whoever runs the test: a link to a file
    // of the kernel's.
    fs::remove(config);
    fs::create_symlink("/proc/version", config);
    ASSERT_FALSE(write_ssh_config_entry("s1", "h.example", "root", "k"));
    EXPECT_FALSE(fs::exists(key));
}

// Each row has a single bad value, so the error text shows which check refused it.
TEST_F(RemoteConfigEntryTest, RefusesValuesThatCouldAddLinesOrOptions) {
    struct Case {
        std::string session, host, user, error;
    } cases[] = {
        {"--", "h.example", "root", "invalid session id"},
        {"s1", "h.example\n  ProxyCommand touch /tmp/x", "root", "the server returned an invalid SSH hostname"},
        {"s1", "-oProxyCommand=x", "root", "the server returned an invalid SSH hostname"},
        {"s1", "h.example", "root\nHost *", "the server returned an invalid SSH user"},
    };
    for (const auto& c : cases) {
        auto alias = write_ssh_config_entry(c.session, c.host, c.user, "SECRET-KEY");
        ASSERT_FALSE(alias);
        EXPECT_EQ(alias.error(), c.error);
    }
    // The rows share one home folder, so looking once after the loop covers them all. The key name
    // is the one session "s1" would have got.
    EXPECT_FALSE(fs::exists(config));
    EXPECT_FALSE(fs::exists(home / ".ssh" / "velotrix-s1.key"));
}

// Removes one requirement at a time to pin the order of the checks: cloudflared is reported first,
// and HOME only once cloudflared is found.
TEST_F(RemoteConfigEntryTest, NeedsCloudflaredThenHome) {
    fs::remove(bin / "cloudflared");
    // Leaves the system folders out of PATH, so a cloudflared installed on the test machine isn't
    // found instead.
    ScopedEnv only_fakes("PATH", bin.string());
    auto missing = write_ssh_config_entry("s1", "h.example", "root", "k");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("cloudflared not found")) << missing.error();

    write_script(bin / "cloudflared", "#!/bin/sh\nexit 0\n");
    ScopedEnv no_home("HOME", std::nullopt);
    EXPECT_EQ(write_ssh_config_entry("s1", "h.example", "root", "k").error(), "no HOME dir");
}

TEST_F(RemoteConfigEntryTest, DetectEditorsListsEightInTableOrder) {
    // With PATH cut down to the fake folder, editors and Python modules installed on the test
    // machine can't change the result.
    ScopedEnv only_fakes("PATH", bin.string());
    write_script(bin / "code", "#!/bin/sh\nexit 0\n");
    // pycharm alone, without gateway, has to be enough for the JetBrains entry.
    write_script(bin / "pycharm", "#!/bin/sh\nexit 0\n");
    auto list = detect_editors();
    // Comparing the dumped text pins the order of the entries and of the keys inside each one.
    EXPECT_EQ(list.dump(), std::string(R"j([{"id":"vscode","name":"VS Code","installed":true},)j"
                                       R"j({"id":"cursor","name":"Cursor","installed":false},)j"
                                       R"j({"id":"zed","name":"Zed","installed":false},)j"
                                       R"j({"id":"antigravity","name":"Antigravity","installed":false},)j"
                                       R"j({"id":"windsurf","name":"Windsurf","installed":false},)j"
                                       R"j({"id":"jetbrains","name":"JetBrains","installed":true},)j"
                                       R"j({"id":"jupyter","name":"JupyterLab","installed":false},)j"
                                       R"j({"id":"ssh","name":"Terminal (SSH)","installed":true}])j"));
}

// Against a real sshd, through the fake cloudflared.
class RemoteEditorOverSshTest : public ::testing::Test {
protected:
    RemoteMachine machine;
    dispatch::CommandTable table;
    dispatch::InlineScheduler scheduler{2};

    void SetUp() override {
        // A skip raised in SetUp keeps the test body from running, so the tests below can count on
        // a working machine.
        if (!machine.reason_to_skip().empty()) GTEST_SKIP() << machine.reason_to_skip();
        register_commands(table);
    }

    // Goes through the table instead of calling open_in_editor directly, so the registered command
    // name and argument names are tested along with the handler.
    json::Json open(const std::string& editor) {
        json::Json args{{"sessionId", "nb-1700000000000"},
                        {"sshHostname", "gpu.example.test"},
                        {"sshUser", "root"},
                        {"privateKey", machine.key().private_key},
                        {"editor", editor},
                        {"remotePath", nullptr}};
        auto answer = table.call("open_in_editor", args, scheduler);
        EXPECT_TRUE(answer) << (answer ? "" : answer.error());
        // A failed call gives a null value, so the test goes on to report its own mismatches
        // instead of reading an answer that isn't there.
        return answer ? *answer : json::Json();
    }
};

TEST_F(RemoteEditorOverSshTest, TerminalNeedsNoLauncher) {
    // "ssh" matches no editor, yet the entry is written and the login tried first, so ok means
    // that the machine was reached.
    EXPECT_EQ(open("ssh").dump(), R"({"ok":true,"error":null,"sshAlias":"velotrix-700000000000"})");
    // The alias really reaches the machine and pins its host key.
    EXPECT_NE(read_file(machine.home() / ".ssh" / "velotrix_known_hosts").find("ssh-ed25519"), std::string::npos);
}

TEST_F(RemoteEditorOverSshTest, LaunchesTheEditorOrExplainsWhyNot) {
    // No code command exists at this point. The answer still has ok set, because the alias works
    // and only the launch failed.
    auto missing = open("vscode");
    EXPECT_EQ(missing["ok"], true);
    EXPECT_EQ(missing["error"],
              "SSH host ready as `velotrix-700000000000` (couldn't auto-launch: editor CLI not found "
              "and URL scheme launch failed)");

    const fs::path record = machine.dir() / "code-args";
    // The fake editor writes its arguments to a file, one per line, to show exactly how it was
    // called.
    write_script(machine.bin() / "code", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + record.string() + "\n");
    EXPECT_EQ(open("vscode").dump(), R"({"ok":true,"error":null,"sshAlias":"velotrix-700000000000"})");
    // The editor runs detached, so open can return before the script has written anything. The
    // loop waits up to 100 times 20 ms, or 2 seconds.
    for (int i = 0; i < 100 && read_file(record).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(read_file(record), "--remote\nssh-remote+velotrix-700000000000\n/workspace\n");

    // Unlike the fixed text for VS Code, the JetBrains answer carries the system's own start
    // error.
    auto jetbrains = open("jetbrains");
    EXPECT_EQ(jetbrains["ok"], true);
    EXPECT_TRUE(jetbrains["error"].get<std::string>().starts_with(
        "SSH host ready as `velotrix-700000000000` (couldn't auto-launch: No such file or directory"))
        << jetbrains["error"];
}

TEST_F(RemoteEditorOverSshTest, WaitReportsTheLastSshComplaint) {
    // The machine doesn't accept this key, so the connection is made and the login itself is
    // refused.
    auto other = testing::generate_key(machine.dir(), "stranger");
    auto alias = write_ssh_config_entry("wrong-key", "gpu.example.test", "root", other.private_key);
    ASSERT_TRUE(alias);
    // The short pause brings the four waits down from 8 seconds to 40 ms.
    auto ready = wait_for_ssh(*alias, std::chrono::milliseconds(10));
    ASSERT_FALSE(ready);
    EXPECT_TRUE(ready.error().starts_with("GPU SSH access was not ready: ")) << ready.error();
    EXPECT_NE(ready.error().find("Permission denied"), std::string::npos) << ready.error();
    // The message ends up on a page, so no part of the private key may show in it.
    EXPECT_EQ(ready.error().find("PRIVATE KEY"), std::string::npos);
}

}  // namespace
}  // namespace velotrix::remote
