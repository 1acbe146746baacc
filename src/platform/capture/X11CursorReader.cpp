#include "platform/capture/X11CursorReader.h"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <libyuv.h>

#include <cstdlib>
#include <memory>

namespace vx {

namespace {

template <typename T> std::unique_ptr<T, decltype(&std::free)> own(T* p) {
    return {p, &std::free};
}

} // namespace

X11CursorReader::X11CursorReader(std::string displayName) : displayName_(std::move(displayName)) {}

X11CursorReader::~X11CursorReader() {
    if (conn_) xcb_disconnect(conn_);
}

bool X11CursorReader::ready() {
    if (conn_ && !xcb_connection_has_error(conn_)) return true;
    if (conn_) xcb_disconnect(conn_);
    int screenNumber = 0;
    conn_ = xcb_connect(displayName_.empty() ? nullptr : displayName_.c_str(), &screenNumber);
    if (xcb_connection_has_error(conn_)) return false;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem) return false;
    root_ = it.data->root;
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_, &xcb_xfixes_id);
    xfixes_ = false;
    if (ext && ext->present) {
        // XFIXES answers nothing before its version is asked.
        auto v = own(
            xcb_xfixes_query_version_reply(conn_, xcb_xfixes_query_version(conn_, 4, 0), nullptr));
        xfixes_ = v && v->major_version >= 1;
    }
    return true;
}

std::optional<X11CursorReader::Location> X11CursorReader::location() {
    if (!ready()) return std::nullopt;
    auto reply = own(xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr));
    if (!reply || !reply->same_screen) return std::nullopt;
    return Location{reply->root_x, reply->root_y};
}

std::optional<X11CursorImage> X11CursorReader::image() {
    if (!ready() || !xfixes_) return std::nullopt;
    // The server refuses the image of a cursor whose maker has gone (BadAccess). The error is
    // taken here: left to the event queue, which nothing reads on this connection, one would
    // pile up at every read for as long as such a cursor is shown.
    xcb_generic_error_t* error = nullptr;
    auto reply =
        own(xcb_xfixes_get_cursor_image_reply(conn_, xcb_xfixes_get_cursor_image(conn_), &error));
    std::free(error);
    if (!reply || reply->width == 0 || reply->height == 0) return std::nullopt;
    const size_t count = size_t(reply->width) * size_t(reply->height);
    if (size_t(xcb_xfixes_get_cursor_image_cursor_image_length(reply.get())) < count)
        return std::nullopt;
    const uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(reply.get());
    X11CursorImage out;
    out.width = reply->width;
    out.height = reply->height;
    out.hotX = reply->xhot;
    out.hotY = reply->yhot;
    out.argb.assign(px, px + count);
    return out;
}

Bytes X11CursorReader::scaledRGBA(const X11CursorImage& image, int32_t width, int32_t height) {
    if (width < 1 || height < 1 || image.width < 1 || image.height < 1 ||
        image.argb.size() < size_t(image.width) * size_t(image.height))
        return {};
    const auto* src = reinterpret_cast<const uint8_t*>(image.argb.data());
    std::vector<uint8_t> scaled(size_t(width) * size_t(height) * 4);
    // Premultiplied pixels scale correctly as they are: each channel is filtered alike. libyuv's
    // filters lose up to 2 levels when enlarging (an opaque pixel's alpha becomes 253), so
    // enlarging repeats pixels, which keeps a doubled cursor exact and crisp; shrinking
    // averages boxes, which keeps flat colours exact.
    const bool enlarging = width >= image.width && height >= image.height;
    libyuv::ARGBScale(src, image.width * 4, image.width, image.height, scaled.data(), width * 4,
                      width, height, enlarging ? libyuv::kFilterNone : libyuv::kFilterBox);
    Bytes rgba(scaled.size());
    // libyuv's "ARGB" is B,G,R,A in memory and its "ABGR" R,G,B,A.
    libyuv::ARGBToABGR(scaled.data(), width * 4, rgba.data(), width * 4, width, height);
    return rgba;
}

} // namespace vx
