// The seller on Windows: the machine identifier (the physical DNS host name keeps its dots up to
// the sanitizing; the system word is "windows") and frame paths joined with a backslash.
#include <gtest/gtest.h>

#include "platform/sysinfo.hpp"
#include "seller/registration.hpp"
#include "seller/render.hpp"

namespace velotrix::seller {
namespace {

TEST(WindowsMachineId, HostNameAsWindowsGivesIt) {
    EXPECT_EQ(machine_id("Studio PC.2", "windows"), "Studio_PC_2-windows");
    std::string host = platform::host_name();
    EXPECT_EQ(machine_id(), machine_id(host.empty() ? "host" : host, "windows"));
    EXPECT_TRUE(machine_id().ends_with("-windows")) << machine_id();
}

TEST(WindowsFramePath, JoinedWithABackslashUnlessOneIsThere) {
    EXPECT_EQ(frame_path("C:\\out", 7), "C:\\out\\frame_0007.png");
    EXPECT_EQ(frame_path("C:\\out\\", 12345), "C:\\out\\frame_12345.png");
    EXPECT_EQ(frame_path("C:/out/", 1), "C:/out/frame_0001.png");
}

}  // namespace
}  // namespace velotrix::seller
