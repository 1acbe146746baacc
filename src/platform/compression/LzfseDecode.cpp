// LZFSE decoder. Every count read from the stream is checked against the input left and the
// output left before it is used, so that a hostile stream ends in a refusal: it cannot make the
// decoder read or write outside the buffers, allocate, or loop beyond the sizes of both.

#include <cstring>

#include "platform/compression/Lzfse.h"
#include "platform/compression/LzfseFormat.h"

namespace vx {

using namespace lzfse;

namespace {

/// The output buffer and how much of it has been written. Matches copy from anywhere in what
/// has been written, whichever block wrote it.
struct Output {
    std::span<uint8_t> buf;
    size_t pos = 0;

    size_t left() const { return buf.size() - pos; }

    void literal(const uint8_t* src, size_t n) {
        if (n == 0) return; // an empty output may have no buffer at all
        std::memcpy(buf.data() + pos, src, n);
        pos += n;
    }

    // The caller has checked 1 <= d <= pos and m <= left().
    void match(size_t d, size_t m) {
        uint8_t* dst = buf.data() + pos;
        pos += m;
        if (d >= m) {
            std::memcpy(dst, dst - d, m);
        } else if (d == 1) {
            std::memset(dst, dst[-1], m);
        } else {
            // Overlapping: the bytes repeat with period d. Each copy doubles what is available
            // behind the destination, and a multiple of the period is still a period.
            while (m > d) {
                std::memcpy(dst, dst - d, d);
                dst += d;
                m -= d;
                d *= 2;
            }
            std::memcpy(dst, dst - d, m);
        }
    }
};

// ---- LZVN ----

bool decodeLzvn(ByteSpan src, size_t rawBytes, Output& out) {
    const size_t end = out.pos + rawBytes;
    const uint8_t* p = src.data();
    const uint8_t* const srcEnd = p + src.size();
    size_t d = 0; // the previous distance, none at the start of a block
    while (p < srcEnd) {
        const uint8_t op = *p;
        const size_t have = size_t(srcEnd - p);
        size_t opLen, l = 0, m = 0;
        bool newDistance = false;
        size_t nd = 0;
        switch (op >> 4) {
        case 0xE: // literal only: 1110LLLL, or 11100000 LLLLLLLL with 16 added
            if (op == 0xE0) {
                if (have < 2) return false;
                opLen = 2;
                l = size_t(p[1]) + 16;
            } else {
                opLen = 1;
                l = op & 15;
            }
            break;
        case 0xF: // match only at the previous distance: 1111MMMM, or 11110000 MMMMMMMM + 16
            if (op == 0xF0) {
                if (have < 2) return false;
                opLen = 2;
                m = size_t(p[1]) + 16;
            } else {
                opLen = 1;
                m = op & 15;
            }
            break;
        case 0xA:
        case 0xB: // medium distance: 101LLMMM DDDDDDMM DDDDDDDD
            if (have < 3) return false;
            opLen = 3;
            l = (op >> 3) & 3;
            {
                uint16_t w = loadLE16(p + 1);
                m = (((op & 7u) << 2) | (w & 3u)) + 3;
                nd = w >> 2;
            }
            newDistance = true;
            break;
        case 0x7:
        case 0xD:
            return false; // undefined opcodes
        default:          // LLMMMxxx with a literal of 0 to 3 bytes and a match of 3 to 10
            l = op >> 6;
            m = ((op >> 3) & 7) + 3;
            switch (op & 7) {
            case 6:
                if (l == 0) {
                    if (op == 0x06) { // end of stream: the opcode and 7 bytes
                        if (have < 8) return false;
                        p += 8;
                        return p == srcEnd && out.pos == end;
                    }
                    if (op == 0x0E || op == 0x16) { // no operation
                        ++p;
                        continue;
                    }
                    return false;
                }
                opLen = 1; // previous distance
                break;
            case 7: // large distance: LLMMM111 DDDDDDDD DDDDDDDD
                if (have < 3) return false;
                opLen = 3;
                nd = loadLE16(p + 1);
                newDistance = true;
                break;
            default: // small distance: LLMMMDDD DDDDDDDD
                if (have < 2) return false;
                opLen = 2;
                nd = (size_t(op & 7) << 8) | p[1];
                newDistance = true;
                break;
            }
        }
        p += opLen;
        if (l > 0) {
            if (l > size_t(srcEnd - p) || l > end - out.pos) return false;
            out.literal(p, l);
            p += l;
        }
        if (newDistance) d = nd;
        if (m > 0) {
            if (d == 0 || d > out.pos || m > end - out.pos) return false;
            out.match(d, m);
        }
    }
    return false; // no end-of-stream opcode
}

// ---- FSE ----

/// Reads an FSE bit stream from its end backwards: the bits written last come out first. Bits
/// are taken from the top of a 64-bit window that refills whole bytes. Reading past the start of
/// the stream marks the reader failed and yields zeros.
class BackwardBits {
public:
    /// padBits, in [-7, 0], is minus the count of zero bits above the stream in its last byte.
    bool init(ByteSpan payload, int padBits) {
        if (padBits < -7 || padBits > 0) return false;
        begin_ = payload.data();
        pos_ = begin_ + payload.size();
        if (padBits < 0) {
            if (payload.empty()) return false;
            uint8_t last = *--pos_;
            if (last >> (8 + padBits)) return false; // the padding must be zeros
            accum_ = last;
            count_ = 8 + padBits;
        }
        refill();
        return true;
    }

    /// Brings the window to at least 56 bits while the stream has them.
    void refill() {
        if (pos_ - begin_ >= 8) {
            int nbytes = (63 - count_) >> 3;
            if (nbytes == 0) return;
            uint64_t word = loadLE64(pos_ - 8);
            pos_ -= nbytes;
            accum_ = (accum_ << (8 * nbytes)) | (word >> (64 - 8 * nbytes));
            count_ += 8 * nbytes;
            return;
        }
        while (count_ <= 55 && pos_ > begin_) {
            accum_ = (accum_ << 8) | *--pos_;
            count_ += 8;
        }
    }

    uint32_t pull(int n) {
        if (n > count_) {
            failed_ = true;
            return 0;
        }
        count_ -= n;
        return uint32_t((accum_ >> count_) & ((uint64_t(1) << n) - 1));
    }

    bool failed() const { return failed_; }

private:
    const uint8_t* begin_ = nullptr;
    const uint8_t* pos_ = nullptr;
    uint64_t accum_ = 0;
    int count_ = 0; // valid bits at the bottom of accum_; the bits above them are garbage
    bool failed_ = false;
};

struct LiteralEntry {
    uint8_t symbol;
    uint8_t bits;
    int16_t base;
};

struct ValueEntry {
    uint8_t totalBits; // state bits and value bits, read together
    uint8_t valueBits;
    int16_t base; // of the next state
    uint32_t valueBase;
};

template <int N>
bool buildValueTable(std::span<const uint16_t> freq, uint32_t nstates, const ValueCode<N>& code,
                     ValueEntry* table) {
    return forEachDecoderState(freq, nstates, [&](int s, int bits, int base) {
        *table++ =
            ValueEntry{uint8_t(bits + code.bits[s]), code.bits[s], int16_t(base), code.base[s]};
    });
}

inline uint32_t decodeValue(uint16_t& state, const ValueEntry* table, BackwardBits& in) {
    const ValueEntry& e = table[state];
    uint32_t v = in.pull(e.totalBits);
    state = uint16_t(e.base + int(v >> e.valueBits));
    return e.valueBase + (v & ((1u << e.valueBits) - 1));
}

inline uint8_t decodeLiteral(uint16_t& state, const LiteralEntry* table, BackwardBits& in) {
    const LiteralEntry& e = table[state];
    state = uint16_t(e.base + int(in.pull(e.bits)));
    return e.symbol;
}

/// The fields of a compressed block header, whichever version carried them.
struct FseHeader {
    uint32_t rawBytes = 0;
    uint32_t literals = 0;
    uint32_t matches = 0;
    uint32_t literalPayload = 0;
    uint32_t lmdPayload = 0;
    int32_t literalBits = 0;
    int32_t lmdBits = 0;
    uint16_t literalState[4] = {};
    uint16_t lState = 0, mState = 0, dState = 0;
    uint16_t freq[kFreqCount] = {};
};

uint32_t field(uint64_t v, int offset, int nbits) {
    return uint32_t((v >> offset) & ((uint64_t(1) << nbits) - 1));
}

/// Parses a "bvx1" header from the start of `in`; returns its length, or 0.
size_t parseV1(ByteSpan in, FseHeader& h) {
    if (in.size() < kV1HeaderSize) return 0;
    const uint8_t* p = in.data();
    h.rawBytes = loadLE32(p + 4);
    h.literals = loadLE32(p + 12);
    h.matches = loadLE32(p + 16);
    h.literalPayload = loadLE32(p + 20);
    h.lmdPayload = loadLE32(p + 24);
    h.literalBits = int32_t(loadLE32(p + 28));
    for (int i = 0; i < 4; ++i)
        h.literalState[i] = loadLE16(p + 32 + 2 * i);
    h.lmdBits = int32_t(loadLE32(p + 40));
    h.lState = loadLE16(p + 44);
    h.mState = loadLE16(p + 46);
    h.dState = loadLE16(p + 48);
    for (int i = 0; i < kFreqCount; ++i)
        h.freq[i] = loadLE16(p + 50 + 2 * i);
    return kV1HeaderSize;
}

/// Parses a "bvx2" header from the start of `in`; returns its length, or 0.
size_t parseV2(ByteSpan in, FseHeader& h) {
    if (in.size() < kV2FixedHeaderSize) return 0;
    const uint8_t* p = in.data();
    h.rawBytes = loadLE32(p + 4);
    uint64_t v0 = loadLE64(p + 8), v1 = loadLE64(p + 16), v2 = loadLE64(p + 24);
    h.literals = field(v0, 0, 20);
    h.literalPayload = field(v0, 20, 20);
    h.matches = field(v0, 40, 20);
    h.literalBits = int32_t(field(v0, 60, 3)) - 7;
    for (int i = 0; i < 4; ++i)
        h.literalState[i] = uint16_t(field(v1, 10 * i, 10));
    h.lmdPayload = field(v1, 40, 20);
    h.lmdBits = int32_t(field(v1, 60, 3)) - 7;
    uint32_t headerSize = field(v2, 0, 32);
    h.lState = uint16_t(field(v2, 32, 10));
    h.mState = uint16_t(field(v2, 42, 10));
    h.dState = uint16_t(field(v2, 52, 10));
    if (headerSize < kV2FixedHeaderSize || headerSize > in.size()) return 0;

    // Frequencies follow in the fixed prefix code, low bits first; omitted tables are zeros.
    const uint8_t* src = p + kV2FixedHeaderSize;
    const uint8_t* const end = p + headerSize;
    if (src == end) return headerSize;
    uint32_t accum = 0;
    int accumBits = 0;
    for (int i = 0; i < kFreqCount; ++i) {
        while (src < end && accumBits <= 24) {
            accum |= uint32_t(*src++) << accumBits;
            accumBits += 8;
        }
        int nbits = 0;
        h.freq[i] = uint16_t(decodeFreq(accum, nbits));
        if (nbits > accumBits) return 0;
        accum >>= nbits;
        accumBits -= nbits;
    }
    // The tables end within the header's last byte.
    if (src != end || accumBits >= 8) return 0;
    return headerSize;
}

/// Decodes the block whose header is `h` and whose payload (literals, then L, M, D) is
/// `payload`, appending exactly h.rawBytes bytes to `out`.
bool decodeFseBlock(const FseHeader& h, ByteSpan payload, Output& out) {
    // The literals are the block's literal bytes padded with at most three to a multiple of
    // four, so they never outnumber the block's output by more than that.
    if (h.rawBytes > out.left() || h.literals > kMaxLiteralsPerBlock || h.literals % 4 != 0 ||
        h.literals > uint64_t(h.rawBytes) + 3 || h.matches > kMaxMatchesPerBlock)
        return false;
    for (uint16_t s : h.literalState)
        if (s >= kLiteralStates) return false;
    if (h.lState >= kLStates || h.mState >= kMStates || h.dState >= kDStates) return false;

    const uint16_t* freq = h.freq;
    std::span<const uint16_t> lFreq(freq, kLSymbols);
    std::span<const uint16_t> mFreq(freq + kLSymbols, kMSymbols);
    std::span<const uint16_t> dFreq(freq + kLSymbols + kMSymbols, kDSymbols);
    std::span<const uint16_t> literalFreq(freq + kLSymbols + kMSymbols + kDSymbols,
                                          kLiteralSymbols);

    uint8_t literals[kMaxLiteralsPerBlock];
    if (h.literals > 0) {
        LiteralEntry table[kLiteralStates];
        LiteralEntry* t = table;
        if (!forEachDecoderState(literalFreq, kLiteralStates, [&](int s, int bits, int base) {
                *t++ = LiteralEntry{uint8_t(s), uint8_t(bits), int16_t(base)};
            }))
            return false;
        BackwardBits in;
        if (!in.init(payload.first(h.literalPayload), h.literalBits)) return false;
        uint16_t s0 = h.literalState[0], s1 = h.literalState[1], s2 = h.literalState[2],
                 s3 = h.literalState[3];
        for (uint32_t i = 0; i < h.literals; i += 4) {
            in.refill();
            literals[i + 0] = decodeLiteral(s0, table, in);
            literals[i + 1] = decodeLiteral(s1, table, in);
            literals[i + 2] = decodeLiteral(s2, table, in);
            literals[i + 3] = decodeLiteral(s3, table, in);
        }
        if (in.failed()) return false;
    }

    const size_t end = out.pos + h.rawBytes;
    if (h.matches > 0) {
        ValueEntry lTable[kLStates], mTable[kMStates], dTable[kDStates];
        if (!buildValueTable(lFreq, kLStates, kLCode, lTable) ||
            !buildValueTable(mFreq, kMStates, kMCode, mTable) ||
            !buildValueTable(dFreq, kDStates, kDCode, dTable))
            return false;
        BackwardBits in;
        if (!in.init(payload.subspan(h.literalPayload, h.lmdPayload), h.lmdBits)) return false;
        uint16_t ls = h.lState, ms = h.mState, ds = h.dState;
        const uint8_t* lit = literals;
        const uint8_t* const litEnd = literals + h.literals;
        size_t d = 0; // the previous distance, none at the start of a block
        for (uint32_t i = 0; i < h.matches; ++i) {
            in.refill();
            uint32_t l = decodeValue(ls, lTable, in);
            uint32_t m = decodeValue(ms, mTable, in);
            uint32_t nd = decodeValue(ds, dTable, in);
            if (in.failed()) return false;
            if (nd != 0) d = nd; // 0 repeats the previous distance
            // Encoders write no triple that produces nothing; refusing them keeps the work of a
            // block bounded by its output rather than by its (nearly free) count of triples.
            if (l + m == 0 || l > size_t(litEnd - lit) || size_t(l) + m > end - out.pos)
                return false;
            out.literal(lit, l);
            lit += l;
            if (d == 0 || d > out.pos) return false;
            out.match(d, m);
        }
    }
    return out.pos == end;
}

} // namespace

bool lzfseDecode(ByteSpan in, std::span<uint8_t> outBuf) {
    Output out{outBuf};
    size_t pos = 0;
    // Each block consumes at least its 4-byte magic, so the loop ends within in.size() / 4 turns.
    while (in.size() - pos >= 4) {
        ByteSpan rest = in.subspan(pos);
        const uint32_t magic = loadLE32(rest.data());
        switch (magic) {
        case kEndOfStreamMagic:
            return pos + 4 == in.size() && out.left() == 0;
        case kRawMagic: {
            if (rest.size() < kRawHeaderSize) return false;
            uint32_t n = loadLE32(rest.data() + 4);
            if (n > rest.size() - kRawHeaderSize || n > out.left()) return false;
            out.literal(rest.data() + kRawHeaderSize, n);
            pos += kRawHeaderSize + n;
            break;
        }
        case kLzvnMagic: {
            if (rest.size() < kLzvnHeaderSize) return false;
            uint32_t raw = loadLE32(rest.data() + 4);
            uint32_t payload = loadLE32(rest.data() + 8);
            if (payload > rest.size() - kLzvnHeaderSize || raw > out.left()) return false;
            if (!decodeLzvn(rest.subspan(kLzvnHeaderSize, payload), raw, out)) return false;
            pos += kLzvnHeaderSize + payload;
            break;
        }
        case kV1Magic:
        case kV2Magic: {
            FseHeader h;
            size_t headerSize = magic == kV1Magic ? parseV1(rest, h) : parseV2(rest, h);
            if (headerSize == 0) return false;
            uint64_t payload = uint64_t(h.literalPayload) + h.lmdPayload;
            if (payload > rest.size() - headerSize) return false;
            if (!decodeFseBlock(h, rest.subspan(headerSize, size_t(payload)), out)) return false;
            pos += headerSize + size_t(payload);
            break;
        }
        default:
            return false;
        }
    }
    return false; // no end-of-stream block
}

std::optional<uint64_t> lzfseDeclaredSize(ByteSpan in) {
    uint64_t total = 0;
    size_t pos = 0;
    while (in.size() - pos >= 4) {
        ByteSpan rest = in.subspan(pos);
        const uint32_t magic = loadLE32(rest.data());
        uint64_t raw = 0, bound = 0, length = 0;
        switch (magic) {
        case kEndOfStreamMagic:
            if (pos + 4 != in.size()) return std::nullopt;
            return total;
        case kRawMagic:
            if (rest.size() < kRawHeaderSize) return std::nullopt;
            raw = bound = loadLE32(rest.data() + 4);
            length = kRawHeaderSize + raw;
            break;
        case kLzvnMagic: {
            if (rest.size() < kLzvnHeaderSize) return std::nullopt;
            raw = loadLE32(rest.data() + 4);
            const uint64_t payload = loadLE32(rest.data() + 8);
            // The longest output per opcode byte: a 2-byte match of 271 bytes.
            bound = payload * 136;
            length = kLzvnHeaderSize + payload;
            break;
        }
        case kV1Magic:
        case kV2Magic: {
            // Only the counts are read here; the tables are checked when the block is decoded.
            uint64_t literals, matches, payload, header;
            if (magic == kV1Magic) {
                if (rest.size() < kV1HeaderSize) return std::nullopt;
                raw = loadLE32(rest.data() + 4);
                literals = loadLE32(rest.data() + 12);
                matches = loadLE32(rest.data() + 16);
                payload = uint64_t(loadLE32(rest.data() + 20)) + loadLE32(rest.data() + 24);
                header = kV1HeaderSize;
            } else {
                if (rest.size() < kV2FixedHeaderSize) return std::nullopt;
                raw = loadLE32(rest.data() + 4);
                const uint64_t v0 = loadLE64(rest.data() + 8), v1 = loadLE64(rest.data() + 16);
                literals = field(v0, 0, 20);
                matches = field(v0, 40, 20);
                payload = uint64_t(field(v0, 20, 20)) + field(v1, 40, 20);
                header = field(loadLE64(rest.data() + 24), 0, 32);
                if (header < kV2FixedHeaderSize) return std::nullopt;
            }
            if (literals > kMaxLiteralsPerBlock || matches > kMaxMatchesPerBlock)
                return std::nullopt;
            // Every byte out is one of the literals or part of a match of at most kMaxM.
            bound = literals + matches * kMaxM;
            length = header + payload;
            break;
        }
        default:
            return std::nullopt;
        }
        if (raw > bound || length > rest.size()) return std::nullopt;
        total += raw;
        pos += size_t(length);
    }
    return std::nullopt; // no end-of-stream block
}

std::optional<Bytes> lzfseDecompress(ByteSpan in, size_t expected) {
    // The output is bounded by the caller's expectation and by what the blocks declare they
    // produce, checked before anything is allocated.
    auto declared = lzfseDeclaredSize(in);
    if (!declared || *declared != expected) return std::nullopt;
    Bytes out(expected);
    if (!lzfseDecode(in, out)) return std::nullopt;
    return out;
}

} // namespace vx
