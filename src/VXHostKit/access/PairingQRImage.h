#pragma once
// The pairing QR text as something a person scans: a grey bitmap for a window, or a drawing in
// block characters for a terminal. The symbol comes from the platform's QR encoder; this draws it
// with a quiet zone of four modules (bitmap) or the margin asked for (terminal).

#include <optional>
#include <string>
#include <string_view>

#include "base/GrayImage.h"
#include "platform/qr/QRSymbol.h"

namespace vx {

struct PairingQRImage {
    /// Light modules around the symbol in the bitmap.
    static constexpr int quietZone = 4;

    /// The symbol of the text's UTF-8 bytes at `correction` ("L", "M", "Q", "H"), without border;
    /// nothing when the text does not fit or the level is unknown.
    static std::optional<QRSymbol::Matrix> modules(std::string_view text,
                                                   std::string_view correction);
    /// A square bitmap of `scale` pixels per module with the quiet zone, dark modules 0 and the
    /// rest 255; nothing without a symbol or for a scale below 1.
    static std::optional<GrayImage> cgImage(std::string_view text, int scale,
                                            std::string_view correction);
    /// Lines of half-block characters, two module rows per line, black on bright white, with
    /// `margin` light modules around the symbol (correction "L"). Nothing without a symbol.
    static std::optional<std::string> terminal(std::string_view text, int margin);
};

} // namespace vx
