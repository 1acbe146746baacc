// The clipboard both ways for a paired device, one bridge per on period.

#include "apps/vx-host-proto/modes/ClipboardMode.h"

#include <utility>

namespace vx {

// Polls the host clipboard while on and writes the device's items to it. FeatureMode calls
// switchTo on the queue, which creates the bridge and the repeating tick; tick sends what the
// bridge polls, and apply enters the same queue to write. The bridge's existence is the on state,
// and both directions check the session again at each use.
std::shared_ptr<ClipboardMode> ClipboardMode::make(ModeLink link,
                                                   std::unique_ptr<PasteboardLike> pasteboard,
                                                   std::shared_ptr<TimerClock> clock) {
    return std::make_shared<ClipboardMode>(std::move(link), std::move(pasteboard),
                                           std::move(clock));
}

ClipboardMode::ClipboardMode(ModeLink link, std::unique_ptr<PasteboardLike> pasteboard,
                             std::shared_ptr<TimerClock> clock)
    : FeatureMode("vx.clipboard", std::move(link), std::move(clock)),
      pasteboard_(std::move(pasteboard)) {}

bool ClipboardMode::allowed() const {
    return link_.quic() && link_.pairedDevice() && link_.allows(HostCapability::clipboard);
}

void ClipboardMode::switchTo(bool on) {
    // Without a pasteboard the bridge stays null, so each later switch on comes through here again
    // and returns below.
    timer_.cancel();
    if (bridge_) {
        int64_t skipped = 0;
        // The record carries one total over all reasons: counts of 2 and 1 give 3.
        for (const auto& [reason, count] : bridge_->skipped())
            skipped += count;
        link_.record(
            "clipboard_session",
            {{"sent", bridge_->sent()}, {"applied", bridge_->applied()}, {"skipped", skipped}});
        bridge_.reset();
    }
    if (!on || !pasteboard_) return;
    bridge_ = std::make_unique<ClipboardBridge>(*pasteboard_);
    timer_ = repeat(pollInterval, &ClipboardMode::tick);
}

void ClipboardMode::tick() {
    if (!bridge_ || !allowed()) return;
    std::optional<VXClipboardItem> item = bridge_->poll();
    if (!item) return;
    const size_t bytes = item->data.size();
    link_.send(item->rpcResponse());
    link_.record("clipboard_out", {{"mime", item->mime}, {"bytes", bytes}});
}

bool ClipboardMode::apply(const VXClipboardItem& item) {
    // On the queue no switch can destroy the bridge between the check and the write.
    return queue_->sync([&] {
        if (!bridge_ || !allowed() || !bridge_->apply(item)) return false;
        link_.record("clipboard_in", {{"mime", item.mime}, {"bytes", item.data.size()}});
        return true;
    });
}

} // namespace vx
