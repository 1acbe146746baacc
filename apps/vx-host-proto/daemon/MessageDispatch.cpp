// The active client's stream frames, routed by channel and, on the control channel, by request.

#include "apps/vx-host-proto/daemon/MessageDispatch.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <variant>

#include "VXHostKit/streaming/HostDisplays.h"
#include "VXHostKit/streaming/VXClientStats.h"
#include "VXLink/VXDeviceKey.h"
#include "VXWire/frame/Proto.h"
#include "VXWire/frame/VXRpcResponse.h"
#include "VXWire/input/VXCriticalEvent.h"
#include "VXWire/input/VXInputAck.h"
#include "VXWire/input/VXPointerEvent.h"
#include "VXWire/media/VXFocusHint.h"
#include "VXWire/session/VXCapabilities.h"
#include "VXWire/session/VXClockSync.h"
#include "apps/vx-host-proto/console/ClientDescription.h"
#include "apps/vx-host-proto/console/Console.h"
#include "apps/vx-host-proto/video/ScrollCopyLayer.h"
#include "base/Hex.h"
#include "base/MonoClock.h"

namespace vx {

namespace {

/// The first 2,000,000 µs of a deadline are the device's allowance for the trip.
constexpr uint64_t deadlineAllowanceUs = 2'000'000;

/// A JSON number as a whole number of 64 bits, fractions dropped; nothing for a negative,
/// non-finite or too large one, or for anything that is not a number.
std::optional<uint64_t> wholeNumber(const nlohmann::json& n) {
    // The JSON parser stores non-negative integers as unsigned, so 7 returns here. The order
    // matters: is_number_integer is also true for unsigned values, so testing it first would
    // reject them.
    if (n.is_number_unsigned()) return n.get<uint64_t>();
    if (n.is_number_integer()) return std::nullopt; // negative
    if (!n.is_number_float()) return std::nullopt;
    const double d = n.get<double>();
    // Written as a negated range so that NaN, which fails both comparisons, is rejected too. The
    // upper bound lies just under 2^64 (about 1.845e19), so the cast below cannot overflow; 3.9
    // becomes 3 and -0.5 gives nothing.
    if (!(d >= 0 && d < 1.8e19)) return std::nullopt;
    return uint64_t(d);
}

} // namespace

// Checks each known method field and remembers the grant of the last one present, which counts
// only if exactly one was found. Fields 10 and 13 together make methods 2 and give nothing; so
// does a message with none of the six fields.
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

// The read grant is required first, so a session holding only agentsPrompt is refused even for
// field 11. With read alone, field 10 passes while field 13 fails, because it needs agentsApprove.
bool agentsAllowed(ByteSpan payload, const HostCapabilitySet& grants) {
    if (!grants.contains(HostCapability::agentsRead)) return false;
    const auto needed = agentsGrantNeeded(payload);
    return needed && grants.contains(*needed);
}

// The frame is taken by value so that bulk and agents payloads can be moved into their handlers.
// The other handlers get a view that is valid only during the call, so they must decode it before
// queueing any work.
void MessageDispatch::frame(VXFrame frame) {
    switch (frame.channel) {
    case VXChannel::rpc:
        // The flag separates two formats on one channel: protobuf requests, which carry an ID for
        // the reply, and plain messages such as clock pings and client reports.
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
        // A focus hint is never a pointer event, whatever the grants.
        if (auto hint = VXFocusHint::parse(frame.payload)) {
            // The hint is used up even without a focus layer, so it does not go on to the pointer
            // parser.
            if (p_.focus) p_.focus->hint(*hint);
            return;
        }
        if (inputAllowed()) pointer(frame.payload);
        return;
    case VXChannel::media:
        return;
    case VXChannel::bulk:
        if (p_.modes && p_.modes->files) p_.modes->files->chunk(std::move(frame.payload));
        return;
    case VXChannel::agents:
        agents(std::move(frame.payload));
        return;
    }
}

// deniedInput grants nothing: it marks that the refusal was already printed. The first refusal
// sets controlInput in it, which silences the later ones. Nothing in this class clears it, so
// printing once per session depends on its owner resetting it.
bool MessageDispatch::inputAllowed() {
    if (p_.grants.allows(HostCapability::controlInput)) return true;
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

// The branch is picked at compile time from the exact type of the request. A type with no branch
// compiles to an empty body, so it is ignored without a reply.
void MessageDispatch::request(uint64_t requestID, const VXRpcRequest& request) {
    using R = VXRpcRequest;
    std::visit(
        [&](const auto& r) {
            using T = std::decay_t<decltype(r)>;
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
                semanticAction(requestID, r.action);
            } else if constexpr (std::is_same_v<T, R::ClipboardSet>) {
                clipboardSet(requestID, r.item);
            } else if constexpr (std::is_same_v<T, R::WakeRelay>) {
                if (p_.modes && p_.modes->wake) p_.modes->wake->relay(requestID, r.mac);
            } else if constexpr (std::is_same_v<T, R::SystemGesture>) {
                // Asked before the mode is looked up, so a refusal is printed even when there are
                // no gestures. The verdict is passed on instead of returning here, so the handler
                // still gets the request ID.
                const bool allowed = inputAllowed();
                if (p_.modes && p_.modes->gestures)
                    p_.modes->gestures->request(requestID, r.gesture, allowed);
            } else if constexpr (std::is_same_v<T, R::RendezvousGrant>) {
                rendezvousGrant(requestID);
            } else if constexpr (std::is_same_v<T, R::ListFiles> ||
                                 std::is_same_v<T, R::FileOffer> || std::is_same_v<T, R::FileGet>) {
                // Three request types share this handler, so it gets the whole request rather than
                // the unpacked r.
                if (p_.modes && p_.modes->files) p_.modes->files->handle(requestID, request);
            }
            // Pairing runs on its own connection.
        },
        request.payload());
}

void MessageDispatch::clipboardSet(uint64_t requestID, const std::optional<VXClipboardItem>& item) {
    // The local copy of the shared pointer keeps the mode alive through both calls below. A
    // missing mode is answered like a missing permission.
    const std::shared_ptr<ClipboardMode> mode = p_.modes ? p_.modes->clipboard : nullptr;
    if (!mode || !mode->allowed()) {
        reply(VXRpc::errorResponse(requestID, VXRpcErrorCode::permissionDenied,
                                   "sem permissão para a área de transferência", false));
        return;
    }
    // Checked after the permission, so a device without it learns nothing about whether its item
    // was acceptable. apply runs only when there is an item.
    if (!item || !mode->apply(*item)) {
        reply(VXRpc::errorResponse(requestID, VXRpcErrorCode::invalidArgument,
                                   "tipo ou tamanho não aceito", false));
        return;
    }
    reply(VXRpc::okResponse(requestID));
}

void MessageDispatch::semanticAction(uint64_t requestID,
                                     const std::optional<VXSemanticAction>& action) {
    const std::shared_ptr<SemanticMode> mode = p_.modes ? p_.modes->semantic : nullptr;
    // A host running without --semantic on acts for nobody: that, not a device's grants, is
    // what keeps the action from happening.
    if (!mode) {
        reply(VXRpc::errorResponse(requestID, VXRpcErrorCode::unavailable,
                                   "acesso semântico desligado neste computador", false));
        return;
    }
    // One snapshot serves all three tests, so a change of grants in between cannot mix two states.
    // All three are required: acting and reading without controlInput is still refused.
    const HostCapabilitySet grants = p_.grants.current();
    if (!grants.contains(HostCapability::semanticAct) ||
        !grants.contains(HostCapability::semanticRead) ||
        !grants.contains(HostCapability::controlInput)) {
        reply(VXRpc::errorResponse(requestID, VXRpcErrorCode::permissionDenied,
                                   "sem permissão para agir pela acessibilidade", false));
        return;
    }
    if (!action) {
        reply(VXRpc::errorResponse(requestID, VXRpcErrorCode::invalidArgument, "ação desconhecida",
                                   false));
        return;
    }
    using Result = SemanticSession::ActionResult;
    // Each outcome gets exactly one reply. The last argument of errorResponse is true only for a
    // changed window and for no focused window; the other failures pass false.
    switch (mode->perform(*action)) {
    case Result::ok:
        reply(VXRpc::okResponse(requestID));
        return;
    case Result::staleGeneration:
        reply(VXRpc::errorResponse(requestID, VXRpcErrorCode::notFound, "a janela mudou", true));
        return;
    case Result::noWindow:
        // Without a window manager no window ever holds the focus: say what is missing rather
        // than blame a list the device never got.
        reply(VXRpc::errorResponse(requestID, VXRpcErrorCode::notFound, "nenhuma janela em foco",
                                   true));
        return;
    case Result::failed:
        reply(VXRpc::errorResponse(requestID, VXRpcErrorCode::unavailable,
                                   "o app não aceitou a ação", false));
        return;
    case Result::unknownElement:
        reply(VXRpc::errorResponse(requestID, VXRpcErrorCode::notFound, "elemento não encontrado",
                                   false));
        return;
    case Result::notActionable:
        // The device listed it (a label, a field): saying it is missing would send the user
        // looking for another list.
        reply(VXRpc::errorResponse(requestID, VXRpcErrorCode::invalidArgument,
                                   "elemento não pode ser apertado", false));
        return;
    }
}

void MessageDispatch::selectDisplay(uint64_t requestID, uint32_t displayID) {
    // With nothing to switch to, because the display is already captured or is not online, the
    // current list is the answer.
    if (displayID == p_.capturedDisplay() || !HostDisplays::isOnline(displayID)) {
        p_.session.sendDisplayList(requestID);
        return;
    }
    // startStreaming waits for its outcome, which on this queue would hold up the frames that
    // follow. The detached thread carries its own copies of the function and the ID instead of
    // this, so it does not need the dispatcher to stay alive.
    std::thread([start = p_.startStreaming, displayID] {
        if (auto started = start(displayID); !started) {
            // An empty display means the main one, so a failed switch falls back to it. The result
            // of that second attempt is discarded.
            Console::line("falha ao trocar de tela: " + started.error().description);
            (void)start(std::nullopt);
        }
    }).detach();
}

void MessageDispatch::rendezvousGrant(uint64_t requestID) {
    const auto identity = p_.link->activeIdentity();
    // Null both when there is no active identity and when the identity is of another kind than a
    // device. The pointer leads into identity, which must stay in scope as long as device is used.
    const auto* device = identity ? std::get_if<VXPeerIdentity::Device>(&identity->value) : nullptr;
    if (!device) {
        reply(VXRpc::errorResponse(requestID, VXRpcErrorCode::permissionDenied,
                                   "só aparelho pareado", false));
        return;
    }
    // Comes after the identity check, so a client that is not a paired device gets
    // permissionDenied even when rendezvous is off.
    if (!p_.rendezvous) {
        reply(VXRpc::errorResponse(requestID, VXRpcErrorCode::unavailable,
                                   "rendezvous desligado neste computador", false));
        return;
    }
    const auto grant = p_.rendezvous->grant(device->device.id);
    if (!grant) {
        reply(VXRpc::errorResponse(requestID, VXRpcErrorCode::permissionDenied,
                                   "rendezvous não vale para este acesso", false));
        return;
    }
    reply(VXRpc::rendezvousGrantResponse(requestID, *grant));
    // The event records a short fingerprint instead of the full device ID. An ID that is not valid
    // hex is treated as empty bytes, so the event is still written.
    const auto fingerprint = parseHex(device->device.id);
    p_.event("rendezvous_grant",
             {{"device", VXDeviceKey::shortFingerprint(fingerprint.value_or(Bytes{}))},
              {"relay", grant->relay}});
}

void MessageDispatch::tileCacheInventory(const VXTileInventory& inventory) {
    // The filter is passed on as an optional, so an inventory without a valid one still reaches
    // the cache.
    if (p_.pipeline && p_.pipeline->tileCache())
        p_.pipeline->tileCache()->setInventory(inventory.bloom, inventory.entries);
    // Recorded even when there is no tile cache; without a filter, valid is false and bytes is 0.
    p_.event("tile_cache_inventory",
             {{"entries", inventory.entries},
              {"valid", inventory.bloom.has_value()},
              {"bytes", inventory.bloom ? inventory.bloom->bits().size() : size_t(0)}});
}

void MessageDispatch::capabilities(const VXRpcRequest::ClientCapabilities& announced) {
    // The tile cache, scroll copy and the focus layer are switched here once they exist.
    const std::vector<std::string>& list = announced.capabilities;
    auto holds = [&list](std::string_view name) {
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    // The tile cache and scroll copy below also require this capability: a client that announces
    // mediaTileCacheV1 without mediaDeltaV1 has its cache support set to false.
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
        if (!delta && p_.refine && p_.refine->progressive())
            if (auto encoder = p_.pipeline->encoder()) encoder->requestKeyframe();
    }
    // The transport is read once, at the announcement. Focus needs the option, QUIC and the
    // client's capability together; if one is missing, it is switched off explicitly.
    const bool quic = p_.link->active() == HostLink::Transport::quic;
    if (p_.focus) p_.focus->set(p_.focusOn && quic && holds(VXCapabilities::mediaFocusV1));
    if (p_.modes) p_.modes->announced(list);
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
    // The acknowledger is worked on the input queue, so the announcement goes there too and takes
    // its place behind input already queued. The capture copies the list, since the reference
    // would not outlive this call.
    p_.inputQueue.async([acks = p_.inputAcks, list] { acks->clientAnnounced(list); });
}

void MessageDispatch::critical(ByteSpan payload) {
    auto decoded = VXCriticalEvent::decode(payload);
    // Two layers to unwrap: the decoding itself and the event inside it. If either is empty, the
    // frame is dropped.
    if (!decoded || !*decoded) return;
    // Decided on arrival, before the hop to the input queue. A refused event is still queued, and
    // the verdict goes with it to the acknowledger's decide.
    const bool allowed = inputAllowed();
    const uint64_t arrivalUs = MonoClock::nowUs();
    const VXCriticalEvent& event = **decoded;
    // The send time is worked out backwards from the deadline. A deadline of 5,000,000 means sent
    // at 3,000,000, so arrival at 3,040,000 records 40,000 µs; arrival before the send time
    // records 0. Deadlines within the allowance are skipped, as the unsigned subtraction would
    // wrap or leave no send time.
    if (event.deadlineHostUs > deadlineAllowanceUs) {
        const uint64_t sentUs = event.deadlineHostUs - deadlineAllowanceUs;
        p_.stats->record("critical_uplink", arrivalUs > sentUs ? arrivalUs - sentUs : 0);
    }
    // The event is moved into the job, so the outer reference must not be read after this point.
    // The job also captures this, so the dispatcher must live until it has run.
    p_.inputQueue.async([this, event = std::move(**decoded), allowed, arrivalUs] {
        // Tested here rather than before queueing, because the injector may be touched only on the
        // input queue.
        if (!p_.injector) return;
        const uint64_t startUs = MonoClock::nowUs();
        // The min keeps the unsigned difference from wrapping: a start of 100 and an arrival of
        // 120 give 0. The duration samples below use the same guard.
        p_.stats->record("critical_wait", startUs - std::min(startUs, arrivalUs));
        std::vector<VXInputAck::Event> acks;
        // The first callback gives the verdict for an event, the second handles one that was lost;
        // both share the local acks list. They capture locals by reference, so they are valid only
        // during this call.
        p_.injector->receive(
            event,
            [&](const VXCriticalEvent& e) {
                return p_.inputAcks->decide(e, allowed, acks, arrivalUs);
            },
            [&](const VXCriticalEvent& e) { p_.inputAcks->lost(e, acks); });
        // Must follow receive, so that the list is filled and ackSeq is read after the events were
        // processed.
        p_.inputAcks->confirm(acks, p_.injector->ackSeq());
        const uint64_t endUs = MonoClock::nowUs();
        p_.stats->record("inject_critical", endUs - std::min(endUs, startUs));
    });
}

void MessageDispatch::pointer(ByteSpan payload) {
    const auto event = VXPointerEvent::parse(payload);
    if (!event) return;
    // The scroll layer is told right here, before the event is queued, so it knows of the scroll
    // before the injector applies it.
    if (event->kind == VXPointerEvent::Kind::scroll && p_.pipeline)
        if (const auto& scroll = p_.pipeline->scrollMode()) scroll->scrolled(MonoClock::nowUs());
    p_.inputQueue.async([this, event = *event] {
        if (!p_.injector) return;
        const uint64_t startUs = MonoClock::nowUs();
        // Only an event that the injector reports as applied is passed to the acknowledger, by its
        // sequence number.
        if (p_.injector->apply(event)) p_.inputAcks->pointerApplied(event.seq);
        const uint64_t endUs = MonoClock::nowUs();
        p_.stats->record("inject_pointer", endUs - std::min(endUs, startUs));
    });
}

void MessageDispatch::plainRpc(ByteSpan payload) {
    // Tried first, with the clock read on arrival, so that no report parsing delays the answer.
    // The pong goes out with flags 0 because it is a plain message, not a protobuf one.
    if (auto pong = VXClockSync::pong(payload, MonoClock::nowUs())) {
        p_.link->send(VXChannel::rpc, std::move(*pong), 0);
        return;
    }
    const std::optional<nlohmann::json> report = VXClientStats::parse(payload);
    if (!report) return;
    // With a metrics log, a report it turns down ends here and reaches neither the thermal mode
    // nor the gap probe. Without a log this test is skipped.
    if (p_.metrics && !p_.metrics->clientReport(payload)) return;
    if (report->empty()) return;
    const auto kind = report->find("kind");
    // The end and type checks come before the comparison, so a report with a missing or non-text
    // kind skips the thermal step but still goes on to the gap probe.
    if (kind != report->end() && kind->is_string() && *kind == "client_stats" && p_.modes &&
        p_.modes->thermal)
        p_.modes->thermal->clientStats(*report, MonoClock::nowUs());
    gapProbe(*report);
}

void MessageDispatch::gapProbe(const nlohmann::json& report) {
    // The probe needs the server to question, a queue to run on and a log to write to; without one
    // of them there is nothing to do.
    if (!p_.quic || !p_.utility || !p_.metrics) return;
    const auto gaps = report.find("down_gaps");
    if (gaps == report.end() || !gaps->is_array()) return;
    std::vector<QuicMediaServer::DownGap> downGaps;
    for (const nlohmann::json& gap : *gaps) {
        // A list that is not three whole numbers in range is skipped, not the report.
        if (!gap.is_array() || gap.size() != 3) continue;
        const auto start = wholeNumber(gap[0]), duration = wholeNumber(gap[1]),
                   frameID = wholeNumber(gap[2]);
        // The frame ID must fit 32 bits because it is narrowed below. [1000, 250, 42] becomes
        // start 1000, duration 250, frame 42, while [1000, 250, -1] is skipped.
        if (!start || !duration || !frameID || *frameID > UINT32_MAX) continue;
        downGaps.push_back({*start, *duration, uint32_t(*frameID)});
    }
    if (downGaps.empty()) return;
    // Runs on the utility queue, so the probe does not hold up the frames that follow. The shared
    // pointer keeps the server alive until then; metrics is a raw pointer and must outlive the
    // job.
    p_.utility->async([quic = p_.quic, metrics = p_.metrics, downGaps = std::move(downGaps)] {
        for (nlohmann::json& row : quic->probe(downGaps))
            metrics->write("gap_probe", std::move(row));
    });
}

void MessageDispatch::agents(Bytes payload) {
    // The grants are read for each message, so a change applies from the next one. A refused
    // message is dropped without a reply.
    if (!agentsAllowed(payload, p_.grants.current())) return;
    // The test is needed because calling an empty std::function throws.
    if (agentsForward) agentsForward(std::move(payload));
}

} // namespace vx
