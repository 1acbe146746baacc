#include "platform/qr/QRSymbol.h"

#include <qrencode.h>

#include <limits>
#include <memory>

namespace vx {

namespace {

std::optional<QRecLevel> levelOf(std::string_view letter) {
    if (letter == "L") return QR_ECLEVEL_L;
    if (letter == "M") return QR_ECLEVEL_M;
    if (letter == "Q") return QR_ECLEVEL_Q;
    if (letter == "H") return QR_ECLEVEL_H;
    return std::nullopt;
}

struct FreeCode {
    void operator()(QRcode* code) const { QRcode_free(code); }
};

} // namespace

std::optional<QRSymbol::Matrix> QRSymbol::encode(ByteSpan data, std::string_view correction) {
    auto level = levelOf(correction);
    if (!level || data.empty() || data.size() > size_t(std::numeric_limits<int>::max()))
        return std::nullopt;
    // Version 0 lets the library pick the smallest symbol that holds the data.
    std::unique_ptr<QRcode, FreeCode> code(
        QRcode_encodeData(int(data.size()), data.data(), 0, *level));
    if (!code || code->width < 1) return std::nullopt;
    const size_t n = size_t(code->width);
    Matrix matrix(n, std::vector<bool>(n));
    // Bit 0 of each byte is the module's colour; the others describe its role in the symbol.
    for (size_t y = 0; y < n; ++y)
        for (size_t x = 0; x < n; ++x)
            matrix[y][x] = code->data[y * n + x] & 1;
    return matrix;
}

} // namespace vx
