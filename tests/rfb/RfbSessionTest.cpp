// The RFB viewer against server bytes made here: the 3.8 handshake with security type None, the
// requests it answers with, updates in Raw, CopyRect and every ZRLE tile kind decoded into the
// framebuffer, and broken or oversized input refused with an error instead of a crash or an
// unbounded wait.

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/RfbClient.h"

namespace vx::test {
namespace {

using Bytes8 = std::vector<uint8_t>;

void put16(Bytes8& b, uint32_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void put32(Bytes8& b, uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xFFFF);
}
void append(Bytes8& b, const Bytes8& more) {
    b.insert(b.end(), more.begin(), more.end());
}
Bytes8 text(const std::string& s) {
    return Bytes8(s.begin(), s.end());
}

/// ServerInit for a `w` x `h` desktop named `name`.
Bytes8 serverInit(int w, int h, const std::string& name = "tela") {
    Bytes8 b;
    put16(b, uint32_t(w));
    put16(b, uint32_t(h));
    b.insert(b.end(), {32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0});
    put32(b, uint32_t(name.size()));
    append(b, text(name));
    return b;
}

/// Everything a server sends up to and including ServerInit.
Bytes8 handshake(int w, int h) {
    Bytes8 b = text("RFB 003.008\n");
    b.insert(b.end(), {2, 2, 1}); // VNC authentication and None
    put32(b, 0);
    append(b, serverInit(w, h));
    return b;
}

Bytes8 rectHeader(int x, int y, int w, int h, int32_t encoding) {
    Bytes8 b;
    put16(b, uint32_t(x));
    put16(b, uint32_t(y));
    put16(b, uint32_t(w));
    put16(b, uint32_t(h));
    put32(b, uint32_t(encoding));
    return b;
}

Bytes8 updateHeader(int rects) {
    Bytes8 b{0, 0};
    put16(b, uint32_t(rects));
    return b;
}

void pixel(Bytes8& b, uint32_t rgb) { // little-endian 32-bit
    b.insert(b.end(), {uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16), 0});
}
void cpixel(Bytes8& b, uint32_t rgb) {
    b.insert(b.end(), {uint8_t(rgb), uint8_t(rgb >> 8), uint8_t(rgb >> 16)});
}

/// The server's side of the ZRLE zlib stream: one stream for the connection, flushed per
/// rectangle.
class Deflater {
public:
    Deflater() { deflateInit(&z_, 6); }
    ~Deflater() { deflateEnd(&z_); }
    Bytes8 rect(int x, int y, int w, int h, Bytes8 tiles) {
        Bytes8 out(tiles.size() + 64);
        z_.next_in = tiles.data();
        z_.avail_in = uInt(tiles.size());
        z_.next_out = out.data();
        z_.avail_out = uInt(out.size());
        deflate(&z_, Z_SYNC_FLUSH);
        out.erase(out.end() - std::ptrdiff_t(z_.avail_out), out.end());
        Bytes8 b = rectHeader(x, y, w, h, RfbSession::encodingZRLE);
        put32(b, uint32_t(out.size()));
        append(b, out);
        return b;
    }

private:
    z_stream z_{};
};

/// A session past its handshake on a `w` x `h` desktop, its output taken.
struct Viewer {
    explicit Viewer(int w, int h) {
        session.onUpdateEnd = [this] { ++updates; };
        EXPECT_TRUE(session.feed(handshake(w, h)));
        session.takeOutput();
    }
    uint32_t at(int x, int y) const {
        return session.framebuffer()[size_t(y) * size_t(session.width()) + size_t(x)];
    }
    RfbSession session;
    int updates = 0;
};

Bytes8 updateRequest(bool incremental, int w, int h) {
    Bytes8 b{3, uint8_t(incremental ? 1 : 0)};
    put16(b, 0);
    put16(b, 0);
    put16(b, uint32_t(w));
    put16(b, uint32_t(h));
    return b;
}

TEST(RfbSession, TheHandshakeAsksForNoneSharedTrueColourAndTheThreeEncodings) {
    RfbSession s;
    const Bytes8 server = handshake(80, 70);
    // Byte by byte: every message may arrive split.
    Bytes8 out;
    for (uint8_t byte : server) {
        ASSERT_TRUE(s.feed({&byte, 1}));
        append(out, s.takeOutput());
    }
    ASSERT_TRUE(s.initialised());
    EXPECT_EQ(s.width(), 80);
    EXPECT_EQ(s.height(), 70);
    EXPECT_EQ(s.desktopName(), "tela");

    Bytes8 expected = text("RFB 003.008\n");
    expected.push_back(1); // security type None
    expected.push_back(1); // shared
    expected.insert(expected.end(),
                    {0, 0, 0, 0, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0});
    expected.insert(expected.end(), {2, 0, 0, 3});
    put32(expected, 16);
    put32(expected, 1);
    put32(expected, 0);
    append(expected, updateRequest(false, 80, 70));
    EXPECT_EQ(out, expected);
}

TEST(RfbSession, RawAndCopyRectLandInTheFramebufferAndTheNextRequestIsIncremental) {
    Viewer v(8, 4);
    Bytes8 b = updateHeader(2);
    append(b, rectHeader(1, 1, 2, 2, RfbSession::encodingRaw));
    for (uint32_t c : {0x112233u, 0x445566u, 0x778899u, 0xAABBCCu})
        pixel(b, c);
    // Overlapping copy one to the right: each row must be read before it is overwritten.
    append(b, rectHeader(2, 1, 2, 2, RfbSession::encodingCopyRect));
    put16(b, 1);
    put16(b, 1);
    ASSERT_TRUE(v.session.feed(b));
    EXPECT_EQ(v.updates, 1);
    EXPECT_EQ(v.at(1, 1), 0x112233u);
    EXPECT_EQ(v.at(2, 1), 0x112233u);
    EXPECT_EQ(v.at(3, 1), 0x445566u);
    EXPECT_EQ(v.at(2, 2), 0x778899u);
    EXPECT_EQ(v.at(3, 2), 0xAABBCCu);
    EXPECT_EQ(v.at(0, 0), 0u);
    EXPECT_EQ(v.session.takeOutput(), updateRequest(true, 8, 4));
}

TEST(RfbSession, BellAndCutTextAreSkippedEvenWhenSplit) {
    Viewer v(4, 4);
    Bytes8 b{2, 3, 0, 0, 0};
    put32(b, 5);
    append(b, text("olá!"));
    const Bytes8 first(b.begin(), b.begin() + 9), rest(b.begin() + 9, b.end());
    ASSERT_TRUE(v.session.feed(first));
    ASSERT_TRUE(v.session.feed(rest));
    ASSERT_TRUE(v.session.feed(updateHeader(0)));
    EXPECT_EQ(v.updates, 1);
}

TEST(RfbSession, EveryZrleTileKindDecodesAcrossRectanglesSharingOneStream) {
    // 80x70: a full 64x64 tile, and partial tiles to its right and below.
    Viewer v(80, 70);
    Deflater z;
    std::vector<uint32_t> want(80 * 70, 0);

    // Rectangle 1: the whole screen, tiles 64x64, 16x64, 64x6, 16x6.
    Bytes8 tiles;
    // Solid.
    tiles.push_back(1);
    cpixel(tiles, 0x102030);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            want[size_t(y * 80 + x)] = 0x102030;
    // Raw.
    tiles.push_back(0);
    for (int y = 0; y < 64; ++y)
        for (int x = 64; x < 80; ++x) {
            const uint32_t c = uint32_t(x * 1000 + y);
            cpixel(tiles, c);
            want[size_t(y * 80 + x)] = c & 0xFFFFFF;
        }
    // Packed palette of 3 (2 bits an index), rows padded to a byte.
    tiles.push_back(3);
    for (uint32_t c : {0xFF0000u, 0x00FF00u, 0x0000FFu})
        cpixel(tiles, c);
    for (int y = 64; y < 70; ++y) {
        uint8_t acc = 0;
        int bits = 0;
        for (int x = 0; x < 64; ++x) {
            const int index = (x + y) % 3;
            want[size_t(y * 80 + x)] = index == 0 ? 0xFF0000 : index == 1 ? 0x00FF00 : 0x0000FF;
            acc = uint8_t(acc | index << (6 - bits));
            bits += 2;
            if (bits == 8) {
                tiles.push_back(acc);
                acc = 0;
                bits = 0;
            }
        }
    }
    // Plain RLE: one run of 70 (255-free length), then 26 single pixels.
    tiles.push_back(128);
    cpixel(tiles, 0x0A0B0C);
    tiles.push_back(69);
    for (int i = 0; i < 26; ++i) {
        cpixel(tiles, uint32_t(0x100 + i));
        tiles.push_back(0);
    }
    for (int i = 0; i < 96; ++i)
        want[size_t((64 + i / 16) * 80 + 64 + i % 16)] =
            i < 70 ? 0x0A0B0C : uint32_t(0x100 + i - 70);
    Bytes8 b = updateHeader(2);
    append(b, z.rect(0, 0, 80, 70, tiles));

    // Rectangle 2 on the same stream: palette RLE over a 20x20 area, a run longer than 255
    // then single indexes.
    tiles.clear();
    tiles.push_back(130); // 2 colours
    cpixel(tiles, 0xABCDEF);
    cpixel(tiles, 0x123456);
    tiles.push_back(0x80 | 0);
    tiles.push_back(255);
    tiles.push_back(44); // 1 + 255 + 44 = 300
    for (int i = 300; i < 400; ++i)
        tiles.push_back(1);
    for (int i = 0; i < 400; ++i)
        want[size_t((10 + i / 20) * 80 + 5 + i % 20)] = i < 300 ? 0xABCDEF : 0x123456;
    append(b, z.rect(5, 10, 20, 20, tiles));

    // Split in the middle of the first compressed block.
    const Bytes8 first(b.begin(), b.begin() + 30), rest(b.begin() + 30, b.end());
    ASSERT_TRUE(v.session.feed(first));
    EXPECT_EQ(v.updates, 0);
    auto fed = v.session.feed(rest);
    ASSERT_TRUE(fed) << fed.error();
    EXPECT_EQ(v.updates, 1);
    EXPECT_EQ(v.session.framebuffer(), want);
}

/// Server bytes after a handshake on a 64x64 desktop, and the error they must end with.
struct Refusal {
    std::string name;
    Bytes8 bytes;
    std::string error;
    bool afterHandshake = true;
};

std::vector<Refusal> refusals() {
    std::vector<Refusal> r;
    {
        Bytes8 b = text("RFB 003.008\n");
        b.push_back(0);
        put32(b, 6);
        append(b, text("cheio!"));
        r.push_back({"no security types, with a reason", b, "the server refused: cheio!", false});
    }
    {
        Bytes8 b = text("RFB 003.008\n");
        b.insert(b.end(), {1, 2});
        r.push_back({"None not offered", b, "does not offer security type None", false});
    }
    {
        Bytes8 b = text("RFB 003.008\n");
        b.insert(b.end(), {1, 1});
        put32(b, 1);
        put32(b, 0xFFFFFFFF);
        r.push_back({"failed security, oversized reason", b, "oversized reason", false});
    }
    r.push_back({"old server", text("RFB 003.003\n"), "older than 3.8", false});
    r.push_back({"not RFB", text("HTTP/1.1 200"), "not an RFB server", false});
    {
        Bytes8 b = text("RFB 003.008\n");
        b.insert(b.end(), {1, 1});
        put32(b, 0);
        append(b, serverInit(20000, 10));
        r.push_back({"huge framebuffer", b, "unusable framebuffer size", false});
    }
    {
        Bytes8 b = text("RFB 003.008\n");
        b.insert(b.end(), {1, 1});
        put32(b, 0);
        Bytes8 init = serverInit(8, 8, "");
        init[20] = 0xFF; // a name of 4 GB
        append(b, init);
        r.push_back({"huge desktop name", b, "oversized desktop name", false});
    }
    {
        Bytes8 b = updateHeader(1);
        append(b, rectHeader(60, 0, 8, 8, RfbSession::encodingRaw));
        r.push_back({"rectangle past the edge", b, "outside the framebuffer"});
    }
    {
        Bytes8 b = updateHeader(1);
        append(b, rectHeader(0, 0, 8, 8, RfbSession::encodingCopyRect));
        put16(b, 60);
        put16(b, 0);
        r.push_back({"copy from past the edge", b, "copy source outside"});
    }
    {
        Bytes8 b = updateHeader(1);
        append(b, rectHeader(0, 0, 8, 8, 7)); // Tight, not asked for
        r.push_back({"encoding not asked for", b, "unexpected encoding 7"});
    }
    r.push_back({"colour map message", {1, 0, 0, 0, 0, 1}, "unexpected server message type 1"});
    {
        Bytes8 b = updateHeader(1);
        append(b, rectHeader(0, 0, 8, 8, RfbSession::encodingZRLE));
        put32(b, 0xFFFFFFF0);
        r.push_back({"ZRLE length of 4 GB", b, "oversized ZRLE rectangle"});
    }
    auto zrle = [](Bytes8 tiles) {
        Deflater z;
        Bytes8 b = updateHeader(1);
        append(b, z.rect(0, 0, 8, 8, std::move(tiles)));
        return b;
    };
    r.push_back({"ZRLE run past its tile", zrle({128, 1, 2, 3, 64}), "run past its tile"});
    r.push_back({"ZRLE endless run", zrle(Bytes8(2000, 255)), "inflates past its size"});
    r.push_back({"ZRLE palette index", zrle({130, 1, 2, 3, 4, 5, 6, 5}), "index out of range"});
    r.push_back({"ZRLE unused subencoding", zrle({17}), "unknown ZRLE subencoding 17"});
    r.push_back({"ZRLE short tile", zrle({0, 1, 2, 3}), "ends inside a tile"});
    {
        Bytes8 tiles{1, 9, 9, 9, 1};
        r.push_back({"ZRLE surplus", zrle(tiles), "longer than its tiles"});
    }
    {
        Bytes8 b = updateHeader(1);
        append(b, rectHeader(0, 0, 8, 8, RfbSession::encodingZRLE));
        put32(b, 4);
        b.insert(b.end(), {0xDE, 0xAD, 0xBE, 0xEF});
        r.push_back({"ZRLE not zlib", b, "does not inflate"});
    }
    return r;
}

TEST(RfbSession, BrokenOrOversizedServerInputEndsTheSessionWithAReason) {
    for (const Refusal& c : refusals()) {
        SCOPED_TRACE(c.name);
        RfbSession s;
        if (c.afterHandshake) {
            ASSERT_TRUE(s.feed(handshake(64, 64)));
        }
        auto fed = s.feed(c.bytes);
        ASSERT_FALSE(fed);
        EXPECT_NE(fed.error().find(c.error), std::string::npos) << fed.error();
        // Dead from then on: more input is not read.
        EXPECT_FALSE(s.feed(updateHeader(0)));
    }
}

} // namespace
} // namespace vx::test
