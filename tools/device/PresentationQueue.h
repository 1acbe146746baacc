#pragma once
// The video on its way to the screen. Frames are decoded on a queue of their own: a large picture
// can take the decoder hundreds of milliseconds on a busy machine, and on the device's queue that
// would hold back the link's acknowledgements and reports as long, and the host would take the
// device for gone. Frames and the deltas between them reach the screen in arrival order: a delta
// changes the picture the frames before it make, so it waits for their decoding. Picture buffers
// go round between the decoder and the screen.

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "VXWire/media/VXMediaReassembler.h"
#include "base/DispatchQueue.h"
#include "device/VideoDecoder.h"
#include "platform/sched/ThreadPriority.h"

namespace vx::device {

class PresentationQueue {
public:
    /// A video frame or a delta on its way to the screen.
    struct Unit {
        VXAssembledFrame frame;
        uint64_t atUs = 0;
        bool delta = false;
        bool hide = false;
        int64_t queueDelayUs = 0;
        /// Decoded, or a delta: it changes the screen once everything before it has.
        bool ready = false;
        /// The decoder skipped it: it follows a unit that failed, before the next keyframe.
        bool skipped = false;
        std::expected<bool, std::string> decoded{false};
        uint64_t decodedUs = 0;
        std::unique_ptr<Picture> picture;
    };

    /// `ready` runs on `deviceQueue` each time a unit's decoding ended: takeReady() may then have
    /// units to give. The first decode waits `slowFirstDecode` (a test's slow device).
    PresentationQueue(DispatchQueue& deviceQueue, std::chrono::milliseconds slowFirstDecode,
                      std::function<void()> ready);
    ~PresentationQueue();
    PresentationQueue(const PresentationQueue&) = delete;
    PresentationQueue& operator=(const PresentationQueue&) = delete;

    /// Opens the decoder; frames are decoded from then on, and none is taken before. The reason
    /// when it cannot be opened.
    std::optional<std::string> start();
    bool decoding() const { return decoder_ != nullptr; }
    /// Stops the decoder's queue: nothing more is decoded.
    void stop();

    /// Units not yet taken, oldest first (the device's queue's, as all below but stop()).
    size_t size() const { return units_.size(); }
    bool empty() const { return units_.empty(); }
    /// A delta, behind the frames before it.
    void pushDelta(VXAssembledFrame frame, uint64_t atUs);
    /// A frame, handed to the decoder now.
    void pushFrame(VXAssembledFrame frame, uint64_t atUs, bool hide, int64_t queueDelayUs);
    /// The oldest unit, when it is ready to be shown; nothing otherwise.
    std::unique_ptr<Unit> takeReady();
    /// A shown unit's picture buffers, for the decoder to fill again.
    void giveBack(std::unique_ptr<Picture> picture);
    /// Readies a picture and the decoder's heap for pictures of this size (the display about to
    /// stream), while the host still encodes the first one.
    void warm(int width, int height);

private:
    /// On the decoder's queue.
    void decode(Unit& unit);
    void warmHeap();

    DispatchQueue& deviceQueue_;
    const std::chrono::milliseconds slowFirstDecode_;
    const std::function<void()> ready_;
    std::unique_ptr<VideoDecoder> decoder_;
    std::deque<std::unique_ptr<Unit>> units_;
    /// The decoder's queue's: after a unit it could not decode, everything before the next
    /// keyframe is skipped.
    bool wantsKeyframe_ = false;
    bool decodedAny_ = false;
    std::mutex spareLock_;
    std::vector<std::unique_ptr<Picture>> sparePictures_;
    /// On the decoder's queue: the heap readied for pictures of `warmedSize_`.
    std::unique_ptr<DecoderHeapWarmer> heapWarmer_;
    std::pair<int, int> warmedSize_;
    DispatchQueue decodeQueue_{"vx.device.decode"};
    PriorityApplied decodePriority_;
};

} // namespace vx::device
