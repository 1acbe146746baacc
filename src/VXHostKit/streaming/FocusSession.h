#pragma once
// What the focus layer sends of each captured image of its region: the whole image (a key) now
// and then, and in between only the part that changed (a piece), mapped back onto the display.
// A plain value; the caller passes its microsecond clock.

#include <cstdint>
#include <optional>
#include <span>

#include "VXWire/session/VXUnitRect.h"
#include "platform/capture/PixelRect.h"

namespace vx {

class FocusSession {
public:
    struct Send {
        enum class Kind : uint8_t { piece, key };
        Kind kind = Kind::key;
        /// For a piece: its pixel rectangle inside the captured image.
        int64_t x = 0, y = 0, w = 0, h = 0;

        static Send key() { return {}; }
        static Send piece(int64_t x, int64_t y, int64_t w, int64_t h) {
            return {Kind::piece, x, y, w, h};
        }
        bool isKey() const { return kind == Kind::key; }
        friend bool operator==(const Send&, const Send&) = default;
    };

    /// A changed area of the image, in (possibly fractional) pixels.
    struct DirtyRect {
        double x = 0, y = 0, width = 0, height = 0;
    };

    FocusSession() = default;

    /// A new region (a change between present and absent counts) asks for a key.
    void setRect(std::optional<VXUnitRect> rect);
    void requestKey() { keyWanted_ = true; }
    /// The decision for one image of `width` x `height` taken at `nowUs`; `dirty` absent when
    /// the changes are not known (the whole image counts as changed).
    std::optional<Send> next(std::optional<std::span<const DirtyRect>> dirty, int64_t width,
                             int64_t height, uint64_t nowUs);
    /// Where `send` of a `width` x `height` image lies on the display.
    std::optional<VXUnitRect> unitRect(const Send& send, int64_t width, int64_t height) const;

    const std::optional<VXUnitRect>& rect() const { return rect_; }
    int64_t keys() const { return keys_; }
    int64_t pieces() const { return pieces_; }
    uint64_t keyEveryUs() const { return keyEveryUs_; }
    void setKeyEveryUs(uint64_t us) { keyEveryUs_ = us; }
    double maxPieceFraction() const { return maxPieceFraction_; }
    void setMaxPieceFraction(double f) { maxPieceFraction_ = f; }

private:
    Send key(uint64_t nowUs);

    uint64_t keyEveryUs_ = 2'000'000;
    double maxPieceFraction_ = 0.5;
    std::optional<VXUnitRect> rect_;
    std::optional<uint64_t> lastKeyUs_;
    bool keyWanted_ = true;
    int64_t keys_ = 0;
    int64_t pieces_ = 0;
};

} // namespace vx
