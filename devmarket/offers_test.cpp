#include "devmarket/offers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace velotrix::devmarket::offers {
namespace {

// A search pre-selects its first candidate: never one of the offers that play a failure, which
// stay on offer, last, for the tests that pick them by name.
TEST(OfferSearch, OffersThatPlayAFailureComeAfterEveryWorkingOne) {
    for (const char* region : {"americas", "any"}) {
        auto answer = search(Json{{"region", region}});
        ASSERT_TRUE(answer) << answer.error();
        const Json& candidates = (*answer)["candidates"];
        ASSERT_FALSE(candidates.empty());
        EXPECT_EQ((*answer)["instance"], candidates.front());
        bool failing_seen = false;
        std::vector<std::string> ids;
        for (const auto& c : candidates) {
            const std::string id = c["offerId"].get<std::string>();
            ids.push_back(id);
            const bool failing = id == no_capacity_offer || id == fails_to_boot_offer || id == burns_credits_offer;
            EXPECT_FALSE(failing_seen && !failing) << region << ": a working offer after a failing one: " << id;
            failing_seen = failing_seen || failing;
        }
        EXPECT_NE(ids.front(), fails_to_boot_offer) << region;
        EXPECT_TRUE(std::find(ids.begin(), ids.end(), std::string(fails_to_boot_offer)) != ids.end())
            << region << ": the failing offer is still on offer";
    }
}

}  // namespace
}  // namespace velotrix::devmarket::offers
