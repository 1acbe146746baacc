/*
 * Sends window, drawing and pointer requests over one xcb connection, and generates pixel patterns
 * in the layout `put` takes. The drawing calls share one graphics context and only flush, so a
 * caller that needs the result on screen calls `sync` afterwards; `window` and `grabRoot` wait for
 * the server themselves. The screen is known only after a successful connect, so `ok` must hold
 * before anything is drawn. Windows have no destroy call here and go when the connection closes.
 */
#include "support/XPainter.h"

#include <algorithm>
#include <cstdlib>

namespace vx::test {

XPainter::XPainter(const std::string& display) {
    conn_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(conn_)) return;
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    gc_ = xcb_generate_id(conn_);
    // No exposure events for copies: nobody reads them.
    const uint32_t noExposures = 0;
    xcb_create_gc(conn_, gc_, screen_->root, XCB_GC_GRAPHICS_EXPOSURES, &noExposures);
}

XPainter::~XPainter() {
    if (conn_) xcb_disconnect(conn_);
}

uint32_t XPainter::window(PixelRect r, uint32_t rgb) {
    uint32_t id = xcb_generate_id(conn_);
    // The values must follow the order of the mask bits, lowest first: background pixel, then
    // override-redirect.
    const uint32_t values[] = {rgb, 1};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, id, screen_->root, int16_t(r.x), int16_t(r.y),
                      uint16_t(r.width), uint16_t(r.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(conn_, id);
    sync();
    return id;
}

void XPainter::fill(uint32_t window, PixelRect r, uint32_t rgb) {
    // The colour stays in the shared context until the next fill; `put` and `copy` do not use it.
    xcb_change_gc(conn_, gc_, XCB_GC_FOREGROUND, &rgb);
    xcb_rectangle_t rect{int16_t(r.x), int16_t(r.y), uint16_t(r.width), uint16_t(r.height)};
    xcb_poly_fill_rectangle(conn_, window, gc_, 1, &rect);
    xcb_flush(conn_);
}

// `r.width` must not be zero, as it divides below, and `bgrx` must hold width x height x 4 bytes.
void XPainter::put(uint32_t window, PixelRect r, const std::vector<uint8_t>& bgrx) {
    // In strips that fit a plain request.
    const int rowsPerStrip = std::max(1, 200'000 / (r.width * 4));
    // At 1920 x 1080 a row is 7680 bytes, so a strip has 26 rows (199,680 bytes): 41 full strips,
    // then one of 14 rows.
    for (int y = 0; y < r.height; y += rowsPerStrip) {
        int rows = std::min(rowsPerStrip, r.height - y);
        xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, window, gc_, uint16_t(r.width),
                      uint16_t(rows), int16_t(r.x), int16_t(r.y + y), 0, 24,
                      uint32_t(rows * r.width * 4), bgrx.data() + size_t(y) * size_t(r.width) * 4);
    }
    xcb_flush(conn_);
}

// Source and target may overlap: the server copies as if the source had been saved first.
void XPainter::copy(uint32_t window, PixelRect from, int toX, int toY) {
    xcb_copy_area(conn_, window, window, gc_, int16_t(from.x), int16_t(from.y), int16_t(toX),
                  int16_t(toY), uint16_t(from.width), uint16_t(from.height));
    xcb_flush(conn_);
}

void XPainter::move(uint32_t window, int x, int y) {
    // Negative positions survive the cast: -10 becomes 0xFFFFFFF6, whose low 16 bits the server
    // reads as -10 again.
    const uint32_t at[] = {uint32_t(x), uint32_t(y)};
    xcb_configure_window(conn_, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, at);
    xcb_flush(conn_);
}

// Sets `width` and `height` even when the result is empty.
std::vector<uint8_t> XPainter::grabRoot(int& width, int& height) {
    width = screen_->width_in_pixels;
    height = screen_->height_in_pixels;
    auto cookie = xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, screen_->root, 0, 0,
                                uint16_t(width), uint16_t(height), ~0u);
    xcb_get_image_reply_t* reply = xcb_get_image_reply(conn_, cookie, nullptr);
    std::vector<uint8_t> pixels;
    const size_t want = size_t(width) * size_t(height) * 4;
    // The exact length proves four bytes a pixel with no row padding; another layout gives an
    // empty result.
    if (reply && size_t(xcb_get_image_data_length(reply)) == want) {
        const uint8_t* data = xcb_get_image_data(reply);
        pixels.assign(data, data + want);
    }
    free(reply);
    return pixels;
}

void XPainter::setRootCursor(uint16_t glyph) {
    const xcb_font_t font = xcb_generate_id(conn_);
    const std::string name = "cursor";
    xcb_open_font(conn_, font, uint16_t(name.size()), name.c_str());
    const xcb_cursor_t cursor = xcb_generate_id(conn_);
    // In the cursor font each shape is followed by its mask, so glyph 60 is cut out by glyph 61.
    // Black on white.
    xcb_create_glyph_cursor(conn_, cursor, font, font, glyph, uint16_t(glyph + 1), 0, 0, 0, 0xFFFF,
                            0xFFFF, 0xFFFF);
    const uint32_t value = cursor;
    xcb_change_window_attributes(conn_, screen_->root, XCB_CW_CURSOR, &value);
    // The cursor keeps its shape without the font.
    xcb_close_font(conn_, font);
    xcb_flush(conn_);
}

void XPainter::movePointer(int x, int y) {
    // With no source window and a zero source rectangle the pointer moves from wherever it is, to
    // root coordinates.
    xcb_warp_pointer(conn_, XCB_NONE, screen_->root, 0, 0, 0, 0, int16_t(x), int16_t(y));
    xcb_flush(conn_);
}

// Asks for the input focus only to wait for the reply, which comes after all earlier requests of
// this connection are done.
void XPainter::sync() {
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

// The same arguments give the same bytes; `seed` shifts the red ramp and the choice of blocks.
std::vector<uint8_t> testPattern(int width, int height, uint32_t seed) {
    std::vector<uint8_t> px(size_t(width) * size_t(height) * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &px[(size_t(y) * size_t(width) + size_t(x)) * 4];
            // The ramp runs from 0 to 255 at the last column; the lower bound of 1 avoids dividing
            // by zero in a one-pixel image.
            p[0] = uint8_t(x * 255 / std::max(1, width - 1));
            p[1] = uint8_t(y * 255 / std::max(1, height - 1));
            p[2] = uint8_t((x + y + seed) & 0xFF);
            p[3] = 0;
            // Saturated blocks on a 64-pixel checkerboard.
            if (((x / 64) + (y / 64) + seed) % 3 == 0) {
                // In B,G,R order, so the first entry is red and the third blue.
                static const uint8_t colours[][3] = {{0, 0, 255},   {0, 255, 0},     {255, 0, 0},
                                                     {0, 255, 255}, {255, 255, 255}, {0, 0, 0}};
                // With seed 0 the square at x 64, y 128 has indices 1 and 2: their sum 3 makes it
                // a block, and (7 + 6) % 6 = 1 picks green.
                const uint8_t* c = colours[((x / 64) * 7 + (y / 64) * 3 + seed) % 6];
                p[0] = c[0];
                p[1] = c[1];
                p[2] = c[2];
            }
        }
    }
    return px;
}

} // namespace vx::test
