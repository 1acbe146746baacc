// The daemon's per-session features, made once at start-up.

#include <cstdlib>
#include <ctime>
#include <thread>

#include "VXHostKit/services/FileApprovalPrompt.h"
#include "VXHostKit/services/FileShare.h"
#include "VXHostKit/services/HomeDirectory.h"
#include "VXHostKit/services/X11Pasteboard.h"
#include "VXHostKit/streaming/CursorReader.h"
#include "apps/vx-host-proto/console/Console.h"
#include "apps/vx-host-proto/daemon/HostDaemon.h"
#include "platform/accessibility/AccessibilityEnabled.h"
#include "platform/capture/DisplayConfiguration.h"

namespace vx {

// Makes each per-session feature once and hands it its dependencies as callbacks, so the modes
// never see the daemon itself. The link, capturer, keyframe control, focus layer, tailnet monitor,
// statistics and host name must be set before this runs: some are dereferenced here, and others
// are copied into lambdas that would keep a null or empty value for good. The pipeline is read
// only when a callback runs.
void HostDaemon::buildFeatureModes() {
    const DaemonSettings& s = settings_;
    utilityQueue_ = std::make_unique<DispatchQueue>("vx.utility");
    ModeLink link = ModeLink::of(
        link_, grants_, registry_,
        [this](std::string_view name, nlohmann::json fields) { event(name, std::move(fields)); });
    modes_ = std::make_unique<FeatureModes>();
    modes_->link = link;
    // Null when the variable is unset: the cursor reader then gets an empty name, and the
    // clipboard no X connection at all.
    const char* display = std::getenv("DISPLAY");

    modes_->cursorOverlayOption = s.cursorOverlayArg == "on";
    // One X connection of the daemon for the pointer, used on the overlay's queue only.
    auto reader = std::make_shared<CursorReader>(display ? display : "");
    CursorOverlay::Parts cursor;
    // Both callbacks share ownership of the reader, so it lives as long as either of them does.
    cursor.location = [reader] { return reader->location(); };
    cursor.currentShape = [reader] { return reader->currentShape(); };
    cursor.displayBounds = [this]() -> std::optional<CursorSendPolicy::Rect> {
        const std::optional<PixelRect> bounds = capturedBounds();
        if (!bounds) return std::nullopt;
        return CursorSendPolicy::Rect{double(bounds->x), double(bounds->y), double(bounds->width),
                                      double(bounds->height)};
    };
    // Decided once, here: without a QUIC server the callback stays unset. The lambda copies the
    // shared pointer, not the reference, and so keeps the server alive.
    if (const auto& quic = link_->quic())
        cursor.sendCursor = [quic](Bytes datagram) { quic->sendCursor(std::move(datagram)); };
    // Runs on a thread of its own, so the overlay's caller never waits for the capturer.
    cursor.setShowsCursor = [this](bool shows) {
        std::thread([this, shows] { capturer_->setShowsCursor(shows); }).detach();
    };
    modes_->cursor = CursorOverlay::make(link, std::move(cursor));

    std::unique_ptr<PasteboardLike> pasteboard =
        display ? X11Pasteboard::forDisplay(display) : nullptr;
    if (!pasteboard) Console::warning("sem área de transferência do X: o clipboard fica desligado");
    // Made even with a null pasteboard, so the mode exists either way.
    modes_->clipboard = ClipboardMode::make(link, std::move(pasteboard));

    std::filesystem::path folder = FileShare::defaultFolder();
    if (s.filesFolderArg) {
        const std::string& arg = *s.filesFolderArg;
        // Only a bare "~" or a leading "~/" is expanded: "~/in" becomes "in" under the home
        // directory, while "~ana/in" is kept literally. Dropping both characters matters, because
        // joining a path with the absolute "/in" would discard the home directory.
        folder = arg == "~"              ? homeDirectory()
                 : arg.starts_with("~/") ? homeDirectory() / arg.substr(2)
                                         : std::filesystem::path(arg);
    }
    // Read once and copied into the callback below, so the check here and every later question use
    // the same options.
    const FileApprovalPrompt::Options prompt = FileApprovalPrompt::Options::current();
    if (!FileApprovalPrompt::canAsk(prompt))
        Console::warning(
            "sem tela do X ou sem zenity: este computador recusa arquivos a aparelhos que "
            "ainda não aprovou");
    FilesMode::Parts files;
    files.ask = [prompt](const std::string& device, const std::string& folderName,
                         std::chrono::milliseconds timeout, const ChildProgram::Stop& stop) {
        return FileApprovalPrompt::ask(device, folderName, timeout, prompt, stop);
    };
    files.remember = [registry = registry_](std::string_view id) {
        registry->approveFiles(id, double(std::time(nullptr)));
    };
    // False means nothing was queued, and `done` is then not called. True means only that the
    // payload was handed over; its outcome comes later through `done`.
    files.sendBulk = [link = link_](Bytes payload, std::function<void(bool)> done) {
        const std::shared_ptr<QuicMediaServer>& quic = link->quic();
        if (!quic) return false;
        quic->sendBulk(
            std::move(payload),
            [done = std::move(done)](const std::optional<QuicError>& error) { done(!error); });
        // An absent error is success, hence the negation above.
        return true;
    };
    auto share = std::make_unique<FileShare>(std::move(folder));
    // Uploads cut off by an earlier daemon's end would stay hidden in the folder for good.
    share->removeDeadPartials();
    // The share is moved away here, so anything done to it directly must come before.
    modes_->files = FilesMode::make(link, std::move(share), std::move(files));

    AudioMode::Parts audio;
    audio.audioOn = s.audioArg == "on";
    // Without a QUIC server, audio datagrams are dropped silently.
    audio.sendDatagram = [quic = link_->quic()](Bytes datagram) {
        if (quic) quic->sendAudio(std::move(datagram));
    };
    audio.encodeUs = [stats = stats_](uint64_t us) { stats->record("audio_encode", us); };
    audio.warning = [](const std::string& text) { Console::line(text); };
    modes_->audio = AudioMode::make(link, std::move(audio));
    // Set after the mode is made, since the lambda copies the pointer as it stands now.
    capturer_->onAudio = [mode = modes_->audio](const AudioSamples& buffer) {
        mode->received(buffer);
    };

    // Any value but "on" leaves this mode unmade, so users of `modes_->semantic` must allow for
    // its absence.
    if (s.semanticArg == "on") {
        auto bounds = [this]() -> std::optional<SemanticRect> {
            const std::optional<PixelRect> b = capturedBounds();
            if (!b) return std::nullopt;
            return SemanticRect{double(b->x), double(b->y), double(b->width), double(b->height)};
        };
        // The result is an opaque handle whose ownership passes to the caller.
        auto assistive = []() -> std::shared_ptr<void> {
            const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
            return AccessibilityEnabled::enable(bus ? bus : "");
        };
        modes_->semantic =
            SemanticMode::make(link, std::make_unique<SemanticSession>(), std::move(bounds), stats_,
                               nullptr, std::move(assistive));
    }

    modes_->wake = std::make_unique<WakeMode>(link, *utilityQueue_, WakeMode::Network::system());
    // Routes and port are looked up at each call, so a change after start-up is seen; the host
    // name is fixed now.
    modes_->routes = std::make_unique<RoutesMode>(
        link, *utilityQueue_,
        [tailnet = tailnet_, name = hostName_] { return tailnet->current().qrRoutes(name); },
        [quic = link_->quic()]() -> std::optional<uint16_t> {
            if (!quic) return std::nullopt;
            return quic->boundPort();
        });

    modes_->gestures =
        std::make_unique<GestureMode>(link, *utilityQueue_, GestureMode::Runner::system());

    modes_->agents = std::make_unique<AgentBridge>(AgentBridge::defaultPath());
    modes_->agents->toClient = FeatureModes::agentsToClient(link, [link = link_](Bytes payload) {
        link->send(VXChannel::agents, std::move(payload), VXFrameFlags::protobuf);
    });

    ThermalMode::Parts thermal;
    thermal.fps = s.fps;
    thermal.bitrateKbps = s.bitrate;
    thermal.line = [](const std::string& text) { Console::line(text); };
    thermal.event = [this](std::string_view name, nlohmann::json fields) {
        event(name, std::move(fields));
    };
    thermal.setExtrasAllowed = [focus = focusLayer_](bool allowed) {
        focus->setThermalAllowed(allowed);
    };
    // Detached for the same reason as the cursor switch above: the thermal mode does not wait for
    // the capturer.
    thermal.setCaptureRate = [this](int64_t fps) {
        std::thread([this, fps] { capturer_->setFrameRate(fps); }).detach();
    };
    // The encoder is fetched at each call because a restart of streaming can replace it. With no
    // server or no encoder yet, nothing is applied.
    thermal.applyBitrate = [this] {
        const auto& quic = link_->quic();
        auto encoder = pipeline_->encoder();
        if (quic && encoder) encoder->setBitrate(keyframes_->cappedBase(quic->targetKbps()));
    };
    modes_->thermal = std::make_unique<ThermalMode>(std::move(thermal));
    // A raw pointer: the thermal mode must stay in place for as long as the keyframe control can
    // call this.
    keyframes_->thermalFactor = [thermal = modes_->thermal.get()] {
        return thermal->bitrateFactor();
    };
}

// Asks for the captured id and the display list afresh at each call, so the answer follows a
// switch of display. It is empty both when the list cannot be read and when the id is not in it,
// for example id 2 among displays 1 and 3.
std::optional<PixelRect> HostDaemon::capturedBounds() const {
    const uint32_t captured = capturer_->displayID();
    const auto displays = DisplayConfiguration::system()->displays();
    if (!displays) return std::nullopt;
    for (const SystemDisplay& d : *displays)
        if (d.id == captured) return d.bounds;
    return std::nullopt;
}

} // namespace vx
