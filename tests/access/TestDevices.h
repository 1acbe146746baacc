#pragma once
// Device keys for the registry's tests and its crash helper: a 65-byte uncompressed point shape,
// different for every n (the registry never checks that it lies on the curve).

#include <string>

#include "base/Bytes.h"
#include "base/Hex.h"
#include "platform/crypto/Sha256.h"

namespace vx::test {

inline Bytes deviceKey(int n) {
    Bytes key{0x04};
    for (const char* half : {"x", "y"}) {
        Sha256Digest d = sha256(bytesOf(std::to_string(n) + half));
        key.insert(key.end(), d.begin(), d.end());
    }
    return key;
}

inline std::string deviceID(int n) {
    return hex(sha256(deviceKey(n)));
}

} // namespace vx::test
