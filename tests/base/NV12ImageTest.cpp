#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "base/NV12Image.h"

namespace vx {

TEST(NV12Image, PlanesAreSizedAndAlignedForTheirPicture) {
    const std::pair<int, int> sizes[] = {{2, 2}, {1920, 1080}, {2878, 1800}, {33, 17}};
    for (auto [w, h] : sizes) {
        NV12Image img(w, h);
        EXPECT_GE(img.yStride(), size_t(w));
        EXPECT_GE(img.uvStride(), size_t((w + 1) / 2 * 2));
        EXPECT_EQ(reinterpret_cast<uintptr_t>(img.y()) % 64, 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(img.uv()) % 64, 0u);
        EXPECT_EQ(img.chromaHeight(), (h + 1) / 2);
        // Every byte of both planes is writable without touching the other plane (ASan checks
        // the ends).
        std::memset(img.y(), 1, img.yStride() * size_t(h));
        std::memset(img.uv(), 2, img.uvStride() * size_t(img.chromaHeight()));
        EXPECT_EQ(img.y()[img.yStride() * size_t(h) - 1], 1);
    }
}

TEST(NV12Pool, LendsEachPictureOnceAndTakesItBackWhenTheLastHolderLetsGo) {
    NV12Pool pool(64, 32, 3);
    auto a = pool.acquire(), b = pool.acquire(), c = pool.acquire();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(std::set<uint32_t>({a->slot(), b->slot(), c->slot()}), std::set<uint32_t>({0, 1, 2}));
    EXPECT_EQ(pool.acquire(), nullptr);
    EXPECT_EQ(pool.available(), 0u);

    const NV12Image* raw = b.get();
    std::shared_ptr<const NV12Image> downstream = b; // a second holder, read-only
    b.reset();
    EXPECT_EQ(pool.acquire(), nullptr);
    downstream.reset();
    EXPECT_EQ(pool.available(), 1u);
    auto again = pool.acquire();
    EXPECT_EQ(again.get(), raw); // the same storage, no new allocation
}

TEST(NV12Pool, PicturesMayOutliveThePool) {
    std::shared_ptr<NV12Image> kept;
    {
        NV12Pool pool(16, 16, 2);
        kept = pool.acquire();
    }
    kept->y()[0] = 7; // still valid; freed with the last reference (ASan checks)
    kept.reset();
}

} // namespace vx
