/*
 * Holds the state the tray app shows: it starts and watches the daemon through a supervisor, polls
 * it over the control path, and turns its replies, exits and output lines into values for the
 * windows. Requests to the daemon run on the lane's queue; their results, like the supervisor's
 * callbacks, come back through the executor's main() and reach the model by a weak pointer.
 * Settings are read at construction, saved by their setters, and gathered into a launch
 * configuration by startHost(), so a changed one counts from the next start. After changing state,
 * methods call changed() to have the windows redrawn.
 */
#include "apps/vx-host-menu/model/HostMenuModel.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "VXHostKit/services/ControlClient.h"
#include "VXHostKit/services/ControlServer.h"
#include "VXHostKit/services/HomeDirectory.h"
#include "VXHostKit/services/WakeOnLAN.h"
#include "apps/vx-host-menu/model/SettingsFile.h"
#include "base/InternetDate.h"
#include "base/Text.h"

#ifndef VX_MENU_APP_VERSION
#define VX_MENU_APP_VERSION ""
#endif
#ifndef VX_MENU_GIT_COMMIT
#define VX_MENU_GIT_COMMIT ""
#endif
#ifndef VX_MENU_LATEST_VERSION_LINK
#define VX_MENU_LATEST_VERSION_LINK ""
#endif
#ifndef VX_MENU_IPHONE_APP_LINK
#define VX_MENU_IPHONE_APP_LINK ""
#endif

namespace vx {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Delta = HostLaunchConfig::Delta;
using Feature = HostLaunchConfig::Feature;

namespace {

// Null stands for a missing key and for an `object` that is no JSON object, so callers need not
// check the shape first. The pointer aims into `object` and must not outlive it.
const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> textAt(const json& object, const char* key) {
    const json* v = member(object, key);
    // A value of another type reads as absent. Asking the library for a string without this check
    // would throw on a reply of an unexpected shape.
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

std::optional<bool> boolAt(const json& object, const char* key) {
    const json* v = member(object, key);
    if (v && v->is_boolean()) return v->get<bool>();
    return std::nullopt;
}

std::optional<int64_t> integerAt(const json& object, const char* key) {
    const json* v = member(object, key);
    if (v && v->is_number_integer()) {
        if (v->is_number_unsigned()) {
            const uint64_t u = v->get<uint64_t>();
            // The library keeps unsigned numbers apart from signed ones. One above INT64_MAX would
            // turn negative in the cast below, so it reads as absent instead.
            if (u > uint64_t(INT64_MAX)) return std::nullopt;
            return int64_t(u);
        }
        return v->get<int64_t>();
    }
    return std::nullopt;
}

std::vector<std::string> textsAt(const json& object, const char* key) {
    std::vector<std::string> out;
    const json* v = member(object, key);
    if (!v || !v->is_array()) return out;
    // Items that are not strings are left out; the others keep their order.
    for (const auto& item : *v)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

std::optional<json> asReply(std::expected<json, ControlFailure> reply) {
    // The reason of the failure is dropped here: a refresh needs to know only that no answer came.
    // Commands keep theirs, for applyCommandReply() to show.
    if (!reply) return std::nullopt;
    return std::move(*reply);
}

json capabilityNames(HostCapabilitySet grant) {
    json names = json::array();
    for (HostCapability c : grant)
        names.push_back(std::string(rawValue(c)));
    return names;
}

std::string localHostName() {
    // Zeroed, and filled with one byte less than its size, so that a name cut by the system still
    // ends in a zero.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || !*name) return "computador";
    return name;
}

/// Whether this computer lets a program take `port`, as the daemon takes it (every address,
/// TCP reusing a port in TIME_WAIT as its listener does).
bool portFreeHere(const HostMenuModel::Port& port) {
    const int fd = ::socket(AF_INET, (port.tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return true; // cannot tell: the daemon's own try will
    if (port.tcp) {
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port.number);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // Only "address in use" counts as taken. Another failure, such as having no right to a low
    // port, reads as free and is left for the daemon to report. errno is read before close(),
    // which may change it.
    const bool free =
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ||
        errno != EADDRINUSE;
    ::close(fd);
    return free;
}

/// The number right after `prefix` in `line`, when one follows.
std::optional<uint16_t> numberAfter(std::string_view line, std::string_view prefix) {
    // Only the first place where `prefix` stands is looked at, even when no digit follows it
    // there.
    const size_t at = line.find(prefix);
    if (at == std::string_view::npos) return std::nullopt;
    uint32_t n = 0;
    size_t i = at + prefix.size();
    const size_t start = i;
    // Six digits are enough to see that a number passes 65535 and too few to overflow `n`:
    // "47000:" gives 47000, while 70000 or 470001 give nothing.
    while (i < line.size() && line[i] >= '0' && line[i] <= '9' && i - start < 6)
        n = n * 10 + uint32_t(line[i++] - '0');
    if (i == start || n == 0 || n > 65535) return std::nullopt;
    return uint16_t(n);
}

} // namespace

// MARK: Pending and Device

HostMenuModel::Pending HostMenuModel::Pending::fromJSON(const json& object) {
    // Missing or mistyped keys leave the request unconfirmed, unapproved and without a code.
    // approve() needs the code and approveInvite() the invite mark, so an incomplete object cannot
    // be approved by either.
    Pending p;
    if (auto v = textAt(object, "name")) p.name = std::move(*v);
    if (auto v = textAt(object, "device")) p.device = std::move(*v);
    p.code = textAt(object, "code");
    p.deviceConfirmed = boolAt(object, "device_confirmed").value_or(false);
    p.hostApproved = boolAt(object, "host_approved").value_or(false);
    p.invite = boolAt(object, "invite").value_or(false);
    p.capabilities = textsAt(object, "capabilities");
    return p;
}

HostMenuModel::Device HostMenuModel::Device::fromJSON(const json& object) {
    Device d;
    if (auto v = textAt(object, "id")) d.id = std::move(*v);
    if (auto v = textAt(object, "short_id")) d.shortID = std::move(*v);
    if (auto v = textAt(object, "name")) d.name = std::move(*v);
    d.capabilities = textsAt(object, "capabilities");
    d.revoked = boolAt(object, "revoked").value_or(false);
    d.lastUsed = textAt(object, "last_used_at");
    // A profile or status whose name this app does not know reads as full or active; an absent key
    // leaves the member's own default.
    if (auto v = textAt(object, "profile"))
        d.profile = accessProfile(*v).value_or(AccessProfile::full);
    if (auto v = textAt(object, "status"))
        d.status = accessStatus(*v).value_or(AccessStatus::active);
    if (auto v = textAt(object, "expires_at")) d.expiresAt = parseInternetDate(*v);
    // Without a session limit the optional stays empty, and accessLine() then leaves the sessions
    // out altogether.
    d.sessionLimit = integerAt(object, "session_limit");
    d.sessionsUsed = integerAt(object, "sessions_used").value_or(0);
    return d;
}

std::string HostMenuModel::Device::shortDate(int64_t unixSeconds) {
    const std::time_t t = std::time_t(unixSeconds);
    std::tm tm{};
    // A time that cannot be expressed as a local date gives an empty text.
    if (!localtime_r(&t, &tm)) return {};
    // Day before month, in local time. tm_mon counts from 0, hence the 1 added: 4 May at 9:07
    // reads "04/05 09:07".
    return fmt::format("{:02}/{:02} {:02}:{:02}", tm.tm_mday, tm.tm_mon + 1, tm.tm_hour, tm.tm_min);
}

std::string HostMenuModel::Device::accessLine() const {
    // The profile's label comes first, and parts are added only when they say something: an active
    // device with an expiry and one of three sessions used reads "<profile> · vence 04/05 09:07 ·
    // sessões 1/3".
    std::string line(label(profile));
    const auto add = [&line](std::string_view part) {
        line += " · ";
        line += part;
    };
    if (status != AccessStatus::active) add(label(status));
    if (expiresAt)
        add((status == AccessStatus::expired ? "venceu " : "vence ") + shortDate(*expiresAt));
    if (sessionLimit) add(fmt::format("sessões {}/{}", sessionsUsed, *sessionLimit));
    return line;
}

// MARK: The daemon's lines

std::optional<HostMenuModel::Port> HostMenuModel::portInUse(std::string_view line) {
    // The daemon does not translate its system errors; a build that did would say it in the
    // language of its locale, which is also this app's.
    if (line.find("Address already in use") == std::string_view::npos &&
        line.find(std::strerror(EADDRINUSE)) == std::string_view::npos)
        return std::nullopt;
    // "QUIC 47000: porta UDP 47000: ..." or "TCP 47000: ...": the socket's own words first.
    if (auto n = numberAfter(line, "porta UDP ")) return Port{*n, false};
    if (auto n = numberAfter(line, "porta TCP ")) return Port{*n, true};
    // A line that names only the transport still tells which kind of socket to probe later: QUIC
    // runs over UDP, so its port is marked as not TCP.
    if (auto n = numberAfter(line, "QUIC ")) return Port{*n, false};
    if (auto n = numberAfter(line, "TCP ")) return Port{*n, true};
    return std::nullopt;
}

std::string HostMenuModel::shownName(std::string_view name) {
    constexpr size_t kKept = 64;
    constexpr size_t kNearCut = 16;
    // Names of up to 63 characters pass unchanged. Longer ones keep at most 63 and gain the
    // ellipsis, so the result has at most 64. Characters are counted, not bytes, so that an
    // accented letter is not split.
    if (text::characterCount(name) < kKept) return std::string(name);
    std::string_view kept = text::prefixCharacters(name, kKept - 1);
    // The cut moves back to the last space when that costs at most 16 characters, the space
    // included. With the last space at character 56 of 63, the 8 from there on go and 55 stay; a
    // long word with no space near the cut is cut inside.
    if (const size_t space = kept.find_last_of(' ');
        space != std::string_view::npos && text::characterCount(kept.substr(space)) <= kNearCut)
        kept = text::trimWhiteSpace(kept.substr(0, space));
    return std::string(kept) + "…";
}

bool HostMenuModel::statisticsLine(std::string_view line, bool afterStatistics) {
    // "— 5 s (QUIC) —", then stage lines ("capture: n=300 p50=...") and indented totals.
    if (line.starts_with("— 5 s (")) return true;
    // What follows is judged only right after a statistics line, because an indented line or a
    // "name: n=" elsewhere may be an ordinary message. The first line that does not match ends the
    // block until the next header.
    if (!afterStatistics) return false;
    if (line.starts_with(' ')) return true;
    // The name before ": n=" must be a single word: "capture: n=300" is a stage, while a sentence
    // with spaces before the colon is kept as a message.
    const size_t colon = line.find(": n=");
    return colon != std::string_view::npos && colon > 0 &&
           line.substr(0, colon).find(' ') == std::string_view::npos;
}

// MARK: Environment

HostMenuModel::Environment HostMenuModel::Environment::standard(std::shared_ptr<MenuExecutor> ex) {
    Environment e;
    e.executor = std::move(ex);
    e.home = homeDirectory();
    e.defaults = std::make_shared<SettingsFile>(SettingsFile::defaultPath(e.home));
    e.controlPath = ControlServer::defaultPath();
    e.hostBinary = HostSupervisor::bundledHost();
    e.screenRecording = [] { return HostPermissions::screenRecording(); };
    e.accessibility = [] { return HostPermissions::accessibility(); };
    e.wakeOnNetwork = [] { return WakeOnLAN::wakeOnNetworkEnabled(); };
    e.hostName = localHostName();
    std::error_code ec;
    // The link leads to the executable that is running, so the login entry opens the app from
    // wherever it is installed. If it cannot be read, the entry is made with an empty path.
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    e.loginItem =
        std::make_shared<AutostartEntry>(SettingsFile::configHome(e.home), ec ? fs::path() : self);
    if (std::string_view link = VX_MENU_LATEST_VERSION_LINK; !link.empty())
        e.latestVersionLink = std::string(link);
    if (std::string_view link = VX_MENU_IPHONE_APP_LINK; !link.empty())
        e.iPhoneAppLink = std::string(link);
    e.appVersion = VX_MENU_APP_VERSION;
    if (std::string_view commit = VX_MENU_GIT_COMMIT; !commit.empty())
        e.gitCommit = std::string(commit);
    e.fetchUpdate = [](const std::string& link) { return fetchUpdateInfo(link); };
    e.portFree = [](const Port& port) { return portFreeHere(port); };
    // ProgramFile::self() is taken once, while the environment is being made, and each later call
    // asks that same object. Taking it anew at each call would lose the point of comparison that
    // tells a replaced program from the running one.
    e.programState = [program = ProgramFile::self()] { return program.state(); };
    return e;
}

// MARK: Creation

std::shared_ptr<HostMenuModel> HostMenuModel::create(Environment environment) {
    // Creation has two steps because start() hands out weak_from_this(), which is empty until a
    // shared_ptr owns the model. Called from the constructor, it would give callbacks that find no
    // model.
    std::shared_ptr<HostMenuModel> model(new HostMenuModel(std::move(environment)));
    model->start();
    return model;
}

HostMenuModel::HostMenuModel(Environment environment) : environment_(std::move(environment)) {
    // Settings kept in memory take the place of absent ones, so the other methods may use
    // `defaults` without checking it.
    if (!environment_.defaults) environment_.defaults = std::make_shared<MemoryUserDefaults>();
    screenRecording_ = environment_.screenRecording && environment_.screenRecording();
    accessibility_ = environment_.accessibility && environment_.accessibility();
    // This name is shown until the daemon's status brings its own "host".
    hostName_ = environment_.hostName.empty() ? "computador" : environment_.hostName;
    readSettings();
    openAtLogin_ = environment_.loginItem && environment_.loginItem->isEnabled();
}

HostMenuModel::~HostMenuModel() {
    // Replies still under way find no model; the daemon itself keeps running until stopped.
    lane_->queue.stop();
    timer_.cancel();
    launchStart_.cancel();
    quitTimer_.cancel();
}

void HostMenuModel::start() {
    refreshWakeSetting();
    std::weak_ptr<HostMenuModel> weak = weak_from_this();
    const auto& executor = environment_.executor;
    if (environment_.hostBinary) {
        supervisor_ = HostSupervisor::create(
            *environment_.hostBinary, environment_.home / ".vextor", environment_.supervisorClock);
        // The callbacks copy their argument and pass it on through main(), where poll() and the
        // replies also change the state. They hold the model weakly: it owns the supervisor, and a
        // strong pointer in here would keep both alive for good.
        supervisor_->setOnOutput([weak, executor](const std::string& line) {
            executor->main([weak, line] {
                if (auto self = weak.lock()) self->output(line);
            });
        });
        supervisor_->setOnExit([weak, executor](const HostExit& exit) {
            executor->main([weak, exit] {
                if (auto self = weak.lock()) self->exited(exit);
            });
        });
        supervisor_->setOnRestart([weak, executor](const HostSupervisor::RestartEvent& event) {
            executor->main([weak, event] {
                if (auto self = weak.lock()) self->restartEvent(event);
            });
        });
        supervisor_->setRestartPolicy(HostRestartPolicy{});
    }
    timer_ = executor->every(pollInterval, [weak] {
        if (auto self = weak.lock()) self->poll();
    });
    // The first poll does not wait for the timer, so the windows have a state to show early on.
    poll();
    checkForUpdate();
    // The wait gives the first poll time to find a daemon that already answers, in which case none
    // is started. The start also needs screen recording to be allowed, and either the owner's
    // setting or an environment that asks for the host to resume.
    launchStart_ = executor->after(std::chrono::seconds(2), [weak] {
        auto self = weak.lock();
        if (!self) return;
        if ((self->startHostOnLaunch_ || self->environment_.resumeHost) && !self->running_ &&
            !self->reachable_ && self->screenRecording_)
            self->startHost();
    });
}

void HostMenuModel::changed() {
    if (onChange_) onChange_();
}

// MARK: Settings

void HostMenuModel::readSettings() {
    UserDefaults& d = *environment_.defaults;
    const auto first = HostMenuDefaults::firstRun(
        HostLaunchConfig::detectingTokens(environment_.home).hasLabTokens());
    requirePairing_ = HostMenuDefaults::option("requirePairing", first.requirePairing, d);
    acceptRemoteToken_ = HostMenuDefaults::option("acceptRemoteToken", first.acceptRemoteToken, d);
    peerToPeer_ = d.boolean("peerToPeer").value_or(false);
    delta_ = Delta::off;
    // A stored value that is not a known one falls back to off.
    if (auto text = d.text("delta"))
        delta_ = HostLaunchConfig::deltaFromRawValue(*text).value_or(Delta::off);
    features_.clear();
    // Each feature has a key of its own, and absent means off. Loading and saving both walk
    // allFeatures, so a feature missing from that list would be neither read nor kept.
    for (Feature f : HostLaunchConfig::allFeatures)
        if (d.boolean(HostLaunchConfig::defaultsKey(f)).value_or(false)) features_.insert(f);
    filesFolder_ = d.text("filesFolder");
    notifyOnConnect_ = d.boolean("notifyOnConnect").value_or(true);
    startHostOnLaunch_ = d.boolean("startHostOnLaunch").value_or(false);
}

void HostMenuModel::writeFeatures() {
    // Features that are off are written too, as false; otherwise one switched off would come back
    // from its old value at the next launch.
    for (Feature f : HostLaunchConfig::allFeatures)
        environment_.defaults->set(HostLaunchConfig::defaultsKey(f), features_.contains(f));
}

void HostMenuModel::setRequirePairing(bool on) {
    requirePairing_ = on;
    environment_.defaults->set("requirePairing", on);
    changed();
}

void HostMenuModel::setPeerToPeer(bool on) {
    peerToPeer_ = on;
    environment_.defaults->set("peerToPeer", on);
    changed();
}

void HostMenuModel::setDelta(Delta delta) {
    delta_ = delta;
    environment_.defaults->set("delta", std::string(HostLaunchConfig::rawValue(delta)));
    changed();
}

void HostMenuModel::setFeatures(std::set<Feature> features) {
    features_ = std::move(features);
    writeFeatures();
    changed();
}

void HostMenuModel::setFeature(Feature f, bool on) {
    // Works on a copy and goes through setFeatures(), so that storing and notifying happen in one
    // place.
    auto next = features_;
    if (on)
        next.insert(f);
    else
        next.erase(f);
    setFeatures(std::move(next));
}

void HostMenuModel::setFilesFolder(std::optional<std::string> folder) {
    filesFolder_ = std::move(folder);
    // No folder is stored as no key, which is how readSettings() reads it back.
    if (filesFolder_)
        environment_.defaults->set("filesFolder", *filesFolder_);
    else
        environment_.defaults->remove("filesFolder");
    changed();
}

void HostMenuModel::setAcceptRemoteToken(bool on) {
    acceptRemoteToken_ = on;
    environment_.defaults->set("acceptRemoteToken", on);
    changed();
}

void HostMenuModel::setNotifyOnConnect(bool on) {
    notifyOnConnect_ = on;
    environment_.defaults->set("notifyOnConnect", on);
    changed();
}

void HostMenuModel::setStartHostOnLaunch(bool on) {
    startHostOnLaunch_ = on;
    environment_.defaults->set("startHostOnLaunch", on);
    changed();
}

void HostMenuModel::setQrValidity(int seconds) {
    // Kept in memory only, like the invite's choices and the grant: it travels with the next
    // openQRPairing() as "access_seconds" and does not survive a restart of the app.
    qrValidity_ = seconds;
    changed();
}

void HostMenuModel::setInviteControl(bool control) {
    inviteControl_ = control;
    changed();
}

void HostMenuModel::setInviteSeconds(int seconds) {
    inviteSeconds_ = seconds;
    changed();
}

void HostMenuModel::setGrant(HostCapabilitySet grant) {
    grant_ = grant;
    changed();
}

void HostMenuModel::clearError() {
    error_.reset();
    changed();
}

// MARK: Derived values

std::vector<HostPermission> HostMenuModel::missingPermissions() const {
    std::vector<HostPermission> out;
    for (const auto& p : HostPermission::all()) {
        // Kinds other than screen recording are judged by the accessibility flag, so a new kind of
        // permission needs a branch here.
        const bool granted =
            p.kind == HostPermission::Kind::screenRecording ? screenRecording_ : accessibility_;
        if (!granted) out.push_back(p);
    }
    return out;
}

bool HostMenuModel::noteOnboardingShown() {
    // True only for the first call on these settings. The mark is stored at once, so that a later
    // launch does not show the introduction again.
    if (environment_.defaults->boolean("onboardingShown").value_or(false)) return false;
    environment_.defaults->set("onboardingShown", true);
    return true;
}

HostMenuModel::MenuIcon HostMenuModel::menuIcon() const {
    // The order is the priority: a missing permission hides a waiting request, and a request hides
    // a connected client. With both a client and a request the icon is the shield, because the
    // request needs an answer.
    if (!missingPermissions().empty()) return MenuIcon::ofSymbol("exclamationmark.triangle");
    if (pending_) return MenuIcon::ofSymbol("lock.shield");
    if (client_) return MenuIcon::ofBrand(BrandState::connected);
    if (running_ || reachable_) return MenuIcon::ofBrand(BrandState::running);
    return MenuIcon::ofBrand(BrandState::stopped);
}

std::optional<fs::path> HostMenuModel::logURL() const {
    return supervisor_ ? supervisor_->logURL() : std::nullopt;
}

// MARK: The daemon

std::optional<std::string> HostMenuModel::hostMissing() const {
    if (environment_.hostBinary) return std::nullopt;
    return "vx-host-proto não está junto do app (rode scripts/package-host-app).";
}

void HostMenuModel::startHost() {
    // A supervisor exists only when the environment named a host binary, so this is where a
    // missing daemon is told to the owner.
    if (!supervisor_) {
        error_ = hostMissing().value_or("O host não está junto do app.");
        changed();
        return;
    }
    if (environment_.notifier) environment_.notifier->prepare();
    // Tokens are looked for at each start, so a file added since the last one counts. The remote
    // token's file is taken out again below unless the owner accepts it.
    HostLaunchConfig config = HostLaunchConfig::detectingTokens(environment_.home);
    config.transport = HostLaunchConfig::Transport::quic;
    config.requirePairing = requirePairing_;
    config.peerToPeer = peerToPeer_;
    config.delta = delta_;
    config.features = features_;
    config.filesFolder = filesFolder_;
    if (!acceptRemoteToken_) config.remoteTokenFile.reset();
    // The owner's start is a change worth trying: a port held earlier may be free now.
    portHeld_.reset();
    runPortInUse_.reset();
    comingBack_.reset();
    inStatistics_ = false;
    // A failed start leaves the last exit and the last lines on show, as they may explain it. A
    // successful one clears them, so that an old failure does not stand beside a running host.
    if (auto started = supervisor_->start(config); !started) {
        error_ = "Não consegui iniciar o host: " + started.error();
    } else {
        running_ = true;
        lastExit_.reset();
        lastLines_.clear();
    }
    changed();
}

void HostMenuModel::quit() {
    if (quitting_) return;
    quitting_ = true;
    // The app stays until the daemon is gone: ending sooner would drop the kill that follows a
    // SIGTERM the daemon ignores, and leave it serving the screen.
    daemonGone_ = true;
    if (supervisor_ && supervisor_->isRunning()) {
        daemonGone_ = false;
        supervisor_->stop();
    } else if (supervisor_) {
        supervisor_->stop(); // cancels a pending restart
    }
    std::weak_ptr<HostMenuModel> weak = weak_from_this();
    // The app ends once both the delay has passed and the daemon is gone, whichever comes last. A
    // daemon gone after 200 ms waits for this timer at 500 ms; one that takes 3 s finds
    // quitDelayPassed_ set, and exited() ends the app.
    quitTimer_ = environment_.executor->after(std::chrono::milliseconds(500), [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->quitDelayPassed_ = true;
        if (self->daemonGone_) self->terminateOnce();
    });
}

void HostMenuModel::terminateOnce() {
    // Marked before anything else runs, so that the timer and exited() cannot both end the app.
    if (terminated_) return;
    terminated_ = true;
    if (relaunching_ && environment_.relaunch) {
        // Copied because relaunchFailed() resets relaunching_. A returned text is the reason the
        // new app did not open, and this one then stays; with none, the way leads on to
        // terminate().
        const bool hostRan = *relaunching_;
        if (const auto why = environment_.relaunch(hostRan)) {
            relaunchFailed(*why, hostRan);
            return;
        }
    }
    if (environment_.terminate) environment_.terminate();
}

void HostMenuModel::relaunchFailed(const std::string& why, bool hostRan) {
    // The marks of the quit are taken back, or a later quit() would return at its first line.
    // relaunchFailed_ stays set, which keeps followProgramFile() from stopping the host for
    // another attempt.
    quitting_ = false;
    quitDelayPassed_ = false;
    daemonGone_ = false;
    terminated_ = false;
    relaunching_.reset();
    relaunchFailed_ = true;
    quitTimer_.cancel();
    std::string text = "Não consegui abrir a versão nova do app (" + why + ").";
    if (hostRan) {
        // The daemon's file beside the app is the new one already: the host comes back new.
        error_.reset();
        // startHost() reports failure only through error_, which was emptied just before so that
        // an older message is not taken for this start's. What it leaves there goes into the text
        // set below.
        startHost();
        text += error_ ? " " + *error_ : std::string(" O host voltou com o que está instalado.");
    }
    error_ = text + " Feche o app e abra de novo para usar a versão nova.";
    changed();
}

void HostMenuModel::followProgramFile() {
    if (!environment_.programState || quitting_) return;
    switch (environment_.programState()) {
    case ProgramFile::State::same:
        // The count starts over when the same program is seen again, so the two sightings must not
        // have one of these between them.
        replacedPolls_ = 0;
        return;
    case ProgramFile::State::removed:
        // The package was removed: neither the app nor its host may go on serving from files
        // that are gone.
        quit();
        return;
    case ProgramFile::State::replaced:
        // An upgrade: once the package manager has put every file in place (two polls that see
        // the new program), the host and the app give way to the new ones, and the host comes
        // back as it was. After a relaunch that failed, trying again would only stop the host
        // each time.
        if (relaunchFailed_ || ++replacedPolls_ < 2) return;
        // The optional carries two facts: being set means relaunch instead of just ending, and its
        // value tells whether the host was running and should come back.
        relaunching_ = running_;
        quit();
        return;
    }
}

void HostMenuModel::output(const std::string& line) {
    // Only noted at this point. A port in use matters once the run ends in a crash, when
    // holdForPort() looks at the note; the line itself still goes on to the panel.
    if (auto port = portInUse(line)) runPortInUse_ = port;
    // The statistics go to the log; the panel's few lines are for what went wrong.
    inStatistics_ = statisticsLine(line, inStatistics_);
    if (inStatistics_) return;
    lastLines_.push_back(line);
    // Only the newest keptLines lines stay; the oldest are dropped from the front.
    if (lastLines_.size() > keptLines)
        lastLines_.erase(lastLines_.begin(), lastLines_.end() - ptrdiff_t(keptLines));
    changed();
}

bool HostMenuModel::holdForPort() {
    if (!runPortInUse_) return false;
    // The port moves from the run's note to the hold, which poll() watches to start the host
    // again. Taking it out of runPortInUse_ means one note makes one hold.
    portHeld_ = std::exchange(runPortInUse_, std::nullopt);
    running_ = false;
    reachable_ = false;
    lastExit_ = fmt::format("O host não abriu: a porta {} já está em uso por outro programa. Ele "
                            "tenta de novo quando a porta ficar livre.",
                            portHeld_->number);
    // Each restart would meet the same port: none is made until the port is free again, and
    // the restart budget stays for real crashes.
    if (supervisor_ && supervisor_->restartPending()) supervisor_->stop();
    changed();
    return true;
}

void HostMenuModel::exited(const HostExit& exit) {
    // The stop that cancelled the restart of a run that found its port taken, or that run's own
    // end when no restart was due.
    comingBack_.reset();
    // An end that is no crash, while a port is held, keeps the message about the port; the general
    // one below would replace it with a bare "O host parou." A quit waiting for the daemon still
    // has to be finished here.
    if (portHeld_ && !exit.isCrash()) {
        running_ = false;
        reachable_ = false;
        changed();
        if (quitting_) {
            daemonGone_ = true;
            if (quitDelayPassed_) terminateOnce();
        }
        return;
    }
    if (exit.isCrash() && holdForPort()) return;
    // Set at once instead of waiting for the next poll, so that the icon and the panel do not go
    // on showing a host that has ended.
    running_ = false;
    reachable_ = false;
    // A kill is no exit status: "sinal 9", never "código 9".
    lastExit_ = exit == HostExit{}
                    ? std::string("O host parou.")
                    : fmt::format("O host saiu com {}. Veja o log.", exit.description());
    changed();
    // The other half of quit(): if its delay has not passed yet, the timer finds daemonGone_ set
    // and ends the app itself.
    if (quitting_) {
        daemonGone_ = true;
        if (quitDelayPassed_) terminateOnce();
    }
}

void HostMenuModel::restartEvent(const HostSupervisor::RestartEvent& event) {
    const bool crashed = std::holds_alternative<HostSupervisor::Scheduled>(event) ||
                         std::holds_alternative<HostSupervisor::GaveUp>(event);
    // A new crash before the daemon's first answer means the earlier restart did not bring it
    // back, so its message must not appear later.
    if (crashed) comingBack_.reset();
    if (crashed && holdForPort()) return;
    // A restart that came before the hold could cancel it finds the port as taken as before.
    if (portHeld_ && std::holds_alternative<HostSupervisor::Restarted>(event)) return;
    if (const auto* e = std::get_if<HostSupervisor::Scheduled>(&event)) {
        // Counts as running while it waits, in step with poll(), which also counts a pending
        // restart. It is not reachable until it answers again.
        running_ = true;
        reachable_ = false;
        lastExit_ = fmt::format("O host caiu ({}). Volta em {} s, tentativa {} de {}.",
                                e->exit.description(), std::lround(e->delay), e->attempt, e->limit);
    } else if (const auto* e = std::get_if<HostSupervisor::Restarted>(&event)) {
        // Launched is not back: "voltou sozinho" waits for the daemon's first answer, so that it
        // never stands beside "Iniciando…".
        comingBack_ = e->attempt;
    } else if (const auto* e = std::get_if<HostSupervisor::GaveUp>(&event)) {
        running_ = false;
        reachable_ = false;
        const auto policy = supervisor_ ? supervisor_->restartPolicy() : std::nullopt;
        // The window is in seconds and the message in whole minutes: 600 gives 10. The fixed value
        // serves when no policy can be read.
        const double window = policy ? policy->window : 600;
        lastExit_ = fmt::format("O host caiu de novo ({}) depois de {} reinícios em {} minutos e "
                                "ficou parado. Veja o log.",
                                e->exit.description(), e->limit, int64_t(window / 60));
    } else if (const auto* e = std::get_if<HostSupervisor::Failed>(&event)) {
        // The restart itself could not be made, so nothing is on its way back, and the reason goes
        // to error_ instead of the last exit.
        running_ = false;
        reachable_ = false;
        error_ = "Não consegui reiniciar o host: " + e->text;
    }
    changed();
}

// MARK: Polling

void HostMenuModel::poll() {
    // Read again at each poll, since the owner can give or take a permission while the app runs.
    screenRecording_ = environment_.screenRecording && environment_.screenRecording();
    accessibility_ = environment_.accessibility && environment_.accessibility();
    // A crashed daemon waiting for its restart is on its way back, not stopped: the panel offers
    // to stop it, not to start another.
    running_ = supervisor_ && (supervisor_->isRunning() || supervisor_->restartPending());
    ++tick_;
    // Comes after running_ is refreshed, because a relaunch notes that value to decide whether the
    // host returns.
    followProgramFile();
    // A slow look at the port another program held: once it is free the host starts again,
    // unless another host answers meanwhile.
    if (portHeld_ && !running_ && !reachable_ && screenRecording_ && tick_ % 5 == 0 &&
        (!environment_.portFree || environment_.portFree(*portHeld_)))
        startHost();
    if (tick_ % 21600 == 0) checkForUpdate();
    // The status is asked for at each poll and the device list on one in five: ticks 1, 6, 11 and
    // so on. The look at a held port falls on the multiples of 5, so the two do not share a tick.
    scheduleRefresh(tick_ % 5 == 1);
    changed();
}

void HostMenuModel::scheduleRefresh(bool devices) {
    ControlLane* lane = lane_.get();
    {
        std::lock_guard lock(lane->lock);
        // At most one refresh waits in the queue, so a slow daemon does not gather a backlog of
        // polls. A wish for the devices is added to the waiting one: if that was for the status
        // alone and this call wants the list, the single job asks for both.
        if (lane->refreshWaiting) {
            lane->waitingDevices = lane->waitingDevices || devices;
            return;
        }
        lane->refreshWaiting = true;
        lane->waitingDevices = devices;
    }
    std::weak_ptr<HostMenuModel> weak = weak_from_this();
    // The job uses `lane` through a plain pointer, so the lane must outlive the queue's jobs; the
    // weak pointer guards only the model. The executor and the path are copied, and no member of
    // the model is read on the worker.
    lane->queue.async(
        [lane, weak, executor = environment_.executor, path = environment_.controlPath] {
            bool devices = false;
            {
                std::lock_guard lock(lane->lock);
                // Cleared before the requests, not after them: a poll that comes while they run
                // can then queue a fresh one, whose answer will be newer.
                lane->refreshWaiting = false;
                devices = lane->waitingDevices;
            }
            auto status = asReply(ControlClient::request({{"cmd", "status"}}, path, statusTimeout));
            std::optional<json> list;
            // When it is not asked for, the list stays empty, and applyStatus() keeps the devices
            // it already has.
            if (devices)
                list = asReply(ControlClient::request({{"cmd", "devices"}}, path, statusTimeout));
            executor->main([weak, status = std::move(status), list = std::move(list)] {
                if (auto self = weak.lock()) self->applyStatus(status, list);
            });
        });
}

void HostMenuModel::applyStatus(const std::optional<json>& status,
                                const std::optional<json>& devices) {
    ++refreshesApplied_;
    // No answer, an answer without "ok" and a refusal all count as unreachable. The client and the
    // pairing are then dropped, while the devices, the routes and the fingerprint stay as last
    // known.
    reachable_ = status && boolAt(*status, "ok").value_or(false);
    if (!reachable_) {
        resetPairingState();
        changed();
        return;
    }
    // The first answer after a restart is the proof that the daemon is back. The exchange empties
    // comingBack_, so the message is set once and later polls do not bring it up again.
    if (comingBack_)
        lastExit_ = fmt::format("O host caiu e voltou sozinho (tentativa {}). Veja o log.",
                                *std::exchange(comingBack_, std::nullopt));
    if (auto host = textAt(*status, "host")) hostName_ = std::move(*host);
    fingerprint_ = textAt(*status, "fingerprint").value_or("—");
    setClient(textAt(*status, "client"));
    const json* routes = member(*status, "routes");
    routes_ = HostRoutes::fromJSON(routes && routes->is_object() ? *routes : json::object());
    // A status without a pairing object leaves the pairing state as it was.
    if (const json* pairing = member(*status, "pairing"); pairing && pairing->is_object())
        apply(*pairing);
    if (devices) {
        if (const json* list = member(*devices, "devices"); list && list->is_array()) {
            // The list is taken whole or not at all: one entry that is no object keeps the devices
            // shown before. An empty array is a valid answer and clears them.
            bool allObjects = true;
            for (const auto& d : *list)
                allObjects = allObjects && d.is_object();
            if (allObjects) {
                std::vector<Device> parsed;
                parsed.reserve(list->size());
                for (const auto& d : *list)
                    parsed.push_back(Device::fromJSON(d));
                devices_ = std::move(parsed);
            }
        }
    }
    // Set only after the first good status has been applied, so that a client or request already
    // there when the app opens fills the state without a notification.
    notificationsArmed_ = true;
    changed();
}

void HostMenuModel::resetPairingState() {
    // Goes through the setters, so that a request's notification is withdrawn with it. The client
    // is forgotten too, and one still connected when the daemon answers again counts as newly
    // arrived.
    setClient(std::nullopt);
    setPending(std::nullopt);
    pairingOpen_ = false;
    qrOpen_ = false;
    qrText_.reset();
}

void HostMenuModel::setClient(std::optional<std::string> client) {
    // Only the step from no client to one counts as an arrival; a change from one client straight
    // to another is not announced. It must be worked out before client_ is overwritten.
    const bool arrived = !client_ && client;
    client_ = std::move(client);
    if (arrived && notificationsArmed_ && notifyOnConnect_ && environment_.notifier)
        environment_.notifier->connected(HostNotifier::deviceText(*client_));
}

void HostMenuModel::setPending(std::optional<Pending> pending) {
    // The same request comes back with each poll, so it is announced only when it is new, comes
    // from another device, or has just received its code. A request first seen without a code can
    // thus be announced twice, the second time with it.
    const bool post =
        notificationsArmed_ && pending &&
        (!pending_ || pending_->device != pending->device || (!pending_->code && pending->code));
    // An answered request leaves no call to answer it on the desktop.
    const bool over = pending_ && !pending;
    pending_ = std::move(pending);
    if (post && environment_.notifier)
        environment_.notifier->pairingRequest(shownName(pending_->name), pending_->code,
                                              pending_->invite);
    if (over && environment_.notifier) environment_.notifier->withdraw("pairing");
}

// MARK: Commands

void HostMenuModel::control(json request, std::function<void(const json&)> then) {
    std::weak_ptr<HostMenuModel> weak = weak_from_this();
    lane_->queue.async([weak, executor = environment_.executor, path = environment_.controlPath,
                        request = std::move(request), then = std::move(then)]() mutable {
        // Commands share one queue with the refreshes. Nothing here waits on the caller's side, so
        // a method that calls control() returns before the daemon has answered.
        auto reply = ControlClient::request(request, path, commandTimeout);
        // The refresh that shows the command's effect follows on the same worker, so that it
        // sees the daemon after the command.
        auto status = asReply(ControlClient::request({{"cmd", "status"}}, path, statusTimeout));
        auto list = asReply(ControlClient::request({{"cmd", "devices"}}, path, statusTimeout));
        executor->main([weak, reply = std::move(reply), then = std::move(then),
                        status = std::move(status), list = std::move(list)] {
            auto self = weak.lock();
            if (!self) return;
            // The command's reply goes first and the status after it, so the state ends up as the
            // later of the two answers describes it.
            self->applyCommandReply(reply, then);
            self->applyStatus(status, list);
        });
    });
}

void HostMenuModel::applyCommandReply(const std::expected<json, ControlFailure>& reply,
                                      const std::function<void(const json&)>& then) {
    if (!reply) {
        // No reply came at all, so `then` is not called; the status applied next decides whether
        // the host still counts as reachable.
        error_ = reply.error().description();
        changed();
        return;
    }
    const bool ok = boolAt(*reply, "ok").value_or(false);
    if (!ok) error_ = textAt(*reply, "error").value_or("o host recusou");
    // `then` runs before the pairing is applied: it stores the QR text, which apply() keeps only
    // if the reply says a QR pairing is open. A refused command skips it, yet its pairing state is
    // still taken.
    if (ok && then) then(*reply);
    if (const json* pairing = member(*reply, "pairing"); pairing && pairing->is_object())
        apply(*pairing);
    changed();
}

void HostMenuModel::openPairing() {
    // Each opening begins from the default grant, so that what was chosen for an earlier device
    // does not pass to the next.
    grant_ = HostCapabilities::approvalDefault;
    pairingResult_.reset();
    qrText_.reset();
    showingInvite_ = false;
    changed();
    control({{"cmd", "pair.open"}});
}

void HostMenuModel::openQRPairing(bool resetGrant) {
    // Without the reset, the grant and validity already chosen stay, so a new code can be asked
    // for with them.
    if (resetGrant) {
        grant_ = HostCapabilities::approvalDefault;
        qrValidity_ = 0;
    }
    pairingResult_.reset();
    // The old code goes at once, or it would stay on show with the previous choices until the
    // reply comes.
    qrText_.reset();
    showingInvite_ = false;
    changed();
    std::weak_ptr<HostMenuModel> weak = weak_from_this();
    control({{"cmd", "pair.qr"},
             {"capabilities", capabilityNames(grant_)},
             {"access_seconds", qrValidity_}},
            [weak](const json& reply) {
                if (auto self = weak.lock()) self->qrText_ = textAt(reply, "qr");
            });
}

void HostMenuModel::openInvite(bool reset) {
    if (reset) {
        inviteControl_ = false;
        inviteSeconds_ = 3600;
    }
    pairingResult_.reset();
    qrText_.reset();
    showingInvite_ = true;
    changed();
    // The daemon is given whole minutes, rounded down but at least 1: 3600 seconds give 60, 90
    // give 1, and 30 give 1 instead of 0.
    const int minutes = inviteSeconds_ < 60 ? 1 : inviteSeconds_ / 60;
    std::weak_ptr<HostMenuModel> weak = weak_from_this();
    control(
        {{"cmd", "invite.qr"}, {"minutes", minutes}, {"sessions", 1}, {"control", inviteControl_}},
        [weak](const json& reply) {
            if (auto self = weak.lock()) self->qrText_ = textAt(reply, "qr");
        });
}

void HostMenuModel::approve() {
    // Does nothing until the request has a code. That code is sent along with the grant, so the
    // approval names the request the owner was shown.
    if (!pending_ || !pending_->code) return;
    control({{"cmd", "pair.approve"},
             {"code", *pending_->code},
             {"capabilities", capabilityNames(grant_)}});
}

void HostMenuModel::approveInvite() {
    // An invite is approved by its device and sends no capabilities; the control choice already
    // went with "invite.qr".
    if (!pending_ || !pending_->invite) return;
    control({{"cmd", "pair.approve"}, {"device", pending_->device}});
}

void HostMenuModel::setProfile(const Device& device, AccessProfile profile) {
    control({{"cmd", "device.profile"},
             {"id", device.id},
             {"profile", std::string(rawValue(profile))}});
}

void HostMenuModel::apply(const json& pairing) {
    pairingOpen_ = boolAt(pairing, "open").value_or(false);
    secondsLeft_ = integerAt(pairing, "seconds_left").value_or(0);
    // A QR counts as open only within an open pairing. Once it closes, its text is dropped, so
    // that a code which no longer serves is not left on show.
    qrOpen_ = pairingOpen_ && boolAt(pairing, "qr").value_or(false);
    if (!qrOpen_) qrText_.reset();
    const json* pending = member(pairing, "pending");
    // The name is noted before the request is replaced and again after it. When this reply ends
    // the request, the name is still known for the result below; when it brings a new one, the
    // second line takes that name.
    if (pending_) requestName_ = pending_->name;
    setPending(pending && pending->is_object() ? std::optional(Pending::fromJSON(*pending))
                                               : std::nullopt);
    if (pending_) requestName_ = pending_->name;
    // The last result is shown only once pairing is closed and no request waits, so it does not
    // stand beside a newer one.
    if (auto last = textAt(pairing, "last"); last && !pairingOpen_ && !pending_) {
        // The result names the device as the daemon cut it ("<name>: o código não bateu no
        // aparelho"): the cut reads as the titles show it, with "…" after a whole word.
        if (requestName_ && !requestName_->empty()) {
            // A name that shownName() leaves alone needs no replacing; for a longer one, its first
            // occurrence in the result is exchanged for the shortened form.
            const std::string shown = shownName(*requestName_);
            if (const size_t at = last->find(*requestName_);
                shown != *requestName_ && at != std::string::npos)
                last->replace(at, requestName_->size(), shown);
        }
        pairingResult_ = std::move(*last);
    }
    changed();
}

// MARK: The desktop

void HostMenuModel::setOpenAtLogin(bool on) {
    if (environment_.loginItem) {
        if (auto done = environment_.loginItem->setEnabled(on); !done)
            error_ = fmt::format("Não consegui {} a abertura ao iniciar sessão: {}",
                                 on ? "ligar" : "desligar", done.error());
        // Read back from the entry instead of taking `on`, so that after a failure the switch
        // shows what is really in place.
        openAtLogin_ = environment_.loginItem->isEnabled();
    } else {
        openAtLogin_ = false;
    }
    changed();
}

void HostMenuModel::refreshWakeSetting() {
    if (!environment_.wakeOnNetwork) return;
    std::weak_ptr<HostMenuModel> weak = weak_from_this();
    // The reader is copied into the job, which needs no model until the value comes back; if the
    // model is gone by then, the value is dropped.
    environment_.executor->background(
        [weak, executor = environment_.executor, read = environment_.wakeOnNetwork] {
            auto value = read();
            executor->main([weak, value] {
                auto self = weak.lock();
                if (!self) return;
                self->wakeOnNetwork_ = value;
                self->changed();
            });
        });
}

void HostMenuModel::request(const HostPermission&) {
    // Reads both permissions at once, so the windows need not wait for the next poll to show a
    // change.
    screenRecording_ = environment_.screenRecording && environment_.screenRecording();
    accessibility_ = environment_.accessibility && environment_.accessibility();
    changed();
}

std::string HostMenuModel::aboutCredits() const {
    return "Controle este computador pelo celular e pelo tablet.";
}

std::string HostMenuModel::aboutVersion() const {
    return "Versão " +
           (environment_.appVersion.empty() ? std::string("0") : environment_.appVersion);
}

void HostMenuModel::showAbout() {
    if (environment_.showAbout)
        environment_.showAbout(aboutVersion(), aboutCredits(), environment_.gitCommit);
}

void HostMenuModel::checkForUpdate() {
    if (!environment_.latestVersionLink || !environment_.fetchUpdate) return;
    // A build without a version compares as "0", the same number aboutVersion() shows.
    const std::string current = environment_.appVersion.empty() ? "0" : environment_.appVersion;
    std::weak_ptr<HostMenuModel> weak = weak_from_this();
    environment_.executor->background([weak, executor = environment_.executor,
                                       fetch = environment_.fetchUpdate,
                                       link = *environment_.latestVersionLink, current] {
        auto info = fetch(link);
        // A failed fetch or a version that is not newer ends here without a message, and an update
        // found earlier stays on show.
        if (!info || !info->isNewer(current)) return;
        executor->main([weak, info = std::move(*info)] {
            auto self = weak.lock();
            if (!self) return;
            self->update_ = info;
            self->changed();
        });
    });
}

} // namespace vx
