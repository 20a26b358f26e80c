// The login entry as the desktop session reads it, in a configuration folder of the test's own.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/autostart.hpp"
#include "platform/process.hpp"

namespace velotrix::platform {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps each byte as it is on disk. A missing file gives an empty string, because a
// stream that failed to open is at its end at once.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Points XDG_CONFIG_HOME at a folder of the test's own, so that entries are written and read there
// and the user's session configuration stays out of it. TearDown puts the variable back as it was,
// then removes the folder.
class Autostart : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side apart. Clearing the folder
        // first matters when an earlier process with the same id ended before its TearDown.
        config_ = fs::temp_directory_path() / ("velotrix-autostart-" + std::to_string(::getpid()));
        fs::remove_all(config_);
        fs::create_directories(config_);
        // The value is copied into a string before setenv, which may invalidate the pointer getenv
        // returned. saved_ stays empty when the variable was not set, and TearDown then unsets it
        // instead of leaving it set to an empty text.
        const char* old = ::getenv("XDG_CONFIG_HOME");
        if (old) saved_ = old;
        ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    }
    void TearDown() override {
        if (saved_)
            ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        fs::remove_all(config_);
    }
    fs::path entry() const { return config_ / "autostart" / "app.velotrix.desktop.desktop"; }

    fs::path config_;
    std::optional<std::string> saved_;
};

// An error is recorded as a test failure and then read as Off, so the test can go on. s.error() is
// evaluated only when the expectation fails, which is the only time there is an error to read.
StartAtLogin state(const fs::path& program) {
    auto s = start_at_login(program);
    EXPECT_TRUE(s) << s.error();
    return s.value_or(StartAtLogin::Off);
}

// Paths the desktop entry format treats specially: spaces, quotes, the characters quoting
// reserves, a percent sign (a field code otherwise) and a backslash.
TEST_F(Autostart, OnWritesAValidEntryForAnyPathAndOffRemovesIt) {
    // Neither program is created here, so the entry must be written and read back as On without a
    // look at whether the program exists.
    for (const fs::path& program :
         {fs::path("/opt/velotrix/velotrix"), fs::path("/home/a b/My \"Apps\"/$x`y`/100%/back\\slash/velotrix")}) {
        SCOPED_TRACE(program.string());
        EXPECT_EQ(state(program), StartAtLogin::Off);
        ASSERT_TRUE(set_start_at_login(StartAtLogin::On, program));
        EXPECT_EQ(state(program), StartAtLogin::On);
        // Masks out the one bit of interest: whoever may write this file decides what runs at the
        // user's login.
        EXPECT_EQ(fs::status(entry()).permissions() & fs::perms::others_write, fs::perms::none);
        const std::string text = read(entry());
        EXPECT_TRUE(text.starts_with("[Desktop Entry]\nType=Application\nName=Velotrix\n")) << text;
        // The line breaks on both sides of the searched text make it match a whole line, not a
        // part of a longer one.
        EXPECT_NE(text.find("\nX-GNOME-Autostart-enabled=true\n"), std::string::npos);
        EXPECT_NE(text.find("\nNoDisplay=true\n"), std::string::npos);
        // The validator is optional: where it is not installed, this block is skipped and the
        // other checks still run.
        if (auto validate = find_on_path("desktop-file-validate")) {
            auto checked = run({.argv = {validate->string(), entry().string()}});
            ASSERT_TRUE(checked);
            // Empty output is asked for as well as success, so an entry the validator accepts but
            // remarks on fails too.
            EXPECT_TRUE(checked->status.success() && checked->out.empty()) << checked->out << checked->err << text;
        }
        // Turning it on again rewrites the same entry; off removes it, twice is fine.
        ASSERT_TRUE(set_start_at_login(StartAtLogin::On, program));
        // Compares the whole file, so a second On must neither append to the entry nor change its
        // order.
        EXPECT_EQ(read(entry()), text);
        ASSERT_TRUE(set_start_at_login(StartAtLogin::Off, program));
        EXPECT_FALSE(fs::exists(entry()));
        EXPECT_TRUE(set_start_at_login(StartAtLogin::Off, program));
        EXPECT_EQ(state(program), StartAtLogin::Off);
    }
    // A plain path shows the exact lines: Exec is a command line, so the path is quoted and the
    // argument follows it, while TryExec holds the bare path.
    const std::string simple = "/opt/velotrix/velotrix";
    ASSERT_TRUE(set_start_at_login(StartAtLogin::On, simple));
    const std::string text = read(entry());
    EXPECT_NE(text.find("\nExec=\"/opt/velotrix/velotrix\" --hidden\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nTryExec=/opt/velotrix/velotrix\n"), std::string::npos) << text;

    // A relative path has no fixed meaning at login, and a line break would end the Exec line
    // early and let the rest of the path be read as a line of its own.
    EXPECT_FALSE(set_start_at_login(StartAtLogin::On, "relative/velotrix"));
    EXPECT_FALSE(set_start_at_login(StartAtLogin::On, "/opt/line\nbreak/velotrix"));
    EXPECT_EQ(read(entry()), text) << "a refused path leaves the entry as it was";
}

// What the session would not start from counts as off, and turning on writes a fresh entry.
TEST_F(Autostart, AnEntryForAnotherProgramOrDisabledByTheUserReadsAsOff) {
    const fs::path program = "/opt/velotrix/velotrix";
    ASSERT_TRUE(set_start_at_login(StartAtLogin::On, program));
    const std::string ours = read(entry());
    EXPECT_EQ(state("/usr/bin/velotrix"), StartAtLogin::Off) << "the program moved since";

    // Each call starts from the untouched text in `ours`, so edits do not add up. If `from` is not
    // in the text, find gives npos and string::replace throws, so a case cannot pass with an
    // unedited entry.
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string text = ours;
        text.replace(text.find(from), from.size(), to);
        std::ofstream(entry(), std::ios::binary | std::ios::trunc) << text;
    };
    // In turn: the entry switched off by its GNOME key, hidden by an added Hidden=true line, and
    // starting the right program with another argument. After each one, On must bring back exactly
    // the text first written.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"X-GNOME-Autostart-enabled=true", "X-GNOME-Autostart-enabled=false"},
             {"NoDisplay=true", "NoDisplay=true\nHidden=true"},
             {"--hidden", "--other"}}) {
        replace(from, to);
        EXPECT_EQ(state(program), StartAtLogin::Off) << to;
        ASSERT_TRUE(set_start_at_login(StartAtLogin::On, program));
        EXPECT_EQ(read(entry()), ours);
    }
    replace("Exec=", "Exec = ");
    EXPECT_EQ(state(program), StartAtLogin::On) << "spaces around '=' are allowed";
}

// A link planted at the entry's name is replaced, never written through, and never read as ours.
TEST_F(Autostart, APlantedLinkIsReplacedNotFollowed) {
    const fs::path program = "/opt/velotrix/velotrix";
    const fs::path target = config_ / "precious.desktop";
    const std::string original = "the user's own file\n";
    std::ofstream(target) << original;
    // Nothing has been switched on yet in this test, so the folder has to be made before a link
    // can be placed in it.
    fs::create_directories(entry().parent_path());
    fs::create_symlink(target, entry());
    EXPECT_EQ(state(program), StartAtLogin::Off);

    ASSERT_TRUE(set_start_at_login(StartAtLogin::On, program));
    // is_symlink looks at the name itself. Reading the content alone could not tell a new file
    // from a link that was written through.
    EXPECT_FALSE(fs::is_symlink(entry()));
    EXPECT_EQ(state(program), StartAtLogin::On);
    ASSERT_TRUE(set_start_at_login(StartAtLogin::Off, program));
    // The Off before this has freed the name; create_symlink would throw if something were still
    // there. This time Off meets the link directly, without an On having replaced it.
    fs::create_symlink(target, entry());
    ASSERT_TRUE(set_start_at_login(StartAtLogin::Off, program));
    // symlink_status does not follow links, so even a link with a missing target would count as
    // still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(entry())));
    EXPECT_EQ(read(target), original) << "the link's target is untouched";

    // Only the entry's own leftovers go; nothing else in the folder is touched.
    std::ofstream(config_ / "autostart" / "other.desktop") << "[Desktop Entry]\n";
    ASSERT_TRUE(set_start_at_login(StartAtLogin::On, program));
    // Comparing the full list also catches a temporary file left behind by the writing. It is
    // sorted because directory_iterator gives names in no fixed order.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(config_ / "autostart")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"app.velotrix.desktop.desktop", "other.desktop"}));
}

}  // namespace
}  // namespace velotrix::platform
