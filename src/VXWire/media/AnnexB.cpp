/*
 * Converts H.264 units between length prefixes and start codes. Lengths are checked against the
 * remaining input before use, and split returns views, so its input must outlive the result.
 */
#include "VXWire/media/AnnexB.h"

#include <cassert>
#include <cstring>

namespace vx::AnnexB {
namespace {

uint32_t loadBE(const uint8_t* p, int size) {
    uint32_t v = 0;
    for (int i = 0; i < size; ++i)
        v = (v << 8) | p[i];
    return v;
}

} // namespace

void fromAVCC(ByteSpan avcc, int lengthSize, Bytes& out) {
    // Cleared before the check so that a bad length size leaves no old contents behind. The input
    // must not be a view of this buffer.
    out.clear();
    if (lengthSize < 1 || lengthSize > 4) return;
    const size_t field = size_t(lengthSize);
    const uint8_t* data = avcc.data();
    const size_t size = avcc.size();

    // First pass over the length fields only, so that the output is sized once.
    size_t total = 0, end = 0;
    for (size_t p = 0; size - p >= field;) {
        uint32_t length = loadBE(data + p, lengthSize);
        // The loop condition keeps this subtraction from going below zero, and the bound on length
        // keeps p within the input.
        if (length == 0 || length > size - p - field) break;
        total += startCode.size() + length;
        p += field + length;
        end = p;
    }
    // Appended rather than sized first: every output byte is written once, none zero-filled.
    out.reserve(total);
    // Stops at the end found by the first pass, so the lengths need no second check.
    for (size_t p = 0; p < end;) {
        uint32_t length = loadBE(data + p, lengthSize);
        out.insert(out.end(), startCode.begin(), startCode.end());
        out.insert(out.end(), data + p + field, data + p + field + length);
        p += field + length;
    }
}

Bytes fromAVCC(ByteSpan avcc, int lengthSize) {
    Bytes out;
    fromAVCC(avcc, lengthSize, out);
    return out;
}

std::vector<ByteSpan> split(ByteSpan annexB) {
    std::vector<ByteSpan> units;
    const uint8_t* data = annexB.data();
    const size_t size = annexB.size();
    if (size < 3) return units;
    bool open = false;
    size_t unitStart = 0;
    // A start code at i is a 01 at i + 2 behind two zeros; memchr finds the candidates.
    size_t from = 2;
    while (from < size) {
        auto* one = static_cast<const uint8_t*>(std::memchr(data + from, 1, size - from));
        if (!one) break;
        size_t q = size_t(one - data);
        if (data[q - 1] != 0 || data[q - 2] != 0) {
            from = q + 1;
            continue;
        }
        size_t i = q - 2;
        if (open) {
            size_t unitEnd = i;
            // In 65 AA 00 00 00 01 the match begins at the second zero, so the first one is cut
            // from the unit. The comparison with unitStart spares an empty unit, whose preceding
            // byte belongs to the earlier start code.
            if (i > unitStart && data[i - 1] == 0) --unitEnd;
            units.push_back(annexB.subspan(unitStart, unitEnd - unitStart));
        }
        open = true;
        unitStart = i + 3;
        // The next start code can begin at unitStart at the earliest, which puts its 01 two bytes
        // later.
        from = unitStart + 2;
    }
    if (open && unitStart < size) units.push_back(annexB.subspan(unitStart));
    return units;
}

Bytes toAVCC(std::span<const ByteSpan> units) {
    size_t total = 0;
    for (ByteSpan u : units)
        total += 4 + u.size();
    Bytes out(total);
    uint8_t* dst = out.data();
    for (ByteSpan u : units) {
        assert(u.size() <= 0xFFFFFFFFu);
        storeBE32(dst, uint32_t(u.size()));
        // An empty span may have a null pointer, which memcpy does not accept even for zero bytes.
        // The unit still gets its length of 0, where fromAVCC would stop.
        if (!u.empty()) std::memcpy(dst + 4, u.data(), u.size());
        dst += 4 + u.size();
    }
    return out;
}

} // namespace vx::AnnexB
