#pragma once
// Draws on a test X server the way an application would: its own windows, filled rectangles,
// images, and the pointer moved about.

#include <xcb/xcb.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/capture/PixelRect.h"

namespace vx::test {

class XPainter {
public:
    explicit XPainter(const std::string& display);
    ~XPainter();
    bool ok() const { return conn_ && !xcb_connection_has_error(conn_); }

    /// A mapped window without decorations at `r` (root coordinates), filled with `rgb`.
    uint32_t window(PixelRect r, uint32_t rgb);
    /// Fills `r` (window coordinates) with `rgb`.
    void fill(uint32_t window, PixelRect r, uint32_t rgb);
    /// Puts B,G,R,X pixels (`r.width` x `r.height`, packed rows) at `r`.
    void put(uint32_t window, PixelRect r, const std::vector<uint8_t>& bgrx);
    /// Copies `from` of the window's pixels to (`toX`, `toY`) in it, as a scroll does.
    void copy(uint32_t window, PixelRect from, int toX, int toY);
    /// Moves the window's top left corner to (`x`, `y`) of the root.
    void move(uint32_t window, int x, int y);
    void movePointer(int x, int y);
    /// Gives the root window the cursor font's glyph `glyph` (X_cursor 0, hand2 60, left_ptr 68,
    /// watch 150) as its pointer. The cursor stays readable by others while this painter lives;
    /// the X server refuses the image of a cursor whose maker has gone.
    void setRootCursor(uint16_t glyph);
    /// The root window's B,G,R,X pixels, packed rows; empty when the server refused.
    std::vector<uint8_t> grabRoot(int& width, int& height);
    /// Returns once the server has carried out everything sent so far.
    void sync();

private:
    xcb_connection_t* conn_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
    uint32_t gc_ = 0;
};

/// A picture of smooth gradients and hard-edged coloured blocks, the kind of content that shows
/// a wrong colour matrix or misplaced pixels.
std::vector<uint8_t> testPattern(int width, int height, uint32_t seed);

} // namespace vx::test
