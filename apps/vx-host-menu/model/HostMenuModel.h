#pragma once
// The menu app's one model. It starts, stops and watches the daemon through a supervisor, polls
// the daemon's control socket every second (the devices every fifth poll), sends the owner's
// pairing, invitation and device commands, keeps the settings and reaches the desktop (login
// item, wake setting, update check, notifications).
//
// Every property is read and written on the main thread only; replies, the daemon's lines and
// supervisor events hop there through the executor. Control requests run one at a time, in the
// order they were made, on one worker: replies can then never overtake each other, and a poll
// that finds a refresh still waiting for the worker adds nothing.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "VXHostKit/access/HostCapability.h"
#include "VXHostKit/services/ControlServer.h"
#include "VXHostKit/services/HostLaunchConfig.h"
#include "VXHostKit/services/HostPermissions.h"
#include "VXHostKit/services/HostSupervisor.h"
#include "VXHostKit/services/HostUpdate.h"
#include "VXHostKit/services/TailnetInfo.h"
#include "VXHostKit/services/UserDefaults.h"
#include "apps/vx-host-menu/model/AutostartEntry.h"
#include "apps/vx-host-menu/model/HostNotifier.h"
#include "apps/vx-host-menu/model/MenuExecutor.h"
#include "base/DispatchQueue.h"
#include "platform/process/ProgramFile.h"

namespace vx {

class HostMenuModel : public std::enable_shared_from_this<HostMenuModel> {
public:
    struct Pending {
        std::string name = "?";
        std::string device = "?";
        std::optional<std::string> code;
        bool deviceConfirmed = false;
        bool hostApproved = false;
        bool invite = false;
        std::vector<std::string> capabilities;

        static Pending fromJSON(const nlohmann::json& object);
        friend bool operator==(const Pending&, const Pending&) = default;
    };

    struct Device {
        std::string id;
        std::string shortID;
        std::string name = "?";
        std::vector<std::string> capabilities;
        bool revoked = false;
        std::optional<std::string> lastUsed;
        AccessProfile profile = AccessProfile::full;
        AccessStatus status = AccessStatus::active;
        /// Seconds since 1970.
        std::optional<int64_t> expiresAt;
        std::optional<int64_t> sessionLimit;
        int64_t sessionsUsed = 0;

        static Device fromJSON(const nlohmann::json& object);
        /// "dd/MM HH:mm" in the local time zone.
        static std::string shortDate(int64_t unixSeconds);
        /// "Convite · venceu · venceu 02/03 14:05 · sessões 1/1".
        std::string accessLine() const;
        friend bool operator==(const Device&, const Device&) = default;
    };

    enum class BrandState { stopped, running, connected };
    struct MenuIcon {
        enum class Kind { brand, symbol };
        Kind kind = Kind::brand;
        BrandState brand = BrandState::stopped;
        std::string symbol;

        static MenuIcon ofBrand(BrandState s) { return {Kind::brand, s, {}}; }
        static MenuIcon ofSymbol(std::string name) { return {Kind::symbol, {}, std::move(name)}; }
        friend bool operator==(const MenuIcon&, const MenuIcon&) = default;
    };

    /// A port of this computer that the daemon could not take.
    struct Port {
        uint16_t number = 0;
        bool tcp = false;
        friend bool operator==(const Port&, const Port&) = default;
    };
    /// The port that a daemon's line says another program holds ("QUIC 47000: porta UDP 47000:
    /// Address already in use"); nothing for any other line.
    static std::optional<Port> portInUse(std::string_view line);
    /// Whether a line belongs to the daemon's 5-second statistics block, given whether the line
    /// before it did.
    static bool statisticsLine(std::string_view line, bool afterStatistics);
    /// A device's name as the windows show it. The daemon keeps the first 64 characters of a
    /// name; one of that length was most likely cut, so it ends in "…", after its last whole
    /// word when one ends near the cut.
    static std::string shownName(std::string_view name);

    /// What the model reaches outside itself. `standard` fills in the real ones.
    struct Environment {
        std::shared_ptr<MenuExecutor> executor;
        std::shared_ptr<UserDefaults> defaults;
        /// The owner's home: token files, the daemon's log folder.
        std::filesystem::path home;
        /// The daemon's control socket.
        std::string controlPath;
        /// The daemon beside the app; the model cannot start one without it.
        std::optional<std::filesystem::path> hostBinary;
        /// Times the supervisor's restarts and kill; nothing: the system clock.
        std::shared_ptr<TimerClock> supervisorClock;
        std::function<bool()> screenRecording;
        std::function<bool()> accessibility;
        /// Blocking; run in the background.
        std::function<std::optional<bool>()> wakeOnNetwork;
        std::string hostName = "Mac";
        /// May be null: nothing is notified.
        std::shared_ptr<HostNotifier> notifier;
        /// May be null: the login item stays off.
        std::shared_ptr<LoginItem> loginItem;
        /// Where a JSON update description is fetched; nothing: no update check.
        std::optional<std::string> latestVersionLink;
        /// Where the device app is offered; nothing: no link.
        std::optional<std::string> iPhoneAppLink;
        /// The app's version ("CFBundleShortVersionString"); empty counts as "0".
        std::string appVersion;
        /// The source revision the app was built from.
        std::optional<std::string> gitCommit;
        /// Blocking; run in the background. Nothing on any failure.
        std::function<std::optional<HostUpdateInfo>(const std::string& link)> fetchUpdate;
        /// Ends the application.
        std::function<void()> terminate;
        /// What stands at the path the app was started from now (a package upgrade replaces the
        /// file, a removal deletes it); nothing: never looked at.
        std::function<ProgramFile::State()> programState;
        /// Starts the app's new program in this one's place, telling it whether to start the
        /// host at once. The real one returns only when it could not, with why; nothing stands
        /// for a new program that took over (the app then ends as if replaced).
        std::function<std::optional<std::string>(bool resumeHost)> relaunch;
        /// Whether the app that started this one ran the host: it starts again at once.
        bool resumeHost = false;
        /// Shows the About panel: the app's version, these credits and the source revision.
        std::function<void(const std::string& version, const std::string& credits,
                           const std::optional<std::string>& commit)>
            showAbout;
        /// Whether a port is free to take; nothing: assumed free. Quick, main thread.
        std::function<bool(const Port&)> portFree;

        /// The real desktop, settings file, daemon and control socket of this user.
        static Environment standard(std::shared_ptr<MenuExecutor> executor);
    };

    /// Creates the model and starts it: the wake-setting read, the supervisor (when the daemon is
    /// there), the one-second poll with one poll at once, the update check, and 2 s later the
    /// start at launch when that setting is on. Main thread.
    static std::shared_ptr<HostMenuModel> create(Environment environment);
    ~HostMenuModel();
    HostMenuModel(const HostMenuModel&) = delete;
    HostMenuModel& operator=(const HostMenuModel&) = delete;

    /// Called on the main thread after anything the views show has changed.
    void setOnChange(std::function<void()> f) { onChange_ = std::move(f); }

    // What the views show.
    int qrValidity() const { return qrValidity_; }
    bool inviteControl() const { return inviteControl_; }
    int inviteSeconds() const { return inviteSeconds_; }
    bool showingInvite() const { return showingInvite_; }
    bool screenRecording() const { return screenRecording_; }
    bool accessibility() const { return accessibility_; }
    bool running() const { return running_; }
    bool reachable() const { return reachable_; }
    const std::vector<std::string>& lastLines() const { return lastLines_; }
    const std::optional<std::string>& lastExit() const { return lastExit_; }
    const std::string& hostName() const { return hostName_; }
    const std::string& fingerprint() const { return fingerprint_; }
    const std::optional<std::string>& client() const { return client_; }
    const HostRoutes& routes() const { return routes_; }
    bool pairingOpen() const { return pairingOpen_; }
    int64_t secondsLeft() const { return secondsLeft_; }
    const std::optional<Pending>& pending() const { return pending_; }
    const std::optional<std::string>& pairingResult() const { return pairingResult_; }
    bool qrOpen() const { return qrOpen_; }
    const std::optional<std::string>& qrText() const { return qrText_; }
    const std::vector<Device>& devices() const { return devices_; }
    HostCapabilitySet grant() const { return grant_; }
    const std::optional<std::string>& error() const { return error_; }
    bool requirePairing() const { return requirePairing_; }
    bool peerToPeer() const { return peerToPeer_; }
    HostLaunchConfig::Delta delta() const { return delta_; }
    const std::set<HostLaunchConfig::Feature>& features() const { return features_; }
    const std::optional<std::string>& filesFolder() const { return filesFolder_; }
    bool acceptRemoteToken() const { return acceptRemoteToken_; }
    bool notifyOnConnect() const { return notifyOnConnect_; }
    const std::optional<HostUpdateInfo>& update() const { return update_; }
    bool startHostOnLaunch() const { return startHostOnLaunch_; }
    bool openAtLogin() const { return openAtLogin_; }
    const std::optional<bool>& wakeOnNetwork() const { return wakeOnNetwork_; }
    const std::optional<std::string>& iPhoneAppLink() const { return environment_.iPhoneAppLink; }
    /// The current (or last) daemon log.
    std::optional<std::filesystem::path> logURL() const;
    /// The daemon beside the app, when there is one.
    const std::optional<std::filesystem::path>& hostBinary() const {
        return environment_.hostBinary;
    }
    /// What the windows say while no daemon is beside the app; nothing when there is one.
    std::optional<std::string> hostMissing() const;
    /// Runs the daemon the app starts; null without a daemon beside the app.
    const std::shared_ptr<HostSupervisor>& supervisor() const { return supervisor_; }
    /// Polls so far.
    int64_t tick() const { return tick_; }
    /// Status refreshes applied so far, answered or not.
    int64_t refreshesApplied() const { return refreshesApplied_; }

    std::vector<HostPermission> missingPermissions() const;
    MenuIcon menuIcon() const;
    /// Records that this user has seen the onboarding window; whether it was the first time.
    bool noteOnboardingShown();

    // The owner's choices in the windows.
    void setQrValidity(int seconds);
    void setInviteControl(bool control);
    void setInviteSeconds(int seconds);
    void setGrant(HostCapabilitySet grant);
    /// The panel clears the error when the owner taps it; the model never does.
    void clearError();

    // Settings: each assignment writes its key(s) at once.
    void setRequirePairing(bool on);
    void setPeerToPeer(bool on);
    void setDelta(HostLaunchConfig::Delta delta);
    void setFeatures(std::set<HostLaunchConfig::Feature> features);
    bool feature(HostLaunchConfig::Feature f) const { return features_.contains(f); }
    void setFeature(HostLaunchConfig::Feature f, bool on);
    void setFilesFolder(std::optional<std::string> folder);
    void setAcceptRemoteToken(bool on);
    void setNotifyOnConnect(bool on);
    void setStartHostOnLaunch(bool on);

    // The daemon.
    void startHost();
    /// Stops the daemon and ends the app once it is gone, but never sooner than 0.5 s.
    void quit();
    /// Sends one command; `then` gets a reply whose "ok" is true, on the main thread.
    void control(nlohmann::json request, std::function<void(const nlohmann::json&)> then = nullptr);

    // Pairing, invitations and devices.
    void openPairing();
    void openQRPairing(bool resetGrant);
    void openInvite(bool reset);
    void approve();
    void approveInvite();
    void setProfile(const Device& device, AccessProfile profile);
    /// A "pairing" object of the daemon into the pairing properties.
    void apply(const nlohmann::json& pairing);

    // The desktop.
    void setOpenAtLogin(bool on);
    void refreshWakeSetting();
    /// Nothing on this desktop can be asked for: checks again at once.
    void request(const HostPermission& permission);
    /// No settings pane to open on this desktop.
    void openEnergySettings() {}
    void showAbout();
    /// "Controle este computador pelo celular e pelo tablet."
    std::string aboutCredits() const;
    /// "Versão " + the app's version.
    std::string aboutVersion() const;
    /// The port another program holds, while the daemon waits for it to come free.
    const std::optional<Port>& portHeld() const { return portHeld_; }
    void checkForUpdate();

    /// One tick of the one-second poll. Main thread.
    void poll();
    /// One line the daemon printed. Main thread.
    void output(const std::string& line);
    /// The daemon ended and no restart follows. Main thread.
    void exited(const HostExit& exit);
    /// The supervisor's restart progress. Main thread.
    void restartEvent(const HostSupervisor::RestartEvent& event);

    static constexpr std::chrono::milliseconds pollInterval{1000};
    static constexpr double statusTimeout = 0.8;
    static constexpr double commandTimeout = 1.0;
    static constexpr size_t keptLines = 8;

private:
    explicit HostMenuModel(Environment environment);
    void start();
    void changed();
    void readSettings();
    void writeFeatures();
    void setClient(std::optional<std::string> client);
    void setPending(std::optional<Pending> pending);
    void resetPairingState();
    void applyStatus(const std::optional<nlohmann::json>& status,
                     const std::optional<nlohmann::json>& devices);
    void scheduleRefresh(bool devices);
    void terminateOnce();
    /// The new program could not be started: the app stays, brings back the host it stopped
    /// from what is installed now, and says why in the panel.
    void relaunchFailed(const std::string& why, bool hostRan);
    /// Quits when the app's program was removed, and gives way to the new one when it was
    /// replaced. Each poll.
    void followProgramFile();
    /// The run that just ended found its port taken: no restart until the port is free again
    /// or the owner starts the host. Whether it was so.
    bool holdForPort();
    void applyCommandReply(const std::expected<nlohmann::json, ControlFailure>& reply,
                           const std::function<void(const nlohmann::json&)>& then);

    /// The one worker of control requests, with the refresh that waits for it.
    struct ControlLane {
        std::mutex lock;
        bool refreshWaiting = false;
        bool waitingDevices = false;
        DispatchQueue queue{"vx.menu.control"};
    };

    Environment environment_;
    std::function<void()> onChange_;

    int qrValidity_ = 0;
    bool inviteControl_ = false;
    int inviteSeconds_ = 3600;
    bool showingInvite_ = false;
    bool screenRecording_ = false;
    bool accessibility_ = false;
    bool running_ = false;
    bool reachable_ = false;
    std::vector<std::string> lastLines_;
    std::optional<std::string> lastExit_;
    std::string hostName_;
    std::string fingerprint_ = "—";
    std::optional<std::string> client_;
    HostRoutes routes_;
    bool pairingOpen_ = false;
    int64_t secondsLeft_ = 0;
    std::optional<Pending> pending_;
    std::optional<std::string> pairingResult_;
    /// The name of the last request seen waiting, which the daemon's result line repeats.
    std::optional<std::string> requestName_;
    bool qrOpen_ = false;
    std::optional<std::string> qrText_;
    std::vector<Device> devices_;
    HostCapabilitySet grant_ = HostCapabilities::approvalDefault;
    std::optional<std::string> error_;
    bool requirePairing_ = false;
    bool peerToPeer_ = false;
    HostLaunchConfig::Delta delta_ = HostLaunchConfig::Delta::off;
    std::set<HostLaunchConfig::Feature> features_;
    std::optional<std::string> filesFolder_;
    bool acceptRemoteToken_ = false;
    bool notifyOnConnect_ = true;
    std::optional<HostUpdateInfo> update_;
    bool startHostOnLaunch_ = false;
    bool openAtLogin_ = false;
    std::optional<bool> wakeOnNetwork_;

    bool notificationsArmed_ = false;
    bool inStatistics_ = false;
    /// What the current run said of its port.
    std::optional<Port> runPortInUse_;
    std::optional<Port> portHeld_;
    /// The attempt that relaunched a crashed daemon, until the daemon answers.
    std::optional<int> comingBack_;
    std::shared_ptr<HostSupervisor> supervisor_;
    TimerClock::Timer timer_;
    TimerClock::Timer launchStart_;
    int64_t tick_ = 0;
    int64_t refreshesApplied_ = 0;
    bool quitting_ = false;
    bool quitDelayPassed_ = false;
    bool daemonGone_ = false;
    bool terminated_ = false;
    /// Polls in a row that found the app's program replaced, and whether the app gives way to
    /// the new one once the host is gone, starting it again.
    int replacedPolls_ = 0;
    std::optional<bool> relaunching_;
    /// A relaunch failed: the replaced program is no longer followed, only its removal.
    bool relaunchFailed_ = false;
    TimerClock::Timer quitTimer_;

    std::unique_ptr<ControlLane> lane_ = std::make_unique<ControlLane>();
};

} // namespace vx
