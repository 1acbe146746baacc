// The clipboard bridge on a pasteboard kept in memory, and TIFF pictures converted to PNG.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "VXHostKit/services/ClipboardBridge.h"
#include "platform/image/TiffToPng.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using Skip = ClipboardBridge::Skip;

/// A pasteboard in memory that records which types were read.
class MemoryPasteboard : public PasteboardLike {
public:
    // Replaces the whole content and moves the count even when the content is equal, as a new copy
    // does.
    void set(std::map<std::string, Bytes> content) {
        ++count_;
        content_ = std::move(content);
    }
    void setText(const std::string& text) { set({{PasteboardType::string, bytesOf(text)}}); }
    static Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

    int64_t changeCount() override { return count_; }
    // Listing the types is not recorded as a read, so a test can show that a decision was made
    // from the type names alone.
    std::optional<std::vector<std::string>> types() override {
        // No list at all is a different answer from an empty list, which is what an empty board
        // gives.
        if (noTypes) return std::nullopt;
        std::vector<std::string> out;
        for (auto& [t, b] : content_)
            out.push_back(t);
        return out;
    }
    std::optional<std::string> string(const std::string& type) override {
        // Recorded before the lookup, so asking for a type that is absent counts as a read too.
        reads.insert(type);
        auto it = content_.find(type);
        if (it == content_.end()) return std::nullopt;
        return std::string(it->second.begin(), it->second.end());
    }
    std::optional<Bytes> data(const std::string& type) override {
        reads.insert(type);
        auto it = content_.find(type);
        if (it == content_.end()) return std::nullopt;
        return it->second;
    }
    // Plays the pasteboard's side of a write. A refusal returns nothing and leaves content and
    // count untouched; a write drops the old content and returns the new count, by which a caller
    // can recognise its own change.
    std::optional<int64_t> replace(const VXClipboardItem& item) override {
        if (refuseWrites) return std::nullopt;
        content_.clear();
        if (item.mime == VXClipboardItem::mimePNG) {
            content_[PasteboardType::png] = item.data;
        } else {
            std::string text = item.string().value_or("");
            if (item.mime == VXClipboardItem::mimeURIList) {
                while (!text.empty() && text.front() == '\n')
                    text.erase(0, 1);
                while (!text.empty() && text.back() == '\n')
                    text.pop_back();
                content_[PasteboardType::url] = bytesOf(text);
            }
            // Reached by links as well as text, so a link lies under both types and a reader of
            // plain text finds it too.
            content_[PasteboardType::string] = bytesOf(text);
        }
        return ++count_;
    }

    const std::map<std::string, Bytes>& content() const { return content_; }
    std::set<std::string> reads;
    bool noTypes = false;
    bool refuseWrites = false;

private:
    // Above zero, so that a bridge which assumed a count of 0 at creation, instead of asking for
    // it, would see a change at its first poll.
    int64_t count_ = 5;
    std::map<std::string, Bytes> content_;
};

/// A baseline uncompressed RGB TIFF, little-endian, one strip. `claimedWidth` and
/// `claimedHeight` replace the true size in the header when given.
Bytes makeTiff(uint32_t width, uint32_t height, const Bytes& rgb, uint32_t claimedWidth = 0,
               uint32_t claimedHeight = 0) {
    // The header: "II" for little-endian, 42 as the TIFF mark, and 8 as the offset of the
    // directory, which follows directly.
    Bytes out = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto u16 = [&](uint16_t v) {
        out.push_back(uint8_t(v));
        out.push_back(uint8_t(v >> 8));
    };
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(v >> (8 * i)));
    };
    const uint16_t entries = 10;
    // Header, entry count, entries of 12 bytes, and the offset of a next directory: 8 + 2 + 120 +
    // 4 = 134. The three sample sizes lie there and take 6 bytes, so the pixels start at 140.
    // Adding an entry means raising the count above, or these offsets go wrong.
    const uint32_t ifdEnd = 8 + 2 + entries * 12 + 4;
    const uint32_t bitsAt = ifdEnd;
    const uint32_t dataAt = bitsAt + 6;
    auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
        u16(tag);
        u16(type);
        u32(count);
        // A single 16-bit value sits in the first half of the four-byte field and the rest is
        // padding. Three of them need six bytes and do not fit, so BitsPerSample holds an offset
        // instead.
        if (type == 3 && count == 1) {
            u16(uint16_t(value));
            u16(0);
        } else {
            u32(value);
        }
    };
    u16(entries);
    entry(256, 4, 1, claimedWidth ? claimedWidth : width);    // ImageWidth
    entry(257, 4, 1, claimedHeight ? claimedHeight : height); // ImageLength
    entry(258, 3, 3, bitsAt);                                 // BitsPerSample 8,8,8
    entry(259, 3, 1, 1);                                      // no compression
    entry(262, 3, 1, 2);                                      // RGB
    entry(273, 4, 1, dataAt);                                 // StripOffsets
    entry(277, 3, 1, 3);                                      // SamplesPerPixel
    entry(278, 4, 1, claimedHeight ? claimedHeight : height); // RowsPerStrip
    // The true size of the data, even when the width and height are claimed: the header then
    // promises more pixels than the strip holds.
    entry(279, 4, 1, uint32_t(rgb.size()));                   // StripByteCounts
    entry(284, 3, 1, 1);                                      // chunky
    // No further directory follows.
    u32(0);
    // The values that the BitsPerSample entry points at; they must come right after the directory
    // and before the pixels.
    u16(8);
    u16(8);
    u16(8);
    out.insert(out.end(), rgb.begin(), rgb.end());
    return out;
}

Bytes noise(size_t n) {
    // The fixed seed gives the same bytes on each run, so the size of the resulting PNG does not
    // vary between runs.
    std::mt19937 gen(42);
    Bytes b(n);
    for (auto& x : b)
        x = uint8_t(gen());
    return b;
}

class ClipboardBridgeTest : public ::testing::Test {
protected:
    // There is no shared bridge here: each test makes its own, because the moment of creation
    // decides which content counts as already seen.
    MemoryPasteboard pb;
};

TEST_F(ClipboardBridgeTest, ContentPresentAtCreationIsNeverSentTheNextChangesAreNumbered) {
    pb.setText("before");
    ClipboardBridge bridge(pb);
    EXPECT_FALSE(bridge.poll());
    // With the count unchanged, the poll must end before it touches any content.
    EXPECT_TRUE(pb.reads.empty());

    pb.setText("first");
    auto one = bridge.poll();
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, VXClipboardItem::text("first", 1));
    EXPECT_FALSE(bridge.poll());

    // A skipped change uses up no identifier.
    pb.set({{"application/x-thing", Bytes{1}}});
    EXPECT_FALSE(bridge.poll());
    pb.setText("second");
    auto two = bridge.poll();
    ASSERT_TRUE(two);
    // The skipped change lies between the two sent ones, so a number taken before the type check
    // would show up as 3 here.
    EXPECT_EQ(two->changeID, 2u);
    EXPECT_EQ(bridge.sent(), 2);
    EXPECT_EQ(bridge.skipped(), (std::map<Skip, int64_t>{{Skip::unsupported, 1}}));
}

TEST_F(ClipboardBridgeTest, WhatEachContentBecomes) {
    // Only the signature is real and the rest is filler up to 100 bytes. The "png" case expects
    // these bytes back unchanged, so a PNG need not be a complete picture to be sent.
    const Bytes png = [] {
        Bytes b(VXClipboardItem::pngMagic.begin(), VXClipboardItem::pngMagic.end());
        b.resize(100, 7);
        return b;
    }();
    Bytes bigPng = png;
    bigPng.resize(VXClipboardItem::maxImageBytes + 1, 7);
    struct Case {
        const char* what;
        std::map<std::string, Bytes> content;
        // Each case sets exactly one of the two: the item that goes out, or the reason why nothing
        // does.
        std::optional<VXClipboardItem> item;
        std::optional<Skip> skip;
    };
    auto b = MemoryPasteboard::bytesOf;
    const std::vector<Case> cases = {
        {"web link",
         {{PasteboardType::url, b("https://example.org/a")},
          {PasteboardType::string, b("https://example.org/a")}},
         VXClipboardItem("text/uri-list", b("https://example.org/a"), 1),
         {}},
        {"file link falls through to its text",
         {{PasteboardType::url, b("file:///home/x")}, {PasteboardType::string, b("/home/x")}},
         VXClipboardItem::text("/home/x", 1),
         {}},
        {"link with a space is text",
         {{PasteboardType::url, b("http://a b")}},
         {},
         Skip::unsupported},
        {"plain text", {{PasteboardType::string, b("olá")}}, VXClipboardItem::text("olá", 1), {}},
        {"text at the limit",
         {{PasteboardType::string, Bytes(VXClipboardItem::maxTextBytes, 'a')}},
         VXClipboardItem("text/plain;charset=utf-8", Bytes(VXClipboardItem::maxTextBytes, 'a'), 1),
         {}},
        {"text one byte over",
         {{PasteboardType::string, Bytes(VXClipboardItem::maxTextBytes + 1, 'a')}},
         {},
         Skip::tooLarge},
        {"empty text", {{PasteboardType::string, {}}}, {}, Skip::unsupported},
        {"png", {{PasteboardType::png, png}}, VXClipboardItem("image/png", png, 1), {}},
        {"png over the limit", {{PasteboardType::png, bigPng}}, {}, Skip::tooLarge},
        {"unknown type", {{"application/pdf", Bytes{1}}}, {}, Skip::unsupported},
        {"nothing", {}, {}, Skip::unsupported},
        {"damaged tiff",
         {{PasteboardType::tiff, Bytes{'I', 'I', 42, 0, 1}}},
         {},
         Skip::unsupported},
    };
    for (const auto& c : cases) {
        MemoryPasteboard board;
        // A new board and bridge per case keep the identifier at 1 and the skip counts at zero.
        // The bridge must exist before the content is set, or the content would pass as already
        // there and not be sent.
        ClipboardBridge bridge(board);
        board.set(c.content);
        auto item = bridge.poll();
        EXPECT_EQ(item, c.item) << c.what;
        if (c.skip) {
            // The whole map is compared, so a second count or another reason fails as well.
            EXPECT_EQ(bridge.skipped(), (std::map<Skip, int64_t>{{*c.skip, 1}})) << c.what;
        } else {
            EXPECT_TRUE(bridge.skipped().empty()) << c.what;
        }
    }
}

TEST_F(ClipboardBridgeTest, NoTypesAtAllIsUnsupported) {
    ClipboardBridge bridge(pb);
    // The board does hold text below, but without a list of types the bridge has to count the
    // change as unsupported.
    pb.noTypes = true;
    pb.setText("x");
    EXPECT_FALSE(bridge.poll());
    EXPECT_EQ(bridge.skipped().at(Skip::unsupported), 1);
}

TEST_F(ClipboardBridgeTest, SecretsAreSkippedByTheirTypesAndNeverRead) {
    ClipboardBridge bridge(pb);
    // Four different markers end under the one reason, concealed, which is why the count below is
    // 4.
    for (const char* marker : {ClipboardBridge::concealed, ClipboardBridge::transient,
                               ClipboardBridge::autoGenerated, "x-kde-passwordManagerHint"}) {
        // The marker lies beside ordinary text, which would go out if the marker went unnoticed.
        // Its own value must not be read either: its presence is enough.
        pb.set({{PasteboardType::string, MemoryPasteboard::bytesOf("hunter2")},
                {PasteboardType::png, Bytes{1}},
                {marker, MemoryPasteboard::bytesOf("secret")}});
        EXPECT_FALSE(bridge.poll()) << marker;
    }
    EXPECT_TRUE(pb.reads.empty());
    EXPECT_EQ(bridge.skipped(), (std::map<Skip, int64_t>{{Skip::concealed, 4}}));
    EXPECT_EQ(bridge.sent(), 0);
}

TEST_F(ClipboardBridgeTest, AnAppliedItemIsWrittenAndNotSentBack) {
    ClipboardBridge bridge(pb);
    // The closing line break is there to be stripped on the way to the pasteboard; 9 is an
    // identifier from the other side and has no bearing on the bridge's own numbering.
    auto link =
        VXClipboardItem("text/uri-list", MemoryPasteboard::bytesOf("https://a.example/x\n"), 9);
    ASSERT_TRUE(bridge.apply(link));
    EXPECT_EQ(pb.content().at(PasteboardType::url),
              MemoryPasteboard::bytesOf("https://a.example/x"));
    EXPECT_EQ(pb.content().at(PasteboardType::string),
              MemoryPasteboard::bytesOf("https://a.example/x"));
    // The write moved the change count, yet the poll must stay silent, or each item from the
    // device would be sent straight back to it.
    EXPECT_FALSE(bridge.poll());
    ASSERT_TRUE(bridge.apply(VXClipboardItem::text("from the device", 10)));
    EXPECT_FALSE(bridge.poll());
    EXPECT_EQ(bridge.applied(), 2);
    EXPECT_EQ(bridge.sent(), 0);

    // Invalid items leave the pasteboard alone.
    const auto before = pb.content();
    // Three ways to be invalid: empty text, a PNG without its signature, and a type that is not
    // carried.
    EXPECT_FALSE(bridge.apply(VXClipboardItem::text("", 11)));
    EXPECT_FALSE(bridge.apply(VXClipboardItem("image/png", Bytes{1, 2, 3}, 12)));
    EXPECT_FALSE(bridge.apply(VXClipboardItem("text/html", MemoryPasteboard::bytesOf("<b>"), 13)));
    EXPECT_EQ(pb.content(), before);
    // A pasteboard that could not take the item is not reported as written.
    pb.refuseWrites = true;
    EXPECT_FALSE(bridge.apply(VXClipboardItem::text("lost", 14)));
    // Still 2: neither the invalid items nor the refused write may raise the count.
    EXPECT_EQ(bridge.applied(), 2);
}

TEST_F(ClipboardBridgeTest, SkipReasonsHaveTheirRawTexts) {
    for (auto [skip, text] : {std::pair{Skip::concealed, "concealed"},
                              {Skip::tooLarge, "too_large"},
                              {Skip::unsupported, "unsupported"}}) {
        EXPECT_EQ(ClipboardBridge::rawValue(skip), text);
        EXPECT_EQ(ClipboardBridge::skip(text), skip);
    }
    // The lookup knows the raw text "too_large" and not the enumerator's spelling.
    EXPECT_FALSE(ClipboardBridge::skip("tooLarge"));
}

TEST_F(ClipboardBridgeTest, ATiffOnlyCopyIsSentAsPngUnlessThePngIsTooLarge) {
    ClipboardBridge bridge(pb);
    Bytes rgb(64 * 48 * 3);
    // A gradient by column, equal in all three channels and in each row, so it compresses well.
    // Byte 195 belongs to pixel 65, which is column 1, and gets the value 4.
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = uint8_t(i / 3 % 64 * 4);
    pb.set({{PasteboardType::tiff, makeTiff(64, 48, rgb)}});
    auto item = bridge.poll();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->mime, "image/png");
    EXPECT_TRUE(item->isValid());
    EXPECT_EQ(item->changeID, 1u);

    // Noise does not compress: its PNG is beyond what may be sent.
    pb.set({{PasteboardType::tiff, makeTiff(1024, 1024, noise(1024 * 1024 * 3))}});
    EXPECT_FALSE(bridge.poll());
    // Counted as too large and not as unsupported: the TIFF itself was readable, and it is the PNG
    // made from it that breaks the limit.
    EXPECT_EQ(bridge.skipped().at(Skip::tooLarge), 1);
    // The stand-alone conversion has no such bound.
    auto full = ClipboardBridge::png(makeTiff(1024, 1024, noise(1024 * 1024 * 3)));
    ASSERT_TRUE(full);
    EXPECT_GT(full->size(), VXClipboardItem::maxImageBytes);
}

TEST(TiffToPng, HostileTiffsAreRefusedCheaply) {
    // A few bytes that claim a picture far beyond the bound.
    auto huge = TiffToPng::convert(makeTiff(1, 1, Bytes{1, 2, 3}, 20000, 20000), SIZE_MAX);
    // Three bytes of pixels against a claim of 400 million. The refusal has to come from the
    // claimed size, and the output limit of SIZE_MAX cannot be what causes it.
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error(), TiffToPng::Error::tooManyPixels);
    // Only 16,385 pixels in all, so this shows a bound on the side and not just on the area.
    auto wide = TiffToPng::convert(makeTiff(1, 1, Bytes{1, 2, 3}, 16385, 1), SIZE_MAX);
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error(), TiffToPng::Error::tooManyPixels);
    // At the bound, with the pixel data missing: read as far as it goes, never crashing.
    auto missing = TiffToPng::convert(makeTiff(1, 1, Bytes{1, 2, 3}, 16384, 4), 1 << 20);
    EXPECT_FALSE(missing);
    // Nothing at all, a header cut after two bytes, a big-endian header whose directory would
    // start where the data ends, and the signature of a PNG.
    for (const Bytes& junk : {Bytes{}, Bytes{'I', 'I'}, Bytes{'M', 'M', 0, 42, 0, 0, 0, 8},
                              test::hexBytes("89504E470D0A1A0A")}) {
        auto r = TiffToPng::convert(junk, SIZE_MAX);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), TiffToPng::Error::unreadable);
    }
    EXPECT_FALSE(ClipboardBridge::png(Bytes(ClipboardBridge::maxTIFFBytes + 1, 0)));
}

TEST(TiffToPng, ThePixelsSurvive) {
    // Decoded again with ffmpeg, a reader nobody here wrote.
    if (!test::haveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
    // A row of 37 pixels is 111 bytes, no multiple of four, so any padding of rows would shift the
    // pixels and show.
    Bytes rgb(37 * 300 * 3);
    // The value depends on the position, through both a fast and a slow term, so swapped channels
    // or displaced rows do not compare equal.
    for (size_t i = 0; i < rgb.size(); ++i)
        rgb[i] = uint8_t((i * 7) ^ (i >> 5));
    auto png = TiffToPng::convert(makeTiff(37, 300, rgb), SIZE_MAX);
    ASSERT_TRUE(png);
    test::TempDir temp;
    test::writeFile(temp / "x.png", *png);
    // Raw rgb24 output has the layout of the source buffer, three bytes per pixel and no header,
    // so the two can be compared byte for byte.
    auto r =
        test::run("ffmpeg -v error -i " + test::shellQuote((temp / "x.png").string()) +
                  " -f rawvideo -pix_fmt rgb24 " + test::shellQuote((temp / "x.rgb").string()));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(test::readFile(temp / "x.rgb"), rgb);
}

} // namespace
} // namespace vx
