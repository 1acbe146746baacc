// The libFuzzer entry of one target of the table; the build names it in VX_FUZZ_TARGET.

#include <cstdio>
#include <cstdlib>

#include "fuzz/VXFuzzTargets.h"

namespace {

const vx::fuzz::Target& target() {
    static const vx::fuzz::Target* t = [] {
        const vx::fuzz::Target* found = vx::fuzz::find(VX_FUZZ_TARGET);
        if (!found) {
            std::fprintf(stderr, "fuzz: no target named %s\n", VX_FUZZ_TARGET);
            std::abort();
        }
        return found;
    }();
    return *t;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    target().run(vx::ByteSpan(data, size));
    return 0;
}
