#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "VXHostKit/streaming/ScrollDetector.h"
#include "VXWire/media/VXNV12.h"

namespace vx {
namespace {

// A luma plane as the detector sees it, with its own stride.
struct Plane {
    int64_t width, height;
    size_t stride;
    std::vector<uint8_t> bytes;

    Plane(int64_t w, int64_t h, uint8_t fill = 200)
        : width(w), height(h), stride(size_t(w) + 24), bytes(stride * size_t(h), fill) {}
    uint8_t* row(int64_t r) { return bytes.data() + size_t(r) * stride; }
    const uint8_t* row(int64_t r) const { return bytes.data() + size_t(r) * stride; }
    StripHashes hashes() const { return StripHashes::of(bytes.data(), stride, width, height); }
};

// Tall documents the frames look into: lines of glyph-like marks on a flat
// ground (text), or smooth gradients with grain (photo). Every informative row
// is unlike every other.
enum class Content { text, photo };

std::vector<uint8_t> document(Content kind, int64_t width, int64_t rows, uint32_t seed) {
    std::vector<uint8_t> doc(size_t(width * rows), 235);
    std::mt19937 rng(seed);
    if (kind == Content::text) {
        for (int64_t line = 0; line + 22 <= rows; line += 22)
            for (int64_t x = 4; x + 7 < width; x += 8)
                for (int64_t r = 0; r < 14; ++r)
                    for (int64_t c = 0; c < 6; ++c)
                        if (rng() % 3 == 0) doc[size_t((line + 4 + r) * width + x + c)] = 20;
    } else {
        for (int64_t r = 0; r < rows; ++r)
            for (int64_t c = 0; c < width; ++c)
                doc[size_t(r * width + c)] = uint8_t(
                    128 + 60 * std::sin(double(r) / 37.0 + double(c) / 53.0) + int(rng() % 9));
    }
    return doc;
}

// A frame: a fixed header and footer, and between them the document from row
// `offset`.
Plane frame(const std::vector<uint8_t>& doc, int64_t width, int64_t height, int64_t header,
            int64_t footer, int64_t offset) {
    Plane p(width, height);
    for (int64_t r = 0; r < height; ++r) {
        uint8_t* dst = p.row(r);
        if (r < header || r >= height - footer) {
            for (int64_t c = 0; c < width; ++c)
                dst[c] = uint8_t((r * 7 + c * 3) % 256); // fixed and textured
        } else {
            std::memcpy(dst, doc.data() + size_t((offset + r - header) * width), size_t(width));
        }
    }
    return p;
}

// The changed cells' bounding box, as the daemon finds it.
std::optional<VXPixelRect> changedBox(const Plane& a, const Plane& b) {
    const std::vector<uint8_t> uv(size_t(a.width) * size_t(a.height / 2), 128);
    CellGrid ga =
        CellGrid::hash(a.width, a.height, 16, a.row(0), a.stride, uv.data(), size_t(a.width));
    CellGrid gb =
        CellGrid::hash(b.width, b.height, 16, b.row(0), b.stride, uv.data(), size_t(b.width));
    return ScrollDetector::box(gb.diff(&ga));
}

// What the device does with a result: copy from its old picture, then paint the
// pixels.
Plane applied(const Plane& old, const Plane& cur, const ScrollDetector::Result& r) {
    Plane out = old;
    for (int64_t i = 0; i < r.dst.height; ++i)
        std::memcpy(out.row(r.dst.y + i) + r.dst.x, old.row(r.srcY + i) + r.dst.x,
                    size_t(r.dst.width));
    for (const VXPixelRect& p : r.pixels)
        for (int64_t i = 0; i < p.height; ++i)
            std::memcpy(out.row(p.y + i) + p.x, cur.row(p.y + i) + p.x, size_t(p.width));
    return out;
}

bool sameLuma(const Plane& a, const Plane& b) {
    for (int64_t r = 0; r < a.height; ++r)
        if (std::memcmp(a.row(r), b.row(r), size_t(a.width)) != 0) return false;
    return true;
}

TEST(StripHashes, OneHashPerSixteenPixelsOfEachRow) {
    NV12Image odd(1921, 1081);
    std::memset(odd.y(), 7, odd.yStride() * 1081);
    auto h = StripHashes::of(&odd);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->width, 1920);
    EXPECT_EQ(h->height, 1080);
    EXPECT_EQ(h->strips, 120);
    EXPECT_EQ(h->h.size(), 1080u * 120u);
    EXPECT_EQ(StripHashes::of(nullptr), std::nullopt);
    EXPECT_EQ(h->band(5, 3, 3), 0x9E3779B97F4A7C15ull);

    // A 38-pixel row: two whole strips and one of 6 bytes.
    Plane p(38, 3);
    for (int64_t c = 0; c < 38; ++c)
        p.row(1)[c] = p.row(2)[c] = uint8_t(c * 5);
    StripHashes before = p.hashes();
    EXPECT_EQ(before.strips, 3);
    EXPECT_EQ(before.h[3 + 0], before.h[6 + 0]) << "equal rows, equal hashes";
    EXPECT_NE(before.h[0], before.h[1]) << "equal flat strips differ by their place";
    const struct {
        int64_t column;
        int64_t strip;
    } touches[] = {{0, 0}, {7, 0}, {8, 0}, {15, 0}, {16, 1}, {31, 1}, {32, 2}, {37, 2}};
    for (const auto& t : touches) {
        Plane q = p;
        q.row(1)[t.column] ^= 1;
        StripHashes after = q.hashes();
        for (int64_t s = 0; s < 3; ++s)
            EXPECT_EQ(after.h[size_t(3 + s)] != before.h[size_t(3 + s)], s == t.strip)
                << "column " << t.column << " strip " << s;
        EXPECT_EQ(after.h[6 + size_t(t.strip)], before.h[6 + size_t(t.strip)]);
    }
    // The stride is respected: bytes past the width never count.
    Plane r = p;
    r.row(1)[38] = 99;
    EXPECT_EQ(r.hashes(), before);
}

TEST(ScrollDetector, BoxOfTheChangedCellsIsClippedToThePicture) {
    CellMask m(70, 40, 16); // 5 x 3 cells, the last column and row partial
    EXPECT_EQ(ScrollDetector::box(m), std::nullopt);
    m.set(4, 1, true);
    EXPECT_EQ(ScrollDetector::box(m), (VXPixelRect{64, 16, 6, 16}));
    m.set(1, 2, true);
    EXPECT_EQ(ScrollDetector::box(m), (VXPixelRect{16, 16, 54, 24}));
}

// Every even shift from 2 to 400 rows, both ways, under a fixed header and
// footer, over text and over a photo: found with exactly that shift, and copy
// plus pixels rebuild the new frame.
TEST(ScrollDetector, FindsEveryEvenShiftUpAndDown) {
    constexpr int64_t W = 320, H = 1080, header = 64, footer = 48, start = 500;
    for (Content kind : {Content::text, Content::photo}) {
        const auto doc = document(kind, W, 2000, kind == Content::text ? 1 : 2);
        const Plane ref = frame(doc, W, H, header, footer, start);
        const StripHashes refHashes = ref.hashes();
        for (int64_t n = 2; n <= 400; n += 2) {
            for (int64_t direction : {1, -1}) {
                SCOPED_TRACE(::testing::Message() << (kind == Content::text ? "text" : "photo")
                                                  << " shift " << n * direction);
                const Plane cur = frame(doc, W, H, header, footer, start + n * direction);
                auto box = changedBox(ref, cur);
                ASSERT_TRUE(box);
                auto r = ScrollDetector::detect(refHashes, cur.hashes(), *box, 400, 0.9, 16);
                ASSERT_TRUE(r);
                EXPECT_EQ(r->shift, n * direction);
                EXPECT_EQ(r->srcY, r->dst.y + r->shift);
                EXPECT_TRUE(sameLuma(applied(ref, cur, *r), cur));
            }
        }
    }
}

TEST(ScrollDetector, AScrollInsideABoxGivesTheBandToCopyAndTheBandUncovered) {
    constexpr int64_t W = 128, H = 1040;
    const auto doc = document(Content::text, W, 2000, 3);
    const Plane ref = frame(doc, W, H, 20, 20, 100);
    const Plane up = frame(doc, W, H, 20, 20, 140);
    const VXPixelRect box{0, 20, W, 1000};
    auto r = ScrollDetector::detect(ref.hashes(), up.hashes(), box, 400, 0.9, 16);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->shift, 40);
    EXPECT_EQ(r->dst, (VXPixelRect{0, 20, W, 960}));
    EXPECT_EQ(r->srcY, 60);
    EXPECT_EQ(r->pixels, (std::vector<VXPixelRect>{{0, 980, W, 40}}));
    EXPECT_EQ(r->match, 1.0);

    // Content changed inside the copied band as well: a run of unmatched rows
    // goes as pixels, from the first unmatched pair to the next matching one.
    Plane edited = up;
    for (int64_t row = 301; row < 311; ++row)
        std::memset(edited.row(row), 90 + int(row), W);
    auto e = ScrollDetector::detect(ref.hashes(), edited.hashes(), box, 400, 0.9, 16);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->shift, 40);
    EXPECT_EQ(e->pixels, (std::vector<VXPixelRect>{{0, 300, W, 12}, {0, 980, W, 40}}));
    EXPECT_TRUE(sameLuma(applied(ref, edited, *e), edited));
}

TEST(ScrollDetector, NoConfidentAnswerGivesNothing) {
    constexpr int64_t W = 128, H = 1000;
    const auto doc = document(Content::photo, W, 3000, 4);
    const Plane ref = frame(doc, W, H, 0, 0, 1000);
    const StripHashes R = ref.hashes();
    const VXPixelRect box{0, 0, W, H};
    const auto detect = [&](int64_t offset, VXPixelRect b, std::optional<int64_t> hint,
                            int64_t maxShift = 400) {
        return ScrollDetector::detect(R, frame(doc, W, H, 0, 0, 1000 + offset).hashes(), b,
                                      maxShift, 0.9, 16, hint);
    };
    EXPECT_FALSE(detect(2, {0, 0, 64, 32}, {})) << "32 rows are not more than 2 x 16";
    EXPECT_TRUE(detect(2, {0, 0, 64, 34}, {}));
    EXPECT_FALSE(detect(3, box, {})) << "odd shifts never vote";
    EXPECT_FALSE(detect(402, box, {}));
    EXPECT_TRUE(detect(402, box, {}, 402));
    EXPECT_FALSE(detect(-40, box, 1)) << "the hint keeps the other direction out";
    EXPECT_EQ(detect(-40, box, -1)->shift, -40);
    EXPECT_EQ(detect(-40, box, 0)->shift, -40);
    EXPECT_FALSE(detect(40, {W, 0, 16, 100}, {})) << "a box right of the last strip";
    Plane flat(W, H, 50), flatter(W, H, 60);
    EXPECT_FALSE(ScrollDetector::detect(flat.hashes(), flatter.hashes(), box, 400, 0.9, 16));
    EXPECT_FALSE(ScrollDetector::detect(R, Plane(W, H + 2).hashes(), box, 400, 0.9, 16));
    // Unrelated content: votes, but nothing verifies.
    const auto other = document(Content::photo, W, 3000, 5);
    EXPECT_FALSE(
        ScrollDetector::detect(R, frame(other, W, H, 0, 0, 0).hashes(), box, 400, 0.9, 16));
}

} // namespace
} // namespace vx
