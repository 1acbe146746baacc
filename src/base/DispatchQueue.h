#pragma once
// A labelled serial queue: one thread running an Asio io_context. Work posted to it runs in order,
// one item at a time, on that thread.

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

namespace vx {

class DispatchQueue;

/// A timer made by `after` or `every`. Dropping the handle does not cancel the timer; `cancel`
/// does, from any thread, and a callback that has not started yet will then not run.
class DispatchTimer {
public:
    DispatchTimer() = default;
    void cancel();
    bool isActive() const;
    explicit operator bool() const { return static_cast<bool>(state_); }

private:
    friend class DispatchQueue;
    struct State;
    explicit DispatchTimer(std::shared_ptr<State> s) : state_(std::move(s)) {}
    std::shared_ptr<State> state_;
};

class DispatchQueue {
public:
    using Clock = std::chrono::steady_clock;

    explicit DispatchQueue(std::string label);
    /// Stops the queue: pending work and timers are dropped, the thread is joined.
    ~DispatchQueue();
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    const std::string& label() const { return label_; }

    /// Whether the calling thread is this queue's thread.
    bool isCurrent() const;

    void async(std::function<void()> work);

    /// Runs `work` on the queue and waits for its result. Calling it from the queue itself, or
    /// after the queue stopped, would wait for ever, so that throws std::logic_error instead.
    template <typename F>
    auto sync(F&& work) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        if (isCurrent()) throw std::logic_error("DispatchQueue::sync called on its own queue " + label_);
        if (stopped_)
            throw std::logic_error("DispatchQueue::sync called on stopped queue " + label_);
        std::packaged_task<R()> task(std::forward<F>(work));
        auto result = task.get_future();
        async([&task] { task(); });
        return result.get();
    }

    /// Runs `work` once after `delay`.
    DispatchTimer after(std::chrono::microseconds delay, std::function<void()> work);
    /// Runs `work` every `interval` (first run one interval from now) until cancelled.
    DispatchTimer every(std::chrono::microseconds interval, std::function<void()> work);

    /// The io_context, for Asio objects (sockets, timers) that must live on this queue.
    asio::io_context& context() { return io_; }

    /// Stops running work; idempotent. Called by the destructor.
    void stop();

    struct Shared;  // implementation detail shared with timer handles

private:
    DispatchTimer makeTimer(std::chrono::microseconds interval, bool repeating,
                            std::function<void()> work);
    void arm(const std::shared_ptr<DispatchTimer::State>& s);

    std::string label_;
    asio::io_context io_;
    std::shared_ptr<Shared> shared_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
    std::atomic<bool> stopped_{false};
};

}  // namespace vx
