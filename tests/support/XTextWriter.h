#pragma once
// Types text into a window of its own on a test X server the way an editor does: one glyph at a
// time, drawn with cairo through the X server's own glyph rendering, each glyph carried out by
// the server before `type` returns.

#include <xcb/xcb.h>

#include <string>
#include <string_view>

#include "platform/capture/PixelRect.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace vx::test {

class XTextWriter {
public:
    /// A mapped window without decorations at `r` (root coordinates), filled with `background`;
    /// its text in `family` at `pixels` size, in `ink`, both colours 0xRRGGBB.
    XTextWriter(const std::string& display, PixelRect r, uint32_t background, uint32_t ink,
                const std::string& family = "DejaVu Sans", double pixels = 16);
    ~XTextWriter();
    XTextWriter(const XTextWriter&) = delete;
    XTextWriter& operator=(const XTextWriter&) = delete;

    bool ok() const;
    xcb_window_t window() const { return window_; }

    /// Draws `glyph` (one character, UTF-8) at the pen and moves the pen past it, to the next
    /// line at the window's right edge. Gives the box its ink may cover, in root coordinates
    /// (empty for a blank), once the server has drawn it.
    PixelRect type(std::string_view glyph);

    /// Moves the window to `x`, `y` (root coordinates), carried out before returning.
    void moveTo(int x, int y);

private:
    void sync();

    PixelRect rect_;
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t window_ = 0;
    cairo_surface_t* surface_ = nullptr;
    cairo_t* cr_ = nullptr;
    double pixels_ = 16;
    double penX_ = 0;
    double baseline_ = 0;
};

} // namespace vx::test
