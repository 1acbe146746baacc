#pragma once
// The program of ImageMagick that reads, changes and measures pictures in the tests.

#include <string>

#include "support/TestSupport.h"

namespace vx::test {

/// `magick` where ImageMagick 7 has it: its `convert` is a compatibility mode that prints a stray
/// "list" line before what `-fx` asks. `convert` with ImageMagick 6, which has no other.
inline std::string imageMagick() {
    static const std::string program = haveProgram("magick") ? "magick" : "convert";
    return program;
}

} // namespace vx::test
