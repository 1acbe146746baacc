#pragma once
// The device's input on its way to the host, and the wait for the host's word on it. Taps, keys
// and text are critical events, each acknowledged (or refused) by the host one by one; pointer
// moves are datagrams the host acknowledges only as "the newest applied", so the newest is sent
// again until an acknowledgement names it or a later one. A run is done with its input once
// nothing waits. Runs on the device's queue.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "VXProtocol/VXCriticalSender.h"
#include "VXWire/frame/VXFrame.h"
#include "VXWire/input/VXInputAck.h"
#include "VXWire/input/VXPointerEvent.h"
#include "VXWire/session/VXClockSync.h"
#include "base/Bytes.h"
#include "base/DispatchQueue.h"

namespace vx::device {

class InputSender {
public:
    /// A critical event, on its stream.
    using SendEvent = std::function<void(Bytes event)>;
    /// A pointer datagram; false when it cannot go any more (the run ended, or has no link).
    using SendDatagram = std::function<bool(const Bytes& datagram)>;

    /// `clock` gives the host's time of each critical event.
    InputSender(DispatchQueue& queue, const VXClockSync& clock, SendEvent event,
                SendDatagram datagram);
    InputSender(const InputSender&) = delete;
    InputSender& operator=(const InputSender&) = delete;

    /// Moves the pointer to (x, y), shares of the display from 0 to 1.
    void moveTo(double x, double y);
    /// Moves the pointer by (dx, dy) points.
    void moveBy(int16_t dx, int16_t dy);
    /// A move to (x, y) and a press and release of the left button there. `what` names the
    /// command in what is said of it.
    void tap(double x, double y, const std::string& what);
    void key(uint32_t hidUsage, uint32_t modifiers, const std::string& what);
    void text(const std::string& text, const std::string& what);
    /// A scroll of `dy` at the middle of the display: nothing is awaited of it.
    void scroll(int16_t dy, uint64_t nowUs);

    struct Verdict {
        /// Events the host applied.
        int64_t applied = 0;
        /// Why the host refused an event the device still waited for: the run ends with it.
        std::optional<std::string> refusal;
    };
    /// An acknowledgement from the host.
    Verdict acknowledged(const VXInputAck& ack, uint64_t nowUs);

    /// Critical events the host has not acknowledged yet.
    size_t unacked() const { return critical_.unacked(); }
    /// The newest pointer move waits for the host to acknowledge it.
    bool pointerWaits() const { return pointerSent_ != 0; }
    /// Sends nothing more again.
    void stop() { pointerResend_.cancel(); }

private:
    /// Sends one critical event of the command `what`.
    void sendCritical(const std::function<VXCriticalInput(uint32_t)>& build,
                      const std::string& what);
    void sendPointer(const VXPointerEvent& e);

    DispatchQueue& queue_;
    const VXClockSync& clock_;
    const SendEvent sendEvent_;
    const SendDatagram sendDatagram_;
    VXCriticalSender critical_;
    /// The command each unacknowledged critical event belongs to, by event identifier.
    std::map<uint64_t, std::string> criticalAsked_;
    uint32_t pointerSeq_ = 0;
    /// The newest pointer event of a command, until the host acknowledges it (0: none waits).
    uint32_t pointerSent_ = 0;
    DispatchTimer pointerResend_;
};

} // namespace vx::device
