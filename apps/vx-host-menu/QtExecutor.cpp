/*
 * Hands work to Qt: queued calls and timers run on the context's thread, the rest on the global
 * pool. When the context is gone, queued work is dropped and timers come back empty, while
 * background work still starts.
 */
#include "apps/vx-host-menu/QtExecutor.h"

#include <QMetaObject>
#include <QThreadPool>
#include <QTimer>

namespace vx {

void QtExecutor::main(std::function<void()> work) {
    QObject* context = context_.data();
    if (!context) return; // the app is ending
    QMetaObject::invokeMethod(context, std::move(work), Qt::QueuedConnection);
}

void QtExecutor::background(std::function<void()> work) {
    QThreadPool::globalInstance()->start(std::move(work));
}

TimerClock::Timer QtExecutor::timer(std::chrono::microseconds interval, bool repeating,
                                    std::function<void()> work) {
    if (!context_) return {};
    auto* t = new QTimer(context_.data());
    t->setSingleShot(!repeating);
    t->setTimerType(Qt::PreciseTimer);
    // The cast drops fractions: 1'500 µs becomes 1 ms and 400 µs becomes 0, which a repeating
    // timer raises to 1 so that it does not fire at every turn of the event loop.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(interval).count();
    t->setInterval(int(std::max<int64_t>(ms, repeating ? 1 : 0)));
    QObject::connect(t, &QTimer::timeout, t, [t, repeating, work = std::move(work)] {
        // Deletion waits for control to return to the event loop, so this closure outlives the
        // call to `work`.
        if (!repeating) t->deleteLater();
        work();
    });
    t->start();
    QPointer<QTimer> weak(t);
    return TimerClock::Timer([weak] {
        if (QTimer* timer = weak.data()) {
            timer->stop();
            timer->deleteLater();
        }
    });
}

TimerClock::Timer QtExecutor::after(std::chrono::microseconds delay, std::function<void()> work) {
    return timer(delay, false, std::move(work));
}

TimerClock::Timer QtExecutor::every(std::chrono::microseconds interval,
                                    std::function<void()> work) {
    return timer(interval, true, std::move(work));
}

} // namespace vx
