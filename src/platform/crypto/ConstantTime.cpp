/*
 * Compares byte strings through Nettle's memeql_sec, after settling unequal lengths and empty
 * input.
 */
#include "platform/crypto/ConstantTime.h"

#include <nettle/memops.h>

namespace vx {

bool constantTimeEqual(ByteSpan a, ByteSpan b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return memeql_sec(a.data(), b.data(), a.size()) != 0;
}

} // namespace vx
