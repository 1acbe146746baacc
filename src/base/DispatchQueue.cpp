#include "base/DispatchQueue.h"

#include <asio/post.hpp>
#include <pthread.h>

#include <mutex>
#include <vector>

namespace vx {

namespace {
thread_local const DispatchQueue* currentQueue = nullptr;
}

// What a timer handle may still reach after its queue is gone: whether the queue stopped.
struct DispatchQueue::Shared {
    std::mutex mutex;
    bool stopped = false;
    asio::io_context* io = nullptr;
    std::vector<std::weak_ptr<DispatchTimer::State>> timers;
    std::vector<std::shared_ptr<PendingSync>> syncs;
};

struct DispatchTimer::State {
    // Reset when the queue stops, so that no Asio object outlives its io_context.
    std::unique_ptr<asio::steady_timer> timer;
    std::shared_ptr<DispatchQueue::Shared> shared;
    std::function<void()> work;
    std::chrono::microseconds interval{0};
    bool repeating = false;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> fired{false};
};

void DispatchTimer::cancel() {
    if (!state_) return;
    state_->cancelled = true;
    auto s = state_;
    std::lock_guard lock(s->shared->mutex);
    if (s->shared->stopped) return;
    // The Asio timer is only touched on its queue; the flag already stops the callback.
    asio::post(*s->shared->io, [s] {
        if (s->timer) s->timer->cancel();
        s->work = nullptr;
    });
}

bool DispatchTimer::isActive() const {
    return state_ && !state_->cancelled && (state_->repeating || !state_->fired);
}

DispatchQueue::DispatchQueue(std::string label)
    : label_(std::move(label)), io_(std::make_shared<asio::io_context>()),
      shared_(std::make_shared<Shared>()), guard_(asio::make_work_guard(*io_)) {
    shared_->io = io_.get();
    thread_ = std::thread([this, io = io_, name = label_.substr(0, 15)] {
        pthread_setname_np(pthread_self(), name.c_str());
        currentQueue = this;
        // `this` may be gone once run returns (stopped from this thread); only `io` is used then.
        io->run();
        currentQueue = nullptr;
    });
}

DispatchQueue::~DispatchQueue() {
    stop();
}

void DispatchQueue::stop() {
    if (stopped_.exchange(true)) return;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopped = true;
    }
    guard_.reset();
    io_->stop();
    if (thread_.joinable()) {
        // Joining itself would deadlock: the thread ends on its own once the work that stopped
        // the queue returns, holding the io_context until then.
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }
    std::vector<std::shared_ptr<PendingSync>> syncs;
    {
        std::lock_guard lock(shared_->mutex);
        for (auto& weak : shared_->timers) {
            if (auto s = weak.lock()) s->timer.reset();
        }
        shared_->timers.clear();
        syncs.swap(shared_->syncs);
    }
    // Work not yet started never will: its callers are released instead of waiting for ever.
    // Stopped from its own thread, the queue may be destroyed as soon as a caller is released:
    // only locals from here on.
    const std::string label = label_;
    for (auto& call : syncs)
        call->abandon(label);
}

bool DispatchQueue::enlist(const std::shared_ptr<PendingSync>& call) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopped) return false;
    shared_->syncs.push_back(call);
    return true;
}

void DispatchQueue::discharge(Shared& shared, const PendingSync* call) {
    std::lock_guard lock(shared.mutex);
    std::erase_if(shared.syncs, [call](const auto& c) { return c.get() == call; });
}

bool DispatchQueue::isCurrent() const {
    return currentQueue == this;
}

void DispatchQueue::async(std::function<void()> work) {
    asio::post(*io_, std::move(work));
}

DispatchTimer DispatchQueue::after(std::chrono::microseconds delay, std::function<void()> work) {
    return makeTimer(delay, false, std::move(work));
}

DispatchTimer DispatchQueue::every(std::chrono::microseconds interval, std::function<void()> work) {
    return makeTimer(interval, true, std::move(work));
}

DispatchTimer DispatchQueue::makeTimer(std::chrono::microseconds interval, bool repeating,
                                       std::function<void()> work) {
    auto s = std::make_shared<DispatchTimer::State>();
    s->timer = std::make_unique<asio::steady_timer>(*io_);
    s->shared = shared_;
    s->work = std::move(work);
    s->interval = interval;
    s->repeating = repeating;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stopped) {
            s->timer.reset();
            return DispatchTimer(s);
        }
        std::erase_if(shared_->timers, [](const auto& w) { return w.expired(); });
        shared_->timers.push_back(s);
    }
    asio::post(*io_, [this, s] { arm(s); });
    return DispatchTimer(s);
}

void DispatchQueue::arm(const std::shared_ptr<DispatchTimer::State>& s) {
    if (s->cancelled || !s->timer) return;
    s->timer->expires_after(s->interval);
    s->timer->async_wait([this, s](const std::error_code& ec) {
        if (ec || s->cancelled || !s->work) return;
        if (s->repeating) {
            // A copy: the work may cancel its own timer.
            auto work = s->work;
            work();
            arm(s);
        } else {
            s->fired = true;
            auto work = std::move(s->work);
            s->work = nullptr;
            work();
        }
    });
}

} // namespace vx
