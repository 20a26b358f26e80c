/*
 * Checks the search for Blender against small shell scripts that stand in for the program, each
 * with a chosen exit code. The fixture gives a test its own folder for them, and scoped
 * environment changes point VELOTRIX_BLENDER and PATH there, so those scopes must still be alive
 * when find_blender runs.
 */
#include "render_live/blender.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace velotrix::render_live {
namespace {

namespace fs = std::filesystem;

// Restores the variable on destruction, unsetting it if it was unset before. Only the name's
// pointer is kept, so the name must outlive the object, as a literal does.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        // Copied before the change, since setenv may invalidate the pointer getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class FindBlender : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::path(::testing::TempDir()) /
               ("find_blender_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
                std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path script(const std::string& name, int rc) {
        fs::path p = dir_ / name;
        std::ofstream(p) << "#!/bin/sh\necho 'Blender 9.9'\nexit " << rc << "\n";
        // Without the execute bit the script could not be started.
        fs::permissions(p, fs::perms::owner_all);
        return p;
    }

    fs::path dir_;
};

TEST_F(FindBlender, ConfiguredPathWinsWhenItExists) {
    fs::path custom = script("my-blender", 1);  // not even run: existing is enough
    ScopedEnv env("VELOTRIX_BLENDER", custom.string());
    EXPECT_EQ(find_blender(), custom.string());

    // Stacks on the first change; destruction in reverse order puts back the script's path, then
    // the original value.
    ScopedEnv folder("VELOTRIX_BLENDER", dir_.string());
    EXPECT_EQ(find_blender(), dir_.string());
}

TEST_F(FindBlender, MissingConfiguredPathFallsBackToTheSearchPath) {
    fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    script("bin/blender", 0);
    ScopedEnv env("VELOTRIX_BLENDER", (dir_ / "gone" / "blender").string());
    // PATH holds this one folder, so a Blender elsewhere on the machine cannot answer; the script
    // needs only /bin/sh and shell builtins.
    ScopedEnv path("PATH", bin.string());
    EXPECT_EQ(find_blender(), "blender");
}

TEST_F(FindBlender, BlenderThatFailsVersionIsSkipped) {
    fs::path bin = dir_ / "bin";
    fs::create_directories(bin);
    script("bin/blender", 1);
    ScopedEnv env("VELOTRIX_BLENDER", std::nullopt);
    ScopedEnv path("PATH", bin.string());
    auto found = find_blender();
    ASSERT_NE(found, std::optional<std::string>("blender"));
    // What remains are the usual install places, which this machine may or may not have.
    if (found) {
        EXPECT_TRUE(fs::path(*found).is_absolute()) << *found;
    }
}

}  // namespace
}  // namespace velotrix::render_live
