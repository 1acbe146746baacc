// The host daemon's start in a fixed order, its handlers, its control answers and its way out.

#include "apps/vx-host-proto/daemon/HostDaemon.h"

#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <fmt/format.h>

#include "VXHostKit/services/HomeDirectory.h"
#include "VXHostKit/services/HostPermissions.h"
#include "VXHostKit/services/LogRetention.h"
#include "VXHostKit/streaming/HostDisplays.h"
#include "VXHostKit/streaming/LabServer.h"
#include "VXHostKit/streaming/QuicMediaServer.h"
#include "VXWire/frame/VXFrame.h"
#include "apps/vx-host-proto/console/ClientDescription.h"
#include "apps/vx-host-proto/console/Console.h"
#include "base/MonoClock.h"
#include "platform/desktop/X11FrontmostApplication.h"
#include "platform/discovery/ServiceAdvertiser.h"
#include "platform/input/X11InputSink.h"
#include "platform/process/ProgramFile.h"
#include "platform/process/SystemInfo.h"
#include "platform/sched/RealtimeComebacks.h"

namespace vx {

namespace {

sigset_t exitSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

constexpr const char* kNoScreenAdvice =
    "   Aponte DISPLAY para uma sessão X11 que aceite este usuário, ou rode num Xvfb (scripts/run "
    "faz isso), com a extensão XTEST para o toque e o teclado; depois rode de novo.";
constexpr const char* kNoXTestAdvice =
    "   Sem XTEST o aparelho vê a tela mas não controla: use um servidor X com a extensão XTEST "
    "(o Xvfb a tem por padrão) e rode de novo.";

nlohmann::json refusal(std::string_view error) {
    return {{"ok", false}, {"error", error}};
}

// Runs `work` on a thread of its own and waits for it at most `limit`: on the way out, where
// something that does not answer must not keep the process from ending.
void waitAtMost(std::chrono::milliseconds limit, std::function<void()> work) {
    auto released = std::make_shared<std::promise<void>>();
    std::future<void> done = released->get_future();
    std::thread([work = std::move(work), released] {
        work();
        released->set_value();
    }).detach();
    done.wait_for(limit);
}

} // namespace

void HostDaemon::blockExitSignals() {
    const sigset_t set = exitSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

HostDaemon::HostDaemon(DaemonSettings settings) : settings_(std::move(settings)) {
    // Holds nothing until a device connects.
    if (settings_.keepAwakeArg == "on") sleepGuard_ = std::make_unique<SleepGuard>();
}

void HostDaemon::run() {
    checkPermissions();
    followCpuLoad();
    build();
    startStreamingTask();
    // Without waiting for the streaming task: the first report may come before the banner.
    startReport();
    watchDemotions();
    watchProgramFile();
    watchSupervisor();
    installSignalHandlers();
    auto work = asio::make_work_guard(mainLoop_);
    mainLoop_.run();
    // The loop only ends through exit().
    exit(DaemonExit::listener);
}

void HostDaemon::exit(int status) {
    wayOut_.take();
    // The session's accessibility switch goes back to what it was before semantic access turned
    // it on: left on, every toolkit of the desktop would go on paying for it. Bounded, as a
    // session bus that does not answer must not keep the process from ending.
    if (modes_ && modes_->semantic)
        waitAtMost(std::chrono::milliseconds(1500), [semantic = modes_->semantic] {
            semantic->set(false);
            semantic->flush();
        });
    // The X server goes back to the nice it had: no destructor will run. Bounded: a hold being
    // taken meanwhile waits for its keeper's answer, up to two seconds for one still starting on
    // a busy computer, and a keeper puts the nice back by itself once no holder is left.
    waitAtMost(std::chrono::milliseconds(300), [] { ServerPriorityHold::releaseAll(); });
    std::fflush(stdout);
    if (metrics_) metrics_->flush();
    // Sittings and last use are saved by the registry's writer: they must reach the file.
    if (registry_) registry_->flush();
    std::fflush(stdout);
    std::fflush(stderr);
    // No destructors: other threads are still running, and nothing they hold needs closing.
    ::_exit(status);
}

void HostDaemon::fail(int status, const std::string& description) {
    std::fputs((description + "\n").c_str(), stderr);
    exit(status);
}

void HostDaemon::checkPermissions() {
    startDisplay_ = std::make_unique<XDisplayAccess::Probe>(XDisplayAccess::environmentDisplay());
    const XDisplayAccess::Probe& display = *startDisplay_;
    const std::vector<std::string> missing = HostPermissions::requestMissing(display);
    if (missing.empty()) return;
    const bool screen = HostPermissions::screenRecording(display);
    const auto why = HostPermissions::problem(display);
    // With neither, the display itself is what is missing (none set, refused, or of no use):
    // that is what to say, not permissions an X server never asks for.
    if (missing.size() == HostPermission::all().size() && why) {
        Console::line("⚠️  Sem tela para transmitir (" + *why + ").");
        Console::line(kNoScreenAdvice);
        exit(DaemonExit::noScreen);
    }
    std::string names;
    for (const std::string& name : missing)
        names += (names.empty() ? "" : ", ") + name;
    Console::line("⚠️  Permissões faltando: " + names + ".");
    // Nothing here can be granted in a settings window: the advice is what gives them on X11.
    Console::line(screen ? kNoXTestAdvice : kNoScreenAdvice);
    if (why) Console::warning(*why);
    if (!screen) exit(DaemonExit::noScreen);
}

void HostDaemon::build() {
    const DaemonSettings& s = settings_;

    stats_ = std::make_shared<StageStats>();

    auto metrics = MetricsLog::create(std::nullopt, LogRetention::standard());
    if (metrics)
        metrics_ = std::move(*metrics);
    else
        Console::line("⚠️  sem arquivo de métricas: " + metrics.error().description());

    capturer_ = std::make_unique<ScreenCapturer>();
    if (s.deltaMode != DeltaMode::off) {
        DeltaPolicy::Config policy;
        policy.maxDeltaBytes = perFrameByteBudget(s.bitrate, s.fps);
        delta_ = std::make_shared<DeltaSession>(
            s.deltaMode == DeltaMode::on ? DeltaPolicy::Mode::on : DeltaPolicy::Mode::shadow,
            DirtyRegionPlanner(DirtyRegionPlanner::Config{}), DeltaPolicy(policy),
            s.deltaCodecArg == "lzfse" ? VXDeltaCodec::lzfse : VXDeltaCodec::lz4,
            s.regionRefreshArg == "on");
    }
    if (s.deltaMode == DeltaMode::on) {
        tileCache_ = std::make_shared<TileCacheSession>(s.tileCacheArg == "on",
                                                        TileCacheSession::Config{12000, 64, 4096});
        if (s.copyRectArg == "on") scrollMode_ = std::make_shared<ScrollMode>(stats_);
    }
    // The feature modes join here, before the registry, as they come.

    // The refinement layer and its timer join with the pipeline they refine.
    maxRefineBytes_ = perFrameByteBudget(s.bitrate, s.fps);

    hostName_ = localHostName();
    identityKeyURL_ = homeDirectory() / ".vextor" / "host-identity.key";

    auto registry = DeviceRegistry::load(DeviceRegistry::defaultURL(), 120);
    if (!registry) {
        Console::line("⚠️  aparelhos: " + registry.error().description());
        exit(DaemonExit::refused);
    }
    registry_ = std::move(*registry);

    if (s.hasQuic()) {
        auto identity = VXSelfSignedIdentity::load(identityKeyURL_, hostName_);
        if (!identity) fail(DaemonExit::identity, identity.error().description());
        identity_ = std::move(*identity);
        PairingCoordinator::Config pairing;
        pairing.windowSeconds = 120;
        pairing.maxAttempts = 5;
        pairingService_ = HostPairingService::make(registry_, identity_->fingerprint(), hostName_,
                                                   s.requirePairing, pairing);
    }

    VXAuthThrottle::Config throttle;
    throttle.freeFailures = 3;
    throttle.baseDelay = 1.0;
    throttle.maxDelay = 300;
    throttle.forgetAfter = 900;
    throttle.rememberedTokens = 8;
    throttle.globalFailures = 30;
    throttle.globalWindow = 60;
    throttle.globalLockout = 60;
    throttle.maxTrackedKeys = 1024;
    authThrottle_ = std::make_shared<VXAuthThrottle>(throttle);

    // Both servers bind now, so that a port in use ends start-up before anything else runs.
    std::shared_ptr<LabServer> lab;
    if (s.hasLab()) {
        LabServer::Options options;
        options.port = s.port;
        options.tokens = s.tokens;
        options.authThrottle = authThrottle_;
        auto made = LabServer::create(std::move(options));
        if (!made)
            fail(DaemonExit::listener, "TCP " + std::to_string(s.port) + ": " + made.error());
        lab = std::move(*made);
    }
    std::shared_ptr<QuicMediaServer> quic;
    if (s.hasQuic()) {
        QuicMediaServer::Options options;
        options.port = s.port;
        options.tokens = s.tokens;
        options.keyPath = identityKeyURL_;
        options.bonjourName = hostName_;
        options.media.paceMbps = s.paceMbps;
        options.media.fps = int(std::min<int64_t>(s.fps, INT32_MAX));
        options.media.maxBitrateKbps = s.bitrate;
        options.media.rateControl = s.rateControl == "on";
        options.media.fec = s.fecMode == "on";
        options.localOnly = false;
        options.devices = pairingService_->policy();
        options.authThrottle = authThrottle_;
        options.peerToPeer = s.peerToPeerArg == "on";
        auto made = QuicMediaServer::create(std::move(options));
        if (!made) {
            const bool identityFailed =
                std::holds_alternative<VXSelfSignedIdentity::Failure>(made.error().cause);
            fail(identityFailed ? DaemonExit::identity : DaemonExit::listener,
                 identityFailed
                     ? made.error().description()
                     : "QUIC " + std::to_string(s.port) + ": " + made.error().description());
        }
        quic = std::move(*made);
        // A listener that stops for good leaves a daemon nobody can reach: end it, so that the
        // tray app starts a new one.
        quic->onListenerFailed = [this](const std::string&) {
            asio::post(mainLoop_, [this] { exit(DaemonExit::listener); });
        };
    }

    link_ = HostLink::make(std::move(lab), std::move(quic));
    grants_.set({});
    deniedInput_.set({});

    // The command line let --rendezvous through only with QUIC.
    if (s.rendezvousArg && link_->quic()) {
        rendezvous_ =
            HostRendezvous::make(*s.rendezvousArg, s.rendezvousRelayArg == "on", registry_, s.port);
        if (rendezvous_)
            rendezvous_->setOnNotice([](const std::string& text) { Console::line(text); });
        else
            Console::line("⚠️  --rendezvous: não resolvi " + *s.rendezvousArg +
                          " (use host:porta); seguindo sem rendezvous");
    }

    if (link_->quic() && pairingService_) {
        pairingService_->attach(link_->quic());
        pairingService_->onNotice = [](const std::string& text) { Console::line(text); };
        pairingService_->onPaired = [this](const DeviceRegistry::Device& d) { paired(d); };
        pairingService_->onAccessEnded = [this](const DeviceRegistry::Device& d,
                                                AccessStatus status) { accessEnded(d, status); };
        pairingService_->onRevoked = [this](const DeviceRegistry::Device& d) { revoked(d); };
    }

    tailnet_ = TailnetMonitor::create(60);
    tailnet_->start();
    if (pairingService_)
        pairingService_->qrRoutes = [tailnet = tailnet_, name = hostName_] {
            return tailnet->current().qrRoutes(name);
        };

    control_ = std::make_unique<ControlServer>(
        ControlServer::defaultPath(),
        [this](const nlohmann::json& request, ControlServer::ConnectionID connection) {
            return handleControl(request, connection);
        },
        [service = pairingService_](ControlServer::ConnectionID connection) {
            if (service) service->controlClosed(connection);
        });
    if (auto started = control_->start(); !started)
        Console::line("⚠️  " + started.error().description() +
                      " (vx-host-proto pair/devices/revoke não vão funcionar)");
    if (rendezvous_) rendezvous_->start(std::chrono::seconds(30));

    if (const auto& quicServer = link_->quic())
        quicServer->onStage = [stats = stats_](const std::string& stage, uint64_t value) {
            stats->record(stage, value);
        };

    lagProbe_.start([this](uint64_t lagUs) {
        stats_->record("process_lag", lagUs);
        if (lagUs >= ProcessLagProbe::eventLagUs) event("process_lag", {{"lag_ms", lagUs / 1000}});
    });

    auto capturedDisplay = [this] { return capturer_->displayID(); };
    focusLayer_ = FocusLayer::make({
        .capturedDisplay = capturedDisplay,
        .cursor = FocusLayer::pointerOn(capturedDisplay),
        .targetKbps =
            [this] {
                const auto& quic = link_->quic();
                return quic ? quic->targetKbps() : settings_.bitrate;
            },
        .send =
            [this](std::vector<Bytes> datagrams) {
                if (const auto& quic = link_->quic()) quic->sendFocus(std::move(datagrams));
            },
        .stats = stats_,
        .warn = [](const std::string& line) { Console::warning(line); },
    });

    inputQueue_ = std::make_unique<DispatchQueue>("vx.input");
    ThreadPriority::raise(*inputQueue_, ThreadRole::latency);
    inputAcks_ = HostInputAcks::make(*inputQueue_);
    stateQueue_ = std::make_unique<DispatchQueue>("vx.state");
    priority_ = ThreadPriority::raise(*stateQueue_, ThreadRole::latency);
    // Postponed keyframes run off the state queue, which they enter.
    keyframeQueue_ = std::make_unique<DispatchQueue>("vx.keyframe");
    const std::shared_ptr<TimerClock> keyframeClock = TimerClock::system(*keyframeQueue_);
    pipeline_ = std::make_unique<VideoPipeline>(VideoPipeline::linkOf(link_), *stateQueue_,
                                                keyframeClock, stats_);
    pipeline_->setDeltaSession(delta_);
    pipeline_->setTileCache(tileCache_);
    pipeline_->setScrollMode(scrollMode_);
    if (s.deltaMode == DeltaMode::on && s.refineArg == "on") {
        refineQueue_ = std::make_unique<DispatchQueue>("vx.refine");
        // The captured screen's own display: that is where the device's user looks.
        const char* display = std::getenv("DISPLAY");
        std::shared_ptr<FrontmostApplication> frontmost =
            X11FrontmostApplication::open(display ? display : "");
        refine_ = std::make_shared<RefineMode>(RefineMode::Parts{
            .pipeline = *pipeline_,
            .clock = keyframeClock,
            .maxRefineBytes = maxRefineBytes_,
            .progressive = s.progressiveArg == "on",
            .frontmost = [frontmost]() -> std::optional<std::string> {
                return frontmost ? frontmost->windowClass() : std::nullopt;
            },
            .pointer = RefineMode::pointerReader([this] { return capturer_->displayID(); }),
            .viewportCentre = [focus = focusLayer_]() -> std::optional<RefineMode::DisplayPoint> {
                const auto v = focus->clientViewport();
                if (!v) return std::nullopt;
                return RefineMode::DisplayPoint{uint16_t(v->x + v->w / 2),
                                                uint16_t(v->y + v->h / 2)};
            },
            .targetKbps =
                [this] {
                    const auto& quic = link_->quic();
                    return quic ? quic->targetKbps() : settings_.bitrate;
                },
            .usedKbps =
                [focus = focusLayer_](int64_t target) {
                    return focus->focusActive() ? FocusBudget{}.split(target, true).focus : 0;
                },
            // Until the thermal mode exists, nothing holds background media back.
            .extrasAllowed = nullptr,
        });
        pipeline_->setRefiner(refine_);
        refine_->start(*refineQueue_);
    }
    auto eventSink = [this](std::string_view name, nlohmann::json fields) {
        event(name, std::move(fields));
    };
    keyframes_ =
        std::make_unique<KeyframeControl>(*pipeline_, keyframeClock, s.bitrate, eventSink,
                                          [](const std::string& text) { Console::line(text); });

    if (const auto& quicServer = link_->quic()) {
        quicServer->onStall = [this, quic = quicServer.get()](bool stalled) {
            keyframes_->handleStall(stalled, stalled ? 0 : quic->lastStallMs());
        };
        quicServer->onLtrAck = [this](const std::vector<uint32_t>& frameIDs) {
            keyframes_->ltrAcknowledged(frameIDs);
        };
        quicServer->onRateDecision = [this](const RateController::Decision& decision) {
            keyframes_->rateDecision(decision);
        };
        quicServer->onDeltaAck = [this](const VXDeltaAck& ack) {
            keyframes_->deltaAcknowledged(ack);
        };
        quicServer->onRegionNack = [this](const VXRegionNack& nack) {
            keyframes_->regionNack(nack);
        };
        quicServer->onCacheMiss = [this](const VXCacheMiss& miss) { keyframes_->cacheMiss(miss); };
    }
    // Synthetic input needs XTEST; without it the host is only watched.
    if (auto sink = X11InputSink::connect()) inputSink_ = std::move(*sink);

    inputAcks_->send = [link = link_](Bytes ack) {
        link->send(VXChannel::inputCritical, std::move(ack), VXFrameFlags::protobuf);
    };
    inputAcks_->cursor = [this]() -> std::optional<HostInputAcks::Cursor> {
        if (!injector_) return std::nullopt;
        const InputInjector::CursorReport c = injector_->cursorOnDisplay();
        if (c.widthPt == 0) return std::nullopt;
        return HostInputAcks::Cursor{c.x, c.y, c.widthPt, c.heightPt};
    };

    buildFeatureModes();
    auto captured = [this] { return capturer_->displayID(); };
    keyframes_->focusActive = [focus = focusLayer_] { return focus->focusActive(); };

    auto wallClock = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    session_ = std::make_unique<DeviceSession>(SessionParts{
        .link = link_,
        .registry = registry_,
        .pairingService = pairingService_,
        .grants = grants_,
        .deniedInput = deniedInput_,
        .inputQueue = *inputQueue_,
        .inputAcks = inputAcks_,
        .injector = injector_,
        .sleepGuard = sleepGuard_.get(),
        .pipeline = *pipeline_,
        .keyframes = *keyframes_,
        .capturedDisplay = captured,
        .startStreaming =
            [this](std::optional<uint32_t> displayID) {
                std::thread([this, displayID] { (void)switchStreaming(displayID); }).detach();
            },
        .event = eventSink,
        .wallClock = wallClock,
        .modes = modes_.get(),
        .focus = focusLayer_,
        .refine = refine_,
    });
    dispatch_ = std::make_unique<MessageDispatch>(MessageDispatch::Parts{
        .link = link_,
        .grants = grants_,
        .deniedInput = deniedInput_,
        .inputQueue = *inputQueue_,
        .inputAcks = inputAcks_,
        .injector = injector_,
        .stats = stats_,
        .keyframes = *keyframes_,
        .session = *session_,
        .capturedDisplay = captured,
        .startStreaming =
            [this](std::optional<uint32_t> displayID) { return switchStreaming(displayID); },
        .event = eventSink,
        .delta = delta_,
        .rendezvous = rendezvous_,
        .pipeline = pipeline_.get(),
        .modes = modes_.get(),
        .metrics = metrics_.get(),
        .quic = link_->quic(),
        .utility = utilityQueue_.get(),
        .focus = focusLayer_,
        .focusOn = settings_.focusArg == "on",
        .refine = refine_,
    });
    dispatch_->agentsForward = [agents = modes_->agents.get()](Bytes payload) {
        agents->forward(payload);
    };
    link_->onFrame = [this](VXFrame frame) { dispatch_->frame(std::move(frame)); };
    link_->onClientConnected = [this](HostLink::Transport transport, const std::string& path) {
        session_->connected(transport, path);
    };
    link_->onClientDisconnected = [this] { session_->disconnected(); };
    displaysQueue_ = std::make_unique<DispatchQueue>("vx.displays");
    HostDisplays::observeChanges(*displaysQueue_, [this] { session_->displaysChanged(); });

    capturer_->stats = stats_.get();
    capturer_->onFrame = [pipeline = pipeline_.get()](const ScreenCapturer::Frame& frame) {
        pipeline->captured(frame);
    };
    capturer_->onStop = [this](std::optional<DomainError> error) {
        Console::line("captura parou: " + (error && !error->description.empty()
                                               ? error->description
                                               : "o servidor X encerrou a captura"));
        // Off the capture queue: starting again, and stopping, both wait for it.
        std::thread([this] { captureStopped(); }).detach();
    };
}

void HostDaemon::captureStopped() {
    // A display that is still there (another monitor layout) is captured again; a device keeps
    // its session and gets the new picture. A start that runs now may have begun before the
    // capture ended, its new capture may be the one that ended, or it may fail on the same lost
    // server: its outcome says nothing of this capture, which starts again after it.
    auto restarted = startStreaming(std::nullopt, Turn::wait);
    if (!restarted) screenLost(restarted.error());
}

std::expected<void, DomainError> HostDaemon::switchStreaming(std::optional<uint32_t> displayID) {
    auto started = startStreaming(displayID, Turn::giveWay);
    // A capture that cannot start has left nothing running: the main display was the last one
    // to try. An encoder that cannot start leaves the capture going with the encoder before it.
    if (!started && !displayID && started.error().domain == "vx.capture")
        screenLost(started.error());
    return started;
}

void HostDaemon::screenLost(const DomainError& why) {
    wayOut_.take();
    Console::line("falha ao retomar a captura: " + why.description);
    // Serving on would show every device the last picture as if it were live and drop its input:
    // the devices are told the session ended, and a supervisor sees why the daemon stopped.
    closeLinks();
    control_->stop();
    exit(DaemonExit::noScreen);
}

void HostDaemon::closeLinks() {
    if (!link_) return;
    // Bounded: a server queue that does not answer must not keep the process from ending.
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> done = closed->get_future();
    std::thread([link = link_, closed] {
        if (link->quic()) link->quic()->stop();
        if (link->tcp()) link->tcp()->stop();
        closed->set_value();
    }).detach();
    done.wait_for(std::chrono::milliseconds(500));
}

void HostDaemon::startStreamingTask() {
    std::thread([this] {
        // A display change at start-up may begin a start of its own: this one comes after it.
        if (auto started = startStreaming(std::nullopt, Turn::wait); !started) {
            Console::line("falha ao iniciar: " + started.error().description);
            exit(DaemonExit::noScreen);
        }
        // The capture holds the display now.
        startDisplay_.reset();
        const ScreenCapturer::PixelSize size = capturer_->pixelSize();
        // No device connects before there is a picture to send.
        link_->start();
        const uint32_t captured = capturer_->displayID();
        const std::vector<VXDisplay> displays = HostDisplays::list(captured);
        if (metrics_) metrics_->write("config", configRecord(size.width, size.height, displays));
        // The tailnet tool's first answer names the host on the tailnet; a slow tool leaves the
        // row with what the interfaces say.
        const HostRoutes routes = tailnet_->waitFirst(std::chrono::milliseconds(2500));
        std::string banner;
        for (const std::string& row :
             startBanner(size.width, size.height, displays, captured, routes))
            banner += (banner.empty() ? "" : "\n") + row;
        Console::line(banner);
        // After the banner, so that the operator reads how to reach the host first.
        if (pairingService_ && settings_.openPairingAtStart) pairingService_->openWindow();
    }).detach();
}

std::expected<void, DomainError> HostDaemon::startStreaming(std::optional<uint32_t> displayID,
                                                            Turn turn) {
    std::unique_lock<std::mutex> held(startTurn_, std::defer_lock);
    if (turn == Turn::wait)
        held.lock();
    else if (!held.try_lock())
        return {};

    capturer_->stop();
    pipeline_->captureRestarting();
    if (delta_) delta_->reset(false);

    ScreenCapturer::Config config;
    config.fps = settings_.fps;
    // The device draws the pointer while the overlay is on.
    config.showsCursor = !modes_->cursor->active();
    config.scale = settings_.scale;
    config.queueDepth = 3;
    config.audio = settings_.audioArg == "on";
    if (auto started = capturer_->start(config, displayID); !started)
        return std::unexpected(started.error());
    const ScreenCapturer::PixelSize size = capturer_->pixelSize();
    auto encoder = makeEncoder(size.width, size.height);
    if (!encoder) return std::unexpected(encoder.error());
    pipeline_->setEncoder(std::move(*encoder));

    const uint32_t id = capturer_->displayID();
    inputQueue_->sync([&] {
        if (injector_)
            injector_->switchDisplay(id);
        else if (inputSink_)
            injector_ = std::make_unique<InputInjector>(id, inputSink_);
        inputAcks_->displayChanged();
    });

    Console::line(fmt::format("🖥  transmitindo {} ({}): {}x{}", displayName(id), id, size.width,
                              size.height));
    event("display", {{"display_id", id}, {"width", size.width}, {"height", size.height}});
    session_->sendDisplayList();
    return {};
}

std::expected<std::shared_ptr<VideoPipeline::Encoder>, DomainError>
HostDaemon::makeEncoder(int64_t width, int64_t height) {
    const auto& quic = link_->quic();
    H264Encoder::Config config(width, height);
    config.fps = settings_.fps;
    config.bitrateKbps = quic && link_->active() == HostLink::Transport::quic ? quic->targetKbps()
                                                                              : settings_.bitrate;
    config.keyframeIntervalSeconds = 10;
    config.enableLTR = true;
    // Blank pictures only for an encoder made while nobody watches: a device that connects
    // during them finds its first pictures behind one blank one at most, and its later ones on
    // memory already touched.
    config.warm = !link_->active();
    auto made = H264Encoder::create(config);
    if (!made) return std::unexpected(made.error());
    std::unique_ptr<H264Encoder> encoder = std::move(*made);
    // Nobody watches yet, and nobody comes before the encoder is handed over: a device that
    // connected during the warming cut it short, and the first pictures of its session, a
    // change each on a still screen, took the fresh memory in its place (each of the first 17
    // changes some 5 ms slower on an idle computer). Bounded, for a computer too busy to warm.
    if (config.warm) encoder->waitWarm(std::chrono::seconds(2));
    if (delta_ && delta_->mode() == DeltaPolicy::Mode::on) {
        // Encodes every picture again, only to tell the delta session what H.264 would cost.
        H264Encoder::Config estimating = config;
        estimating.enableLTR = false;
        // Its pictures are never shown, and the delta budget weighs a delta against what its
        // frames cost after a first picture coded at the plain rate.
        estimating.sharpFirstPicture = false;
        std::shared_ptr<VideoPipeline::Encoder> estimator;
        if (auto made = H264Encoder::create(estimating)) {
            (*made)->onOutput = [delta = delta_](H264Encoder::Output output) {
                delta->observeH264(int64_t(output.annexB.size()), output.keyframe);
            };
            estimator = VideoPipeline::encoderOf(std::move(*made));
        }
        pipeline_->setEstimator(std::move(estimator));
    }
    encoder->setKeyframeBudgetBytes(VideoPipeline::keyframeBudgetBytes(
        settings_.fps, quic ? quic->maxPaceMbps() : settings_.paceMbps));
    encoder->onOutput = [pipeline = pipeline_.get()](H264Encoder::Output output) {
        pipeline->encoderOutput(std::move(output));
    };
    return VideoPipeline::encoderOf(std::move(encoder));
}

std::string HostDaemon::displayName(uint32_t displayID) const {
    return HostDisplays::name(displayID);
}

int64_t HostDaemon::pairedDevices() const {
    int64_t devices = 0;
    for (const DeviceRegistry::Device& d : registry_->all())
        if (!d.revoked) ++devices;
    return devices;
}

nlohmann::json HostDaemon::configRecord(int64_t width, int64_t height,
                                        const std::vector<VXDisplay>& displays) const {
    const DaemonSettings& s = settings_;
    nlohmann::json transports = nlohmann::json::array();
    if (s.hasLab()) transports.push_back("tcp");
    if (link_->quic()) transports.push_back("quic");
    return {
        {"width", width},
        {"height", height},
        {"fps", s.fps},
        {"bitrate_kbps", s.bitrate},
        {"scale", s.scale},
        {"port", s.port},
        {"codec", "h264"},
        {"mac_model", SystemInfo::machineModel()},
        {"cpu", SystemInfo::cpuBrand()},
        {"macos", SystemInfo::osVersion()},
        {"low_power_mode", SystemInfo::lowPowerMode()},
        {"displays", displays.size()},
        {"transports", std::move(transports)},
        {"pace_mbps", s.paceMbps},
        {"rate_control", s.rateControl},
        {"fec", s.fecMode},
        {"delta", s.deltaArg},
        {"delta_codec", s.deltaCodecArg},
        {"region_refresh", s.regionRefreshArg},
        {"tile_cache", s.tileCacheArg},
        {"cursor_overlay", s.cursorOverlayArg},
        {"focus", s.focusArg},
        {"refine", s.refineArg},
        {"copy_rect", s.copyRectArg},
        {"semantic", s.semanticArg},
        {"progressive", s.progressiveArg},
        {"p2p", s.peerToPeerArg},
        {"require_pairing", s.requirePairing},
        {"paired_devices", pairedDevices()},
    };
}

std::vector<std::string> HostDaemon::startBanner(int64_t width, int64_t height,
                                                 const std::vector<VXDisplay>& displays,
                                                 uint32_t captured,
                                                 const HostRoutes& routes) const {
    const DaemonSettings& s = settings_;
    std::vector<std::string> rows;
    rows.push_back(
        fmt::format("🖥  vx-host-proto: {}x{} @ {} fps, {} kbps, H.264 x264 low-latency", width,
                    height, s.fps, s.bitrate));
    std::string screens;
    for (const VXDisplay& d : displays)
        screens +=
            (screens.empty() ? "" : ", ") + d.name + (d.id == captured ? " (transmitindo)" : "");
    rows.push_back("   telas: " + screens);
    if (const auto& quic = link_->quic()) {
        // The ceiling is finite and positive after the command line; one too large for a whole
        // 64-bit number is still written whole, without a fraction.
        const double pace = std::trunc(s.paceMbps);
        const std::string paceText =
            pace < 9.2e18 ? std::to_string(int64_t(pace)) : fmt::format("{:.0f}", pace);
        rows.push_back(fmt::format("   QUIC/UDP {} (mDNS _vxlab._udp), criptografado · pacing "
                                   "até {} Mbps · controle de taxa {} · chave do host {}",
                                   s.port, paceText, s.rateControl, quic->fingerprintShort()));
    }
    if (s.hasLab())
        rows.push_back(fmt::format(
            "   TCP {} (mDNS _vxlab._tcp), sem criptografia — só para comparar", s.port));
    rows.push_back("   rotas: " + routes.summary());
    if (s.deltaMode == DeltaMode::shadow) {
        rows.push_back("   delta por regiões: SOMBRA (mede o que o delta mandaria; manda H.264), "
                       "codec " +
                       s.deltaCodecArg);
    } else if (s.deltaMode == DeltaMode::on) {
        rows.push_back(
            "   delta por regiões: LIGADO para cliente com media.delta.v1 (só QUIC), codec " +
            s.deltaCodecArg +
            (s.regionRefreshArg == "on" ? " · refresh seletivo LIGADO (media.region_refresh.v1)"
                                        : "") +
            (s.tileCacheArg == "on" ? " · cache de tiles LIGADO (media.tile_cache.v1)" : ""));
    }
    if (rendezvous_)
        rows.push_back(fmt::format("   rendezvous: {} · {} aparelho(s) na sala · relay {} (só "
                                   "aparelho pareado, como par de fora)",
                                   rendezvous_->serverText(), rendezvous_->deviceCount(),
                                   rendezvous_->relay() ? "ligado" : "desligado"));
    if (pairingService_)
        rows.push_back(fmt::format("   aparelhos pareados: {} · parear um novo: vx-host-proto pair "
                                   "--qr · convidar: vx-host-proto invite · lista: vx-host-proto "
                                   "devices",
                                   pairedDevices()));
    if (s.requirePairing) {
        rows.push_back(
            "   token de laboratório: DESLIGADO (--require-pairing: só aparelho pareado)");
    } else {
        // Printed in clear only when typed or made up here, so that the operator can type it on
        // the device; a file's token stays in its file.
        rows.push_back("   token de casa (só da rede local): " +
                       (s.lanTokenFile ? "do arquivo " + *s.lanTokenFile : s.lanToken));
        rows.push_back("   token remoto (tailnet): " +
                       (s.remoteTokenFile ? "do arquivo " + *s.remoteTokenFile
                                          : std::string("desligado — de fora da rede local "
                                                        "ninguém entra")));
    }
    rows.push_back("   ⚠️  LAN de laboratório ou tailnet própria apenas.");
    rows.push_back("   métricas: " +
                   (metrics_ ? metrics_->url().string() : std::string("desligadas")));
    rows.push_back("   prioridade: " +
                   ThreadPriority::describe(priority_, capturer_->serverPriority(), followsLoad_));
    return rows;
}

void HostDaemon::installSignalHandlers() {
    const sigset_t set = exitSignals();
    signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd_ < 0) {
        // Without the descriptor the signals would stay blocked for good: let them end the
        // process the usual way instead.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    auto descriptor = std::make_shared<asio::posix::stream_descriptor>(mainLoop_, signalFd_);
    auto buffer = std::make_shared<signalfd_siginfo>();
    descriptor->async_read_some(asio::buffer(buffer.get(), sizeof *buffer),
                                [this, descriptor, buffer](const asio::error_code& error, size_t) {
                                    if (!error) shutdown();
                                });
}

void HostDaemon::followCpuLoad() {
    // Another account in place of the kernel's, for the tests.
    const char* path = std::getenv("VX_CPU_STAT");
    const std::string file = path && *path ? path : "/proc/stat";
    const std::optional<CpuTimes> first = CpuTimes::read(file);
    // Without the account, the threads keep what they were given.
    if (!first) return;
    auto governor = std::make_shared<LoadGovernor>(*first, MonoClock::nowUs());
    auto timer = std::make_shared<asio::steady_timer>(mainLoop_);
    auto next = std::make_shared<std::function<void()>>();
    // Often enough that a load that arrives is met within a few pictures.
    *next = [this, timer, governor, next, file] {
        timer->expires_after(std::chrono::milliseconds(250));
        timer->async_wait([this, timer, governor, next, file](const asio::error_code& error) {
            if (error) return;
            if (const std::optional<CpuTimes> reading = CpuTimes::read(file)) {
                const bool contended = governor->observe(*reading, MonoClock::nowUs());
                ThreadPriority::setContended(contended);
                // The X server's share of the capture follows the same load (the capturer acts
                // only on a change).
                if (capturer_) capturer_->setServerRaised(contended);
            }
            (*next)();
        });
    };
    (*next)();
    followsLoad_ = true;
}

void HostDaemon::watchProgramFile() {
    auto program = std::make_shared<ProgramFile>(ProgramFile::self());
    auto timer = std::make_shared<asio::steady_timer>(mainLoop_);
    auto next = std::make_shared<std::function<void()>>();
    auto told = std::make_shared<bool>(false);
    *next = [this, timer, program, next, told] {
        timer->expires_after(std::chrono::seconds(2));
        timer->async_wait([this, timer, program, next, told](const asio::error_code& error) {
            if (error) return;
            switch (program->state()) {
            case ProgramFile::State::removed:
                // The package was removed: a host that went on from the files that are gone
                // would serve devices nobody could stop or update any more.
                Console::line("📦 o vx-host-proto foi removido deste computador");
                shutdown();
                return;
            case ProgramFile::State::replaced:
                if (!*told)
                    Console::warning("o vx-host-proto foi atualizado; reinicie o host para "
                                     "usar a versão nova");
                *told = true;
                break;
            case ProgramFile::State::same:
                break;
            }
            (*next)();
        });
    };
    (*next)();
}

void HostDaemon::watchSupervisor() {
    const char* log = std::getenv("VX_HOST_LOG");
    struct stat out {};
    if (!log || !*log || ::fstat(STDOUT_FILENO, &out) != 0 || !S_ISFIFO(out.st_mode)) return;
    // A line written after the app's end and before the next look would otherwise end the host
    // on SIGPIPE, without a word.
    std::signal(SIGPIPE, SIG_IGN);
    auto path = std::make_shared<std::string>(log);
    auto timer = std::make_shared<asio::steady_timer>(mainLoop_);
    auto next = std::make_shared<std::function<void()>>();
    *next = [this, timer, path, next] {
        timer->expires_after(std::chrono::seconds(1));
        timer->async_wait([this, timer, path, next](const asio::error_code& error) {
            if (error) return;
            // The write end of a pipe that no one reads any more reports an error.
            pollfd output{STDOUT_FILENO, 0, 0};
            if (::poll(&output, 1, 0) != 1 || !(output.revents & POLLERR)) {
                (*next)();
                return;
            }
            // From here on the host's lines, its last ones included, go to the log directly.
            std::fflush(stdout);
            std::clearerr(stdout);
            std::fflush(stderr);
            const int file = ::open(path->c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
            if (file >= 0) {
                ::dup2(file, STDOUT_FILENO);
                ::dup2(file, STDERR_FILENO);
                ::close(file);
            }
            Console::line("⚠️  o vx-host-menu, que supervisionava este host, sumiu e ninguém lê "
                          "mais a saída do host: o host termina");
            shutdown();
        });
    };
    (*next)();
}

void HostDaemon::watchDemotions() {
    const int events = ThreadPriority::demotionEvents();
    if (events < 0) return;
    auto descriptor = std::make_shared<asio::posix::stream_descriptor>(mainLoop_, ::dup(events));
    // The comebacks run on the utility queue: putting a thread back waits for it to sleep.
    auto comebacks = RealtimeComebacks::make(TimerClock::system(*utilityQueue_));
    comebacks->returned = [this](const std::string& name) {
        Console::line("   " + name + " voltou ao tempo real");
        event("realtime_restored", {{"thread", name}});
    };
    auto count = std::make_shared<uint64_t>();
    auto wait = std::make_shared<std::function<void()>>();
    *wait = [this, descriptor, comebacks, count, wait] {
        descriptor->async_read_some(
            asio::buffer(count.get(), sizeof *count),
            [this, descriptor, comebacks, count, wait](const asio::error_code& error, size_t) {
                if (error) return;
                for (const ThreadPriority::Demotion& d : ThreadPriority::takeDemotions()) {
                    Console::warning(fmt::format(
                        "{} saiu do tempo real: rodou {} ms de CPU sem pausa (RLIMIT_RTTIME); "
                        "{}",
                        d.thread, ThreadPriority::realtimeSoftLimitUs() / 1000,
                        d.final ? fmt::format("fica na classe normal ({}ª vez)", d.times)
                                : fmt::format("segue na classe normal e volta em {} s",
                                              ThreadPriority::kComebackUs / 1'000'000)));
                    event("realtime_demoted",
                          {{"thread", d.thread}, {"times", d.times}, {"final", d.final}});
                    if (!d.final) utilityQueue_->async([comebacks] { comebacks->demoted(); });
                }
                (*wait)();
            });
    };
    (*wait)();
}

void HostDaemon::shutdown() {
    wayOut_.take();
    Console::last("\n👋 saindo — soltando teclas/botões");
    inputQueue_->sync([this] {
        if (injector_) injector_->releaseAll();
    });
    // Each device hears that the session ended now, not after its idle timeout.
    closeLinks();
    control_->stop();
    exit(DaemonExit::signalled);
}

void HostDaemon::event(std::string_view name, nlohmann::json fields) {
    if (!metrics_) return;
    fields["event"] = name;
    metrics_->write("event", std::move(fields));
}

void HostDaemon::paired(const DeviceRegistry::Device& device) {
    std::string labels;
    nlohmann::json names = nlohmann::json::array();
    for (HostCapability capability : device.capabilities) {
        labels += (labels.empty() ? "" : ", ") + std::string(label(capability));
        names.push_back(rawValue(capability));
    }
    Console::line("✅ " + device.name + " (" + device.shortID() + ") pareado: " + labels);
    event("device_paired", {{"device", device.shortID()}, {"capabilities", std::move(names)}});
}

void HostDaemon::accessEnded(const DeviceRegistry::Device& device, AccessStatus status) {
    Console::line("⏰ " + device.name + " (" + device.shortID() + "): acesso " +
                  std::string(label(status)) + "; sessão encerrada");
    event("device_access_ended", {{"device", device.shortID()}, {"status", rawValue(status)}});
    if (rendezvous_) rendezvous_->revoke(device.id);
}

void HostDaemon::revoked(const DeviceRegistry::Device& device) {
    Console::line("⛔️ " + device.name + " (" + device.shortID() + ") revogado");
    event("device_revoked", {{"device", device.shortID()}});
    if (rendezvous_) rendezvous_->revoke(device.id);
    // Only the connected device has a session to drop; for any other this does nothing.
    if (const auto& quic = link_->quic()) quic->disconnect(device.id, VXDenial::deviceUnknown);
}

nlohmann::json HostDaemon::handleControl(const nlohmann::json& request,
                                         ControlServer::ConnectionID connection) {
    if (pairingService_)
        if (auto reply = pairingService_->handleControl(request, connection))
            return std::move(*reply);
    const auto cmd = request.is_object() ? request.find("cmd") : request.end();
    if (cmd == request.end() || !cmd->is_string()) return refusal("comando desconhecido");
    const auto& name = cmd->get_ref<const std::string&>();
    if (name == "session.disconnect") return disconnectSession();
    if (name == "status") return status();
    return refusal("comando desconhecido");
}

nlohmann::json HostDaemon::disconnectSession() {
    // Described before it goes.
    const std::string who = describeClient(link_->activeIdentity());
    if (!link_->disconnectActive()) return refusal("nenhum aparelho conectado");
    Console::line("⏏️  sessão de " + who + " encerrada pelo dono do computador");
    event("session_closed_by_host");
    return {{"ok", true}};
}

nlohmann::json HostDaemon::status() const {
    const auto& quic = link_->quic();
    const int64_t devices = pairedDevices();
    nlohmann::json reply{
        {"ok", true},
        {"host", hostName_},
        {"port", settings_.port},
        {"require_pairing", settings_.requirePairing},
        {"fingerprint", quic ? quic->fingerprintShort() : "—"},
        {"permissions",
         {{"screen_recording", HostPermissions::screenRecording()},
          {"accessibility", HostPermissions::accessibility()}}},
        {"devices", devices},
    };
    reply["routes"] = tailnet_->current().json();
    if (pairingService_)
        reply["pairing"] = HostPairingService::json(
            pairingService_->coordinator().snapshot(pairingService_->now()));
    if (const auto active = link_->active())
        reply["client"] = describeClient(link_->activeIdentity()) + " por " +
                          (*active == HostLink::Transport::quic ? "QUIC" : "TCP");
    if (rendezvous_) {
        nlohmann::json rooms{{"server", rendezvous_->serverText()},
                             {"relay", rendezvous_->relay()}};
        // The rooms' own figures win over the two settings.
        for (const auto& [key, value] : rendezvous_->snapshot())
            rooms[key] = value;
        reply["rendezvous"] = std::move(rooms);
    }
    return reply;
}

} // namespace vx
