#pragma once

#include "base/Bytes.h"

namespace vx {

/// Whether two byte strings are equal. Inputs of different lengths are unequal at once; for
/// equal lengths every byte is compared, so the time taken does not depend on where they differ.
bool constantTimeEqual(ByteSpan a, ByteSpan b);

} // namespace vx
