#pragma once
// The model's main thread is Qt's: work and timers run on the event loop of the thread that owns
// `context`, background work on Qt's thread pool.

#include <QObject>
#include <QPointer>

#include "apps/vx-host-menu/model/MenuExecutor.h"

namespace vx {

class QtExecutor final : public MenuExecutor {
public:
    /// `context` lives on the main thread for as long as the executor is used.
    explicit QtExecutor(QObject* context) : context_(context) {}

    void main(std::function<void()> work) override;
    void background(std::function<void()> work) override;
    TimerClock::Timer after(std::chrono::microseconds delay, std::function<void()> work) override;
    TimerClock::Timer every(std::chrono::microseconds interval,
                            std::function<void()> work) override;

private:
    TimerClock::Timer timer(std::chrono::microseconds interval, bool repeating,
                            std::function<void()> work);

    QPointer<QObject> context_;
};

} // namespace vx
