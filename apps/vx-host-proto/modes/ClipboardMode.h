#pragma once
// The clipboard both ways for a paired device: every 500 ms a new host clipboard content goes to
// the device, and the device's items are written to the host's clipboard. Each on period has a
// bridge of its own, so the content present when it comes on is never sent and its counters
// start over; switching off writes one "clipboard_session" record.

#include <memory>

#include "VXHostKit/services/ClipboardBridge.h"
#include "VXHostKit/services/PasteboardLike.h"
#include "VXWire/records/VXClipboardItem.h"
#include "apps/vx-host-proto/modes/FeatureMode.h"

namespace vx {

class ClipboardMode final : public FeatureMode {
public:
    static constexpr std::chrono::milliseconds pollInterval{500};

    /// `pasteboard` is the host's clipboard for the daemon's life; none: the feature never
    /// comes on.
    static std::shared_ptr<ClipboardMode> make(ModeLink link,
                                               std::unique_ptr<PasteboardLike> pasteboard,
                                               std::shared_ptr<TimerClock> clock = nullptr);

    /// QUIC, a paired device, and the clipboard granted: shared-token and lab clients never get
    /// the clipboard. Any thread.
    bool allowed() const;
    /// Writes an item from the device, on the queue (waits for it); false when the feature is
    /// off, not allowed, or the item was not written.
    bool apply(const VXClipboardItem& item);

    ClipboardMode(ModeLink link, std::unique_ptr<PasteboardLike> pasteboard,
                  std::shared_ptr<TimerClock> clock);

private:
    bool on() const override { return bridge_ != nullptr; }
    void switchTo(bool on) override;
    void tick();

    const std::unique_ptr<PasteboardLike> pasteboard_;
    // The queue's.
    TimerClock::Timer timer_;
    std::unique_ptr<ClipboardBridge> bridge_;
};

} // namespace vx
