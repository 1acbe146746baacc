/*
 * Routes each frame from the device by channel: typed requests, clock probes, input and agent
 * messages take separate paths. Requests are handled on the calling thread, except a display
 * switch, which gets a thread of its own. Input is checked, timed and then handed to the input
 * queue, where the injector and the acknowledgement state are used together; anything touching
 * those two belongs on that queue. Grants are weighed as the frame arrives, before any queueing.
 * Malformed payloads are mostly dropped without a reply.
 */
#include "apps/vx-host-proto/MessageDispatch.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <variant>

#include "VXHostKit/streaming/HostDisplays.h"
#include "VXLink/VXDeviceKey.h"
#include "VXWire/frame/Proto.h"
#include "VXWire/frame/VXRpcResponse.h"
#include "VXWire/input/VXCriticalEvent.h"
#include "VXWire/input/VXInputAck.h"
#include "VXWire/input/VXPointerEvent.h"
#include "VXWire/media/VXFocusHint.h"
#include "VXWire/session/VXCapabilities.h"
#include "VXWire/session/VXClockSync.h"
#include "apps/vx-host-proto/ClientDescription.h"
#include "apps/vx-host-proto/Console.h"
#include "apps/vx-host-proto/RefinementLayer.h"
#include "apps/vx-host-proto/ScrollCopyLayer.h"
#include "base/Hex.h"
#include "base/MonoClock.h"

namespace vx {

namespace {

/// The first 2,000,000 µs of a deadline are the device's allowance for the trip.
constexpr uint64_t deadlineAllowanceUs = 2'000'000;

} // namespace

// Finds the grant by which method field is present: field 11 alone asks for agentsPrompt. An
// unparsable message, one with no known method, or one with several (10 and 13 make methods 2)
// gives no value, which agentsAllowed() treats as a refusal.
std::optional<HostCapability> agentsGrantNeeded(ByteSpan payload) {
    auto message = ProtoMessage::parse(payload);
    if (!message) return std::nullopt;
    std::optional<HostCapability> needed;
    int methods = 0;
    auto method = [&](int64_t field, HostCapability grant) {
        if (!message->has(field)) return;
        ++methods;
        needed = grant;
    };
    method(10, HostCapability::agentsRead);    // list
    method(11, HostCapability::agentsPrompt);  // start
    method(12, HostCapability::agentsPrompt);  // sendPrompt
    method(13, HostCapability::agentsApprove); // resolve
    method(14, HostCapability::agentsRead);    // subscribe
    method(15, HostCapability::agentsPrompt);  // stop
    // Two methods in one message could let the sidecar act on the one the gate did not weigh.
    if (methods != 1) return std::nullopt;
    return needed;
}

bool agentsAllowed(ByteSpan payload, const HostCapabilitySet& grants) {
    // Reading is the base for every agent method: a device with agentsPrompt but not agentsRead
    // may not even start one.
    if (!grants.contains(HostCapability::agentsRead)) return false;
    const auto needed = agentsGrantNeeded(payload);
    return needed && grants.contains(*needed);
}

void MessageDispatch::frame(VXFrame frame) {
    switch (frame.channel) {
    case VXChannel::rpc:
        // The flag separates the two formats that share this channel. A flagged payload that does
        // not parse is dropped, since there is no request id to answer.
        if (frame.flags & VXFrameFlags::protobuf) {
            if (auto parsed = VXRpcRequest::parse(frame.payload))
                request(parsed->first, parsed->second);
        } else {
            plainRpc(frame.payload);
        }
        return;
    case VXChannel::inputCritical:
        critical(frame.payload);
        return;
    case VXChannel::inputRealtime:
        // A focus hint goes to the focus layer once it exists, and is never a pointer event.
        if (VXFocusHint::parse(frame.payload)) return;
        // The grant is checked only after focus hints are sorted out, so a hint from a view-only
        // device does not print a refusal.
        if (inputAllowed()) pointer(frame.payload);
        return;
    case VXChannel::media:
        return;
    case VXChannel::bulk:
        // File chunks go to the files mode once it exists.
        return;
    case VXChannel::agents:
        agents(std::move(frame.payload));
        return;
    }
}

bool MessageDispatch::inputAllowed() {
    if (p_.grants.allows(HostCapability::controlInput)) return true;
    // The answer is worked out on every call, but the refusal is printed once: deniedInput
    // remembers it, so a stream of pointer events does not flood the console.
    if (!p_.deniedInput.allows(HostCapability::controlInput)) {
        p_.deniedInput.set({HostCapability::controlInput});
        Console::line("🚫 input ignorado: " + describeClient(p_.link->activeIdentity()) +
                      " não tem \"" + std::string(label(HostCapability::controlInput)) + "\"");
    }
    return false;
}

void MessageDispatch::reply(Bytes payload) {
    p_.link->send(VXChannel::rpc, std::move(payload), VXFrameFlags::protobuf);
}

void MessageDispatch::request(uint64_t requestID, const VXRpcRequest& request) {
    using R = VXRpcRequest;
    std::visit(
        [&](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            // The chain is resolved at compile time for each alternative, which lets a branch use
            // fields that only its own type has. An alternative with no branch compiles to nothing
            // and gets no reply.
            if constexpr (std::is_same_v<T, R::RequestKeyframe>) {
                p_.keyframes.keyframeRequested();
            } else if constexpr (std::is_same_v<T, R::RequestKeyframeIDR>) {
                p_.keyframes.keyframeIDRRequested();
            } else if constexpr (std::is_same_v<T, R::SelectDisplay>) {
                selectDisplay(requestID, r.displayID);
            } else if constexpr (std::is_same_v<T, R::ClientCapabilities>) {
                capabilities(r);
            } else if constexpr (std::is_same_v<T, R::TileCacheInventory>) {
                tileCacheInventory(r);
            } else if constexpr (std::is_same_v<T, R::ListDisplays>) {
                p_.session.sendDisplayList(requestID);
            } else if constexpr (std::is_same_v<T, R::SemanticAction>) {
                // No accessibility session on this host yet.
                reply(VXRpc::errorResponse(requestID, VXRpcErrorCode::permissionDenied,
                                           "sem permissão para agir pela Accessibility", false));
            } else if constexpr (std::is_same_v<T, R::RendezvousGrant>) {
                rendezvousGrant(requestID);
            }
            // Pairing runs on its own connection. The clipboard, files, wake and gesture requests
            // are answered by their features once they exist; until then they get no reply.
        },
        request.payload());
}

void MessageDispatch::selectDisplay(uint64_t requestID, uint32_t displayID) {
    // A display already captured or no longer online causes no switch; the device gets the current
    // list as its answer instead.
    if (displayID == p_.capturedDisplay() || !HostDisplays::isOnline(displayID)) {
        p_.session.sendDisplayList(requestID);
        return;
    }
    // The switch runs on a detached thread so that frames keep being handled meanwhile. The thread
    // holds its own copies of the callback and the id and does not use this object. If the chosen
    // display fails, streaming is started again with no particular display; the result of that
    // second attempt is ignored.
    std::thread([start = p_.startStreaming, displayID] {
        if (auto started = start(displayID); !started) {
            Console::line("falha ao trocar de tela: " + started.error().description);
            (void)start(std::nullopt);
        }
    }).detach();
}

// Passes three gates in order, each with its own error: the peer must be a paired device,
// rendezvous must be configured, and it must issue a grant for this device id. Only then is the
// grant sent and the event recorded.
void MessageDispatch::rendezvousGrant(uint64_t requestID) {
    const auto identity = p_.link->activeIdentity();
    const auto* device = identity ? std::get_if<VXPeerIdentity::Device>(&identity->value) : nullptr;
    if (!device) {
        reply(VXRpc::errorResponse(requestID, VXRpcErrorCode::permissionDenied,
                                   "só aparelho pareado", false));
        return;
    }
    if (!p_.rendezvous) {
        reply(VXRpc::errorResponse(requestID, VXRpcErrorCode::unavailable,
                                   "rendezvous desligado neste Mac", false));
        return;
    }
    const auto grant = p_.rendezvous->grant(device->device.id);
    if (!grant) {
        reply(VXRpc::errorResponse(requestID, VXRpcErrorCode::permissionDenied,
                                   "rendezvous não vale para este acesso", false));
        return;
    }
    reply(VXRpc::rendezvousGrantResponse(requestID, *grant));
    // The event carries a shortened fingerprint rather than the full id. An id that is not valid
    // hex falls back to empty bytes, so recording never fails on it.
    const auto fingerprint = parseHex(device->device.id);
    p_.event("rendezvous_grant",
             {{"device", VXDeviceKey::shortFingerprint(fingerprint.value_or(Bytes{}))},
              {"relay", grant->relay}});
}

// An inventory without a usable filter is still passed on as absent, and the event then shows
// valid false and 0 bytes.
void MessageDispatch::tileCacheInventory(const VXTileInventory& inventory) {
    if (p_.pipeline && p_.pipeline->tileCache())
        p_.pipeline->tileCache()->setInventory(inventory.bloom, inventory.entries);
    p_.event("tile_cache_inventory",
             {{"entries", inventory.entries},
              {"valid", inventory.bloom.has_value()},
              {"bytes", inventory.bloom ? inventory.bloom->bits().size() : size_t(0)}});
}

void MessageDispatch::capabilities(const VXRpcRequest::ClientCapabilities& announced) {
    // The tile cache, scroll copy, the overlays, the semantic mode and the feature modes are
    // switched here once they exist.
    const std::vector<std::string>& list = announced.capabilities;
    auto holds = [&list](std::string_view name) {
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    // Deltas are the base for the tile cache and scroll copy: a client that announces
    // mediaTileCacheV1 without mediaDeltaV1 gets neither. Each announcement sets these switches
    // both ways, so a later, shorter list turns features off again.
    const bool delta = holds(VXCapabilities::mediaDeltaV1);
    if (p_.delta) {
        p_.delta->setClientSupportsDelta(delta);
        p_.delta->setClientSupportsRegionRefresh(holds(VXCapabilities::mediaRegionRefreshV1));
    }
    if (p_.pipeline) {
        if (const auto& cache = p_.pipeline->tileCache())
            cache->setClientSupportsCache(delta && holds(VXCapabilities::mediaTileCacheV1));
        if (const auto& scroll = p_.pipeline->scrollMode())
            scroll->setClientSupports(delta && holds(VXCapabilities::mediaCopyRectV1));
        // A device without deltas cannot be sharpened: it gets an ordinary keyframe at once.
        const auto& refine = p_.pipeline->refineMode();
        if (!delta && refine && refine->progressive())
            if (auto encoder = p_.pipeline->encoder()) encoder->requestKeyframe();
    }
    std::string names;
    for (const std::string& c : list)
        names += (names.empty() ? "" : ", ") + c;
    const std::string wire =
        std::to_string(announced.maxMajor) + "." + std::to_string(announced.maxMinor);
    std::string line =
        "ℹ️  cliente: wire " + wire + ", " + (list.empty() ? "sem capabilities" : names);
    if (p_.delta) {
        line += " · delta " + std::string(DeltaPolicy::rawValue(p_.delta->mode()));
        if (!delta) line += ", mas o cliente não aceita";
    }
    Console::line(line);
    p_.event("client_capabilities", {{"capabilities", list}, {"wire", wire}});
    // Goes through the input queue because the acknowledgement state is used there by critical()
    // and pointer(). The list is captured by copy, as the request may be gone when the work runs.
    p_.inputQueue.async([acks = p_.inputAcks, list] { acks->clientAnnounced(list); });
}

void MessageDispatch::critical(ByteSpan payload) {
    auto decoded = VXCriticalEvent::decode(payload);
    // Two checks: the first is for a decoding error, the second for a payload that decoded to no
    // event.
    if (!decoded || !*decoded) return;
    // Permission and arrival time are taken before queueing, so the event is judged by the grants
    // at arrival and its wait in the queue can be measured.
    const bool allowed = inputAllowed();
    const uint64_t arrivalUs = MonoClock::nowUs();
    const VXCriticalEvent& event = **decoded;
    // Recovers the sending time from the deadline. A deadline of 5,000,000 µs means sent at
    // 3,000,000; arrival at 3,040,000 records 40,000. A deadline of 2,000,000 or less gives no
    // sample, which also prevents unsigned wraparound, and a sending time later than the arrival
    // records 0.
    if (event.deadlineHostUs > deadlineAllowanceUs) {
        const uint64_t sentUs = event.deadlineHostUs - deadlineAllowanceUs;
        p_.stats->record("critical_uplink", arrivalUs > sentUs ? arrivalUs - sentUs : 0);
    }
    p_.inputQueue.async([this, event = std::move(**decoded), allowed, arrivalUs] {
        if (!p_.injector) return;
        const uint64_t startUs = MonoClock::nowUs();
        // The minimum keeps the unsigned difference from wrapping: a start of 90 with an arrival
        // of 100 records 0.
        p_.stats->record("critical_wait", startUs - std::min(startUs, arrivalUs));
        std::vector<VXInputAck::Event> acks;
        // A refused event also gets this far, with allowed false, so that decide() settles each
        // event the injector offers and can collect its acknowledgement in acks.
        p_.injector->receive(event, [&](const VXCriticalEvent& e) {
            return p_.inputAcks->decide(e, allowed, acks);
        });
        // Has to follow receive(), which fills acks through the callback; the sequence is also
        // read only after the injector has worked.
        p_.inputAcks->confirm(acks, p_.injector->ackSeq());
        const uint64_t endUs = MonoClock::nowUs();
        p_.stats->record("inject_critical", endUs - std::min(endUs, startUs));
    });
}

void MessageDispatch::pointer(ByteSpan payload) {
    const auto event = VXPointerEvent::parse(payload);
    if (!event) return;
    // The scroll mode hears of the scroll here, on the calling thread, before the event is queued
    // for injection.
    if (event->kind == VXPointerEvent::Kind::scroll && p_.pipeline)
        if (const auto& scroll = p_.pipeline->scrollMode()) scroll->scrolled(MonoClock::nowUs());
    p_.inputQueue.async([this, event = *event] {
        if (!p_.injector) return;
        const uint64_t startUs = MonoClock::nowUs();
        // Only an event the injector reports as applied advances the pointer acknowledgement.
        if (p_.injector->apply(event)) p_.inputAcks->pointerApplied(event.seq);
        const uint64_t endUs = MonoClock::nowUs();
        p_.stats->record("inject_pointer", endUs - std::min(endUs, startUs));
    });
}

void MessageDispatch::plainRpc(ByteSpan payload) {
    // The clock is read before the probe is examined, and the pong goes out with flags 0, in the
    // same plain format as the probe.
    if (auto pong = VXClockSync::pong(payload, MonoClock::nowUs())) {
        p_.link->send(VXChannel::rpc, std::move(*pong), 0);
        return;
    }
    // Client reports are read here once the thermal policy and the report log exist.
}

void MessageDispatch::agents(Bytes payload) {
    // A refused message is dropped without a reply. The check only views the payload, so it must
    // come before the move that hands the bytes to the forwarder, which may be unset.
    if (!agentsAllowed(payload, p_.grants.current())) return;
    if (agentsForward) agentsForward(std::move(payload));
}

} // namespace vx
