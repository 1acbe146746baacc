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

/// What a `sync` caller gets when the queue stops before its work ran.
class DispatchQueueStopped : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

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
    /// after the queue stopped, would wait for ever, so that throws std::logic_error instead. A
    /// caller still waiting when the queue stops is released with DispatchQueueStopped; its work
    /// then never runs.
    template <typename F> auto sync(F&& work) -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        if (isCurrent())
            throw std::logic_error("DispatchQueue::sync called on its own queue " + label_);
        auto call = std::make_shared<SyncCall<R>>();
        auto result = call->promise.get_future();
        if (!enlist(call))
            throw std::logic_error("DispatchQueue::sync called on stopped queue " + label_);
        // The work is held by reference: it runs only once the call is claimed, and a claimed
        // call keeps its caller waiting until the work is done.
        async([shared = shared_, call, &work] {
            if (!call->claim()) return;
            try {
                if constexpr (std::is_void_v<R>) {
                    work();
                    call->promise.set_value();
                } else {
                    call->promise.set_value(work());
                }
            } catch (...) {
                call->promise.set_exception(std::current_exception());
            }
            discharge(*shared, call.get());
        });
        return result.get();
    }

    /// Runs `work` once after `delay`.
    DispatchTimer after(std::chrono::microseconds delay, std::function<void()> work);
    /// Runs `work` every `interval` (first run one interval from now) until cancelled.
    DispatchTimer every(std::chrono::microseconds interval, std::function<void()> work);

    /// The io_context, for Asio objects (sockets, timers) that must live on this queue.
    asio::io_context& context() { return *io_; }

    /// Stops running work; idempotent. Called by the destructor. From another thread it waits
    /// for the work in progress; from the queue's own thread (work that stops or destroys its own
    /// queue) it returns at once, and the thread ends when that work returns.
    void stop();

    struct Shared; // implementation detail shared with timer handles

private:
    // A waiting `sync` caller, released exactly once: by its work or by `stop`.
    struct PendingSync {
        virtual ~PendingSync() = default;
        bool claim() { return !claimed.exchange(true); }
        virtual void abandon(const std::string& label) = 0;
        std::atomic<bool> claimed{false};
    };
    template <typename R> struct SyncCall final : PendingSync {
        std::promise<R> promise;
        void abandon(const std::string& label) override {
            if (claim())
                promise.set_exception(std::make_exception_ptr(
                    DispatchQueueStopped("DispatchQueue stopped before the work ran: " + label)));
        }
    };
    // Registers a waiting caller; false once the queue stopped.
    bool enlist(const std::shared_ptr<PendingSync>& call);
    // Forgets a caller whose work ran; the queue itself may be gone by then.
    static void discharge(Shared& shared, const PendingSync* call);

    DispatchTimer makeTimer(std::chrono::microseconds interval, bool repeating,
                            std::function<void()> work);
    void arm(const std::shared_ptr<DispatchTimer::State>& s);

    std::string label_;
    // Shared with the thread: a queue stopped from its own thread is freed while that thread still
    // unwinds out of the io_context, which must outlive it.
    std::shared_ptr<asio::io_context> io_;
    std::shared_ptr<Shared> shared_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
    std::atomic<bool> stopped_{false};
};

} // namespace vx
