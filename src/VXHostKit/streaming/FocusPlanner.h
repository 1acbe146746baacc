#pragma once
// Where the sharp focus layer looks: the region comes from the device's newest focus hint (a
// touch, its viewport, a prefetch or a clear) or, without one in force, from the mouse pointer,
// and it stays put against small movements so that the focus capture is not moved for nothing.
// A plain value; the caller passes its microsecond clock.

#include <cstdint>
#include <optional>
#include <string_view>

#include "VXWire/media/VXFocusHint.h"
#include "VXWire/session/VXUnitRect.h"

namespace vx {

class FocusPlanner {
public:
    struct Config {
        /// Size of the region put around a touch or the pointer, as fractions of the display.
        struct Box {
            double w = 1.0 / 3.0, h = 1.0 / 3.0;
            friend bool operator==(const Box&, const Box&) = default;
        };
        Box cursorBox;
        /// Largest area (fraction of the display) of a viewport or prefetch hint that is honoured.
        double maxArea = 0.25;
        uint64_t touchHoldUs = 3'000'000;
        /// How long after its last movement the pointer still places the region.
        uint64_t cursorIdleUs = 2'000'000;
        /// Centre shift, as a fraction of the current region's side, that is ignored.
        double deadZone = 0.25;

        friend bool operator==(const Config&, const Config&) = default;
    };

    enum class Source : uint8_t { viewport, touch, cursor };
    static std::string_view text(Source s);
    /// Exactly "viewport", "touch" or "cursor".
    static std::optional<Source> sourceFromText(std::string_view text);

    struct Hint {
        VXFocusHint h;
        uint64_t atUs = 0;
    };
    struct Cursor {
        double x = 0, y = 0;
        uint64_t movedUs = 0;
    };
    struct Current {
        VXUnitRect rect;
        Source source = Source::cursor;
        friend bool operator==(const Current&, const Current&) = default;
    };
    struct Pixels {
        int64_t x = 0, y = 0, w = 0, h = 0;
        friend bool operator==(const Pixels&, const Pixels&) = default;
    };

    FocusPlanner() = default;
    explicit FocusPlanner(Config config) : config_(config) {}

    /// Keeps the hint unless an equal or newer sequence number is held already.
    void received(const VXFocusHint& hint, uint64_t nowUs);
    /// The pointer, as fractions of the display; a movement below 0.0001 on both axes is none.
    void cursorAt(double x, double y, uint64_t nowUs);
    /// The region in force at `nowUs`, absent when there is none.
    std::optional<VXUnitRect> update(uint64_t nowUs);

    const std::optional<Current>& current() const { return current_; }
    int64_t changes() const { return changes_; }
    const Config& config() const { return config_; }
    void setConfig(const Config& c) { config_ = c; }

    /// The pixel rectangle of `rect` in a `width` x `height` image: even origin, even sides of at
    /// least 2 that stay inside the image where they can.
    static Pixels pixels(VXUnitRect rect, int64_t width, int64_t height);

private:
    std::optional<Current> desired(uint64_t nowUs) const;
    VXUnitRect boxAround(double cx, double cy) const;

    Config config_;
    std::optional<Hint> hint_;
    std::optional<Cursor> cursor_;
    std::optional<Current> current_;
    int64_t changes_ = 0;
};

} // namespace vx
