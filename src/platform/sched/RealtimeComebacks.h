#pragma once
// When the demoted real-time threads come back. Each demotion has its comeback timer of its own:
// one timer armed again at every demotion would move the comeback of a thread demoted earlier to
// the time of the last one. Confined to the queue of its clock's timers.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/TimerClock.h"

namespace vx {

class RealtimeComebacks : public std::enable_shared_from_this<RealtimeComebacks> {
public:
    /// Puts back the demoted threads whose time in the normal class is over; their names.
    using ComeBack = std::function<std::vector<std::string>(uint64_t nowUs)>;

    /// Timers and time come from `clock`; `comeBack` is `ThreadPriority::comeBack` unless given.
    static std::shared_ptr<RealtimeComebacks> make(std::shared_ptr<TimerClock> clock,
                                                   ComeBack comeBack = nullptr);

    /// A thread that may come back was demoted now: it is due back `ThreadPriority::kComebackUs`
    /// from now, whatever other comebacks are pending.
    void demoted();

    /// Told each thread that came back.
    std::function<void(const std::string& thread)> returned;

private:
    RealtimeComebacks(std::shared_ptr<TimerClock> clock, ComeBack comeBack);

    std::shared_ptr<TimerClock> clock_;
    ComeBack comeBack_;
};

} // namespace vx
