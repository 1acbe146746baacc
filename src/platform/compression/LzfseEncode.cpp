// LZFSE encoder. One match finder (hash chains over 4-byte prefixes, a try at the previous
// distance first, one step of lazy evaluation) parses the input into literal runs and matches;
// the parse is written either as LZVN opcodes or as FSE-coded blocks.

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/compression/Lzfse.h"
#include "platform/compression/LzfseFormat.h"

namespace vx {

using namespace lzfse;

namespace {

constexpr uint32_t kMinMatch = 4;
constexpr uint32_t kNiceMatch = 96; // long enough: stop searching
constexpr int kChainDepth = 8;      // candidates tried per position
constexpr uint32_t kLzvnMaxD = 65535;
// Positions are kept in 32 bits, with 0 for none.
constexpr size_t kMaxInput = 0xFFFFFFFEu;
constexpr size_t kTryLzvnBelow = 8192;

// Kept per thread so that encoding a region allocates nothing once the thread has warmed up.
struct MatchScratch {
    std::vector<uint32_t> head;  // position + 1 of the latest 4-byte prefix per hash, 0 = none
    std::vector<uint32_t> chain; // position + 1 of the previous one with the same hash
};

MatchScratch& matchScratch() {
    thread_local MatchScratch scratch;
    return scratch;
}

struct Match {
    uint32_t len = 0;
    uint32_t dist = 0;
};

class MatchFinder {
public:
    MatchFinder(ByteSpan in, uint32_t maxDistance)
        : p_(in.data()), n_(in.size()), maxDistance_(maxDistance) {
        MatchScratch& s = matchScratch();
        hashBits_ = std::clamp(int(std::bit_width(n_)) - 1, 10, 17);
        size_t window =
            std::bit_ceil(std::min<size_t>(std::max<size_t>(n_, 1), size_t(maxDistance) + 1));
        if (s.head.size() < (size_t(1) << hashBits_)) s.head.resize(size_t(1) << hashBits_);
        if (s.chain.size() < window) s.chain.resize(window);
        std::fill_n(s.head.begin(), size_t(1) << hashBits_, 0u);
        head_ = s.head.data();
        chain_ = s.chain.data();
        chainMask_ = window - 1;
    }

    /// Inserts every `stride`-th position from the last one inserted up to `pos` (excluded).
    void insertUpTo(size_t pos, size_t stride = 1) {
        size_t end = std::min(pos, n_ >= 4 ? n_ - 3 : 0);
        for (size_t q = next_; q < end; q += stride) {
            uint32_t h = hash(q);
            chain_[q & chainMask_] = head_[h];
            head_[h] = uint32_t(q + 1);
        }
        next_ = std::max(next_, pos);
    }

    /// Leaves positions before `pos` out of the chains.
    void skipTo(size_t pos) { next_ = std::max(next_, pos); }

    /// The longest match at `pos` (which must have 4 bytes left), trying distance `rep` first;
    /// a match at another distance must beat it by two bytes, as a repeated distance costs
    /// almost nothing to code.
    Match find(size_t pos, uint32_t rep) const {
        Match best;
        const size_t limit = n_ - pos;
        const uint8_t* cur = p_ + pos;
        uint32_t margin = 0;
        if (rep != 0 && rep <= pos) {
            uint32_t len = matchLength(cur - rep, cur, limit);
            if (len >= kMinMatch) {
                best = {len, rep};
                margin = 1;
                if (len >= kNiceMatch) return best;
            }
        }
        const uint32_t first = loadLE32(cur);
        uint32_t c = head_[hash(pos)];
        for (int depth = kChainDepth; c != 0 && depth > 0; --depth) {
            size_t cand = c - 1;
            size_t dist = pos - cand;
            if (dist > maxDistance_) break;
            const uint8_t* ref = p_ + cand;
            size_t probe = best.len + margin;
            if (loadLE32(ref) == first && (probe >= limit || ref[probe] == cur[probe])) {
                uint32_t len = matchLength(ref, cur, limit);
                if (len > best.len + margin) {
                    best = {len, uint32_t(dist)};
                    margin = 0;
                    if (len >= kNiceMatch) break;
                }
            }
            uint32_t nextC = chain_[cand & chainMask_];
            if (nextC >= c) break; // a link from an overwritten slot
            c = nextC;
        }
        return best;
    }

private:
    uint32_t hash(size_t pos) const {
        return (loadLE32(p_ + pos) * 2654435761u) >> (32 - hashBits_);
    }

    static uint32_t matchLength(const uint8_t* a, const uint8_t* b, size_t limit) {
        size_t len = 0;
        while (len + 8 <= limit) {
            uint64_t x = loadLE64(a + len) ^ loadLE64(b + len);
            if (x != 0) return uint32_t(len + (std::countr_zero(x) >> 3));
            len += 8;
        }
        while (len < limit && a[len] == b[len])
            ++len;
        return uint32_t(len);
    }

    const uint8_t* p_;
    size_t n_;
    uint32_t maxDistance_;
    int hashBits_;
    uint32_t* head_;
    uint32_t* chain_;
    size_t chainMask_;
    size_t next_ = 0;
};

/// Parses `in` into sequences: `lits` literal bytes starting at `litStart`, then a match of
/// `len` bytes at distance `dist` (len 0 for the trailing literals). Calls
/// sink(litStart, lits, len, dist) for each; stops early when sink returns false.
template <typename Sink> bool parse(ByteSpan in, uint32_t maxDistance, Sink&& sink) {
    const size_t n = in.size();
    const uint8_t* p = in.data();
    MatchFinder finder(in, maxDistance);
    size_t pos = 0, anchor = 0;
    uint32_t rep = 0;
    uint32_t misses = 0;
    while (pos + kMinMatch <= n) {
        finder.insertUpTo(pos);
        Match m = finder.find(pos, rep);
        if (m.len < kMinMatch) {
            // Through incompressible stretches, probe ever more sparsely.
            size_t step = 1 + (misses++ >> 5);
            finder.insertUpTo(pos + 1);
            pos += step;
            finder.skipTo(pos);
            continue;
        }
        misses = 0;
        if (m.len < kNiceMatch && pos + 1 + kMinMatch <= n) {
            finder.insertUpTo(pos + 1);
            Match next = finder.find(pos + 1, rep);
            if (next.len > m.len + 1) {
                m = next;
                ++pos;
            }
        }
        // Extend backwards over literals that the match covers too.
        while (pos > anchor && pos > m.dist && p[pos - 1] == p[pos - 1 - m.dist]) {
            --pos;
            ++m.len;
        }
        if (!sink(anchor, pos - anchor, m.len, m.dist)) return false;
        size_t end = pos + m.len;
        // Inside a long match (a run of one colour, rows repeating a shape) every fourth
        // position enters the chains, then its tail: enough to find the shape's edges again
        // further down, at a fraction of the hashing.
        if (m.len > 64) finder.insertUpTo(end - 16, 4);
        pos = anchor = end;
        rep = m.dist;
    }
    if (anchor < n) return sink(anchor, n - anchor, 0, 0);
    return true;
}

/// Bounded output cursor.
struct Writer {
    uint8_t* p;
    uint8_t* end;

    size_t room() const { return size_t(end - p); }
    void u8(uint8_t v) { *p++ = v; }
    void u16(uint16_t v) {
        storeLE16(p, v);
        p += 2;
    }
    void u32(uint32_t v) {
        storeLE32(p, v);
        p += 4;
    }
    void bytes(const uint8_t* src, size_t n) {
        std::memcpy(p, src, n);
        p += n;
    }
};

bool writeStored(Writer& w, const uint8_t* src, size_t n) {
    if (n > 0xFFFFFFFFu || w.room() < kRawHeaderSize + n) return false;
    w.u32(kRawMagic);
    w.u32(uint32_t(n));
    w.bytes(src, n);
    return true;
}

// ---- LZVN ----

class LzvnWriter {
public:
    explicit LzvnWriter(Writer& w) : w_(w) {}

    bool sequence(const uint8_t* lits, size_t l, uint32_t m, uint32_t d) {
        // Up to three literals ride in the match's opcode; longer runs go first on their own.
        size_t attached = (m > 0 && l <= 3) ? l : 0;
        if (!literals(lits, l - attached)) return false;
        if (m == 0) return true;
        return match(lits + (l - attached), uint32_t(attached), m, d);
    }

    bool end() {
        if (w_.room() < 8) return false;
        w_.u8(0x06);
        for (int i = 0; i < 7; ++i)
            w_.u8(0);
        return true;
    }

private:
    bool literals(const uint8_t* src, size_t l) {
        while (l > 0) {
            size_t c = std::min<size_t>(l, 271);
            if (w_.room() < 2 + c) return false;
            if (c < 16) {
                w_.u8(uint8_t(0xE0 | c));
            } else {
                w_.u8(0xE0);
                w_.u8(uint8_t(c - 16));
            }
            w_.bytes(src, c);
            src += c;
            l -= c;
        }
        return true;
    }

    bool match(const uint8_t* lits, uint32_t a, uint32_t m, uint32_t d) {
        // Longest match each short form can carry with a attached literals.
        static constexpr uint32_t kShortMax[4] = {10, 8, 6, 4};
        if (w_.room() < 6) return false;
        uint32_t first;
        if (d == prev_ && a == 0) {
            first = 0; // all of it as match-only opcodes at the previous distance
        } else if (d == prev_) {
            first = std::min(m, kShortMax[a]);
            w_.u8(uint8_t((a << 6) | ((first - 3) << 3) | 6));
        } else if (d < 0x600 && m <= kShortMax[a]) {
            first = std::min(m, kShortMax[a]);
            w_.u8(uint8_t((a << 6) | ((first - 3) << 3) | (d >> 8)));
            w_.u8(uint8_t(d));
        } else if (d < 16384) {
            first = std::min<uint32_t>(m, 34);
            w_.u8(uint8_t(0xA0 | (a << 3) | ((first - 3) >> 2)));
            w_.u16(uint16_t((d << 2) | ((first - 3) & 3)));
        } else {
            first = std::min(m, kShortMax[a]);
            w_.u8(uint8_t((a << 6) | ((first - 3) << 3) | 7));
            w_.u16(uint16_t(d));
        }
        w_.bytes(lits, a);
        prev_ = d;
        for (uint32_t rest = m - first; rest > 0;) {
            if (w_.room() < 2) return false;
            if (rest < 16) {
                w_.u8(uint8_t(0xF0 | rest));
                rest = 0;
            } else {
                uint32_t c = std::min<uint32_t>(rest, 271);
                w_.u8(0xF0);
                w_.u8(uint8_t(c - 16));
                rest -= c;
            }
        }
        return true;
    }

    Writer& w_;
    uint32_t prev_ = 0;
};

bool encodeLzvnBlock(ByteSpan in, Writer& w) {
    if (w.room() < kLzvnHeaderSize) return false;
    uint8_t* header = w.p;
    w.p += kLzvnHeaderSize;
    uint8_t* payload = w.p;
    LzvnWriter lzvn(w);
    bool ok = parse(in, kLzvnMaxD, [&](size_t at, size_t l, uint32_t m, uint32_t d) {
        return lzvn.sequence(in.data() + at, l, m, d);
    });
    if (!ok || !lzvn.end()) return false;
    storeLE32(header, kLzvnMagic);
    storeLE32(header + 4, uint32_t(in.size()));
    storeLE32(header + 8, uint32_t(w.p - payload));
    return true;
}

// ---- FSE ----

/// Writes a bit stream forwards, low bits first; its reader starts from the end.
class ForwardBits {
public:
    explicit ForwardBits(Writer& w) : w_(w) {}

    // v < 2^n; at most 64 bits may wait between flushes.
    void push(int n, uint64_t v) {
        accum_ |= v << count_;
        count_ += n;
    }

    bool flush() {
        int nbytes = count_ >> 3;
        if (w_.room() >= 8) {
            storeLE64(w_.p, accum_);
        } else {
            if (w_.room() < size_t(nbytes)) return false;
            for (int i = 0; i < nbytes; ++i)
                w_.p[i] = uint8_t(accum_ >> (8 * i));
        }
        w_.p += nbytes;
        accum_ = nbytes == 8 ? 0 : accum_ >> (8 * nbytes);
        count_ -= 8 * nbytes;
        return true;
    }

    /// Flushes the last bits; returns minus the count of zero bits padding the last byte.
    bool finish(int& padBits) {
        if (!flush()) return false;
        padBits = 0;
        if (count_ > 0) {
            if (w_.room() < 1) return false;
            w_.u8(uint8_t(accum_));
            padBits = count_ - 8;
        }
        return true;
    }

private:
    Writer& w_;
    uint64_t accum_ = 0;
    int count_ = 0;
};

/// Scales symbol counts to frequencies that add up to nstates, every symbol present keeping at
/// least one state.
void normalize(std::span<const uint32_t> counts, uint32_t nstates, std::span<uint16_t> freq) {
    uint64_t total = 0;
    for (uint32_t c : counts)
        total += c;
    std::fill(freq.begin(), freq.end(), 0);
    if (total == 0) return;
    int64_t sum = 0;
    size_t largest = 0;
    for (size_t s = 0; s < counts.size(); ++s) {
        if (counts[s] == 0) continue;
        uint64_t f = (uint64_t(counts[s]) * nstates + total / 2) / total;
        freq[s] = uint16_t(std::max<uint64_t>(f, 1));
        sum += freq[s];
        if (counts[s] > counts[largest]) largest = s;
    }
    int64_t excess = sum - int64_t(nstates);
    if (excess <= 0) {
        freq[largest] = uint16_t(freq[largest] - excess);
        return;
    }
    // Too many states handed out (rounding up, and the minimum of one): take them back from
    // the larger frequencies first, a share of each at a time.
    for (int shift = 3; excess > 0; shift = std::max(shift - 1, 0)) {
        for (uint16_t& f : freq) {
            if (excess == 0) break;
            if (f <= 1) continue;
            int64_t take =
                std::min<int64_t>(excess, std::max((f - 1) >> shift, shift == 0 ? 1 : 0));
            f = uint16_t(f - take);
            excess -= take;
        }
    }
}

inline void encodeSymbol(uint16_t& state, const FseEncoderEntry& e, ForwardBits& out) {
    int x = state;
    int nbits = x >= e.s0 ? e.k : e.k - 1;
    out.push(nbits, uint64_t(x) & ((uint64_t(1) << nbits) - 1));
    state = uint16_t((x >= e.s0 ? e.delta0 : e.delta1) + (x >> nbits));
}

// A block stops short of the format's limits by the same margins as other encoders keep.
constexpr uint32_t kBlockMatches = kMaxMatchesPerBlock - 8;
constexpr uint32_t kBlockLiterals = kMaxLiteralsPerBlock - 16;

struct FseScratch {
    uint32_t l[kBlockMatches];
    uint32_t m[kBlockMatches];
    uint32_t d[kBlockMatches];
    uint8_t literals[kBlockLiterals + 4];
};

FseScratch& fseScratch() {
    thread_local auto scratch = std::make_unique<FseScratch>();
    return *scratch;
}

class FseWriter {
public:
    FseWriter(ByteSpan in, Writer& w) : in_(in), w_(w), s_(fseScratch()) {}

    bool sequence(size_t at, size_t l, uint32_t m, uint32_t d) {
        const uint8_t* lits = in_.data() + at;
        // Runs of literals longer than L can code travel with matches of length 0; the distance
        // they name is checked but unused, and repeating the previous one costs least.
        while (l > kMaxL || (m == 0 && l > 0)) {
            uint32_t c = uint32_t(std::min<size_t>(l, kMaxL));
            if (!push(lits, c, 0, 0)) return false;
            lits += c;
            l -= c;
        }
        while (m > 0) {
            uint32_t c = std::min(m, kMaxM);
            if (!push(lits, uint32_t(l), c, d)) return false;
            lits += l;
            l = 0;
            m -= c;
        }
        return true;
    }

    bool finish() { return count_ == 0 || flushBlock(); }

private:
    // d == 0: any valid distance (a run of literals only).
    bool push(const uint8_t* lits, uint32_t l, uint32_t m, uint32_t d) {
        if (count_ == kBlockMatches || literalCount_ + l > kBlockLiterals) {
            if (!flushBlock()) return false;
        }
        if (d == 0) d = lastD_ != 0 ? lastD_ : 1;
        s_.l[count_] = l;
        s_.m[count_] = m;
        s_.d[count_] = d;
        ++count_;
        lastD_ = d;
        std::memcpy(s_.literals + literalCount_, lits, l);
        literalCount_ += l;
        rawBytes_ += l + m;
        return true;
    }

    bool flushBlock() {
        uint8_t* start = w_.p;
        bool coded = writeCoded();
        size_t storedSize = kRawHeaderSize + rawBytes_;
        if (!coded || size_t(w_.p - start) >= storedSize) {
            w_.p = start;
            if (!writeStored(w_, in_.data() + blockStart_, rawBytes_)) return false;
        }
        blockStart_ += rawBytes_;
        rawBytes_ = 0;
        count_ = 0;
        literalCount_ = 0;
        lastD_ = 0;
        return true;
    }

    bool writeCoded() {
        uint32_t nLiterals = (literalCount_ + 3) & ~3u;
        std::memset(s_.literals + literalCount_, 0, nLiterals - literalCount_);

        // Histograms; a distance equal to the previous one in the block is coded as 0.
        uint32_t lCount[kLSymbols] = {}, mCount[kMSymbols] = {}, dCount[kDSymbols] = {};
        uint32_t litCount[kLiteralSymbols] = {};
        uint32_t prev = 0;
        for (uint32_t i = 0; i < count_; ++i) {
            ++lCount[lSymbol(s_.l[i])];
            ++mCount[mSymbol(s_.m[i])];
            uint32_t d = s_.d[i] == prev ? 0 : s_.d[i];
            prev = s_.d[i];
            s_.d[i] = d;
            ++dCount[dSymbol(d)];
        }
        for (uint32_t i = 0; i < nLiterals; ++i)
            ++litCount[s_.literals[i]];
        uint16_t freq[kFreqCount];
        std::span<uint16_t> lFreq(freq, kLSymbols), mFreq(freq + kLSymbols, kMSymbols),
            dFreq(freq + kLSymbols + kMSymbols, kDSymbols),
            litFreq(freq + kLSymbols + kMSymbols + kDSymbols, kLiteralSymbols);
        normalize(lCount, kLStates, lFreq);
        normalize(mCount, kMStates, mFreq);
        normalize(dCount, kDStates, dFreq);
        normalize(litCount, kLiteralStates, litFreq);

        // Header: fixed fields filled in at the end, then the coded frequencies.
        if (w_.room() < kV2FixedHeaderSize + 2 * kFreqCount) return false;
        uint8_t* header = w_.p;
        w_.p += kV2FixedHeaderSize;
        uint32_t accum = 0;
        int accumBits = 0;
        for (uint16_t f : freq) {
            FreqCode c = encodeFreq(f);
            accum |= c.bits << accumBits;
            accumBits += c.nbits;
            while (accumBits >= 8) {
                w_.u8(uint8_t(accum));
                accum >>= 8;
                accumBits -= 8;
            }
        }
        if (accumBits > 0) w_.u8(uint8_t(accum));
        const uint32_t headerSize = uint32_t(w_.p - header);

        // Literals, last to first, in four interleaved streams.
        FseEncoderEntry litTable[kLiteralSymbols];
        buildEncoderTable(litFreq, kLiteralStates, litTable);
        uint16_t ls[4] = {0, 0, 0, 0};
        uint8_t* literalStart = w_.p;
        int literalBits = 0;
        {
            ForwardBits out(w_);
            for (uint32_t i = nLiterals; i > 0;) {
                i -= 4;
                encodeSymbol(ls[3], litTable[s_.literals[i + 3]], out);
                encodeSymbol(ls[2], litTable[s_.literals[i + 2]], out);
                encodeSymbol(ls[1], litTable[s_.literals[i + 1]], out);
                encodeSymbol(ls[0], litTable[s_.literals[i + 0]], out);
                if (!out.flush()) return false;
            }
            if (!out.finish(literalBits)) return false;
        }
        const uint32_t literalPayload = uint32_t(w_.p - literalStart);

        // L, M, D triples, last to first, after a pad of zeros.
        FseEncoderEntry lTable[kLSymbols], mTable[kMSymbols], dTable[kDSymbols];
        buildEncoderTable(lFreq, kLStates, lTable);
        buildEncoderTable(mFreq, kMStates, mTable);
        buildEncoderTable(dFreq, kDStates, dTable);
        uint16_t lState = 0, mState = 0, dState = 0;
        uint8_t* lmdStart = w_.p;
        int lmdBits = 0;
        if (w_.room() < kLmdPadding) return false;
        for (size_t i = 0; i < kLmdPadding; ++i)
            w_.u8(0);
        {
            ForwardBits out(w_);
            for (uint32_t i = count_; i > 0;) {
                --i;
                int ds = dSymbol(s_.d[i]), ms = mSymbol(s_.m[i]), lsym = lSymbol(s_.l[i]);
                out.push(kDCode.bits[ds], s_.d[i] - kDCode.base[ds]);
                encodeSymbol(dState, dTable[ds], out);
                out.push(kMCode.bits[ms], s_.m[i] - kMCode.base[ms]);
                encodeSymbol(mState, mTable[ms], out);
                out.push(kLCode.bits[lsym], s_.l[i] - kLCode.base[lsym]);
                encodeSymbol(lState, lTable[lsym], out);
                if (!out.flush()) return false;
            }
            if (!out.finish(lmdBits)) return false;
        }
        const uint32_t lmdPayload = uint32_t(w_.p - lmdStart);

        storeLE32(header, kV2Magic);
        storeLE32(header + 4, uint32_t(rawBytes_));
        storeLE64(header + 8, uint64_t(nLiterals) | (uint64_t(literalPayload) << 20) |
                                  (uint64_t(count_) << 40) | (uint64_t(literalBits + 7) << 60));
        storeLE64(header + 16, uint64_t(ls[0]) | (uint64_t(ls[1]) << 10) | (uint64_t(ls[2]) << 20) |
                                   (uint64_t(ls[3]) << 30) | (uint64_t(lmdPayload) << 40) |
                                   (uint64_t(lmdBits + 7) << 60));
        storeLE64(header + 24, uint64_t(headerSize) | (uint64_t(lState) << 32) |
                                   (uint64_t(mState) << 42) | (uint64_t(dState) << 52));
        return true;
    }

    ByteSpan in_;
    Writer& w_;
    FseScratch& s_;
    uint32_t count_ = 0;
    uint32_t literalCount_ = 0;
    size_t rawBytes_ = 0;
    size_t blockStart_ = 0;
    uint32_t lastD_ = 0;
};

bool encodeFseBlocks(ByteSpan in, Writer& w) {
    FseWriter fse(in, w);
    bool ok = parse(in, kMaxD, [&](size_t at, size_t l, uint32_t m, uint32_t d) {
        return fse.sequence(at, l, m, d);
    });
    return ok && fse.finish();
}

bool endStream(Writer& w) {
    if (w.room() < 4) return false;
    w.u32(kEndOfStreamMagic);
    return true;
}

std::optional<size_t> encodeWith(ByteSpan in, std::span<uint8_t> out, LzfseBlocks blocks) {
    if (in.size() > kMaxInput) return std::nullopt;
    Writer w{out.data(), out.data() + out.size()};
    if (!in.empty()) {
        bool ok = blocks == LzfseBlocks::lzvn ? encodeLzvnBlock(in, w) : encodeFseBlocks(in, w);
        if (!ok) return std::nullopt;
    }
    if (!endStream(w)) return std::nullopt;
    return size_t(w.p - out.data());
}

} // namespace

std::optional<size_t> lzfseEncode(ByteSpan in, std::span<uint8_t> out, LzfseBlocks blocks) {
    if (blocks != LzfseBlocks::automatic) return encodeWith(in, out, blocks);
    auto n = encodeWith(in, out, LzfseBlocks::fse);
    // The tables of an FSE block cost a hundred bytes or so; below a few kilobytes LZVN often
    // comes out smaller, so small inputs get both and keep the shorter.
    if (in.size() <= kTryLzvnBelow) {
        thread_local Bytes lzvn;
        lzvn.resize(std::min(out.size(), lzfseEncodeBound(in.size())));
        auto m = encodeWith(in, lzvn, LzfseBlocks::lzvn);
        if (m && (!n || *m < *n)) {
            std::memcpy(out.data(), lzvn.data(), *m);
            n = m;
        }
    }
    if (n) return n;
    // Nothing compressed fits: the input stored as it is, if that does.
    if (in.size() > kMaxInput) return std::nullopt;
    Writer w{out.data(), out.data() + out.size()};
    if (!in.empty() && !writeStored(w, in.data(), in.size())) return std::nullopt;
    if (!endStream(w)) return std::nullopt;
    return size_t(w.p - out.data());
}

size_t lzfseEncodeBound(size_t n) {
    return n + n / 64 + 64;
}

std::optional<Bytes> lzfseCompress(ByteSpan in) {
    if (in.empty()) return std::nullopt;
    Bytes out(in.size());
    auto n = lzfseEncode(in, out);
    if (!n || *n >= in.size()) return std::nullopt;
    out.resize(*n);
    return out;
}

} // namespace vx
