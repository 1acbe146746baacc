// Mutated and truncated streams thrown at the LZFSE decoder. Under the sanitizers any read or
// write outside the buffers fails the run; the decoder must also allocate nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <random>

#include "compression/ScreenContent.h"
#include "platform/compression/Lz4.h"
#include "platform/compression/Lzfse.h"

namespace {
std::atomic<size_t> allocations{0};
}

// Counts every allocation of the test program, so that a decode can be shown to make none.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
// The nothrow form too (GoogleTest 1.16 allocates with it): left to the sanitizer's own, its
// blocks would come back through the free() below, a mismatch AddressSanitizer stops the program
// for.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

namespace vx {
namespace {

using test::Screen;

struct Seed {
    Bytes stream;
    size_t size;
};

std::vector<Seed> seeds() {
    std::vector<Seed> out;
    for (auto [kind, w, h] : {std::tuple{Screen::text, 96, 64}, std::tuple{Screen::flat, 64, 64},
                              std::tuple{Screen::noisy, 32, 32}, std::tuple{Screen::text, 16, 16}})
        for (LzfseBlocks blocks : {LzfseBlocks::lzvn, LzfseBlocks::fse}) {
            Bytes in = test::screenRegion(kind, w, h, 9);
            Bytes stream(lzfseEncodeBound(in.size()));
            stream.resize(*lzfseEncode(in, stream, blocks));
            out.push_back({stream, in.size()});
        }
    return out;
}

Bytes mutate(const Bytes& seed, std::mt19937& rng) {
    Bytes s = seed;
    switch (rng() % 6) {
    case 0: // flip a few bits
        for (int i = 1 + int(rng() % 4); i > 0; --i)
            s[rng() % s.size()] ^= uint8_t(1u << (rng() % 8));
        break;
    case 1: // overwrite a byte of the first block's header
        s[rng() % std::min<size_t>(s.size(), 40)] = uint8_t(rng());
        break;
    case 2: // overwrite a 32-bit count with something extreme
    {
        size_t at = rng() % (s.size() - 3);
        uint32_t v = rng() % 2 ? uint32_t(rng()) : 0xFFFFFFFFu - rng() % 16;
        storeLE32(s.data() + at, v);
        break;
    }
    case 3: // truncate
        s.resize(rng() % s.size());
        break;
    case 4: // drop a stretch
    {
        size_t at = rng() % s.size();
        s.erase(s.begin() + long(at), s.begin() + long(std::min(s.size(), at + 1 + rng() % 16)));
        break;
    }
    default: // duplicate a stretch
    {
        size_t at = rng() % s.size();
        Bytes piece(s.begin() + long(at),
                    s.begin() + long(std::min(s.size(), at + 1 + rng() % 32)));
        s.insert(s.begin() + long(rng() % s.size()), piece.begin(), piece.end());
        break;
    }
    }
    return s;
}

TEST(LzfseFuzz, MutatedStreamsNeverEscapeTheBuffersNorAllocate) {
    std::vector<Seed> corpus = seeds();
    size_t counted = allocations.load();
    auto probe = std::make_unique<Bytes>(1);
    ASSERT_GT(allocations.load(), counted) << "allocations are not being counted";
    std::mt19937 rng(20240611);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    size_t accepted = 0, tried = 0;
    for (; tried < 200'000 && std::chrono::steady_clock::now() < deadline; ++tried) {
        const Seed& seed = corpus[rng() % corpus.size()];
        Bytes stream = mutate(seed.stream, rng);
        // Exact-size buffers: the sanitizer reports a single byte written past them.
        size_t size = rng() % 8 ? seed.size : seed.size + (rng() % 64) - 32;
        auto out = std::make_unique<uint8_t[]>(size ? size : 1);
        size_t before = allocations.load();
        bool ok = lzfseDecode(stream, std::span<uint8_t>(out.get(), size));
        ASSERT_EQ(allocations.load(), before) << "decoder allocated";
        accepted += ok;
    }
    EXPECT_GT(tried, 1000u);
    // Most mutations must be caught; a few land in literal bytes and still decode.
    EXPECT_LT(accepted, tried / 2);
}

TEST(LzfseFuzz, RandomBlocksBehindValidMagicsAreRefusedSafely) {
    std::mt19937 rng(77);
    const char* magics[] = {"bvx-", "bvxn", "bvx1", "bvx2", "bvx$"};
    Bytes out(4096);
    for (int i = 0; i < 20'000; ++i) {
        Bytes s(4 + rng() % 900);
        for (auto& b : s)
            b = uint8_t(rng());
        std::memcpy(s.data(), magics[rng() % 5], 4);
        size_t size = rng() % out.size();
        lzfseDecode(s, std::span<uint8_t>(out).first(size));
    }
}

TEST(Lz4Fuzz, MutatedBlocksNeverEscapeTheBuffers) {
    Bytes in = test::screenRegion(Screen::text, 96, 64, 4);
    Bytes block = *lz4Compress(in);
    std::mt19937 rng(5);
    for (int i = 0; i < 20'000; ++i) {
        Bytes s = mutate(block, rng);
        auto out = std::make_unique<uint8_t[]>(in.size());
        lz4Decode(s, std::span<uint8_t>(out.get(), in.size()));
    }
}

} // namespace
} // namespace vx
