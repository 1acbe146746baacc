#pragma once
// What the menu model's tests drive it with: a main thread the test turns by hand on a manual
// clock, a scripted daemon answering on a control socket, and a notifier that records.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "VXHostKit/services/ControlServer.h"
#include "apps/vx-host-menu/model/HostMenuModel.h"
#include "apps/vx-host-menu/model/HostNotifier.h"
#include "apps/vx-host-menu/model/MenuExecutor.h"
#include "base/DispatchQueue.h"
#include "support/ManualClock.h"
#include "support/TestSupport.h"

namespace vx::test {

/// The test thread is the main thread: work handed to it waits until the test runs it, timers
/// run when the test moves the clock. Background work runs on a queue of its own.
class ManualExecutor final : public MenuExecutor {
public:
    ManualExecutor() : clock_(std::make_shared<ManualClock>()) {}

    void main(std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
        changed_.notify_all();
    }
    void background(std::function<void()> work) override { background_.async(std::move(work)); }
    TimerClock::Timer after(std::chrono::microseconds delay, std::function<void()> work) override {
        return clock_->after(delay, std::move(work));
    }
    TimerClock::Timer every(std::chrono::microseconds interval,
                            std::function<void()> work) override {
        return clock_->every(interval, std::move(work));
    }

    const std::shared_ptr<ManualClock>& clock() const { return clock_; }

    /// Runs what waits for the main thread, including what that work adds.
    void drain() {
        for (;;) {
            std::function<void()> work;
            {
                std::lock_guard lock(mutex_);
                if (queue_.empty()) return;
                work = std::move(queue_.front());
                queue_.pop_front();
            }
            work();
        }
    }
    /// Runs the main thread's work as it arrives until `done` holds; false after `limit`.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            drain();
            if (done()) return true;
            std::unique_lock lock(mutex_);
            if (!changed_.wait_until(lock, end, [&] { return !queue_.empty(); })) {
                lock.unlock();
                drain();
                return done();
            }
        }
    }
    /// Moves the clock on, then runs what waits for the main thread.
    void advance(std::chrono::microseconds d) {
        clock_->advance(d);
        drain();
    }
    /// Waits until the background work handed over so far has finished.
    void settleBackground() {
        background_.sync([] {});
    }

private:
    std::shared_ptr<ManualClock> clock_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;
    DispatchQueue background_{"test.menu.background"};
};

/// A daemon's control socket answering from a script, recording every request.
class ScriptedDaemon {
public:
    using Reply = std::function<nlohmann::json(const nlohmann::json&)>;

    /// Answers "status" with "ok" true and everything else with "ok" true.
    explicit ScriptedDaemon(std::string path)
        : server_(std::move(path), [this](const nlohmann::json& request) {
              Reply reply;
              {
                  std::lock_guard lock(mutex_);
                  requests_.push_back(request);
                  reply = reply_;
              }
              return reply ? reply(request) : nlohmann::json{{"ok", true}};
          }) {}
    ~ScriptedDaemon() { server_.stop(); }

    bool start() { return server_.start().has_value(); }
    void stop() { server_.stop(); }
    void script(Reply reply) {
        std::lock_guard lock(mutex_);
        reply_ = std::move(reply);
    }
    std::vector<nlohmann::json> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    /// The requests other than "status" and "devices".
    std::vector<nlohmann::json> commands() {
        std::vector<nlohmann::json> out;
        for (auto& r : requests())
            if (r.value("cmd", "") != "status" && r.value("cmd", "") != "devices")
                out.push_back(std::move(r));
        return out;
    }
    size_t count(const std::string& cmd) {
        size_t n = 0;
        for (const auto& r : requests())
            n += r.value("cmd", "") == cmd;
        return n;
    }

private:
    std::mutex mutex_;
    std::vector<nlohmann::json> requests_;
    Reply reply_;
    ControlServer server_;
};

class RecordingNotifier final : public HostNotifier {
public:
    void prepare() override { ++prepared; }
    void post(const HostNotification& n) override { posted.push_back(n); }
    void withdraw(const std::string& identifier) override { withdrawn.push_back(identifier); }

    int prepared = 0;
    std::vector<HostNotification> posted;
    std::vector<std::string> withdrawn;
};

/// A model's surroundings in a private home: a scripted daemon on its control socket, the
/// settings in memory, the manual main thread, permissions granted, no daemon beside the app.
struct MenuLab {
    TempDir home;
    std::shared_ptr<ManualExecutor> executor = std::make_shared<ManualExecutor>();
    std::shared_ptr<MemoryUserDefaults> defaults = std::make_shared<MemoryUserDefaults>();
    std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
    std::string socket = (home / ".vextor" / "control.sock").string();
    ScriptedDaemon daemon{socket};
    bool screen = true;
    bool access = true;
    int terminated = 0;

    HostMenuModel::Environment environment() {
        HostMenuModel::Environment e;
        e.executor = executor;
        e.defaults = defaults;
        e.home = home.path();
        e.controlPath = socket;
        e.screenRecording = [this] { return screen; };
        e.accessibility = [this] { return access; };
        e.hostName = "estúdio";
        e.notifier = notifier;
        e.terminate = [this] { ++terminated; };
        return e;
    }
};

} // namespace vx::test

namespace vx::test {

/// The model, once its first poll's refresh has been applied.
inline std::shared_ptr<HostMenuModel> startedModel(MenuLab& lab, HostMenuModel::Environment e) {
    auto model = HostMenuModel::create(std::move(e));
    lab.executor->runUntil([&] { return model->refreshesApplied() >= 1; });
    return model;
}

/// One more poll, applied.
inline bool pollOnce(MenuLab& lab, HostMenuModel& model) {
    const auto before = model.refreshesApplied();
    lab.executor->advance(HostMenuModel::pollInterval);
    return lab.executor->runUntil([&] { return model.refreshesApplied() > before; });
}

/// Runs `command` and waits until its reply and the refresh after it are applied.
template <typename F> bool command(MenuLab& lab, HostMenuModel& model, F&& command) {
    const auto before = model.refreshesApplied();
    command();
    return lab.executor->runUntil([&] { return model.refreshesApplied() > before; });
}

/// A daemon that runs until SIGTERM and then ends with status 0, as the real one does.
/// It prints "pronto" once it is ready for the signal.
inline constexpr const char* idleDaemon =
    "trap 'exit 0' TERM\necho pronto\nwhile :; do sleep 0.05; done\n";

/// Waits until the daemon's last line is `line`.
inline bool waitForLine(MenuLab& lab, HostMenuModel& model, const std::string& line) {
    return lab.executor->runUntil(
        [&] { return !model.lastLines().empty() && model.lastLines().back() == line; });
}

/// An executable "vx-host-proto" in `folder` running `body` under /bin/sh.
inline std::filesystem::path scriptDaemon(const std::filesystem::path& folder,
                                          const std::string& body) {
    const auto path = folder / "vx-host-proto";
    const std::string text = "#!/bin/sh\n" + body;
    writeFile(path, Bytes(text.begin(), text.end()));
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

} // namespace vx::test

namespace vx {

inline void PrintTo(const HostMenuModel::MenuIcon& icon, std::ostream* os) {
    if (icon.kind == HostMenuModel::MenuIcon::Kind::symbol)
        *os << "symbol(" << icon.symbol << ")";
    else
        *os << "brand(" << int(icon.brand) << ")";
}

} // namespace vx
