/*
 * Encodes text as a QR symbol and draws it either as grey pixels or as lines of terminal
 * characters. Both drawings start from the same module matrix, add light modules around it, and
 * limit the resulting side before converting it to int.
 */
#include "VXHostKit/access/PairingQRImage.h"

#include <algorithm>
#include <cstdint>

namespace vx {

namespace {

constexpr std::string_view kLineStart = "\x1b[30;107m"; // black on bright white
constexpr std::string_view kLineEnd = "\x1b[0m\n";
// Each block character takes three bytes in UTF-8, which the reservation in terminal counts on.
constexpr std::string_view kFull = "\u2588";
constexpr std::string_view kUpper = "\u2580";
constexpr std::string_view kLower = "\u2584";
/// The largest side whose square still counts in an int.
constexpr int64_t kMaxSide = 46340;

} // namespace

std::optional<QRSymbol::Matrix> PairingQRImage::modules(std::string_view text,
                                                        std::string_view correction) {
    return QRSymbol::encode(ByteSpan(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                            correction);
}

std::optional<GrayImage> PairingQRImage::cgImage(std::string_view text, int scale,
                                                 std::string_view correction) {
    auto matrix = modules(text, correction);
    if (!matrix || scale <= 0) return std::nullopt;
    const int n = int(matrix->size());
    // Keeps every pixel index within int arithmetic.
    if (int64_t(scale) * (n + 2 * quietZone) > kMaxSide) return std::nullopt;
    // For example, 21 modules at scale 10 give 10 * (21 + 8) = 290 pixels a side.
    const int side = scale * (n + 2 * quietZone);
    // Starts all white, so only dark modules need painting and the quiet zone is already there.
    GrayImage image{side, side, std::vector<uint8_t>(size_t(side) * size_t(side), 255)};
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            if (!(*matrix)[size_t(i)][size_t(j)]) continue;
            // At scale 10, module 0 covers pixels 40 to 49, just past the quiet zone.
            const int top = (i + quietZone) * scale;
            const int left = (j + quietZone) * scale;
            for (int y = top; y < top + scale; ++y)
                std::fill_n(image.pixels.begin() +
                                ptrdiff_t(size_t(y) * size_t(side) + size_t(left)),
                            scale, uint8_t(0));
        }
    }
    return image;
}

// A negative margin crops the symbol: -1 drops its outer ring of modules.
std::optional<std::string> PairingQRImage::terminal(std::string_view text, int margin) {
    auto matrix = modules(text, "L");
    if (!matrix) return std::nullopt;
    const int rows = int(matrix->size());
    const int64_t wide = int64_t(rows) + 2 * int64_t(margin);
    // A crop that leaves nothing gives an empty string, as distinct from the empty optional for a
    // symbol that could not be made or is too wide.
    if (wide <= 0) return std::string();
    if (wide > kMaxSide) return std::nullopt;
    const int n = int(wide);
    // Answers false outside the symbol, which is how the margin comes out light.
    auto dark = [&](int r, int c) {
        const int i = r - margin;
        const int j = c - margin;
        return i >= 0 && j >= 0 && i < rows && j < rows && (*matrix)[size_t(i)][size_t(j)];
    };
    std::string out;
    // Two rows share a line, rounded up: 29 rows need 15 lines. Three bytes per cell is the upper
    // bound, as a light cell is a single space.
    out.reserve(size_t((n + 1) / 2) * (kLineStart.size() + size_t(n) * 3 + kLineEnd.size()));
    for (int r = 0; r < n; r += 2) {
        out += kLineStart;
        for (int c = 0; c < n; ++c) {
            const bool upper = dark(r, c);
            // With an odd number of rows the last line has no lower row, which then counts as
            // light.
            const bool lower = r + 1 < n && dark(r + 1, c);
            if (upper && lower) {
                out += kFull;
            } else if (upper) {
                out += kUpper;
            } else if (lower) {
                out += kLower;
            } else {
                out += ' ';
            }
        }
        out += kLineEnd;
    }
    return out;
}

} // namespace vx
