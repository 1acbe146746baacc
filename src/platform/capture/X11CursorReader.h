#pragma once
// The X pointer for a cursor drawn by the device: where it is (QueryPointer) and what it looks
// like (the XFIXES cursor image), on a connection of its own. Used from one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/Bytes.h"

struct xcb_connection_t;

namespace vx {

/// The cursor image as XFIXES gives it: premultiplied A,R,G,B words (bytes B,G,R,A in memory).
struct X11CursorImage {
    int32_t width = 0, height = 0;
    int32_t hotX = 0, hotY = 0;
    std::vector<uint32_t> argb;
};

class X11CursorReader {
public:
    /// Connects to `displayName` (empty: $DISPLAY) at the first read, and again after the
    /// server went away.
    explicit X11CursorReader(std::string displayName = {});
    ~X11CursorReader();
    X11CursorReader(const X11CursorReader&) = delete;
    X11CursorReader& operator=(const X11CursorReader&) = delete;

    struct Location {
        int32_t x = 0, y = 0; // root window pixels
    };
    /// Absent when the server cannot be reached or the pointer is on another screen.
    std::optional<Location> location();
    /// Absent when the server cannot be reached or lacks XFIXES.
    std::optional<X11CursorImage> image();

    /// `image` scaled to `width` x `height` (each at least 1) as premultiplied R,G,B,A bytes.
    static Bytes scaledRGBA(const X11CursorImage& image, int32_t width, int32_t height);

private:
    bool ready();

    std::string displayName_;
    xcb_connection_t* conn_ = nullptr;
    uint32_t root_ = 0;
    bool xfixes_ = false;
};

} // namespace vx
