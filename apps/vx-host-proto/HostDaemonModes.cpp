// The daemon's per-session features, made once at start-up.

#include <cstdlib>
#include <thread>

#include "VXHostKit/services/X11Pasteboard.h"
#include "apps/vx-host-proto/Console.h"
#include "apps/vx-host-proto/HostDaemon.h"
#include "platform/capture/DisplayConfiguration.h"

namespace vx {

// Builds in dependency order: the queue comes before the modes that take it, and the link before
// every mode that talks to the device.
void HostDaemon::buildFeatureModes() {
    const DaemonSettings& s = settings_;
    utilityQueue_ = std::make_unique<DispatchQueue>("vx.utility");
    ModeLink link = ModeLink::of(
        link_, grants_, registry_,
        [this](std::string_view name, nlohmann::json fields) { event(name, std::move(fields)); });
    modes_ = std::make_unique<FeatureModes>();
    modes_->link = link;

    const char* display = std::getenv("DISPLAY");
    // Without DISPLAY the pointer stays null; the clipboard mode is still made and receives that
    // null.
    std::unique_ptr<PasteboardLike> pasteboard =
        display ? X11Pasteboard::forDisplay(display) : nullptr;
    if (!pasteboard) Console::warning("sem área de transferência do X: o clipboard fica desligado");
    modes_->clipboard = ClipboardMode::make(link, std::move(pasteboard));

    if (s.semanticArg == "on") {
        // Looks the display up at each call, because the captured display can change during a
        // session. A failed listing, or an id no longer in it, gives no bounds.
        auto bounds = [this]() -> std::optional<SemanticRect> {
            const uint32_t captured = capturer_->displayID();
            const auto displays = DisplayConfiguration::system()->displays();
            if (!displays) return std::nullopt;
            for (const SystemDisplay& d : *displays)
                if (d.id == captured)
                    return SemanticRect{double(d.bounds.x), double(d.bounds.y),
                                        double(d.bounds.width), double(d.bounds.height)};
            return std::nullopt;
        };
        modes_->semantic = SemanticMode::make(link, std::make_unique<SemanticSession>(),
                                              std::move(bounds), stats_);
    }

    modes_->wake = std::make_unique<WakeMode>(link, *utilityQueue_, WakeMode::Network::system());
    // The name and the tailnet handle are captured now, while the routes and the bound port are
    // asked for at each call, so later changes to them are seen. Without QUIC there is no port to
    // report.
    modes_->routes = std::make_unique<RoutesMode>(
        link, *utilityQueue_,
        [tailnet = tailnet_, name = hostName_] { return tailnet->current().qrRoutes(name); },
        [quic = link_->quic()]() -> std::optional<uint16_t> {
            if (!quic) return std::nullopt;
            return quic->boundPort();
        });

    ThermalMode::Parts thermal;
    thermal.fps = s.fps;
    thermal.bitrateKbps = s.bitrate;
    thermal.line = [](const std::string& text) { Console::line(text); };
    thermal.event = [this](std::string_view name, nlohmann::json fields) {
        event(name, std::move(fields));
    };
    // The focus layer reads the allowance once it exists.
    thermal.setCaptureRate = [this](int64_t fps) {
        // Runs on its own thread so that the thermal mode does not wait for the capturer.
        std::thread([this, fps] { capturer_->setFrameRate(fps); }).detach();
    };
    // Starts again from the current QUIC target each time, not from the last bitrate set, so
    // repeated calls do not compound a reduction. Without QUIC or an encoder it does nothing.
    thermal.applyBitrate = [this] {
        const auto& quic = link_->quic();
        auto encoder = pipeline_->encoder();
        if (quic && encoder) encoder->setBitrate(keyframes_->cappedBase(quic->targetKbps()));
    };
    modes_->thermal = std::make_unique<ThermalMode>(std::move(thermal));
    // Installed last, since it needs the finished thermal mode. It holds a plain pointer, valid
    // only while modes_ keeps that same object.
    keyframes_->thermalFactor = [thermal = modes_->thermal.get()] {
        return thermal->bitrateFactor();
    };
}

} // namespace vx
