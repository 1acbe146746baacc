/*
 * Checks a small store of values by identifier that holds eight entries and drops the one pushed
 * longest ago. Pushing an identifier again replaces its value and renews its place, and an
 * identifier not held gives no value.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "VXMedia/VXFrameHistory.h"

namespace vx {
namespace {

TEST(VXFrameHistory, KeepsTheLastEightIdentifiersOneEntryEach) {
    VXFrameHistory<std::string> h;
    EXPECT_EQ(h.count(), 0u);
    EXPECT_EQ(h.get(5), std::nullopt);

    h.push(5, "first");
    h.push(5, "second");
    EXPECT_EQ(h.count(), 1u);
    EXPECT_EQ(h.get(5), "second");

    for (uint32_t id = 10; id < 19; ++id) // nine distinct identifiers push 5 and 10 out
        h.push(id, std::to_string(id));
    EXPECT_EQ(h.count(), 8u);
    EXPECT_EQ(h.get(5), std::nullopt);
    EXPECT_EQ(h.get(10), std::nullopt);
    EXPECT_EQ(h.get(11), "11");
    EXPECT_EQ(h.get(18), "18");
    EXPECT_EQ(h.get(4242), std::nullopt);

    // Pushing an identifier again moves it to the newest place: it outlives the others.
    h.push(11, "again");
    // Seven new identifiers and 11 fill the eight places, so 12 to 18 go. An eighth would have
    // pushed 11 out too.
    for (uint32_t id = 100; id < 107; ++id)
        h.push(id, "x");
    EXPECT_EQ(h.get(11), "again");
    EXPECT_EQ(h.get(12), std::nullopt);

    h.clear();
    EXPECT_EQ(h.count(), 0u);
    EXPECT_EQ(h.get(11), std::nullopt);
}

TEST(VXFrameHistory, SharesItsItemsInsteadOfCopyingThem) {
    VXFrameHistory<std::shared_ptr<const std::string>> h;
    auto item = std::make_shared<const std::string>("grid");
    h.push(1, item);
    h.push(2, item);
    // Compares addresses, not text: both entries must point at the one string.
    EXPECT_EQ(h.get(1)->get(), item.get());
    EXPECT_EQ(h.get(2)->get(), item.get());
}

} // namespace
} // namespace vx
