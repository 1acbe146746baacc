/*
 * Exercises the grabber against a virtual X server started by each test. It covers the monitor
 * list and its change notice, the limits of the watched area, and how the pointer is blended into
 * fetched pixels. Where the screen has to change, a second client draws on it and waits for the
 * server to process each request, so the grabber reads a settled picture.
 */
#include <gtest/gtest.h>

#include <xcb/render.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "platform/capture/X11ScreenGrabber.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

namespace vx {
namespace {

using namespace std::chrono_literals;

TEST(X11ScreenGrabber, ListsMonitorsPrimaryFirstAndNoticesTheirChanges) {
    if (!test::haveProgram("xrandr")) GTEST_SKIP() << "xrandr not installed";
    test::XvfbServer server(640, 480);
    ASSERT_TRUE(server.ok());
    auto grabber = X11ScreenGrabber::connect(server.display());
    ASSERT_TRUE(grabber);
    auto& g = **grabber;
    auto one = g.monitors();
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ(one->front().bounds, (PixelRect{0, 0, 640, 480}));
    EXPECT_FALSE(g.takeDisplaysChanged());

    // The geometry is width/millimetres x height/millimetres + position, so a and b split the
    // 640-pixel screen into halves. With the monitor that was there before, three are expected
    // below.
    ASSERT_EQ(test::run(server.env() + "xrandr --setmonitor a 320/85x480/127+0+0 none && " +
                        server.env() + "xrandr --setmonitor b 320/85x480/127+320+0 none && " +
                        server.env() + "xrandr --output screen --primary")
                  .status,
              0);
    // The notice travels asynchronously from the server, so it is polled for up to 100 rounds of
    // 10 ms.
    bool changed = false;
    for (int i = 0; i < 100 && !changed; ++i) {
        changed = g.takeDisplaysChanged();
        if (!changed) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(changed);
    EXPECT_FALSE(g.takeDisplaysChanged()); // taken
    auto three = g.monitors();
    ASSERT_TRUE(three);
    ASSERT_EQ(three->size(), 3u);
    EXPECT_TRUE(three->front().primary);
    EXPECT_EQ(three->front().name, "screen");
    EXPECT_EQ((*three)[1].name, "a");
    EXPECT_EQ((*three)[2].bounds, (PixelRect{320, 0, 320, 480}));
    // The ids must differ even though neither monitor has an output of its own.
    EXPECT_NE((*three)[1].id, (*three)[2].id);
}

TEST(X11ScreenGrabber, RefusesAnAreaOutsideTheScreen) {
    test::XvfbServer server(320, 240);
    ASSERT_TRUE(server.ok());
    auto grabber = X11ScreenGrabber::connect(server.display());
    ASSERT_TRUE(grabber);
    // One pixel too wide, starting left of the screen, and empty: all three must be refused with
    // the same code.
    for (PixelRect r : {PixelRect{0, 0, 321, 240}, PixelRect{-1, 0, 10, 10}, PixelRect{}}) {
        auto watched = (*grabber)->watch(r);
        ASSERT_FALSE(watched);
        EXPECT_EQ(watched.error().code, CaptureFailure::noDisplay);
    }
    EXPECT_FALSE((*grabber)->update(false)); // nothing watched yet
    ASSERT_TRUE((*grabber)->watch({10, 20, 100, 50}));
    auto first = (*grabber)->update(false);
    ASSERT_TRUE(first);
    // The first update reports the whole area as changed, in coordinates relative to it: the
    // origin is 0,0 and not 10,20.
    EXPECT_EQ(*first, (std::vector<PixelRect>{{0, 0, 100, 50}}));
    // Nothing changed is a success with an empty list, which callers must tell apart from a failed
    // update.
    auto idle = (*grabber)->update(false);
    ASSERT_TRUE(idle);
    EXPECT_TRUE(idle->empty());
}

// A client of the test's own: a grey window over the whole screen, rectangles drawn on it and a
// pointer of 16x16 pixels, opaque black on its left half and half-transparent black on its right.
class Scene {
public:
    explicit Scene(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        // The values must follow the order of the mask bits: background pixel first, then
        // override-redirect, which keeps a window manager from moving or framing the window.
        const uint32_t values[] = {0x808080, 1};
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0,
                          screen_->width_in_pixels, screen_->height_in_pixels, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                          XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c_, window_);
        gc_ = xcb_generate_id(c_);
        xcb_create_gc(c_, gc_, window_, 0, nullptr);
        setCursor();
        sync();
    }
    // Closing the connection also makes the server release the window, pixmap and cursor, so none
    // is freed one by one.
    ~Scene() { xcb_disconnect(c_); }
    bool ok() const { return !xcb_connection_has_error(c_); }
    void fill(int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t rgb) {
        xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &rgb);
        const xcb_rectangle_t r{x, y, w, h};
        xcb_poly_fill_rectangle(c_, window_, gc_, 1, &r);
        sync();
    }
    // With the root as destination window, x and y are absolute screen positions.
    void pointerTo(int16_t x, int16_t y) {
        xcb_warp_pointer(c_, XCB_NONE, screen_->root, 0, 0, 0, 0, x, y);
        sync();
    }

private:
    // A request with a reply forces a round trip. The server handles a client's requests in order,
    // so once the reply is here everything sent before has been carried out and other clients can
    // see it.
    void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
    void setCursor() {
        auto formats = std::unique_ptr<xcb_render_query_pict_formats_reply_t, decltype(&std::free)>(
            xcb_render_query_pict_formats_reply(c_, xcb_render_query_pict_formats(c_), nullptr),
            &std::free);
        if (!formats) return;
        xcb_render_pictformat_t argb = 0;
        // Looks for the 32-bit format with 8 bits of alpha and red at bit 16, which matches the
        // 0xAARRGGBB words written below.
        for (auto it = xcb_render_query_pict_formats_formats_iterator(formats.get()); it.rem;
             xcb_render_pictforminfo_next(&it))
            if (it.data->depth == 32 && it.data->type == XCB_RENDER_PICT_TYPE_DIRECT &&
                it.data->direct.alpha_mask == 0xFF && it.data->direct.red_shift == 16)
                argb = it.data->id;
        constexpr int kSide = 16;
        std::vector<uint32_t> pixels(kSide * kSide);
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x)
                pixels[size_t(y * kSide + x)] = x < kSide / 2 ? 0xFF000000 : 0x80000000;
        const xcb_pixmap_t pixmap = xcb_generate_id(c_);
        xcb_create_pixmap(c_, 32, pixmap, screen_->root, kSide, kSide);
        const xcb_gcontext_t gc = xcb_generate_id(c_);
        xcb_create_gc(c_, gc, pixmap, 0, nullptr);
        xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, kSide, kSide, 0, 0, 0, 32,
                      uint32_t(pixels.size() * 4), reinterpret_cast<const uint8_t*>(pixels.data()));
        const xcb_render_picture_t picture = xcb_generate_id(c_);
        xcb_render_create_picture(c_, picture, pixmap, argb, 0, nullptr);
        const xcb_cursor_t cursor = xcb_generate_id(c_);
        // The hotspot 0,0 puts the image's top left corner at the pointer position, so a pointer
        // at 100,56 covers columns 100 to 115 and rows 56 to 71.
        xcb_render_create_cursor(c_, cursor, picture, 0, 0);
        xcb_change_window_attributes(c_, window_, XCB_CW_CURSOR, &cursor);
        xcb_change_window_attributes(c_, screen_->root, XCB_CW_CURSOR, &cursor);
    }

    xcb_connection_t* c_;
    xcb_screen_t* screen_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_gcontext_t gc_ = 0;
};

// The pointer's half-transparent pixels are drawn over the screen once: a change elsewhere on
// the screen leaves them as they were, and a fetch in bands draws the pointer across a band's
// edge as a whole fetch does. Each band told ready is final: the rows above it never change
// again within the update.
TEST(X11ScreenGrabber, ThePointerIsDrawnOnceAndEachBandToldReadyIsFinal) {
    test::XvfbServer server(320, 240);
    ASSERT_TRUE(server.ok());
    Scene scene(server.display());
    ASSERT_TRUE(scene.ok());
    auto grabber = X11ScreenGrabber::connect(server.display());
    ASSERT_TRUE(grabber);
    auto& g = **grabber;
    ASSERT_TRUE(g.watch({0, 0, 320, 240}));
    // Across the edge between the first two bands of 64 rows.
    scene.pointerTo(100, 56);
    // Drops the fourth byte and returns 0xRRGGBB, comparable with the colours given to fill.
    auto pixel = [&](int x, int y) {
        const uint8_t* p = g.pixels() + size_t(y) * g.stride() + size_t(x) * 4;
        return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
    };
    ASSERT_TRUE(g.update(true));
    // Column 101 is the pointer's second, in the opaque half; column 110 is its eleventh, in the
    // half-transparent one. Grey 128 under alpha 128 becomes 128 * 127 / 255, about 64 or 0x40.
    // Blending a second time would give about 0x20.
    const uint32_t opaque = pixel(101, 60), soft = pixel(110, 60);
    EXPECT_EQ(opaque, 0u);
    EXPECT_EQ(soft, 0x404040u); // grey half covered by black

    // Changes below the pointer's rows, several times over.
    for (int i = 0; i < 3; ++i) {
        // The stripes at rows 200, 210 and 220 get a different colour each time and stay clear of
        // the pointer, so its pixels need no new blending.
        scene.fill(0, int16_t(200 + i * 10), 320, 5, 0x102030u * uint32_t(i + 1));
        std::vector<PixelRect> changed;
        // The damage may not have reached the grabber yet, so empty updates are repeated up to 100
        // times.
        for (int tries = 0; tries < 100 && changed.empty(); ++tries) {
            auto c = g.update(true);
            ASSERT_TRUE(c);
            changed = *c;
            if (changed.empty()) std::this_thread::sleep_for(5ms);
        }
        ASSERT_FALSE(changed.empty());
        EXPECT_EQ(pixel(110, 60), soft) << "after change " << i;
    }

    // The whole screen in bands, the pointer across the first band's edge.
    scene.fill(0, 0, 320, 240, 0x808080);
    std::vector<int32_t> told;
    std::vector<std::vector<uint8_t>> rowsAtTelling;
    auto whole = g.update(true, [&](const std::vector<PixelRect>& changed, int32_t rows) {
        EXPECT_FALSE(changed.empty());
        told.push_back(rows);
        // Copies all rows told ready so far, not just the newest band, so a later write to an
        // earlier band would show too.
        rowsAtTelling.emplace_back(g.pixels(), g.pixels() + size_t(rows) * g.stride());
    });
    ASSERT_TRUE(whole);
    ASSERT_FALSE(whole->empty());
    // Fewer than two calls would mean the fetch was not split and the band edge was never tested.
    ASSERT_GE(told.size(), 2u);
    EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
    EXPECT_EQ(told.back(), 240);
    // Compares each snapshot with the final picture. A pointer blended late across the edge at row
    // 64 would alter rows of the first band after they were told ready.
    for (size_t i = 0; i < told.size(); ++i)
        EXPECT_TRUE(std::equal(rowsAtTelling[i].begin(), rowsAtTelling[i].end(), g.pixels()))
            << "rows above " << told[i] << " changed after they were told ready";
    EXPECT_EQ(pixel(101, 60), opaque);
    EXPECT_EQ(pixel(110, 60), soft);
    EXPECT_EQ(pixel(110, 70), soft); // below the band's edge
}

} // namespace
} // namespace vx
