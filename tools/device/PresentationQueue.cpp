#include "device/PresentationQueue.h"

#include <thread>

#include "base/MonoClock.h"
#include "platform/sched/ThreadPriority.h"

namespace vx::device {

PresentationQueue::PresentationQueue(DispatchQueue& deviceQueue,
                                     std::chrono::milliseconds slowFirstDecode,
                                     std::function<void()> ready)
    : deviceQueue_(deviceQueue), slowFirstDecode_(slowFirstDecode), ready_(std::move(ready)) {
    // Decoding a keyframe is long work, as encoding is: a raised nice, not the real-time class.
    decodePriority_ = ThreadPriority::raise(decodeQueue_, ThreadRole::throughput);
}

PresentationQueue::~PresentationQueue() {
    stop();
}

// Opened on its own queue, so that the threads libavcodec starts for it share that queue's
// raised nice (given to them one by one where RealtimeKit gave it). Opened on another thread they
// had that thread's, and while every core was taken each picture waited for the slowest of them
// to be given a core.
std::optional<std::string> PresentationQueue::start() {
    auto decoder = decodeQueue_.sync([] { return VideoDecoder::create(); });
    if (!decoder) return decoder.error();
    ThreadPriority::raiseStarted(decodeQueue_, decodePriority_);
    decoder_ = std::move(*decoder);
    return std::nullopt;
}

void PresentationQueue::stop() {
    decodeQueue_.stop();
}

void PresentationQueue::pushDelta(VXAssembledFrame frame, uint64_t atUs) {
    auto unit = std::make_unique<Unit>();
    unit->frame = std::move(frame);
    unit->atUs = atUs;
    unit->delta = true;
    unit->ready = true;
    units_.push_back(std::move(unit));
}

void PresentationQueue::pushFrame(VXAssembledFrame frame, uint64_t atUs, bool hide,
                                  int64_t queueDelayUs) {
    auto owned = std::make_unique<Unit>();
    Unit* unit = owned.get();
    unit->frame = std::move(frame);
    unit->atUs = atUs;
    unit->hide = hide;
    unit->queueDelayUs = queueDelayUs;
    units_.push_back(std::move(owned));
    decodeQueue_.async([this, unit] {
        decode(*unit);
        deviceQueue_.async([this, unit] {
            unit->ready = true;
            ready_();
        });
    });
}

std::unique_ptr<PresentationQueue::Unit> PresentationQueue::takeReady() {
    if (units_.empty() || !units_.front()->ready) return nullptr;
    std::unique_ptr<Unit> unit = std::move(units_.front());
    units_.pop_front();
    return unit;
}

void PresentationQueue::giveBack(std::unique_ptr<Picture> picture) {
    std::lock_guard guard(spareLock_);
    sparePictures_.push_back(std::move(picture));
}

// The first picture of a size is copied out into memory the process never touched, and on a
// virtual machine those page faults cost as much as decoding it.
void PresentationQueue::warm(int width, int height) {
    constexpr int kLargest = 16384;
    if (!decoder_ || width <= 0 || height <= 0 || width > kLargest || height > kLargest) return;
    decodeQueue_.async([this, width, height] {
        bool spare = false;
        {
            std::lock_guard guard(spareLock_);
            spare = !sparePictures_.empty();
        }
        if (!spare) {
            auto picture = std::make_unique<Picture>();
            picture->width = width;
            picture->height = height;
            picture->y.resize(size_t(width) * size_t(height));
            picture->cb.resize(size_t(picture->chromaWidth()) * size_t(picture->chromaHeight()));
            picture->cr.resize(picture->cb.size());
            std::lock_guard guard(spareLock_);
            if (sparePictures_.empty()) sparePictures_.push_back(std::move(picture));
        }
        if (warmedSize_ == std::pair(width, height)) return;
        warmedSize_ = {width, height};
        heapWarmer_ = std::make_unique<DecoderHeapWarmer>(width, height);
        warmHeap();
    });
}

void PresentationQueue::warmHeap() {
    // One step a task: a unit arriving meanwhile is decoded between two steps.
    decodeQueue_.async([this] {
        if (heapWarmer_ && heapWarmer_->step()) return warmHeap();
        heapWarmer_.reset();
    });
}

void PresentationQueue::decode(Unit& unit) {
    if (wantsKeyframe_ && !unit.frame.isKeyframe()) {
        unit.skipped = true;
        return;
    }
    {
        std::lock_guard guard(spareLock_);
        if (!sparePictures_.empty()) {
            unit.picture = std::move(sparePictures_.back());
            sparePictures_.pop_back();
        }
    }
    if (!unit.picture) unit.picture = std::make_unique<Picture>();
    if (slowFirstDecode_.count() > 0 && !decodedAny_) {
        decodedAny_ = true;
        std::this_thread::sleep_for(slowFirstDecode_);
    }
    unit.decoded = decoder_->decode(unit.frame.data, *unit.picture);
    unit.decodedUs = MonoClock::nowUs();
    if (!unit.decoded) {
        decoder_->reset();
        wantsKeyframe_ = true;
    } else if (unit.frame.isKeyframe()) {
        wantsKeyframe_ = false;
    }
}

} // namespace vx::device
