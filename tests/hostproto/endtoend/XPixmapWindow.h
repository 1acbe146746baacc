#pragma once
// A test window whose whole content changes in one X request: its pictures are uploaded once
// into pixmaps, and showing one (or a band of a taller one) is a single copy, so that no capture
// ever sees half a change. It can also take the wheel buttons through a grab on the root
// window, so that a test scrolls it with the pointer parked elsewhere.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

#include "platform/capture/PixelRect.h"

namespace vx::test {

class XPixmapWindow {
public:
    /// `pictures` are BGRX rows of `r.width` pixels, each at least `r.height` rows tall.
    XPixmapWindow(const std::string& display, PixelRect r,
                  const std::vector<std::vector<uint8_t>>& pictures)
        : rect_(r) {
        conn_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(conn_)) return;
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        root_ = screen->root;
        window_ = xcb_generate_id(conn_);
        const uint32_t values[] = {1}; // override-redirect
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, root_, int16_t(r.x), int16_t(r.y),
                          uint16_t(r.width), uint16_t(r.height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, XCB_CW_OVERRIDE_REDIRECT, values);
        gc_ = xcb_generate_id(conn_);
        xcb_create_gc(conn_, gc_, window_, 0, nullptr);
        // Rows per upload, so that one request stays well under the server's limit.
        const size_t rowBytes = size_t(r.width) * 4;
        const int64_t rowsPerPut = std::max<int64_t>(1, int64_t(200'000 / rowBytes));
        for (const std::vector<uint8_t>& p : pictures) {
            const int64_t rows = int64_t(p.size() / rowBytes);
            const xcb_pixmap_t pixmap = xcb_generate_id(conn_);
            xcb_create_pixmap(conn_, screen->root_depth, pixmap, window_, uint16_t(r.width),
                              uint16_t(rows));
            for (int64_t y = 0; y < rows; y += rowsPerPut) {
                const int64_t n = std::min(rowsPerPut, rows - y);
                xcb_put_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc_, uint16_t(r.width),
                              uint16_t(n), 0, int16_t(y), 0, screen->root_depth,
                              uint32_t(size_t(n) * rowBytes), p.data() + size_t(y) * rowBytes);
            }
            pixmaps_.push_back(pixmap);
        }
        xcb_map_window(conn_, window_);
        show(0);
    }
    ~XPixmapWindow() {
        if (conn_) xcb_disconnect(conn_);
    }
    XPixmapWindow(const XPixmapWindow&) = delete;
    XPixmapWindow& operator=(const XPixmapWindow&) = delete;

    bool ok() const { return conn_ && !xcb_connection_has_error(conn_) && !pixmaps_.empty(); }

    /// Shows picture `index` from row `top` on, in one copy, and waits until the server did it.
    void show(size_t index, int64_t top = 0) {
        xcb_copy_area(conn_, pixmaps_.at(index), window_, gc_, 0, int16_t(top), 0, 0,
                      uint16_t(rect_.width), uint16_t(rect_.height));
        free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    }

    /// Wheel presses anywhere on the screen come to this connection.
    void grabWheel() {
        for (uint8_t button : {uint8_t(4), uint8_t(5)})
            xcb_grab_button(conn_, 0, root_, XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_ASYNC,
                            XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, button, XCB_MOD_MASK_ANY);
        free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
    }
    /// The next wheel button pressed (4 up, 5 down), waiting at most `timeout`.
    std::optional<uint8_t> nextWheel(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        do {
            while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
                const uint8_t type = e->response_type & 0x7f;
                std::optional<uint8_t> button;
                if (type == XCB_BUTTON_PRESS)
                    button = reinterpret_cast<xcb_button_press_event_t*>(e)->detail;
                free(e);
                if (button == 4 || button == 5) return button;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        } while (std::chrono::steady_clock::now() < end);
        return std::nullopt;
    }

private:
    PixelRect rect_;
    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_window_t window_ = 0;
    xcb_gcontext_t gc_ = 0;
    std::vector<xcb_pixmap_t> pixmaps_;
};

} // namespace vx::test
