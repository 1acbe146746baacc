#include "device/Device.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "VXLink/VXSelfSignedIdentity.h"
#include "VXWire/delta/VXCacheMiss.h"
#include "VXWire/frame/Proto.h"
#include "VXWire/frame/VXRpcRequest.h"
#include "VXWire/frame/VXRpcResponse.h"
#include "VXWire/input/VXInputAck.h"
#include "VXWire/media/VXCursorShape.h"
#include "VXWire/media/VXCursorState.h"
#include "VXWire/media/VXMediaFeedback.h"
#include "VXWire/media/VXMediaHeader.h"
#include "VXWire/session/VXCapabilities.h"
#include "base/MonoClock.h"
#include "base/SystemErrorText.h"
#include "device/HostMessageText.h"
#include "device/NumberText.h"
#include "device/PictureDelta.h"
#include "device/PictureDump.h"
#include "device/TileStoreFile.h"
#include "platform/sched/ThreadPriority.h"

namespace vx::device {

namespace {

using namespace std::chrono_literals;

// The reassembler's settings: a frame may wait 150 ms for its missing packets once a newer one
// is held; tails are asked for after 30 ms of silence, each loss at most four times. The four
// requests fit in the wait, and a frame given up after it is still repairable from a reference:
// the host keeps its newest 16 pictures (267 ms at 60 fps), and by the time the recovery request
// reaches it, the last picture acknowledged here must not have left them.
constexpr uint64_t kDeadlineUs = 150'000;
constexpr uint64_t kTailGapUs = 30'000;
constexpr int kMaxNacks = 4;
constexpr uint64_t kNackSpacingUs = 30'000;
// How long after a stall late frames are looked for (--hide-stale).
constexpr uint64_t kStaleWindowUs = 2'000'000;
constexpr int kMaxInFlight = 64;

constexpr auto kTick = 5ms;
constexpr auto kReport = 100ms;
// Frames waiting for the decoder before the next one is skipped: two seconds of video.
constexpr size_t kMaxDecodeBacklog = 120;
constexpr auto kClockPing = 1s;
/// The tile inventory goes at most this often, and only when the store changed.
constexpr auto kInventory = 1s;

} // namespace

Device::Device(DeviceOptions options, Line out, Line warn)
    : options_(std::move(options)), out_(std::move(out)), warn_(std::move(warn)),
      state_(options_.stateDir),
      reassembler_(kDeadlineUs, kTailGapUs, kMaxNacks, kNackSpacingUs, kMaxInFlight),
      input_(
          queue_, clock_,
          [this](Bytes event) {
              link_->send(VXChannel::inputCritical, std::move(event), VXFrameFlags::protobuf);
          },
          [this](const Bytes& datagram) {
              if (finished_ || !link_) return false;
              link_->sendDatagram(VXChannel::inputRealtime, datagram);
              return true;
          }),
      annexB_(options_.annexB, std::ios::binary,
              [this](std::string why) { finish(false, std::move(why)); }),
      audio_(options_.audio, options_.audioUnits, queue_, warn_,
             [this](std::string why) { finish(false, std::move(why)); }),
      presentation_(queue_, options_.slowFirstDecode, [this] { present(); }) {
    // The device stands for a phone with processors of its own: beside a busy host, its reader
    // and decoder must not be what a measurement of the host measures.
    ThreadPriority::raise(queue_, ThreadRole::latency);
    if (options_.hideStaleMs) {
        // A silence as long as the age limit counts as a stall; a recovery frame somewhat older
        // than the limit is still better than waiting for another.
        const auto staleUs = uint64_t(*options_.hideStaleMs) * 1000;
        stale_.emplace(staleUs, int64_t(staleUs), kStaleWindowUs, int64_t(4 * staleUs));
    }
    transfers_ = std::make_unique<DeviceTransfers>(
        [this](VXChannel channel, Bytes payload, uint16_t flags, std::function<void()> done) {
            if (!finished_ && link_)
                link_->send(channel, std::move(payload), flags, std::move(done));
        },
        out_);
    transfers_->onDone = [this](std::optional<std::string> failure) {
        transferDone(std::move(failure));
    };
    askConfirm = [this](const std::string& code,
                        std::chrono::steady_clock::time_point until) -> std::optional<bool> {
        out_("Os códigos conferem (" + code + ")? [s/N] ");
        return question_.answer(until);
    };
}

Device::~Device() {
    try {
        queue_.sync([this] {
            finished_ = true;
            stopTimers();
            if (link_) link_->stop();
            if (room_) room_->close();
            if (pairing_) pairing_->cancel();
            if (qrPairing_) qrPairing_->cancel();
        });
        queue_.sync([this] {
            link_.reset();
            room_.reset();
            pairing_.reset();
            qrPairing_.reset();
        });
        // The connections close on the queue, telling the host at once.
        queue_.sync([] {});
    } catch (const std::exception&) {
    }
    // Its work refers to the frames waiting on the device's queue.
    presentation_.stop();
    queue_.stop();
}

void Device::stopTimers() {
    for (DispatchTimer* t :
         {&tickTimer_, &reportTimer_, &clockTimer_, &waitTimer_, &inventoryTimer_})
        t->cancel();
    input_.stop();
}

void Device::interrupt(std::string why) {
    {
        std::lock_guard lock(lock_);
        if (interrupted_) return;
        interrupted_ = std::move(why);
        changed_.notify_all();
    }
    question_.wake();
}

Picture Device::picture() {
    return queue_.sync([this] { return picture_; });
}

std::vector<Device::FocusImage> Device::focusImages() {
    return queue_.sync([this] { return focusImages_; });
}

void Device::focusHint(VXFocusHint::Reason reason, VXUnitRect rect) {
    queue_.sync([&] {
        if (!finished_ && connected_) sendFocusHint(reason, rect);
    });
}

void Device::sendFocusHint(VXFocusHint::Reason reason, VXUnitRect rect) {
    VXFocusHint hint;
    hint.reason = reason;
    hint.seq = ++focusSeq_;
    hint.rect = reason == VXFocusHint::Reason::clear ? VXUnitRect{} : rect;
    link_->sendDatagram(VXChannel::inputRealtime, hint.encode());
}

Device::Counters Device::counters() {
    return queue_.sync([this] {
        Counters c = counters_;
        c.deltaStats = deltas_.stats();
        c.refreshStats = refresh_.stats();
        c.audioPackets = audio_.packets();
        c.audioUndecodable = audio_.undecodable();
        c.hostKeyRefused = c.hostKeyRefused || hostKeyRefused_;
        if (auto stats = link_ ? link_->connectionStats() : std::nullopt) {
            c.bytesReceived = stats->bytesReceived;
            c.packetsReceived = stats->packetsReceived;
        }
        return c;
    });
}

void Device::stop() {
    queue_.sync([this] { finish(true, {}); });
}

void Device::finish(bool ok, std::string reason) {
    // The queue's (or run()'s, once the queue has nothing more to do).
    if (finished_) return;
    finished_ = true;
    // A refusal outlives the commands after it, and a run stopped from outside. It was printed
    // when it came.
    bool told = false;
    if (ok && refusal_) {
        ok = false;
        reason = *refusal_;
        told = true;
    }
    // A run that ends short of its pictures (a still screen sends few) still saves the newest
    // one it decoded; the reason says how many came.
    using Writer =
        std::expected<void, std::string> (*)(const Picture&, const std::filesystem::path&);
    auto save = [&](const std::optional<std::filesystem::path>& path, Writer write,
                    std::string_view form) {
        if (!path || !(ok || havePicture_)) return;
        if (!havePicture_) {
            ok = false;
            reason = "nenhum quadro decodificado para salvar";
        } else if (auto written = write(picture_, *path); !written) {
            if (ok) reason = written.error();
            ok = false;
        } else {
            out_(fmt::format("🖼  {} ({}{}x{})", path->string(), form, picture_.width,
                             picture_.height));
        }
    };
    save(options_.png, writePNG, "");
    save(options_.nv12, writeNV12, "NV12 ");
    annexB_.close();
    if (auto silent = audio_.close(connected_); silent && ok) {
        ok = false;
        reason = std::move(*silent);
    }
    saveTiles();
    if (link_) link_->stop();
    if (room_) room_->close();
    stopTimers();
    std::lock_guard lock(lock_);
    if (!outcome_) outcome_ = Outcome{ok, ok ? std::string() : std::move(reason), told && !ok};
    changed_.notify_all();
    // A question on the terminal is moot once the run ended (the host refused or closed the
    // pairing meanwhile).
    question_.wake();
}

Device::Outcome Device::run() {
    for (const std::string& line : options_.commands) {
        auto c = InputCommand::parse(line);
        if (!c) return {false, c.error()};
        c->line = line;
        commands_.push_back(*c);
    }
    if (options_.pairing != DeviceOptions::Pairing::none) return pair();
    if (auto error = queue_.sync([this] { return connect(); })) return {false, *error};

    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::microseconds(int64_t(options_.timeoutSeconds * 1e6));
    std::unique_lock lock(lock_);
    const bool ended = changed_.wait_until(
        lock, deadline, [this] { return outcome_.has_value() || interrupted_.has_value(); });
    if (!outcome_) {
        const std::string why = ended ? *interrupted_ : std::string();
        lock.unlock();
        queue_.sync([&] { finish(false, ended ? why : "tempo esgotado: " + missing()); });
        lock.lock();
    }
    return *outcome_;
}

// ---------------------------------------------------------------------------------------------
// Streaming

std::optional<std::string> Device::connect() {
    if (std::find(options_.capabilities.begin(), options_.capabilities.end(),
                  VXCapabilities::mediaTileCacheV1) != options_.capabilities.end()) {
        tiles_ = std::make_unique<VXTileStore>(VXTileStore::defaultMaxBytes);
        restoreTiles();
    }
    if (options_.frames > 0) {
        if (auto error = presentation_.start()) return error;
    }
    if (options_.focusDir) {
        // Made now, so that a folder that cannot be had ends the run before any image is lost.
        std::error_code ec;
        std::filesystem::create_directories(*options_.focusDir, ec);
        if (ec || !std::filesystem::is_directory(*options_.focusDir, ec))
            return "não consegui criar a pasta " + options_.focusDir->string() +
                   (ec ? ": " + systemErrorText(ec) : std::string());
    }
    // The output files are opened at their first write: a file of the same name stays as it was
    // when nothing comes to replace it. Whether they can be written is known now.
    for (const auto* path : {&options_.annexB, &options_.audio, &options_.audioUnits})
        if (*path && !OutputFile::writable(**path)) return OutputFile::failure(**path);
    if (options_.trace) {
        auto writer = VXSessionTraceWriter::create(*options_.trace, VXTraceSide::client,
                                                   uint64_t(std::time(nullptr)),
                                                   VXSessionTraceWriter::Limits{8 << 20, 64 << 20});
        if (!writer)
            return "não consegui abrir o rastro em " + options_.trace->string() + ": " +
                   systemErrorText(writer.error());
        trace_ = std::move(*writer);
        linkLoss_.reset();
    }
    if (auto error = audio_.open()) return error;
    const std::string host = options_.host.value_or("127.0.0.1");
    if (options_.transport == DeviceOptions::Transport::tcp) {
        link_ = DeviceLink::tcp(host, options_.port, *options_.token, queue_);
    } else {
        if (options_.hostKey) {
            pin_ = parseHostKey(*options_.hostKey);
        } else if (auto paired = state_.pairedHost()) {
            pin_ = paired;
        } else {
            return std::string("sem chave do host para conferir: use --host-key com a forma "
                               "curta que o host mostra, ou pareie antes");
        }
        std::optional<VXClientCredential> credential;
        if (options_.token) {
            credential = VXClientCredential::token(*options_.token);
        } else {
            auto key = state_.deviceKey(false);
            if (!key) return key.error();
            credential = VXClientCredential::device(*key);
        }
        // The check runs inside the handshake, on this queue: it only compares and remembers.
        auto verify = [this, pin = *pin_](ByteSpan fingerprint) {
            if (hostKeyMatches(pin, fingerprint)) return true;
            if (!hostKeyRefused_.exchange(true)) {
                const std::string seen = VXSelfSignedIdentity::shortForm(fingerprint);
                // Nothing more is to be had from this host: end now rather than after the
                // client's reopen attempts.
                queue_.async([this, seen] {
                    finish(false,
                           "a chave do host (" + seen + ") não é a fixada; conexão recusada");
                });
            }
            return false;
        };
        credential_ = std::move(credential);
        verify_ = std::move(verify);
        openLink(NetEndpoint::hostPort(host, options_.port));
        return std::nullopt;
    }
    startLink();
    return std::nullopt;
}

void Device::openLink(NetEndpoint host) {
    // A session of its own for each run: a second run is a new device's session, not the
    // continuation of this one.
    std::random_device random;
    const uint64_t sessionID = (uint64_t(random()) << 32) | random();
    link_ = DeviceLink::quic(std::move(host), *credential_, queue_, VXSessionIdentity(sessionID, 1),
                             verify_);
    startLink();
}

void Device::startLink() {
    link_->onReady = [this](const std::string& path) { ready(path); };
    link_->onEnded = [this](const DeviceLink::Ended& e) { ended(e); };
    link_->onFrame = [this](const VXFrame& f, uint64_t at) { frame(f, at); };
    link_->onMediaDatagram = [this](ByteSpan d, uint64_t at) { mediaDatagram(d, at); };
    link_->onRealtimeDatagram = [this](ByteSpan d, uint64_t at) { realtimeDatagram(d, at); };
    link_->start();
}

void Device::meet(const VXRendezvousGrant& grant) {
    grantRequest_.reset();
    out_("🔑 rendezvous: " + grant.server + " · relay " + (grant.relay ? "ligado" : "desligado"));
    // The room replaces the direct connection; the host keeps the session until it notices.
    link_->stop();
    link_.reset();
    const auto server = VXRendezvousEndpoint::resolve(grant.server);
    if (!server) return finish(false, "rendezvous: não resolvi " + grant.server);
    using Plan = VXRendezvousSession::Plan;
    Plan plan = Plan::direct;
    if (options_.rendezvous == DeviceOptions::Rendezvous::relay)
        plan = Plan::relayOnly;
    else if (options_.rendezvous == DeviceOptions::Rendezvous::automatic && grant.relay)
        plan = Plan::directThenRelay;
    auto room = VXRendezvousEndpoint::make(VXRendezvousEndpoint::Side::client(), grant.roomSecret,
                                           *server, plan, false, {}, queue_);
    if (!room) return finish(false, "rendezvous: " + room.error().description());
    room_ = std::move(*room);
    room_->onState = [this](const VXRendezvousSession::State& state) { roomState(state); };
    room_->start();
}

void Device::roomState(const VXRendezvousSession::State& state) {
    using Case = VXRendezvousSession::State::Case;
    if (finished_ || viaRoom_) return;
    if (state.kind == Case::failed)
        return finish(false, "rendezvous: " + state.failure.description());
    if (state.kind != Case::direct && state.kind != Case::relay) return;
    viaRoom_ = true;
    out_("🔀 rendezvous: " + state.description());
    openLink(NetEndpoint::hostPort("127.0.0.1", room_->loopbackPort()));
}

void Device::ready(const std::string& path) {
    if (finished_) return;
    // The lab transport never answers a token, and refuses one by closing: it is connected
    // once the host has said something.
    if (link_->datagrams())
        out_("✅ conectado (" + path + ")");
    else
        unheardPath_ = path;
    if (options_.rendezvous != DeviceOptions::Rendezvous::none && !viaRoom_) {
        // Only the grant is wanted of this connection.
        grantRequest_ = nextRequestID_++;
        link_->send(VXChannel::rpc, VXRpc::rendezvousGrantRequest(*grantRequest_),
                    VXFrameFlags::protobuf);
        return;
    }
    connected_ = true;
    trace(VXTraceEvent::Start{VXTraceRecord::version, VXTraceSide::client});
    // The sound is announced only at the start; a later announcement says what it says.
    std::vector<std::string> first = options_.capabilities;
    if (options_.audio) first.emplace_back(VXCapabilities::mediaAudioV1);
    // The host serves files and the clipboard only to a device that said it uses them.
    for (const InputCommand& c : commands_)
        if (c.kind == InputCommand::Kind::transfer &&
            std::find(first.begin(), first.end(), c.transfer.capability()) == first.end())
            first.emplace_back(c.transfer.capability());
    announce(first);
    pingClock();
    clockTimer_ = queue_.every(kClockPing, [this] { pingClock(); });
    if (tiles_) {
        sendInventory(true);
        inventoryTimer_ = queue_.every(kInventory, [this] { sendInventory(false); });
    }
    if (link_->datagrams()) {
        tickTimer_ = queue_.every(kTick, [this] { tick(); });
        reportTimer_ = queue_.every(kReport, [this] { report(); });
    }
    if (options_.frames > 0) {
        recovery_.force(MonoClock::nowUs());
        requestKeyframe(MonoClock::nowUs());
    }
    checkDone();
}

void Device::announce(const std::vector<std::string>& extra) {
    // What this device acts on: input acknowledgements, and what it was told to announce.
    std::vector<std::string> capabilities{std::string(VXCapabilities::inputAckV2)};
    if (options_.focus) capabilities.emplace_back(VXCapabilities::mediaFocusV1);
    capabilities.insert(capabilities.end(), extra.begin(), extra.end());
    link_->send(VXChannel::rpc, VXRpc::clientCapabilities(nextRequestID_++, capabilities, 1, 0),
                VXFrameFlags::protobuf);
}

void Device::realtimeDatagram(ByteSpan datagram, uint64_t atUs) {
    if (finished_ || !options_.cursorLog) return;
    if (auto state = VXCursorState::parse(datagram))
        out_(fmt::format("cursor {} {} {} {} {} {}", atUs, state->seq, state->visible ? 1 : 0,
                         state->x, state->y, state->shapeID));
}

void Device::ended(const DeviceLink::Ended& e) {
    if (finished_) return;
    counters_.denied = e.denied;
    if (hostKeyRefused_) return finish(false, "a chave do host não é a fixada; conexão recusada");
    finish(false, (connected_ ? "conexão terminou: " : "sem conexão: ") + e.reason);
}

void Device::pingClock() {
    if (finished_ || !link_) return;
    link_->send(VXChannel::rpc, VXClockSync::ping(MonoClock::nowUs()), 0);
}

void Device::requestKeyframe(uint64_t nowUs) {
    (void)nowUs;
    ++counters_.keyframeRequests;
    trace(VXTraceEvent::RecoveryReq{lastFrameID_});
    // While the decoder holds its references the host may repair against one of them; without
    // them only an IDR helps.
    link_->send(VXChannel::rpc, VXRpc::requestKeyframe(nextRequestID_++, 0, needIDR_),
                VXFrameFlags::protobuf);
}

void Device::frame(const VXFrame& f, uint64_t atUs) {
    if (finished_) return;
    if (unheardPath_) {
        out_("✅ conectado (" + *unheardPath_ + ")");
        unheardPath_.reset();
    }
    if (transfers_->frame(f)) return;
    switch (f.channel) {
    case VXChannel::rpc:
        if (!(f.flags & VXFrameFlags::protobuf)) {
            if (clock_.receive(f.payload, MonoClock::nowUs())) {
                ++counters_.clockSamples;
                counters_.clock = clock_.best();
                if (!clock_.samples().empty())
                    trace(VXTraceEvent::Rtt{
                        uint32_t(std::min<uint64_t>(clock_.samples().back().rttUs, UINT32_MAX))});
            }
        } else if (grantRequest_) {
            if (auto grant = VXRpc::parseRendezvousGrant(f.payload);
                grant && grant->first == *grantRequest_)
                return meet(grant->second);
            if (auto error = VXRpc::parseError(f.payload);
                error && error->requestID == *grantRequest_)
                return finish(false, "rendezvous recusado: " + error->message);
        } else if (semanticMessage(f)) {
            // Printed there; the first list may be what the run waited for.
            checkDone();
        } else if (auto displays = VXRpc::parseListDisplays(f.payload)) {
            out_(displaysText(*displays));
            for (const VXDisplay& d : *displays)
                if (d.active) presentation_.warm(int(d.widthPx), int(d.heightPx));
            const auto message = ProtoMessage::parse(f.payload);
            displayListed(message ? message->uint(1) : 0, *displays);
        } else if (auto shape = VXCursorShape::parse(f.payload)) {
            if (options_.cursorLog)
                out_(fmt::format("cursor-shape {} {} {} {} {} {} {}", atUs, shape->shapeID,
                                 shape->width, shape->height, shape->hotspotX, shape->hotspotY,
                                 shape->scale));
        } else if (auto offer = hostOfferText(f.payload)) {
            out_(*offer);
        } else if (auto error = VXRpc::parseError(f.payload)) {
            const char* retry = retryable(f.payload) ? " (pode tentar de novo)" : "";
            if (auto asked = awaitedReplies_.find(error->requestID);
                asked != awaitedReplies_.end()) {
                std::string refused = fmt::format("{} recusado pelo host: {}{}", asked->second,
                                                  error->message, retry);
                out_("❌ " + refused);
                if (!refusal_) refusal_ = std::move(refused);
            } else {
                out_(fmt::format("rpc {} erro {}: {}{}", error->requestID, rawValue(error->code),
                                 error->message, retry));
            }
            replied(error->requestID);
        } else if (auto ok = VXRpc::parseOk(f.payload)) {
            out_(fmt::format("rpc {} ok", *ok));
            replied(*ok);
        }
        break;
    case VXChannel::inputCritical:
        if (auto ack = VXInputAck::parse(f.payload)) {
            const InputSender::Verdict verdict = input_.acknowledged(*ack, MonoClock::nowUs());
            counters_.inputApplied += verdict.applied;
            if (verdict.refusal) return finish(false, *verdict.refusal);
            checkDone();
        }
        break;
    case VXChannel::media: {
        // The lab transport carries each media message whole: header, then payload.
        auto header = VXMediaHeader::parse(f.payload);
        if (!header) break;
        counters_.mediaSeen = true;
        VXAssembledFrame whole;
        whole.header = *header;
        whole.header.packetIndex = 0;
        whole.header.packetCount = 1;
        whole.data.assign(f.payload.begin() + VXMediaHeader::length, f.payload.end());
        whole.firstPacketUs = atUs;
        whole.completedUs = atUs;
        assembled(whole, atUs);
        break;
    }
    default:
        break;
    }
}

void Device::mediaDatagram(ByteSpan datagram, uint64_t atUs) {
    if (finished_) return;
    auto header = VXMediaHeader::parse(datagram);
    if (header && header->streamID == VXMediaHeader::audioStream &&
        (header->flags & VXMediaHeader::audio)) {
        audio_.packet(*header, datagram, clock_.toClient(header->captureTsUs), atUs);
        return;
    }
    if (header && header->streamID == VXMediaHeader::focusStream) {
        if (options_.focus) focusDatagram(datagram);
        return;
    }
    if (!header || header->streamID != VXMediaHeader::videoStream ||
        (header->flags & VXMediaHeader::audio))
        return;
    counters_.mediaSeen = true;
    // The answer to a recovery request is on its way while its packets arrive: a keyframe can
    // take longer than a round trip to come whole, and asking again meanwhile only brings
    // another one behind it.
    if ((header->flags & VXMediaHeader::keyframe) ||
        (!needIDR_ && (header->flags & VXMediaHeader::resync)))
        recovery_.progress(atUs);
    if (stale_) stale_->packet(atUs);
    jitter_.observe(atUs, header->captureTsUs);
    queueDelay_.observe(atUs, header->captureTsUs);
    // Data packets only: the loss of a profile is that of the packets the frames need, as the
    // link lost them (before parity or a retransmission repaired them).
    if (trace_ && header->packetIndex < header->packetCount) {
        trace(
            VXTraceEvent::Packet{header->frameID, header->packetIndex, uint32_t(datagram.size())});
        for (uint32_t lost =
                 linkLoss_.arrived(header->frameID, header->packetIndex, header->packetCount);
             lost > 0 && trace_; lost -= std::min<uint32_t>(lost, UINT16_MAX))
            trace(VXTraceEvent::Lost{header->frameID,
                                     uint16_t(std::min<uint32_t>(lost, UINT16_MAX))});
    }
    scratch_.clear();
    reassembler_.push(datagram, atUs, scratch_);
    for (auto& f : scratch_) {
        assembled(f, atUs);
        // A frame handed to the decoder comes back for recycling once it is shown.
        if (f.data.capacity()) reassembler_.recycle(std::move(f.data));
    }
    scratch_.clear();
}

void Device::assembled(VXAssembledFrame& f, uint64_t atUs) {
    if (!finished_ && f.header.streamID == VXMediaHeader::videoStream &&
        (f.header.flags & (VXMediaHeader::delta | VXMediaHeader::focus | VXMediaHeader::audio)) ==
            VXMediaHeader::delta) {
        if (presentation_.empty()) return deltaFrame(f, atUs);
        return presentation_.pushDelta(std::move(f), atUs);
    }
    if (finished_ || f.header.streamID != VXMediaHeader::videoStream ||
        (f.header.flags & (VXMediaHeader::delta | VXMediaHeader::focus | VXMediaHeader::audio)))
        return;
    if (giveUp(f, atUs)) return;
    // A decoder without references can only start at a keyframe: a refresh meant for another
    // device's references, or the frames before the first keyframe, are of no use to it. After
    // a frame given up, the frames the reassembler had already let through with it are skipped
    // as the reassembler skips those after a real loss.
    if (needIDR_ && !f.isKeyframe()) return;
    if (waitResync_ && !f.isResync()) return;
    waitResync_ = false;
    ++counters_.framesAssembled;
    lastFrameID_ = f.header.frameID;
    if (f.isKeyframe()) trace(VXTraceEvent::Keyframe{f.header.frameID});
    const int64_t queueDelayUs = queueDelay_.peek(atUs, f.header.captureTsUs);
    bool hide = false;
    if (stale_ && link_->datagrams()) {
        std::optional<int64_t> ageUs;
        if (auto capture = clock_.toClient(f.header.captureTsUs); capture && *capture <= atUs)
            ageUs = int64_t(atUs - *capture);
        hide = stale_->frame(f.firstPacketUs, queueDelayUs, ageUs, f.isResync()).dropped;
    }
    if (f.isResync()) {
        if (recovery_.isPending()) {
            trace(VXTraceEvent::RecoveryResp{f.header.frameID, f.isKeyframe()});
            ++(f.isKeyframe() ? counters_.repairsByKeyframe : counters_.repairsByReference);
        }
        recovery_.resolved();
    } else if (!hide) {
        // A hidden frame is no progress towards what is shown.
        recovery_.progress(atUs);
    }
    if (std::ofstream* annexB = annexB_.open())
        annexB->write(reinterpret_cast<const char*>(f.data.data()), std::streamsize(f.data.size()));
    if (!presentation_.decoding()) return;
    if (presentation_.size() >= kMaxDecodeBacklog && !f.isKeyframe()) {
        // The decoder is that far behind: this frame is skipped as if its packets never came,
        // and decoding resumes at a frame that restarts it.
        ++counters_.framesOverrun;
        waitResync_ = true;
        if (link_->datagrams()) {
            reassembler_.dropUntilResync();
        } else if (recovery_.need(atUs, repeatRttUs(queueDelayUs))) {
            requestKeyframe(atUs);
        }
        return;
    }
    // The frames behind a keyframe go to the decoder while it decodes it.
    if (f.isKeyframe()) needIDR_ = false;
    presentation_.pushFrame(std::move(f), atUs, hide, queueDelayUs);
}

void Device::present() {
    while (!finished_) {
        std::unique_ptr<PresentationQueue::Unit> p = presentation_.takeReady();
        if (!p) break;
        if (p->delta) {
            deltaFrame(p->frame, p->atUs);
        } else if (!p->skipped) {
            presentDecoded(*p);
        }
        reassembler_.recycle(std::move(p->frame.data));
        if (p->picture) presentation_.giveBack(std::move(p->picture));
    }
}

void Device::presentDecoded(PresentationQueue::Unit& p) {
    const VXAssembledFrame& f = p.frame;
    const uint64_t decodedUs = p.decodedUs;
    const int64_t queueDelayUs = p.queueDelayUs;
    if (!p.decoded) {
        ++counters_.decodeErrors;
        warn_("aviso: quadro " + std::to_string(f.header.frameID) +
              " não decodificou: " + p.decoded.error());
        needIDR_ = true;
        if (link_->datagrams()) reassembler_.dropUntilResync();
        if (recovery_.need(decodedUs, repeatRttUs(queueDelayUs))) requestKeyframe(decodedUs);
        return;
    }
    if (!*p.decoded) return;
    // Every reference decoded is acknowledged, shown or not, so that the host can repair a later
    // loss against it instead of sending a keyframe.
    if ((f.header.flags & VXMediaHeader::ltr) && link_->datagrams())
        ltrPending_.push_back(f.header.frameID);
    if (p.hide) {
        // Decoded all the same, so that the references stay whole for the recovery frame.
        ++counters_.framesHidden;
        if (recovery_.need(decodedUs, repeatRttUs(queueDelayUs))) requestKeyframe(decodedUs);
        return;
    }
    // The decoder's picture becomes the screen's; the screen's old buffers go back to it.
    std::swap(picture_, *p.picture);
    havePicture_ = true;
    deltas_.videoDisplayed(f.header.frameID, picture_.width, picture_.height);
    refresh_.screenAdvanced();
    ++counters_.framesDecoded;
    if (f.isKeyframe())
        ++counters_.keyframesDecoded;
    else if (f.header.flags & VXMediaHeader::recovery)
        ++counters_.recoveriesDecoded;
    if (onPicture)
        onPicture(picture_,
                  Arrival{f.header.frameID, f.header.captureTsUs, f.firstPacketUs, f.completedUs,
                          decodedUs, f.data.size(), false, f.header.flags});
    if (options_.timing) {
        // Capture time on the device's clock once clock sync knows the offset.
        auto capture = clock_.toClient(f.header.captureTsUs);
        out_(fmt::format(
            "frame {} key={} bytes={} capture_us={} arrival_us={} complete_us={} "
            "decoded_us={} latency_ms={}",
            f.header.frameID, f.isKeyframe() ? 1 : 0, f.data.size(),
            capture ? std::to_string(*capture) : "?", f.firstPacketUs, f.completedUs, decodedUs,
            capture ? fmt::format("{:.1f}", (double(decodedUs) - double(*capture)) / 1000.0)
                    : "?"));
    }
    checkDone();
}

void Device::deltaFrame(const VXAssembledFrame& f, uint64_t atUs) {
    (void)atUs;
    ++counters_.deltasReceived;
    if (std::find(options_.dropDeltas.begin(), options_.dropDeltas.end(),
                  counters_.deltasReceived) != options_.dropDeltas.end()) {
        ++counters_.deltasDropped;
        return;
    }
    auto parsed = VXDeltaFrame::parse(f.data);
    if (!parsed) {
        warn_("aviso: delta " + std::to_string(f.header.frameID) +
              " recusado: " + describe(parsed.error()));
        deltas_.corrupt();
    } else {
        const VXDeltaFrame& delta = *parsed;
        refresh_.sawDelta(delta.flags);
        bool failed = false;
        switch (deltas_.decide(delta)) {
        case VXDeltaApplier::Decision::ignore:
            return;
        case VXDeltaApplier::Decision::apply: {
            std::optional<VXTileCacheResolver::Outcome> resolved;
            if (tiles_) {
                resolved = VXTileCacheResolver::resolve(delta, *tiles_);
                if (resolved->kind == VXTileCacheResolver::Outcome::Kind::miss) {
                    // The host learns which tiles to stop referencing; the picture is repaired
                    // like any frame that could not be applied.
                    ++counters_.cacheMisses;
                    VXCacheMiss miss{delta.frameID, {}};
                    for (size_t i = 0; i < resolved->missing.size() && i < VXCacheMiss::maxKeys;
                         ++i)
                        miss.keys.push_back(resolved->missing[i]);
                    if (auto bytes = miss.encode())
                        link_->sendDatagram(VXChannel::media, std::move(*bytes));
                    deltas_.corrupt();
                    failed = true;
                    break;
                }
                if (resolved->kind == VXTileCacheResolver::Outcome::Kind::corrupt) {
                    deltas_.corrupt();
                    failed = true;
                    break;
                }
            }
            if (havePicture_ &&
                paintDelta(picture_, delta, resolved ? &*resolved : nullptr,
                           [this, now = MonoClock::nowUs()](int64_t shift) {
                               ++counters_.copiesApplied;
                               if (shift == 0) return;
                               scrollPredictor_.observed(shift, now);
                               out_("rolagem observada: " + counted(shift, "linha", "linhas"));
                           })) {
                if (resolved) {
                    VXTileCacheResolver::didApply(delta, resolved->bytes, *tiles_);
                    tilesChanged_ = true;
                }
                deltas_.applied(delta);
                refresh_.screenAdvanced();
                ++counters_.deltasApplied;
                const uint64_t appliedUs = MonoClock::nowUs();
                if (onPicture)
                    onPicture(picture_,
                              Arrival{delta.frameID, f.header.captureTsUs, f.firstPacketUs,
                                      f.completedUs, appliedUs, f.data.size(), true});
                int64_t refs = 0, copies = 0;
                for (const VXDeltaRegion& r : delta.regions) {
                    refs += r.codec == VXDeltaCodec::cachedRef ? 1 : 0;
                    copies += r.codec == VXDeltaCodec::copy ? 1 : 0;
                }
                counters_.tileRefsResolved += refs;
                if (options_.deltaLog) {
                    std::string rects;
                    for (const VXDeltaRegion& r : delta.regions)
                        rects += fmt::format(" {},{},{}x{}", r.rect.x, r.rect.y, r.rect.width,
                                             r.rect.height);
                    // Times on the device's clock, as on the frame lines.
                    const auto capture = clock_.toClient(f.header.captureTsUs);
                    out_(fmt::format(
                        "delta {} base={} flags={}{} refs={} copies={} bytes={} capture_us={} "
                        "applied_us={}",
                        delta.frameID, delta.baseFrameID, delta.flags, rects, refs, copies,
                        f.data.size() + VXMediaHeader::length,
                        capture ? std::to_string(*capture) : "?", appliedUs));
                }
            } else {
                deltas_.corrupt();
                failed = true;
            }
            break;
        }
        case VXDeltaApplier::Decision::refresh:
            failed = true;
            break;
        }
        if (failed) {
            std::vector<VXPixelRect> bad;
            bad.reserve(delta.regions.size());
            for (const VXDeltaRegion& r : delta.regions)
                bad.push_back(r.rect);
            const VXRefreshAction action =
                refresh_.failed(deltas_.displayedFrameID(), delta.frameID, bad, MonoClock::nowUs());
            if (action.kind == VXRefreshAction::Kind::nack) {
                ++counters_.regionNacks;
                link_->sendDatagram(VXChannel::media, action.request.encode());
                deltas_.handledByRegionNack();
            } else if (action.kind == VXRefreshAction::Kind::wait) {
                // The request already out covers this frame too.
                deltas_.handledByRegionNack();
            }
        }
    }
    link_->sendDatagram(VXChannel::media, deltas_.ack().encode());
    checkDone();
}

void Device::focusDatagram(ByteSpan datagram) {
    auto received = focusReceiver_.push(datagram);
    if (!received) return;
    auto frame = VXFocusFrame::parse(received->payload);
    if (!frame) {
        warn_("aviso: imagem do foco " + std::to_string(received->frameID) + " recusada");
        return;
    }
    const VXFocusCanvas::Action action = focusCanvas_.receive(*frame, received->frameID);
    ++counters_.focusImages;
    static constexpr std::string_view actions[] = {"key", "piece", "ignore", "lost"};
    const bool heic = frame->codec == VXFocusFrame::Codec::heic;
    std::string line = fmt::format("focus {} key={} codec={} rect={},{},{},{} action={} bytes={}",
                                   received->frameID, frame->key ? 1 : 0, heic ? "heic" : "jpeg",
                                   frame->rect.x, frame->rect.y, frame->rect.w, frame->rect.h,
                                   actions[size_t(action.kind)], frame->image.size());
    if (options_.focusDir) {
        const std::filesystem::path file =
            *options_.focusDir /
            fmt::format("focus-{}.{}", received->frameID, heic ? "heic" : "jpg");
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(frame->image.data()),
                  std::streamsize(frame->image.size()));
        // An image asked to be kept and not kept is not what was asked for.
        if (!out.flush()) return finish(false, "não consegui gravar " + file.string());
        line += " file=" + file.string();
    }
    out_(line);
    if (focusImages_.size() >= focusImagesKept)
        focusImages_[focusImages_.size() - focusImagesKept].image = Bytes();
    focusImages_.push_back({received->frameID, frame->key, frame->codec, frame->rect,
                            received->captureTsUs, action, std::move(frame->image)});
    checkDone();
}

void Device::tick() {
    if (finished_) return;
    const uint64_t now = MonoClock::nowUs();
    scratch_.clear();
    auto nack = reassembler_.tick(now, scratch_);
    for (auto& f : scratch_) {
        assembled(f, now);
        if (f.data.capacity()) reassembler_.recycle(std::move(f.data));
    }
    scratch_.clear();
    if (finished_) return;
    if (nack) {
        ++counters_.nacks;
        if (trace_) {
            for (const auto& entry : nack->entries)
                trace(VXTraceEvent::Nack{
                    entry.frameID, uint16_t(std::min<size_t>(
                                       std::max<size_t>(entry.indices.size(), 1), UINT16_MAX))});
        }
        link_->sendDatagram(VXChannel::media, nack->encode());
    }
    sendLtrAcks();
    if (options_.frames == 0) return;
    const uint64_t rtt = repeatRttUs(queueDelay_.peek(now, now));
    // A keyframe is wanted: now when the reassembler says so, again when one asked for has not
    // come within a round trip and the margin.
    if (reassembler_.keyframeNeeded() || recovery_.overdue(now, rtt)) {
        if (recovery_.need(now, rtt)) {
            reassembler_.keyframeRequested();
            requestKeyframe(now);
        }
    }
}

uint64_t Device::repeatRttUs(int64_t queueDelayUs) const {
    return VXRecoveryRequester::repeatRttUs(
        counters_.clock ? std::optional<uint64_t>(counters_.clock->rttUs) : std::nullopt,
        queueDelayUs);
}

void Device::sendLtrAcks() {
    for (size_t at = 0; at < ltrPending_.size(); at += VXLtrAck::maxFrames) {
        const size_t n = std::min(ltrPending_.size() - at, VXLtrAck::maxFrames);
        ltrAck_.frameIDs.assign(ltrPending_.begin() + ptrdiff_t(at),
                                ltrPending_.begin() + ptrdiff_t(at + n));
        link_->sendDatagram(VXChannel::media, ltrAck_.encode());
        ++counters_.ltrAckDatagrams;
        counters_.ltrAcked += int64_t(n);
    }
    ltrPending_.clear();
}

bool Device::giveUp(const VXAssembledFrame& f, uint64_t atUs) {
    if (!options_.giveUpEverySeconds || !link_->datagrams() || f.isResync()) return false;
    const auto every = uint64_t(*options_.giveUpEverySeconds * 1e6);
    if (nextGiveUpUs_ == 0) nextGiveUpUs_ = atUs + every;
    if (atUs < nextGiveUpUs_) return false;
    nextGiveUpUs_ = atUs + every;
    ++counters_.framesGivenUp;
    waitResync_ = true;
    // As a frame whose packets never came: nothing more is decoded before a frame that restarts
    // decoding, which the next tick asks for.
    reassembler_.dropUntilResync();
    return true;
}

void Device::trace(VXTraceEvent event) {
    if (!trace_) return;
    if (auto written = trace_->write(VXTraceRecord(MonoClock::nowUs(), event)); !written) {
        warn_("aviso: rastro da sessão interrompido: " + systemErrorText(written.error()));
        trace_.reset();
    }
}

void Device::report() {
    if (finished_) return;
    const auto& s = reassembler_.stats();
    const auto [standing, peak] = queueDelay_.drainInterval();
    (void)peak;
    VXReceiverReport r;
    r.framesDecoded = uint32_t(counters_.framesDecoded);
    r.framesDropped =
        uint32_t(s.framesDroppedDeadline + s.framesDroppedNoKeyframe + s.framesSkippedByKeyframe);
    r.packetsLost = uint32_t(s.packetsMissing);
    r.jitterUs = uint32_t(jitter_.jitterUs());
    r.lastFrameID = lastFrameID_;
    r.packetsReceived = uint32_t(s.packetsReceived);
    r.packetsRecovered = uint32_t(s.packetsRecovered);
    r.queueDelayUs = uint32_t(std::max<int64_t>(standing, 0));
    r.packetsDelayed = uint32_t(s.packetsDelayed);
    ++counters_.reports;
    link_->sendDatagram(VXChannel::media, r.encode());
}

void Device::scroll(double dy) {
    queue_.sync([this, dy] {
        if (finished_ || !link_) return;
        const uint64_t now = MonoClock::nowUs();
        input_.scroll(int16_t(std::clamp(dy, -32768.0, 32767.0)), now);
        ++counters_.scrollsSent;
        const auto predicted = scrollPredictor_.predict(dy);
        scrollPredictor_.sent(dy, now);
        out_(predicted ? fmt::format("rolagem enviada: {}, prevista {:.1f} linhas", dy, *predicted)
                       : fmt::format("rolagem enviada: {}, sem previsão", dy));
    });
}

void Device::requestIDR() {
    queue_.sync([this] {
        if (finished_ || !link_) return;
        // Not requestKeyframe: with its references held the device would ask for a repair, which
        // the host may answer without an IDR.
        ++counters_.keyframeRequests;
        link_->send(VXChannel::rpc, VXRpc::requestKeyframe(nextRequestID_++, 0, true),
                    VXFrameFlags::protobuf);
    });
}

void Device::forgetTiles() {
    queue_.sync([this] {
        if (!tiles_) return;
        tiles_->removeAll();
        tilesChanged_ = true;
    });
}

size_t Device::tilesHeld() {
    return queue_.sync([this] { return tiles_ ? tiles_->count() : size_t(0); });
}

std::optional<double> Device::predictedShift(double dy) {
    return queue_.sync([this, dy] { return scrollPredictor_.predict(dy); });
}

void Device::sendInventory(bool force) {
    if (finished_ || !link_ || !tiles_ || (!force && !tilesChanged_)) return;
    tilesChanged_ = false;
    ++counters_.inventories;
    link_->send(VXChannel::rpc,
                VXRpc::tileCacheInventory(nextRequestID_++, tiles_->inventory(),
                                          uint32_t(tiles_->count()), uint32_t(VXTileKey::tileSize)),
                VXFrameFlags::protobuf);
}

void Device::saveTiles() {
    if (!tiles_ || options_.stateDir.empty()) return;
    saveTileStore(*tiles_, options_.stateDir / tileStoreFile);
}

void Device::restoreTiles() {
    if (!tiles_ || options_.stateDir.empty()) return;
    switch (restoreTileStore(*tiles_, options_.stateDir / tileStoreFile)) {
    case TileStoreRead::absent:
        return;
    case TileStoreRead::unreadable:
        return warn_("aviso: cache de tiles salvo ilegível; começando vazio");
    case TileStoreRead::restored:
        return out_("cache de tiles: " +
                    counted(int64_t(tiles_->count()), "tile restaurado", "tiles restaurados"));
    }
}

void Device::checkDone() {
    if (finished_ || !connected_) return;
    const bool videoDone =
        counters_.framesDecoded >= options_.frames && counters_.deltasApplied >= options_.deltas &&
        counters_.focusImages >= options_.focusImages && (!wantsSemantic() || semantic_.snapshot());
    if (!commands_.empty() && !commandsStarted_ && (options_.frames == 0 || havePicture_)) {
        commandsStarted_ = true;
        runCommands();
    }
    // A wait at the end of the script holds the run, for what arrives meanwhile.
    const bool inputDone = nextCommand_ >= commands_.size() && !waiting_ && !transfers_->busy() &&
                           input_.unacked() == 0 && awaitedReplies_.empty() &&
                           !input_.pointerWaits();
    // A refused request decides the run: what the pictures or the element list still lack
    // would only be waited out to the timeout (a device refused the element list gets none).
    if (inputDone && (videoDone || refusal_)) finish(true, {});
}

bool Device::wantsSemantic() const {
    return std::find(options_.capabilities.begin(), options_.capabilities.end(),
                     VXCapabilities::semanticV1) != options_.capabilities.end();
}

std::string Device::missing() const {
    if (grantRequest_) return "o host não respondeu ao pedido de rendezvous";
    if (room_ && !viaRoom_) return "rendezvous: " + room_->state().description();
    if (!connected_) return "o host não respondeu";
    if (counters_.framesDecoded < options_.frames) {
        if (!counters_.mediaSeen) return "nenhum vídeo chegou";
        return fmt::format(
            "{} de {}", counters_.framesDecoded,
            counted(options_.frames, "quadro decodificado", "quadros decodificados"));
    }
    if (counters_.deltasApplied < options_.deltas)
        return fmt::format("{} de {}", counters_.deltasApplied,
                           counted(options_.deltas, "delta aplicado", "deltas aplicados"));
    if (counters_.focusImages < options_.focusImages)
        return fmt::format("{} de {}", counters_.focusImages,
                           counted(options_.focusImages, "imagem do foco", "imagens do foco"));
    if (wantsSemantic() && !semantic_.snapshot())
        return "nenhuma lista de elementos chegou (o host manda a semântica com --semantic on, a "
               "um aparelho que pode ler pela acessibilidade, quando há uma janela em foco)";
    if (transfers_->busy()) return transfers_->waitingFor();
    if (nextCommand_ < commands_.size()) return "os comandos não terminaram";
    if (!awaitedReplies_.empty())
        return counted(int64_t(awaitedReplies_.size()), "pedido", "pedidos") +
               " sem resposta do host";
    if (input_.pointerWaits() && input_.unacked() == 0)
        return "o host não confirmou o último movimento do ponteiro (o aparelho tem controle?)";
    return counted(int64_t(input_.unacked()), "evento", "eventos") +
           " de entrada sem confirmação do host";
}

} // namespace vx::device
