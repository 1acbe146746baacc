#pragma once
// Packed NV12 regions that look like what a screen shows: text on a plain background, flat
// interface elements, and noise (photographs, video). Deterministic for a given seed.

#include <algorithm>
#include <array>
#include <random>

#include "base/Bytes.h"

namespace vx::test {

enum class Screen { text, flat, noisy };

inline const char* name(Screen s) {
    return s == Screen::text ? "text" : s == Screen::flat ? "flat" : "noisy";
}

/// w*h luma bytes, then h/2 rows of w interleaved chroma bytes.
inline Bytes screenRegion(Screen kind, int w, int h, uint32_t seed = 1) {
    std::mt19937 rng(seed);
    Bytes out(size_t(w) * h + size_t(w) * (h / 2));
    uint8_t* luma = out.data();
    uint8_t* chroma = out.data() + size_t(w) * h;
    auto fill = [&](int x0, int y0, int x1, int y1, uint8_t y, uint8_t u, uint8_t v) {
        x0 = std::clamp(x0, 0, w), x1 = std::clamp(x1, 0, w);
        y0 = std::clamp(y0, 0, h), y1 = std::clamp(y1, 0, h);
        for (int r = y0; r < y1; ++r)
            std::fill(luma + size_t(r) * w + x0, luma + size_t(r) * w + x1, y);
        for (int r = y0 / 2; r < std::min(y1 / 2, h / 2); ++r)
            for (int c = x0 & ~1; c + 1 < x1; c += 2) {
                chroma[size_t(r) * w + c] = u;
                chroma[size_t(r) * w + c + 1] = v;
            }
    };

    switch (kind) {
    case Screen::noisy:
        // A smooth picture under sensor noise: little for a matcher to find.
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c)
                luma[size_t(r) * w + c] = uint8_t((r + c) / 4 + rng() % 48);
        for (int r = 0; r < h / 2; ++r)
            for (int c = 0; c < w; ++c)
                chroma[size_t(r) * w + c] = uint8_t(112 + rng() % 32);
        break;
    case Screen::flat: {
        // A desktop: a background, windows with title bars and borders, buttons.
        fill(0, 0, w, h, 60, 150, 110);
        for (int i = 0; i < 6; ++i) {
            int x = int(rng() % unsigned(w)), y = int(rng() % unsigned(h));
            int ww = 20 + int(rng() % unsigned(std::max(w / 2, 1)));
            int hh = 20 + int(rng() % unsigned(std::max(h / 2, 1)));
            fill(x - 1, y - 1, x + ww + 1, y + hh + 1, 40, 128, 128);
            fill(x, y, x + ww, y + hh, 235, 128, 128);
            fill(x, y, x + ww, y + 12, 200, 140, 120);
            fill(x + 8, y + hh - 18, x + 48, y + hh - 6, 170, 160, 100);
        }
        break;
    }
    case Screen::text: {
        // Lines of words set from a small font with anti-aliased edges, some in colour.
        fill(0, 0, w, h, 235, 128, 128);
        constexpr int gw = 7, gh = 13;
        std::array<std::array<uint8_t, gw * gh>, 48> font{};
        for (auto& glyph : font)
            for (int i = 0; i < 3 + int(rng() % 4); ++i) { // a few strokes per glyph
                bool vertical = rng() % 2;
                int a = int(rng() % (vertical ? gw : gh)), b0 = int(rng() % 4);
                int len = 4 + int(rng() % 8);
                for (int t = b0; t < std::min(b0 + len, vertical ? gh : gw); ++t) {
                    int x = vertical ? a : t, y = vertical ? t : a;
                    glyph[size_t(y) * gw + x] = 255;
                    if (vertical && x + 1 < gw)
                        glyph[size_t(y) * gw + x + 1] =
                            std::max<uint8_t>(glyph[size_t(y) * gw + x + 1], 96);
                }
            }
        for (int y = 4; y + gh <= h; y += gh + 5) {
            int x = 4;
            while (x + gw <= w) {
                int letters = 2 + int(rng() % 8);
                bool coloured = rng() % 5 == 0;
                uint8_t ink = coloured ? 90 : 20, u = coloured ? 90 : 128, v = coloured ? 180 : 128;
                for (int i = 0; i < letters && x + gw <= w; ++i, x += gw + 1) {
                    const auto& glyph = font[rng() % font.size()];
                    for (int r = 0; r < gh; ++r)
                        for (int c = 0; c < gw; ++c) {
                            uint8_t a = glyph[size_t(r) * gw + c];
                            if (a == 0) continue;
                            uint8_t& px = luma[size_t(y + r) * w + x + c];
                            px = uint8_t((px * (255 - a) + ink * a) / 255);
                            if (coloured) {
                                size_t ci = size_t((y + r) / 2) * w + ((x + c) & ~1);
                                if ((y + r) / 2 < h / 2) chroma[ci] = u, chroma[ci + 1] = v;
                            }
                        }
                }
                x += gw + 2; // space
                if (rng() % 9 == 0) break;
            }
        }
        break;
    }
    }
    return out;
}

} // namespace vx::test
