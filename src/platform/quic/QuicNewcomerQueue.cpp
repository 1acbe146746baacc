/*
 * A ring of fixed slots over one buffer: push() copies in at the tail, front() drops stale entries
 * until it finds one fresh enough, and pop() advances the head.
 */
#include "platform/quic/QuicNewcomerQueue.h"

#include <algorithm>
#include <cstring>

namespace vx {

// At least one slot, so the modulo in push() and pop() never divides by zero.
QuicNewcomerQueue::QuicNewcomerQueue(size_t capacity, std::chrono::nanoseconds maxWait)
    : slots_(std::max<size_t>(capacity, 1)),
      bytes_(std::make_unique<uint8_t[]>(slots_.size() * slotBytes)),
      maxWaitNs_(uint64_t(std::max<int64_t>(maxWait.count(), 0))) {
    for (size_t i = 0; i < slots_.size(); ++i)
        slots_[i].data = bytes_.get() + i * slotBytes;
}

bool QuicNewcomerQueue::push(const QuicDatagramIn& in, size_t socket, uint64_t nowNs) {
    if (in.size > slotBytes) return false;
    if (count_ == slots_.size()) {
        pop();
        ++dropped_;
    }
    // With 4 slots, head_ 3 and count_ 2, the next slot is 5 % 4 = 1.
    const size_t slot = (head_ + count_) % slots_.size();
    Entry& e = slots_[slot];
    e.local = *in.local;
    e.remote = *in.remote;
    e.socket = socket;
    e.arrivalNs = in.arrivalNs ? in.arrivalNs : nowNs;
    e.size = in.size;
    std::memcpy(bytes_.get() + slot * slotBytes, in.data, in.size);
    ++count_;
    return true;
}

const QuicNewcomerQueue::Entry* QuicNewcomerQueue::front(uint64_t nowNs) {
    while (count_ > 0) {
        const Entry& e = slots_[head_];
        // An arrival later than nowNs counts as fresh; the unsigned subtraction would otherwise
        // wrap to a huge wait.
        if (nowNs <= e.arrivalNs || nowNs - e.arrivalNs <= maxWaitNs_) return &e;
        pop();
        ++dropped_;
    }
    return nullptr;
}

void QuicNewcomerQueue::pop() {
    if (count_ == 0) return;
    head_ = (head_ + 1) % slots_.size();
    --count_;
}

} // namespace vx
