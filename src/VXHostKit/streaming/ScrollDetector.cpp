/*
 * Finds how far the content of a changed box moved up or down between two pictures by comparing
 * row hashes instead of pixels. StripHashes reduces each row to strip hashes, band folds the
 * strips under the box into one value per row, and detect works from those values alone. Rows with
 * equal values vote for shifts, up to three shifts are then checked row by row, and rows that
 * still differ under the winner become rectangles to send. No state is kept between calls except
 * the StripHashes the caller holds.
 */
#include "VXHostKit/streaming/ScrollDetector.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

namespace vx {

namespace {

constexpr uint64_t fnvOffset = 0xCBF29CE484222325ull;
constexpr uint64_t mix = 0xFF51AFD7ED558CCDull;
constexpr uint64_t golden = 0x9E3779B97F4A7C15ull;

// Loading through memcpy lets p have any alignment, and the swap gives big-endian hosts the same
// hashes as little-endian ones.
inline uint64_t word(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
    return w;
}

// Multiplication carries changes only towards higher bits, so the shift folds the high half back
// down. The result depends on the order of the values, so swapped words give another hash.
inline uint64_t step(uint64_t h, uint64_t v) {
    h = (h ^ v) * mix;
    return h ^ (h >> 33);
}

// The strip number is part of the start value, so equal pixels in different columns still hash
// differently.
inline uint64_t segment(const uint8_t* p, int64_t len, int64_t strip) {
    uint64_t h = fnvOffset + uint64_t(strip);
    int64_t i = 0;
    for (; i + 8 <= len; i += 8)
        h = step(h, word(p + i));
    // The offset makes a tail byte of 0 enter as 256, apart from a zero word.
    for (; i < len; ++i)
        h = step(h, uint64_t(p[i]) + 256);
    return h;
}

} // namespace

std::optional<StripHashes> StripHashes::of(const NV12Image* picture) {
    if (!picture) return std::nullopt;
    // Clearing the lowest bit drops an odd last column or row: a width of 1365 is hashed as 1364.
    return of(picture->y(), picture->yStride(), picture->width() & ~int64_t(1),
              picture->height() & ~int64_t(1));
}

StripHashes StripHashes::of(const uint8_t* y, size_t stride, int64_t width, int64_t height) {
    StripHashes out;
    out.assign(y, stride, width, height);
    return out;
}

void StripHashes::assign(const uint8_t* y, size_t stride, int64_t w, int64_t hgt) {
    // A negative size becomes an empty picture, which keeps the resize below from getting a huge
    // count.
    width = std::max<int64_t>(w, 0);
    height = std::max<int64_t>(hgt, 0);
    strips = (width + stripWidth - 1) / stripWidth;
    h.resize(size_t(height * strips));
    const int64_t full = width / stripWidth;
    uint64_t* out = h.data();
    for (int64_t r = 0; r < height; ++r) {
        const uint8_t* row = y + size_t(r) * stride;
        int64_t s = 0;
        // A whole strip is two words: spelt out, the compiler keeps the state in a
        // register.
        for (; s < full; ++s) {
            // Must give what segment would give for 16 bytes, with the same start value and the
            // same two steps.
            const uint8_t* p = row + s * stripWidth;
            *out++ = step(step(fnvOffset + uint64_t(s), word(p)), word(p + 8));
        }
        // The last 1 to 15 pixels of a row: a width of 40 has two whole strips and a third of 8
        // pixels.
        if (s < strips) *out++ = segment(row + s * stripWidth, width - s * stripWidth, s);
    }
}

// Nothing is checked here: row must be below height and s1 at most strips, which detect ensures by
// clipping the box first.
uint64_t StripHashes::band(int64_t row, int64_t s0, int64_t s1) const {
    uint64_t x = golden;
    const uint64_t* p = h.data() + row * strips;
    for (int64_t s = s0; s < s1; ++s)
        x = step(x, p[s]);
    return x;
}

std::optional<VXPixelRect> ScrollDetector::box(const CellMask& mask) {
    // The limits start crossed, so the first flagged cell sets all four, and maxC stays -1 when
    // there is none.
    int64_t minC = mask.cols, maxC = -1, minR = mask.rows, maxR = -1;
    for (int64_t r = 0; r < mask.rows; ++r)
        for (int64_t c = 0; c < mask.cols; ++c)
            if (mask.bits[size_t(r * mask.cols + c)]) {
                minC = std::min(minC, c);
                maxC = std::max(maxC, c);
                minR = std::min(minR, r);
                maxR = std::max(maxR, r);
            }
    if (maxC < 0) return std::nullopt;
    const int64_t x = minC * mask.cell, y = minR * mask.cell;
    // The last cell may reach past the picture: with cells of 16 and a width of 100, column 6
    // would end at 112 and is cut to 100.
    return VXPixelRect{x, y, std::min((maxC + 1) * mask.cell, mask.width) - x,
                       std::min((maxR + 1) * mask.cell, mask.height) - y};
}

std::optional<ScrollDetector::Result>
ScrollDetector::detect(const StripHashes& ref, const StripHashes& cur, const VXPixelRect& box,
                       int64_t maxShift, double minMatch, int64_t minRows,
                       std::optional<int64_t> hint) {
    constexpr int64_t sw = StripHashes::stripWidth;
    if (ref.width != cur.width || ref.height != cur.height) return std::nullopt;
    if (box.height <= 2 * minRows) return std::nullopt;
    // The box is widened to whole strips, as hashes exist only for those: x 20 and width 30 give
    // strips 1 to 3, pixels 16 to 63.
    const int64_t s0 = std::max<int64_t>(box.x, 0) / sw;
    const int64_t s1 = std::min((box.x + box.width + sw - 1) / sw, cur.strips);
    if (s0 >= s1) return std::nullopt;
    const int64_t y0 = box.y, y1 = std::min(box.y + box.height, cur.height);
    // A box starting outside the picture would index outside the hashes.
    if (y0 < 0 || y1 <= y0) return std::nullopt;
    const int64_t n = y1 - y0;

    std::vector<uint64_t> C(static_cast<size_t>(n)), R(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        C[size_t(i)] = cur.band(y0 + i, s0, s1);
        R[size_t(i)] = ref.band(y0 + i, s0, s1);
    }
    // Only rows that differ from the row above vote and are verified: flat runs
    // carry no weight.
    const auto informative = [&](int64_t i) { return i > 0 && C[size_t(i)] != C[size_t(i - 1)]; };

    // The old rows by hash, in row order; at most four rows per hash are looked
    // at.
    std::vector<std::pair<uint64_t, int64_t>> index(static_cast<size_t>(n));
    for (int64_t j = 0; j < n; ++j)
        index[size_t(j)] = {R[size_t(j)], j};
    std::sort(index.begin(), index.end());

    // At least one row must overlap, and a reach below 2 leaves no even shift other than 0.
    const int64_t reach = std::min(maxShift, n - 1);
    if (reach < 2) return std::nullopt;
    // Slot shift + reach counts a shift, so with a reach of 10 a shift of -4 lands in slot 6.
    std::vector<int32_t> votes(size_t(2 * reach + 1), 0);
    const int64_t direction = hint.value_or(0);
    for (int64_t i = 1; i < n; ++i) {
        if (!informative(i)) continue;
        // INT64_MIN sorts before any row number, so the search lands on the first old row with
        // this hash.
        auto it = std::lower_bound(index.begin(), index.end(),
                                   std::pair<uint64_t, int64_t>{C[size_t(i)], INT64_MIN});
        for (int k = 0; k < 4 && it != index.end() && it->first == C[size_t(i)]; ++k, ++it) {
            const int64_t shift = it->second - i;
            // One NV12 chroma row serves two luma rows, so only an even shift moves whole chroma
            // rows.
            if (shift == 0 || shift % 2 != 0 || shift > reach || -shift > reach) continue;
            if (direction != 0 && (shift > 0) != (direction > 0)) continue;
            ++votes[size_t(shift + reach)];
        }
    }

    // The three most voted shifts; equal votes go to the smaller |shift|, then to
    // the positive.
    std::vector<std::pair<int32_t, int64_t>> ranked;
    for (int64_t k = 0; k < int64_t(votes.size()); ++k)
        if (votes[size_t(k)] > 0) ranked.emplace_back(votes[size_t(k)], k - reach);
    if (ranked.empty()) return std::nullopt;
    const auto before = [](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first > b.first;
        if (std::abs(a.second) != std::abs(b.second))
            return std::abs(a.second) < std::abs(b.second);
        return a.second > b.second;
    };
    const size_t top = std::min<size_t>(3, ranked.size());
    std::partial_sort(ranked.begin(), ranked.begin() + ptrdiff_t(top), ranked.end(), before);

    std::optional<int64_t> chosen;
    double best = 0;
    for (size_t c = 0; c < top; ++c) {
        const int64_t shift = ranked[c].second;
        int64_t compared = 0, matched = 0;
        // Votes can come from repeated content such as blank lines, so each candidate is checked
        // again with every informative row against its one source row. Rows whose source falls
        // outside the box are left out.
        for (int64_t i = 1; i < n; ++i) {
            if (!informative(i) || i + shift < 0 || i + shift >= n) continue;
            ++compared;
            matched += C[size_t(i)] == R[size_t(i + shift)];
        }
        // A large shift leaves few rows to compare, and a perfect ratio over a handful proves
        // little.
        if (compared < minRows) continue;
        const double ratio = double(matched) / double(compared);
        if (ratio < minMatch || ratio <= 0) continue;
        // Strictly greater, so on equal ratios the shift ranked higher by votes stays.
        if (!chosen || ratio > best) {
            chosen = shift;
            best = ratio;
        }
    }
    if (!chosen) return std::nullopt;

    const int64_t S = *chosen;
    // The band is the part of the box whose source rows also lie in the box. For rows 100 to 499
    // and a shift of 40, old rows 140 to 499 land on 100 to 459, and 460 to 499 are sent as
    // pixels. With -40, old rows 100 to 459 land on 140 to 499.
    const int64_t v = S > 0 ? y0 : y0 - S;
    const int64_t B = S > 0 ? y1 - S : y1;
    const int64_t x0 = s0 * sw, x1 = std::min(s1 * sw, cur.width);
    Result out{S, {x0, v, x1 - x0, B - v}, v + S, {}, best};
    const auto same = [&](int64_t r) { return C[size_t(r - y0)] == R[size_t(r - y0 + S)]; };
    // Rows are never negative: -1 is no run (an optional here makes g++ 12 warn of a read of
    // its value before it was set, -Wmaybe-uninitialized).
    int64_t runStart = -1;
    for (int64_t r = v; r < B; r += 2) {
        // Rows go in twos, and one differing row sends both. A last row without a partner is
        // judged alone.
        const bool pair = same(r) && (r + 1 >= B || same(r + 1));
        if (!pair && runStart < 0) runStart = r;
        if (pair && runStart >= 0) {
            out.pixels.push_back({x0, runStart, x1 - x0, r - runStart});
            runStart = -1;
        }
    }
    if (runStart >= 0) out.pixels.push_back({x0, runStart, x1 - x0, B - runStart});
    if (S > 0)
        out.pixels.push_back({x0, y1 - S, x1 - x0, S});
    else
        out.pixels.push_back({x0, y0, x1 - x0, -S});
    std::erase_if(out.pixels, [](const VXPixelRect& r) { return r.width < 1 || r.height < 1; });
    return out;
}

} // namespace vx
