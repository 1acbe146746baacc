#pragma once
// The device's reassembly of the focus stream (media stream 1): each image stands on its own, so
// nothing waits for a keyframe and nothing is asked again; a frame is handed on as soon as all
// its datagrams are in, and one older than the newest handed on is given up.

#include <cstdint>
#include <optional>
#include <vector>

#include "base/Bytes.h"

namespace vx::device {

class FocusReceiver {
public:
    struct Frame {
        uint32_t frameID = 0;
        uint64_t captureTsUs = 0;
        Bytes payload;
    };

    /// Frames being assembled at once; the oldest is given up beyond this.
    static constexpr size_t maxHeld = 8;

    /// One datagram of the focus stream; the frame it completes, if any.
    std::optional<Frame> push(ByteSpan datagram);

    int64_t framesGivenUp() const { return givenUp_; }

private:
    struct Partial {
        uint32_t frameID = 0;
        uint64_t captureTsUs = 0;
        uint16_t have = 0;
        std::vector<Bytes> parts;
    };

    std::vector<Partial> held_;
    std::optional<uint32_t> newest_;
    int64_t givenUp_ = 0;
};

} // namespace vx::device
