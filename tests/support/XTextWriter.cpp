/*
 * Draws glyphs into an X window through a cairo surface and reports where each one's ink may lie.
 * The pen position carries over from one `type` call to the next, and `rect_` follows the window
 * so that boxes come out in root coordinates. If the connection or the visual fails, no cairo
 * context is made, so `ok` must hold before `type` is called. A plain counter shared by all
 * writers decides when the library caches are freed, so writers should not be made or destroyed on
 * several threads at once.
 */
#include "support/XTextWriter.h"

#include <cairo-xcb.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <cmath>
#include <cstdlib>

namespace vx::test {

namespace {

constexpr double kMargin = 6;

// The screen names its root visual only by id, while cairo needs the structure. The result points
// into the connection's setup data and lives no longer than the connection.
xcb_visualtype_t* visualOf(const xcb_screen_t* screen) {
    for (auto depth = xcb_screen_allowed_depths_iterator(screen); depth.rem; xcb_depth_next(&depth))
        for (auto visual = xcb_depth_visuals_iterator(depth.data); visual.rem;
             xcb_visualtype_next(&visual))
            if (visual.data->visual_id == screen->root_visual) return visual.data;
    return nullptr;
}

double channel(uint32_t rgb, int shift) {
    // For 0xFF8000, shift 8 picks 0x80, and 128 / 255 is about 0.5.
    return double((rgb >> shift) & 0xff) / 255.0;
}

/// Writers alive; the last one gone lets cairo and fontconfig free their caches, which the leak
/// checker would otherwise report at exit.
int writers = 0;

} // namespace

XTextWriter::XTextWriter(const std::string& display, PixelRect r, uint32_t background, uint32_t ink,
                         const std::string& family, double pixels)
    : rect_(r), pixels_(pixels) {
    // Counted before any early return, because the destructor counts down in every case.
    ++writers;
    conn_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(conn_)) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    xcb_visualtype_t* visual = visualOf(screen);
    if (!visual) return;
    window_ = xcb_generate_id(conn_);
    const uint32_t values[] = {background, 1};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, int16_t(r.x),
                      int16_t(r.y), uint16_t(r.width), uint16_t(r.height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(conn_, window_);
    surface_ = cairo_xcb_surface_create(conn_, window_, visual, r.width, r.height);
    cr_ = cairo_create(surface_);
    cairo_select_font_face(cr_, family.c_str(), CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr_, pixels);
    cairo_set_source_rgb(cr_, channel(ink, 16), channel(ink, 8), channel(ink, 0));
    penX_ = kMargin;
    // Text is placed by its baseline, so the first line lies a full font size below the margin: 22
    // at 16 pixels.
    baseline_ = kMargin + pixels;
    sync();
}

XTextWriter::~XTextWriter() {
    if (cr_) cairo_destroy(cr_);
    if (surface_) {
        // Cairo must let go of the window before the connection it draws through is closed.
        cairo_surface_finish(surface_);
        cairo_surface_destroy(surface_);
    }
    if (conn_) xcb_disconnect(conn_);
    if (--writers == 0) {
        // Allowed only once no cairo object is left. Fontconfig goes second, since cairo's font
        // caches hold its patterns.
        cairo_debug_reset_static_data();
        FcFini();
    }
}

bool XTextWriter::ok() const {
    return conn_ && !xcb_connection_has_error(conn_) && cr_ &&
           cairo_status(cr_) == CAIRO_STATUS_SUCCESS;
}

PixelRect XTextWriter::type(std::string_view glyph) {
    const std::string text(glyph);
    cairo_text_extents_t e;
    cairo_text_extents(cr_, text.c_str(), &e);
    // In a window 200 wide the limit is 194: a pen at 190 with an advance of 10 returns to 6, and
    // the baseline drops by 23 at 16 pixels.
    if (penX_ + e.x_advance > rect_.width - kMargin) {
        penX_ = kMargin;
        baseline_ += std::ceil(pixels_ * 1.4);
    }
    cairo_move_to(cr_, penX_, baseline_);
    cairo_show_text(cr_, text.c_str());
    // Hands cairo's pending drawing to xcb first; otherwise `sync` could return before the glyph
    // was even sent.
    cairo_surface_flush(surface_);
    sync();
    PixelRect ink;
    if (e.width > 0 && e.height > 0) {
        // Antialiasing may reach a pixel past the outline's extents.
        const int left = int(std::floor(penX_ + e.x_bearing)) - 1;
        const int top = int(std::floor(baseline_ + e.y_bearing)) - 1;
        const int right = int(std::ceil(penX_ + e.x_bearing + e.width)) + 1;
        const int bottom = int(std::ceil(baseline_ + e.y_bearing + e.height)) + 1;
        // Clipped in window coordinates, then shifted to the root. With the baseline at 22, a y
        // bearing of -11.3 and a height of 11.6, the box runs from 9 to 24.
        ink = PixelRect{left, top, right - left, bottom - top}
                  .intersection({0, 0, rect_.width, rect_.height})
                  .translated(rect_.x, rect_.y);
    }
    // Moved only now, as the box above is reckoned from the old pen position.
    penX_ += e.x_advance;
    return ink;
}

void XTextWriter::moveTo(int x, int y) {
    const uint32_t values[] = {uint32_t(x), uint32_t(y)};
    xcb_configure_window(conn_, window_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    // Later boxes follow the new position; those already returned still describe the old one.
    rect_.x = x;
    rect_.y = y;
    sync();
}

void XTextWriter::sync() {
    free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

} // namespace vx::test
