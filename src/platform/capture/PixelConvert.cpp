#include "platform/capture/PixelConvert.h"

#include <algorithm>

#include <libyuv/scale_argb.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vx {

namespace {

// BT.709 in video range with 15 fractional bits: Y = 16 + 219/255 (Kr R + Kg G + Kb B), Cb and Cr
// from 224/255 of the scaled colour differences. Each chroma row sums to 0 so that greys give
// exactly 128; chroma is computed from the sum of the 2x2 pixels it covers (hence 17 bits).
constexpr int32_t kYR = 5983, kYG = 20127, kYB = 2032;
constexpr int32_t kUR = -3298, kUG = -11094, kUB = 14392;
constexpr int32_t kVR = 14392, kVG = -13072, kVB = -1320;
constexpr int32_t kYOffset = (16 << 15) + (1 << 14);
constexpr int32_t kCOffset = (128 << 17) + (1 << 16);

inline uint8_t luma(int32_t b, int32_t g, int32_t r) {
    return uint8_t((kYR * r + kYG * g + kYB * b + kYOffset) >> 15);
}
inline uint8_t cb(int32_t b4, int32_t g4, int32_t r4) {
    return uint8_t((kUR * r4 + kUG * g4 + kUB * b4 + kCOffset) >> 17);
}
inline uint8_t cr(int32_t b4, int32_t g4, int32_t r4) {
    return uint8_t((kVR * r4 + kVG * g4 + kVB * b4 + kCOffset) >> 17);
}

// Two source rows into two luma rows and one chroma row, `pairs` pixel pairs wide.
void convertRowPairScalar(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1,
                          uint8_t* uv, int32_t pairs) {
    for (int32_t i = 0; i < pairs; ++i) {
        const uint8_t* a = s0 + 8 * i;
        const uint8_t* b = s1 + 8 * i;
        int32_t b00 = a[0], g00 = a[1], r00 = a[2], b01 = a[4], g01 = a[5], r01 = a[6];
        int32_t b10 = b[0], g10 = b[1], r10 = b[2], b11 = b[4], g11 = b[5], r11 = b[6];
        y0[2 * i] = luma(b00, g00, r00);
        y0[2 * i + 1] = luma(b01, g01, r01);
        y1[2 * i] = luma(b10, g10, r10);
        y1[2 * i + 1] = luma(b11, g11, r11);
        int32_t bs = b00 + b01 + b10 + b11, gs = g00 + g01 + g10 + g11, rs = r00 + r01 + r10 + r11;
        uv[2 * i] = cb(bs, gs, rs);
        uv[2 * i + 1] = cr(bs, gs, rs);
    }
}

#if defined(__x86_64__)
// The same arithmetic on 16 pixels at a time: bytes widened to 16 bits, multiplied and summed in
// pairs into 32 bits (pmaddwd), so the results equal the scalar path exactly.
__attribute__((target("avx2"))) inline __m256i lumaOf8(__m256i px, __m256i kY, __m256i off) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi8(px, zero), kY);
    __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi8(px, zero), kY);
    return _mm256_srai_epi32(_mm256_add_epi32(_mm256_hadd_epi32(lo, hi), off), 15);
}

// Cb,Cr of the four 2x2 blocks of 8 pixels in two rows, as 32-bit Cb,Cr,Cb,Cr per lane. Each
// row's bytes are shuffled so that a pixel pair's same channels sit side by side, which one
// multiply-add by ones sums into 16 bits; the two rows are then added.
__attribute__((target("avx2"))) inline __m256i chromaOf8(__m256i p0, __m256i p1, __m256i kU,
                                                         __m256i kV, __m256i off) {
    const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0,
                                           4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    const __m256i ones = _mm256_set1_epi8(1);
    __m256i sums = _mm256_add_epi16(_mm256_maddubs_epi16(_mm256_shuffle_epi8(p0, pairs), ones),
                                    _mm256_maddubs_epi16(_mm256_shuffle_epi8(p1, pairs), ones));
    __m256i c = _mm256_hadd_epi32(_mm256_madd_epi16(sums, kU), _mm256_madd_epi16(sums, kV));
    c = _mm256_srai_epi32(_mm256_add_epi32(c, off), 17);
    return _mm256_shuffle_epi32(c, _MM_SHUFFLE(3, 1, 2, 0));
}

__attribute__((target("avx2"))) inline __m256i load(const uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// A screen's rows come from memory, not the cache: asking for them this far ahead keeps the
// arithmetic from waiting on each line. A hint past the end of the picture is harmless.
constexpr size_t kPrefetchAhead = 2048;
inline void prefetchRows(const uint8_t* s0, const uint8_t* s1) {
    _mm_prefetch(reinterpret_cast<const char*>(s0 + kPrefetchAhead), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(s1 + kPrefetchAhead), _MM_HINT_T0);
}

__attribute__((target("avx2"))) inline void store16(uint8_t* dst, __m256i a, __m256i b) {
    __m256i words = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, b), 0xD8);
    __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(words, words), 0x08);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm256_castsi256_si128(bytes));
}

__attribute__((target("avx2"))) void convertRowPairAVX2(const uint8_t* s0, const uint8_t* s1,
                                                        uint8_t* y0, uint8_t* y1, uint8_t* uv,
                                                        int32_t pairs) {
    const __m256i kY =
        _mm256_setr_epi16(kYB, kYG, kYR, 0, kYB, kYG, kYR, 0, kYB, kYG, kYR, 0, kYB, kYG, kYR, 0);
    const __m256i kU =
        _mm256_setr_epi16(kUB, kUG, kUR, 0, kUB, kUG, kUR, 0, kUB, kUG, kUR, 0, kUB, kUG, kUR, 0);
    const __m256i kV =
        _mm256_setr_epi16(kVB, kVG, kVR, 0, kVB, kVG, kVR, 0, kVB, kVG, kVR, 0, kVB, kVG, kVR, 0);
    const __m256i yOff = _mm256_set1_epi32(kYOffset);
    const __m256i cOff = _mm256_set1_epi32(kCOffset);
    int32_t i = 0;
    for (; i + 8 <= pairs; i += 8) {
        prefetchRows(s0 + 8 * i, s1 + 8 * i);
        __m256i a0 = load(s0 + 8 * i), a1 = load(s0 + 8 * i + 32);
        __m256i b0 = load(s1 + 8 * i), b1 = load(s1 + 8 * i + 32);
        store16(y0 + 2 * i, lumaOf8(a0, kY, yOff), lumaOf8(a1, kY, yOff));
        store16(y1 + 2 * i, lumaOf8(b0, kY, yOff), lumaOf8(b1, kY, yOff));
        store16(uv + 2 * i, chromaOf8(a0, b0, kU, kV, cOff), chromaOf8(a1, b1, kU, kV, cOff));
    }
    convertRowPairScalar(s0 + 8 * i, s1 + 8 * i, y0 + 2 * i, y1 + 2 * i, uv + 2 * i, pairs - i);
}

// With VNNI a pixel's four bytes go through one multiply-add each (vpdpbusd: four byte products
// summed into 32 bits, no saturation) instead of widening, two multiply-adds and a horizontal add.
// Its bytes are unsigned on one side and signed on the other, so each 15-bit coefficient is split
// as 128 * high + low and applied in two passes; the sums are the scalar path's exactly.
//   Luma: the coefficients are the unsigned side (high parts up to 157, low parts 0..127) and the
//   pixels, less 128, the signed one; the 128 * (sum of the coefficients) this takes off goes back
//   into the offset.
//   Chroma: the pixels are the unsigned side and the coefficients (high parts rounded, so that
//   the low ones stay in -64..63) the signed one. Lane 2i carries Cb's coefficients and lane 2i+1
//   Cr's; adding the same pass over the pixels with each pair swapped gives Cb and Cr of the pair's
//   sum, already interleaved.
constexpr int32_t hi7(int32_t k) {
    return (k + 64) >> 7;
}
constexpr int32_t lo7(int32_t k) {
    return k - hi7(k) * 128;
}
constexpr int32_t kYSum = kYR + kYG + kYB;
static_assert(kYOffset % 128 == 0 && kCOffset % 128 == 0);
static_assert(kYR >= 0 && kYG >= 0 && kYB >= 0 && (kYG >> 7) <= 255);
static_assert(hi7(kUG) >= -128 && hi7(kUB) <= 127 && hi7(kVG) >= -128 && hi7(kVR) <= 127);

// Four byte coefficients of one lane: B, G, R, and 0 for the unused byte.
constexpr int32_t lane(int32_t b, int32_t g, int32_t r) {
    return int32_t(uint32_t(uint8_t(b)) | uint32_t(uint8_t(g)) << 8 | uint32_t(uint8_t(r)) << 16);
}

__attribute__((target("avx2,avxvnni"))) inline __m256i lumaVNNI(__m256i px, __m256i kHi,
                                                                __m256i kLo, __m256i off) {
    const __m256i s = _mm256_xor_si256(px, _mm256_set1_epi8(char(0x80)));
    __m256i acc = _mm256_dpbusd_avx_epi32(off, kHi, s);
    acc = _mm256_dpbusd_avx_epi32(_mm256_slli_epi32(acc, 7), kLo, s);
    return _mm256_srai_epi32(acc, 15);
}

__attribute__((target("avx2,avxvnni"))) inline __m256i
chromaVNNI(__m256i p0, __m256i p1, __m256i kHi, __m256i kLo, __m256i off) {
    const __m256i q0 = _mm256_shuffle_epi32(p0, _MM_SHUFFLE(2, 3, 0, 1));
    const __m256i q1 = _mm256_shuffle_epi32(p1, _MM_SHUFFLE(2, 3, 0, 1));
    __m256i acc = _mm256_dpbusd_avx_epi32(off, p0, kHi);
    acc = _mm256_dpbusd_avx_epi32(acc, q0, kHi);
    acc = _mm256_dpbusd_avx_epi32(acc, p1, kHi);
    acc = _mm256_dpbusd_avx_epi32(acc, q1, kHi);
    acc = _mm256_slli_epi32(acc, 7);
    acc = _mm256_dpbusd_avx_epi32(acc, p0, kLo);
    acc = _mm256_dpbusd_avx_epi32(acc, q0, kLo);
    acc = _mm256_dpbusd_avx_epi32(acc, p1, kLo);
    acc = _mm256_dpbusd_avx_epi32(acc, q1, kLo);
    return _mm256_srai_epi32(acc, 17);
}

__attribute__((target("avx2,avxvnni"))) void convertRowPairVNNI(const uint8_t* s0,
                                                                const uint8_t* s1, uint8_t* y0,
                                                                uint8_t* y1, uint8_t* uv,
                                                                int32_t pairs) {
    const __m256i yHi = _mm256_set1_epi32(lane(kYB >> 7, kYG >> 7, kYR >> 7));
    const __m256i yLo = _mm256_set1_epi32(lane(kYB & 127, kYG & 127, kYR & 127));
    // Luma's sum comes out as that of the pixels less 128 each; the offset gives it back.
    const __m256i yOff = _mm256_set1_epi32(kYOffset / 128 + kYSum);
    const int32_t cbHi = lane(hi7(kUB), hi7(kUG), hi7(kUR)),
                  crHi = lane(hi7(kVB), hi7(kVG), hi7(kVR));
    const int32_t cbLo = lane(lo7(kUB), lo7(kUG), lo7(kUR)),
                  crLo = lane(lo7(kVB), lo7(kVG), lo7(kVR));
    const __m256i cHi = _mm256_setr_epi32(cbHi, crHi, cbHi, crHi, cbHi, crHi, cbHi, crHi);
    const __m256i cLo = _mm256_setr_epi32(cbLo, crLo, cbLo, crLo, cbLo, crLo, cbLo, crLo);
    const __m256i cOff = _mm256_set1_epi32(kCOffset / 128);
    int32_t i = 0;
    for (; i + 8 <= pairs; i += 8) {
        prefetchRows(s0 + 8 * i, s1 + 8 * i);
        __m256i a0 = load(s0 + 8 * i), a1 = load(s0 + 8 * i + 32);
        __m256i b0 = load(s1 + 8 * i), b1 = load(s1 + 8 * i + 32);
        store16(y0 + 2 * i, lumaVNNI(a0, yHi, yLo, yOff), lumaVNNI(a1, yHi, yLo, yOff));
        store16(y1 + 2 * i, lumaVNNI(b0, yHi, yLo, yOff), lumaVNNI(b1, yHi, yLo, yOff));
        store16(uv + 2 * i, chromaVNNI(a0, b0, cHi, cLo, cOff), chromaVNNI(a1, b1, cHi, cLo, cOff));
    }
    convertRowPairScalar(s0 + 8 * i, s1 + 8 * i, y0 + 2 * i, y1 + 2 * i, uv + 2 * i, pairs - i);
}

// GCC 12's AVX-512 headers start some intrinsics from an undefined register and then warn that
// it may be used uninitialised where they are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#define VX_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni")))

VX_AVX512 inline __m512i luma512(__m512i px, __m512i kHi, __m512i kLo, __m512i off) {
    const __m512i s = _mm512_xor_si512(px, _mm512_set1_epi8(char(0x80)));
    __m512i acc = _mm512_dpbusd_epi32(off, kHi, s);
    acc = _mm512_dpbusd_epi32(_mm512_slli_epi32(acc, 7), kLo, s);
    return _mm512_srai_epi32(acc, 15);
}

VX_AVX512 inline __m512i chroma512(__m512i p0, __m512i p1, __m512i kHi, __m512i kLo, __m512i off) {
    const __m512i q0 = _mm512_shuffle_epi32(p0, _MM_PERM_CDAB);
    const __m512i q1 = _mm512_shuffle_epi32(p1, _MM_PERM_CDAB);
    __m512i acc = _mm512_dpbusd_epi32(off, p0, kHi);
    acc = _mm512_dpbusd_epi32(acc, q0, kHi);
    acc = _mm512_dpbusd_epi32(acc, p1, kHi);
    acc = _mm512_dpbusd_epi32(acc, q1, kHi);
    acc = _mm512_slli_epi32(acc, 7);
    acc = _mm512_dpbusd_epi32(acc, p0, kLo);
    acc = _mm512_dpbusd_epi32(acc, q0, kLo);
    acc = _mm512_dpbusd_epi32(acc, p1, kLo);
    acc = _mm512_dpbusd_epi32(acc, q1, kLo);
    return _mm512_srai_epi32(acc, 17);
}

VX_AVX512 void convertRowPair512(const uint8_t* s0, const uint8_t* s1, uint8_t* y0, uint8_t* y1,
                                 uint8_t* uv, int32_t pairs) {
    const __m512i yHi = _mm512_set1_epi32(lane(kYB >> 7, kYG >> 7, kYR >> 7));
    const __m512i yLo = _mm512_set1_epi32(lane(kYB & 127, kYG & 127, kYR & 127));
    const __m512i yOff = _mm512_set1_epi32(kYOffset / 128 + kYSum);
    const int32_t cbHi = lane(hi7(kUB), hi7(kUG), hi7(kUR)),
                  crHi = lane(hi7(kVB), hi7(kVG), hi7(kVR));
    const int32_t cbLo = lane(lo7(kUB), lo7(kUG), lo7(kUR)),
                  crLo = lane(lo7(kVB), lo7(kVG), lo7(kVR));
    const __m512i cHi = _mm512_set_epi32(crHi, cbHi, crHi, cbHi, crHi, cbHi, crHi, cbHi, crHi, cbHi,
                                         crHi, cbHi, crHi, cbHi, crHi, cbHi);
    const __m512i cLo = _mm512_set_epi32(crLo, cbLo, crLo, cbLo, crLo, cbLo, crLo, cbLo, crLo, cbLo,
                                         crLo, cbLo, crLo, cbLo, crLo, cbLo);
    const __m512i cOff = _mm512_set1_epi32(kCOffset / 128);
    int32_t i = 0;
    for (; i + 8 <= pairs; i += 8) {
        prefetchRows(s0 + 8 * i, s1 + 8 * i);
        const __m512i a = _mm512_loadu_si512(s0 + 8 * i), b = _mm512_loadu_si512(s1 + 8 * i);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y0 + 2 * i),
                         _mm512_cvtepi32_epi8(luma512(a, yHi, yLo, yOff)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y1 + 2 * i),
                         _mm512_cvtepi32_epi8(luma512(b, yHi, yLo, yOff)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(uv + 2 * i),
                         _mm512_cvtepi32_epi8(chroma512(a, b, cHi, cLo, cOff)));
    }
    convertRowPairScalar(s0 + 8 * i, s1 + 8 * i, y0 + 2 * i, y1 + 2 * i, uv + 2 * i, pairs - i);
}

#pragma GCC diagnostic pop
#undef VX_AVX512

#endif

using RowPair = void (*)(const uint8_t*, const uint8_t*, uint8_t*, uint8_t*, uint8_t*, int32_t);

RowPair rowPairOf(ConvertPath path) {
    switch (path) {
#if defined(__x86_64__)
    case ConvertPath::avx512:
        return convertRowPair512;
    case ConvertPath::avxVnni:
        return convertRowPairVNNI;
    case ConvertPath::avx2:
        return convertRowPairAVX2;
#endif
    default:
        return convertRowPairScalar;
    }
}

// The last column of an odd-width picture: its chroma sample covers one column twice.
void convertLastColumn(const uint8_t* a, const uint8_t* b, uint8_t* y0, uint8_t* y1, uint8_t* uv) {
    *y0 = luma(a[0], a[1], a[2]);
    if (y1) *y1 = luma(b[0], b[1], b[2]);
    int32_t bs = 2 * (a[0] + b[0]), gs = 2 * (a[1] + b[1]), rs = 2 * (a[2] + b[2]);
    uv[0] = cb(bs, gs, rs);
    uv[1] = cr(bs, gs, rs);
}

void convertWith(const uint8_t* src, size_t srcStride, PixelRect rect, NV12Image& dst,
                 RowPair convertRowPair) {
    const int32_t w = dst.width(), h = dst.height();
    int32_t x0 = std::max(0, rect.x) & ~1, y0 = std::max(0, rect.y) & ~1;
    int32_t x1 = std::min(w, rect.right() + (rect.right() & 1));
    int32_t y1 = std::min(h, rect.bottom() + (rect.bottom() & 1));
    if (rect.empty() || x1 <= x0 || y1 <= y0) return;
    const int32_t pairs = (x1 - x0) / 2;
    const bool oddTail = ((x1 - x0) & 1) != 0;
    uint8_t spare[2];
    for (int32_t y = y0; y < y1; y += 2) {
        const bool single = y + 1 >= h; // last row of an odd-height picture
        const uint8_t* s0 = src + size_t(y) * srcStride + size_t(x0) * 4;
        const uint8_t* s1 = single ? s0 : s0 + srcStride;
        uint8_t* d0 = dst.y() + size_t(y) * dst.yStride() + x0;
        uint8_t* d1 = single ? nullptr : d0 + dst.yStride();
        uint8_t* uv = dst.uv() + size_t(y / 2) * dst.uvStride() + x0;
        if (single) {
            // The chroma of a lone row counts each of its pixels twice.
            for (int32_t i = 0; i < pairs; ++i) {
                const uint8_t* a = s0 + 8 * i;
                d0[2 * i] = luma(a[0], a[1], a[2]);
                d0[2 * i + 1] = luma(a[4], a[5], a[6]);
                int32_t bs = 2 * (a[0] + a[4]), gs = 2 * (a[1] + a[5]), rs = 2 * (a[2] + a[6]);
                uv[2 * i] = cb(bs, gs, rs);
                uv[2 * i + 1] = cr(bs, gs, rs);
            }
        } else {
            convertRowPair(s0, s1, d0, d1, uv, pairs);
        }
        if (oddTail) {
            const size_t at = size_t(pairs) * 2;
            convertLastColumn(s0 + at * 4, s1 + at * 4, d0 + at, d1 ? d1 + at : spare, uv + at);
        }
    }
}

} // namespace

std::vector<ConvertPath> convertPaths() {
    std::vector<ConvertPath> paths;
#if defined(__x86_64__)
    if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
        __builtin_cpu_supports("avx512vnni"))
        paths.push_back(ConvertPath::avx512);
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("avxvnni"))
        paths.push_back(ConvertPath::avxVnni);
    if (__builtin_cpu_supports("avx2")) paths.push_back(ConvertPath::avx2);
#endif
    paths.push_back(ConvertPath::scalar);
    return paths;
}

void convertBGRXToNV12(const uint8_t* src, size_t srcStride, PixelRect rect, NV12Image& dst) {
    static const RowPair best = rowPairOf(convertPaths().front());
    convertWith(src, srcStride, rect, dst, best);
}

void convertBGRXToNV12(const uint8_t* src, size_t srcStride, PixelRect rect, NV12Image& dst,
                       ConvertPath path) {
    const std::vector<ConvertPath> here = convertPaths();
    const bool available = std::find(here.begin(), here.end(), path) != here.end();
    convertWith(src, srcStride, rect, dst, rowPairOf(available ? path : ConvertPath::scalar));
}

void scaleBGRX(const uint8_t* src, size_t srcStride, int32_t srcWidth, int32_t srcHeight,
               uint8_t* dst, size_t dstStride, int32_t dstWidth, int32_t dstHeight,
               PixelRect dstClip) {
    PixelRect clip = dstClip.intersection({0, 0, dstWidth, dstHeight});
    if (clip.empty()) return;
    libyuv::ARGBScaleClip(src, int(srcStride), srcWidth, srcHeight, dst, int(dstStride), dstWidth,
                          dstHeight, clip.x, clip.y, clip.width, clip.height, libyuv::kFilterBox);
}

PixelRect scaledRect(PixelRect rect, int32_t srcWidth, int32_t srcHeight, int32_t dstWidth,
                     int32_t dstHeight) {
    if (rect.empty() || srcWidth <= 0 || srcHeight <= 0) return {};
    auto lo = [](int32_t v, int32_t from, int32_t to) {
        return int32_t(int64_t(v) * to / from) - 2;
    };
    auto hi = [](int32_t v, int32_t from, int32_t to) {
        return int32_t((int64_t(v) * to + from - 1) / from) + 2;
    };
    int32_t l = lo(rect.x, srcWidth, dstWidth), t = lo(rect.y, srcHeight, dstHeight);
    int32_t r = hi(rect.right(), srcWidth, dstWidth), b = hi(rect.bottom(), srcHeight, dstHeight);
    return PixelRect{l, t, r - l, b - t}.intersection({0, 0, dstWidth, dstHeight});
}

} // namespace vx
