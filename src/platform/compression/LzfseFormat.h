#pragma once
// What the LZFSE encoder and decoder share: block magics and header sizes, the limits of a
// compressed block, the value codes of literal lengths (L), match lengths (M) and match
// distances (D), the finite-state-entropy (tANS) tables and the code of the frequency tables.
//
// A stream is a sequence of blocks, each opening with a 4-byte magic, ending with the
// end-of-stream block. Matches may reach back into the output of earlier blocks.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

namespace vx::lzfse {

constexpr uint32_t kEndOfStreamMagic = 0x24787662; // "bvx$"
constexpr uint32_t kRawMagic = 0x2d787662;         // "bvx-": n bytes stored as they are
constexpr uint32_t kLzvnMagic = 0x6e787662;        // "bvxn": LZVN opcodes
constexpr uint32_t kV1Magic = 0x31787662;          // "bvx1": FSE, frequency tables stored plainly
constexpr uint32_t kV2Magic = 0x32787662;          // "bvx2": FSE, frequency tables coded

constexpr size_t kRawHeaderSize = 8;
constexpr size_t kLzvnHeaderSize = 12;
constexpr size_t kV1HeaderSize = 772; // 50 bytes of fields, 360 u16 frequencies, 2 bytes of pad
constexpr size_t kV2FixedHeaderSize = 32;

constexpr int kLSymbols = 20;
constexpr int kMSymbols = 20;
constexpr int kDSymbols = 64;
constexpr int kLiteralSymbols = 256;
constexpr int kFreqCount = kLSymbols + kMSymbols + kDSymbols + kLiteralSymbols;
constexpr int kLStates = 64;
constexpr int kMStates = 64;
constexpr int kDStates = 256;
constexpr int kLiteralStates = 1024;

constexpr uint32_t kMaxMatchesPerBlock = 10000;
constexpr uint32_t kMaxLiteralsPerBlock = 40000;
constexpr uint32_t kMaxL = 315;
constexpr uint32_t kMaxM = 2359;
constexpr uint32_t kMaxD = 262139;
// Bytes of zeros that open every L, M, D payload, so that a reader refilling eight bytes at a
// time never reaches before it.
constexpr size_t kLmdPadding = 8;

/// A value code: symbol s stands for the values base[s] .. base[s] + 2^bits[s] - 1, the offset
/// within that range following as `bits[s]` raw bits.
template <int N> struct ValueCode {
    std::array<uint8_t, N> bits{};
    std::array<uint32_t, N> base{};
};

template <int N> constexpr ValueCode<N> makeValueCode(std::array<uint8_t, N> bits) {
    ValueCode<N> code;
    code.bits = bits;
    uint32_t next = 0;
    for (int s = 0; s < N; ++s) {
        code.base[s] = next;
        next += uint32_t(1) << bits[s];
    }
    return code;
}

constexpr ValueCode<kLSymbols> kLCode =
    makeValueCode<kLSymbols>({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 5, 8});
constexpr ValueCode<kMSymbols> kMCode =
    makeValueCode<kMSymbols>({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 5, 8, 11});
constexpr ValueCode<kDSymbols> kDCode = [] {
    std::array<uint8_t, kDSymbols> bits{};
    for (int s = 0; s < kDSymbols; ++s)
        bits[s] = uint8_t(s >> 2);
    return makeValueCode<kDSymbols>(bits);
}();
static_assert(kLCode.base[kLSymbols - 1] + (1u << kLCode.bits[kLSymbols - 1]) - 1 == kMaxL);
static_assert(kMCode.base[kMSymbols - 1] + (1u << kMCode.bits[kMSymbols - 1]) - 1 == kMaxM);
static_assert(kDCode.base[kDSymbols - 1] + (1u << kDCode.bits[kDSymbols - 1]) - 1 == kMaxD);

constexpr int lSymbol(uint32_t v) {
    return v < 16 ? int(v) : v < 20 ? 16 : v < 28 ? 17 : v < 60 ? 18 : 19;
}
constexpr int mSymbol(uint32_t v) {
    return v < 16 ? int(v) : v < 24 ? 16 : v < 56 ? 17 : v < 312 ? 18 : 19;
}
// Groups of four symbols share an extra-bit count g; with t = d + 4, the group is the position
// of t's top bit less two and the symbol within it the two bits below the top.
constexpr int dSymbol(uint32_t d) {
    uint32_t t = d + 4;
    int g = std::bit_width(t) - 3;
    return 4 * g + int(t >> g) - 4;
}

/// Shift k of a symbol of frequency f among n states (n a power of two): n <= f << k < 2n.
inline int fseShift(uint32_t f, uint32_t nstates) {
    return std::countl_zero(f) - std::countl_zero(nstates);
}

/// The states of symbol s are the contiguous range [offset, offset + f) in symbol order. State
/// offset + j decodes to s, then reads k bits (j < j0 = 2n/2^k - f) or k - 1 bits, and adds them
/// to a base that makes the next state. Calls emit(symbol, bits, base) for every state in order.
/// Frequencies must add up to nstates exactly.
template <typename Emit>
bool forEachDecoderState(std::span<const uint16_t> freq, uint32_t nstates, Emit&& emit) {
    uint32_t sum = 0;
    for (uint16_t f : freq)
        sum += f;
    if (sum != nstates) return false;
    for (size_t s = 0; s < freq.size(); ++s) {
        uint32_t f = freq[s];
        if (f == 0) continue;
        int k = fseShift(f, nstates);
        uint32_t j0 = ((2 * nstates) >> k) - f;
        for (uint32_t j = 0; j < f; ++j) {
            if (j < j0)
                emit(int(s), k, int(((f + j) << k) - nstates));
            else
                emit(int(s), k - 1, int((j - j0) << (k - 1)));
        }
    }
    return true;
}

/// Encoder side of one symbol: from state x, write the low k bits (x >= s0) or k - 1 bits, and
/// the next state is delta + the remaining high bits.
struct FseEncoderEntry {
    int32_t s0 = 0;
    int32_t k = 0;
    int32_t delta0 = 0;
    int32_t delta1 = 0;
};

/// Encoder entries for frequencies that add up to nstates; symbols of frequency 0 get none.
inline void buildEncoderTable(std::span<const uint16_t> freq, uint32_t nstates,
                              std::span<FseEncoderEntry> table) {
    int32_t offset = 0;
    for (size_t s = 0; s < freq.size(); ++s) {
        int32_t f = freq[s];
        if (f == 0) continue;
        int k = fseShift(uint32_t(f), nstates);
        FseEncoderEntry& e = table[s];
        e.k = k;
        e.s0 = (f << k) - int32_t(nstates);
        e.delta0 = offset - f + int32_t(nstates >> k);
        // With k == 0 the symbol owns every state and x >= s0 always holds.
        e.delta1 = k > 0 ? offset - f + int32_t(nstates >> (k - 1)) : 0;
        offset += f;
    }
}

/// The fixed prefix code of the frequency values in "bvx2" headers, read from the low bits up:
/// ...0 (2 bits: 0, 1), ..01 (3 bits: 2, 3), .011 (5 bits: 4 to 7), 0111 + 4 bits (8 to 23),
/// 1111 + 10 bits (24 to 1047).
struct FreqCode {
    uint32_t bits;
    int nbits;
};

inline FreqCode encodeFreq(uint32_t v) {
    if (v < 2) return {v << 1, 2};
    if (v < 4) return {((v - 2) << 2) | 1, 3};
    if (v < 8) return {((v - 4) << 3) | 3, 5};
    if (v < 24) return {((v - 8) << 4) | 7, 8};
    return {((v - 24) << 4) | 15, 14};
}

/// Decodes the value at the low bits of `bits`; sets nbits to the length of its code.
inline uint32_t decodeFreq(uint32_t bits, int& nbits) {
    if ((bits & 1) == 0) {
        nbits = 2;
        return (bits >> 1) & 1;
    }
    if ((bits & 2) == 0) {
        nbits = 3;
        return 2 + ((bits >> 2) & 1);
    }
    if ((bits & 4) == 0) {
        nbits = 5;
        return 4 + ((bits >> 3) & 3);
    }
    if ((bits & 8) == 0) {
        nbits = 8;
        return 8 + ((bits >> 4) & 15);
    }
    nbits = 14;
    return 24 + ((bits >> 4) & 1023);
}

} // namespace vx::lzfse
