#include "shell/window/deep_link.hpp"

#include <gtest/gtest.h>

namespace velotrix::window {
namespace {

TEST(DeepLink, ScanFindsTheFirstLinkOnly) {
    std::vector<std::string> none{"/usr/bin/velotrix"};
    EXPECT_EQ(first_deep_link(none), std::nullopt);
    EXPECT_TRUE(launch_links(none).empty());

    std::vector<std::string> args{"/usr/bin/velotrix", "hello", "velotrix://auth-callback?code=abc",
                                  "velotrix://other"};
    EXPECT_EQ(first_deep_link(args), "velotrix://auth-callback?code=abc");
    EXPECT_EQ(launch_links(args), (std::vector<std::string>{"velotrix://auth-callback?code=abc", "velotrix://other"}));

    // Another scheme, or the prefix in another case, is not a link of ours.
    std::vector<std::string> other{"/usr/bin/velotrix", "https://velotrix/", "VELOTRIX://x"};
    EXPECT_EQ(first_deep_link(other), std::nullopt);
}

}  // namespace
}  // namespace velotrix::window
