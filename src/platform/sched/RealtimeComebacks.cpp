/*
 * Turns each demotion into a one-shot timer that, when it fires, has the come-back function
 * restore the threads then due and passes their names to `returned`.
 */
#include "platform/sched/RealtimeComebacks.h"

#include <chrono>
#include <utility>

#include "platform/sched/ThreadPriority.h"

namespace vx {

std::shared_ptr<RealtimeComebacks> RealtimeComebacks::make(std::shared_ptr<TimerClock> clock,
                                                           ComeBack comeBack) {
    if (!comeBack) comeBack = [](uint64_t nowUs) { return ThreadPriority::comeBack(nowUs); };
    // Not make_shared, which cannot reach the private constructor; demoted() needs the shared
    // ownership for its weak pointer.
    return std::shared_ptr<RealtimeComebacks>(
        new RealtimeComebacks(std::move(clock), std::move(comeBack)));
}

RealtimeComebacks::RealtimeComebacks(std::shared_ptr<TimerClock> clock, ComeBack comeBack)
    : clock_(std::move(clock)), comeBack_(std::move(comeBack)) {}

void RealtimeComebacks::demoted() {
    // The timer is not kept: nothing cancels a comeback, and a timer that finds this object gone
    // does nothing.
    clock_->after(std::chrono::microseconds(ThreadPriority::kComebackUs),
                  [weak = weak_from_this()] {
                      auto self = weak.lock();
                      if (!self) return;
                      // With the default function, an uncontended computer yields no names and no
                      // new timer: setContended(true) then puts due threads back.
                      for (const std::string& name : self->comeBack_(self->clock_->nowUs()))
                          if (self->returned) self->returned(name);
                  });
}

} // namespace vx
