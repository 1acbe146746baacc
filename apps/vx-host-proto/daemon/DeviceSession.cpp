// A device's session: what its connection, its disconnection and display changes do.

#include "apps/vx-host-proto/daemon/DeviceSession.h"

#include <variant>
#include <vector>

#include <fmt/format.h>

#include "VXHostKit/streaming/HostDisplays.h"
#include "VXLink/VXDeviceKey.h"
#include "VXWire/frame/VXFrame.h"
#include "VXWire/frame/VXRpcResponse.h"
#include "apps/vx-host-proto/console/ClientDescription.h"
#include "apps/vx-host-proto/console/Console.h"
#include "apps/vx-host-proto/video/ScrollCopyLayer.h"
#include "base/Hex.h"

namespace vx {

namespace {

const VXAuthorizedDevice* deviceOf(const std::optional<VXPeerIdentity>& identity) {
    if (!identity) return nullptr;
    const auto* device = std::get_if<VXPeerIdentity::Device>(&identity->value);
    return device ? &device->device : nullptr;
}

std::string shortFingerprint(const std::string& deviceID) {
    const auto bytes = parseHex(deviceID);
    return bytes ? VXDeviceKey::shortFingerprint(*bytes) : "";
}

} // namespace

void DeviceSession::connected(HostLink::Transport transport, const std::string& path) {
    const std::optional<VXPeerIdentity> identity = p_.link->activeIdentity();
    const VXAuthorizedDevice* device = deviceOf(identity);

    HostCapabilitySet grants = HostCapabilities::labToken;
    if (device) {
        const std::vector<std::string> names(device->capabilities.begin(),
                                             device->capabilities.end());
        grants = HostCapabilities::grantable(names);
        p_.registry->touch(device->id, p_.wallClock());
    }
    p_.grants.set(grants);
    p_.deniedInput.set({});

    if (!grants.contains(HostCapability::viewScreen)) {
        Console::line("⛔️ " + describeClient(identity) + " não tem \"" +
                      std::string(label(HostCapability::viewScreen)) + "\"; desconectando");
        p_.grants.set({});
        if (const auto& quic = p_.link->quic()) quic->disconnect();
        return;
    }

    if (p_.pairingService) p_.pairingService->clientConnected(identity, p_.wallClock());

    const std::optional<HostLink::Session> session = p_.link->activeSession();
    const std::string owner = device ? device->id : "token";
    const bool continued = p_.inputQueue.sync([&] {
        if (p_.injector) {
            p_.injector->releaseAll();
            p_.injector->resetSequences(0);
        }
        return p_.inputAcks->clientConnected(
            session ? std::optional<uint64_t>(session->first) : std::nullopt, owner);
    });

    const bool quic = transport == HostLink::Transport::quic;
    std::string line = fmt::format("✅ cliente conectado por {} ({}): {}", quic ? "QUIC" : "TCP",
                                   path, describeClient(identity));
    if (!grants.contains(HostCapability::controlInput)) line += " · só ver a tela";
    if (session)
        line += fmt::format(" · sessão {:08x} época {}", uint32_t(session->first >> 32),
                            session->second);
    if (continued) line += " (continuada)";
    Console::line(line);

    if (p_.sleepGuard && !p_.sleepGuard->isHolding()) {
        if (p_.sleepGuard->hold("Suvo: aparelho conectado"))
            Console::line("☕️ computador acordado enquanto o aparelho estiver conectado");
        else
            Console::line("⚠️  não consegui impedir o repouso do computador");
    }

    nlohmann::json record{{"event", "connected"},
                          {"transport", rawValue(transport)},
                          {"path", path},
                          {"auth", device ? "device" : "token"}};
    if (session) {
        record["session"] = fmt::format("{:016x}", session->first);
        record["epoch"] = session->second;
        record["session_continued"] = continued;
    }
    if (device) record["device"] = shortFingerprint(device->id);
    p_.event("connected", std::move(record));

    // With progressive start a QUIC device first gets a coarse keyframe of its own.
    const bool progressive = p_.refine && quic;
    // From here on a picture the encoder codes is this session's: held back any later, the
    // keyframe the session start counts on could be dropped.
    const bool freshStream =
        p_.keyframes.sessionStarted(!progressive, [&] { p_.link->admitted(); });
    // A new client holds none of the pictures deltas were based on, and must announce again
    // what it accepts.
    if (const auto& delta = p_.pipeline.deltaSession()) delta->reset(true);
    if (const auto& cache = p_.pipeline.tileCache()) cache->reset(true);
    if (const auto& scroll = p_.pipeline.scrollMode()) scroll->reset();
    if (p_.modes) p_.modes->connected();
    // Until the new client announces what it takes.
    if (p_.focus) p_.focus->set(false);

    // On a still screen this keyframe waits for a picture: the device asks for one when its
    // video starts, and that request sends the last one again. With progressive start a QUIC
    // device first gets a coarse one, which refinement then sharpens.
    std::optional<int64_t> thumbnailQP;
    if (progressive) thumbnailQP = p_.refine->sessionStarted();
    // The stream starts afresh: what the encoder learnt for the previous client would make this
    // one's first picture coarser.
    if (auto encoder = p_.pipeline.encoder(); encoder && !freshStream) {
        encoder->requestNewStream();
        if (thumbnailQP) encoder->requestThumbnailKeyframe(*thumbnailQP);
    }

    sendDisplayList();
}

void DeviceSession::disconnected() {
    if (p_.pairingService) p_.pairingService->clientDisconnected(p_.wallClock());
    p_.grants.set({});
    if (p_.sleepGuard) p_.sleepGuard->release();
    Console::line("❌ cliente desconectou — soltando teclas/botões");
    p_.event("disconnected", nlohmann::json::object());
    p_.inputQueue.sync([&] {
        if (p_.injector) p_.injector->releaseAll();
        p_.inputAcks->clientDisconnected();
    });
    if (p_.focus) p_.focus->set(false);
    if (p_.modes) p_.modes->disconnected();
}

void DeviceSession::displaysChanged() {
    if (HostDisplays::isOnline(p_.capturedDisplay())) {
        sendDisplayList();
        return;
    }
    Console::line("🖥  a tela transmitida saiu; voltando para a principal");
    p_.startStreaming(std::nullopt);
}

void DeviceSession::sendDisplayList(uint64_t requestID) {
    const auto displays = HostDisplays::list(p_.capturedDisplay());
    p_.link->send(VXChannel::rpc, VXRpc::listDisplaysResponse(requestID, displays),
                  VXFrameFlags::protobuf);
}

} // namespace vx
