/*
 * Runs the daemon as a child process, copies its output into a log file for each run, and starts
 * it again after a crash as far as the restart policy allows. Both start and restartStep go
 * through launch, which spawns the child and hands it to a detached thread running watch. That
 * thread passes output to handleOutput and the ending to handleTermination, which reports it or
 * arms a timer for restartStep. Locks nest in the order announceMutex_, launchMutex_, lock_: the
 * first keeps restart announcements in sequence, the second keeps launches and stop apart, the
 * last guards the fields.
 */
#include "VXHostKit/services/HostSupervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/PrivateFiles.h"
#include "base/Text.h"
#include "platform/process/Spawn.h"

extern char** environ;

namespace vx {

namespace fs = std::filesystem;

namespace {

std::string systemError(const fs::path& path, int error) {
    return fmt::format("{}: {}", path.string(), std::strerror(error));
}

// A write may take only part of the data, so the loop goes on from the first byte not yet written.
void writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; // a log the disk does not take loses its bytes, not the daemon
        data += n;
        size -= size_t(n);
    }
}

// glibc 2.36's <sys/pidfd.h> declares these without C linkage, so C++ cannot link against it.
int pidfdOpen(pid_t pid) {
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

int pidfdSendSignal(int pidfd, int sig) {
    return int(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// Leaves -1 behind, so a second call on the same variable, such as one from a destructor, does
// nothing.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

/// Files and descriptors of one launch that nothing else owns yet.
struct LaunchFiles {
    int log = -1;
    int readEnd = -1;
    int writeEnd = -1;
    ~LaunchFiles() {
        closeFd(log);
        closeFd(readEnd);
        closeFd(writeEnd);
    }
};

/// How the daemon ended, as its log says it.
std::string howItEnded(const HostExit& exit) {
    // The value watch starts with and keeps when it cannot collect the status. A real exit status
    // lies between 0 and 255, so -1 cannot be mistaken for one.
    if (exit == HostExit{-1, false})
        return "o host terminou, e não sei como (outro processo leu a saída)";
    if (!exit.signaled) return fmt::format("o host saiu com código {}", exit.status);
    // Null for a number without an abbreviation, which is then printed alone. Signal 11 gives
    // "SEGV", so the text reads "sinal 11 (SIGSEGV)".
    const char* abbreviation = ::sigabbrev_np(exit.status);
    return abbreviation
               ? fmt::format("o host terminou com sinal {} (SIG{})", exit.status, abbreviation)
               : fmt::format("o host terminou com sinal {}", exit.status);
}

/// The last line of a run's log: how the daemon ended, so that a log the owner is sent to after a
/// crash says so even when the daemon itself had no time to.
std::string endingLine(const HostExit& exit) {
    return "vx-host-menu: " + howItEnded(exit) + "\n";
}

/// The last `count` lines of the file at `path` (within its last 16 KiB); empty when it cannot
/// be read.
std::vector<std::string> lastLines(const fs::path& path, size_t count) {
    constexpr off_t kTail = 16 * 1024;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return {};
    struct stat st {};
    std::string text;
    // Only a regular file has a size that tells where its tail begins; anything else yields no
    // lines.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // A file of 20000 bytes is read from 20000 - 16384 = 3616; one of up to 16 KiB is read
        // whole from 0.
        const off_t from = std::max<off_t>(0, st.st_size - kTail);
        text.resize(size_t(st.st_size - from));
        const ssize_t n = ::pread(fd, text.data(), text.size(), from);
        // Cut to what was really read: the file may have shrunk since fstat, and a failed read
        // leaves no text.
        text.resize(n > 0 ? size_t(n) : 0);
        // A line cut by the window is no line.
        if (from > 0) {
            const size_t first = text.find('\n');
            // Without a newline in the whole window there is no complete line start, so everything
            // goes.
            text.erase(0, first == std::string::npos ? text.size() : first + 1);
        }
    }
    ::close(fd);
    std::vector<std::string> lines;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        // The last line counts even when no newline ends it, as happens when a daemon dies in the
        // middle of printing.
        if (end == std::string::npos) end = text.size();
        lines.emplace_back(text, begin, end - begin);
        begin = end + 1;
    }
    if (lines.size() > count) lines.erase(lines.begin(), lines.end() - ptrdiff_t(count));
    return lines;
}

/// The head of a restarted run's log: the owner who opens it after "Veja o log" reads why there
/// was a restart, and where the run that crashed wrote its own log.
std::string restartPreface(int attempt, const HostExit& exit,
                           const std::optional<fs::path>& previous) {
    std::string text = fmt::format("vx-host-menu: reiniciado sozinho (tentativa {}): na execução "
                                   "anterior, {}.\n",
                                   attempt, howItEnded(exit));
    if (!previous) return text;
    // An empty or unreadable log gives no lines; the preface then names the file and stops there.
    const auto lines = lastLines(*previous, HostSupervisor::restartTailLines);
    text += "vx-host-menu: o log daquela execução é " + previous->string() +
            (lines.empty() ? std::string(".\n") : std::string("; termina assim:\n"));
    for (const std::string& line : lines)
        text += "   " + line + "\n";
    return text;
}

std::vector<std::string> childEnvironment() {
    std::vector<std::string> env;
    // An inherited setting is left out so that the one added below is the only entry of that name.
    for (char** e = environ; e && *e; ++e)
        if (!std::string_view(*e).starts_with("NSUnbufferedIO=")) env.emplace_back(*e);
    env.emplace_back("NSUnbufferedIO=YES");
    return env;
}

} // namespace

// Shared by the supervisor, the watching thread and the SIGKILL timer of stop, so the pidfd stays
// open until the last of them lets go. The pipe and the log are closed earlier, at the end of
// watch.
struct HostSupervisor::Child {
    pid_t pid = -1;
    int pidfd = -1;
    int pipe = -1;
    int log = -1;
    /// Reaped: the pidfd no longer reaches a process.
    std::atomic<bool> exited{false};

    ~Child() {
        closeFd(pidfd);
        closeFd(pipe);
        closeFd(log);
    }

    /// Through the pidfd, so that a recycled process id is never hit.
    void signal(int sig) const {
        if (!exited) pidfdSendSignal(pidfd, sig);
    }
};

HostSupervisor::HostSupervisor(fs::path executable, fs::path logDirectory,
                               std::shared_ptr<TimerClock> clock)
    : executable_(std::move(executable)), logDirectory_(std::move(logDirectory)),
      clock_(std::move(clock)) {
    // Without a clock from the caller, timers run on a queue the supervisor owns; with one, queue_
    // stays empty.
    if (!clock_) {
        queue_ = std::make_unique<DispatchQueue>("vx.host.supervisor");
        clock_ = TimerClock::system(*queue_);
    }
}

// The object has to be owned by a shared_ptr, because the watching thread and the restart timer
// get their weak references from weak_from_this. When no absolute path can be formed, the program
// path is kept as given.
std::shared_ptr<HostSupervisor> HostSupervisor::create(fs::path executable, fs::path logDirectory,
                                                       std::shared_ptr<TimerClock> clock) {
    // The child starts in the log folder: a relative program path would be looked up there.
    std::error_code ec;
    fs::path absolute = fs::absolute(executable, ec);
    return std::shared_ptr<HostSupervisor>(
        new HostSupervisor(ec ? std::move(executable) : std::move(absolute),
                           std::move(logDirectory), std::move(clock)));
}

// Cancels a waiting restart but does not stop a running daemon: the watching thread holds the
// child itself and goes on writing the log until the daemon ends.
HostSupervisor::~HostSupervisor() {
    std::lock_guard lock(lock_);
    pendingRestart_.cancel();
}

std::optional<fs::path> HostSupervisor::bundledHost() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty()) return std::nullopt;
    return bundledHost(self.parent_path());
}

std::optional<fs::path> HostSupervisor::bundledHost(const fs::path& folder) {
    const fs::path path = folder / "vx-host-proto";
    struct stat st {};
    // stat follows links, so a link to an executable regular file is accepted too.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (::access(path.c_str(), X_OK) != 0) return std::nullopt;
    return path;
}

double HostSupervisor::uptime() const {
    // The one time base for startedAt_ and for the policy, whose run length is the difference of
    // two such values; 2500000 microseconds give 2.5. It takes no lock, so it may be called with
    // lock_ held.
    return double(clock_->nowUs()) / 1e6;
}

bool HostSupervisor::isRunning() const {
    std::lock_guard lock(lock_);
    // child_ may still hold a child that has ended, until handleTermination drops it, so the flag
    // has to be tested as well.
    return child_ && !child_->exited;
}

bool HostSupervisor::restartPending() const {
    std::lock_guard lock(lock_);
    // Tokens count up from 1 for each scheduled restart; 0 means that none is waiting.
    return pendingToken_ != 0;
}

std::optional<HostRestartPolicy> HostSupervisor::restartPolicy() const {
    std::lock_guard lock(lock_);
    return policy_;
}

// The history of restarts is part of the policy, so setting one replaces the history too. With no
// policy a crash is reported through onExit_ like any other ending.
void HostSupervisor::setRestartPolicy(std::optional<HostRestartPolicy> policy) {
    std::lock_guard lock(lock_);
    policy_ = std::move(policy);
}

std::optional<LogRetention> HostSupervisor::logRetention() const {
    std::lock_guard lock(lock_);
    return logRetention_;
}

// Read at the beginning of a launch, so a change takes effect with the next one; without a value
// no log is pruned.
void HostSupervisor::setLogRetention(std::optional<LogRetention> retention) {
    std::lock_guard lock(lock_);
    logRetention_ = retention;
}

std::optional<fs::path> HostSupervisor::logURL() const {
    std::lock_guard lock(lock_);
    return logURL_;
}

void HostSupervisor::setOnOutput(std::function<void(const std::string&)> f) {
    std::lock_guard lock(lock_);
    onOutput_ = std::move(f);
}

void HostSupervisor::setOnExit(std::function<void(const HostExit&)> f) {
    std::lock_guard lock(lock_);
    onExit_ = std::move(f);
}

void HostSupervisor::setOnRestart(std::function<void(const RestartEvent&)> f) {
    std::lock_guard lock(lock_);
    onRestart_ = std::move(f);
}

// A start asked for by the caller drops a waiting restart and forgets the counted ones, so the
// next crash begins again at the shortest delay. When a child is already running, launch succeeds
// without starting another and the new configuration is not kept.
std::expected<void, std::string> HostSupervisor::start(const HostLaunchConfig& config) {
    std::lock_guard launching(launchMutex_);
    {
        std::lock_guard lock(lock_);
        pendingToken_ = 0;
        pendingRestart_.cancel();
        if (policy_) policy_->reset();
    }
    return launch(config, {});
}

// Returns without waiting for the daemon to end. For a live child, onExit_ is called later by
// handleTermination; with only a restart waiting there is no process left to report, so it is
// called here; with neither, nothing is called.
void HostSupervisor::stop() {
    std::shared_ptr<Child> child;
    bool hadPending = false;
    std::function<void(const HostExit&)> onExit;
    {
        // Waits for a launch under way, so that its child is the one stopped.
        std::lock_guard launching(launchMutex_);
        std::lock_guard lock(lock_);
        // Makes handleTermination treat whatever ending follows as final, even one that looks like
        // a crash. The next launch clears it.
        stopRequested_ = true;
        hadPending = pendingToken_ != 0;
        pendingToken_ = 0;
        pendingRestart_.cancel();
        child = child_;
        onExit = onExit_;
    }
    if (child && !child->exited) {
        child->signal(SIGTERM);
        // For a daemon that has not ended killDelay after SIGTERM. The callback owns the child, so
        // the pidfd is still open then, and signal does nothing once the child was reaped.
        clock_->after(killDelay, [child] { child->signal(SIGKILL); });
        return;
    }
    // Reported as exit code 0, outside the locks, so the callback may call start or stop.
    if (hadPending && onExit) onExit(HostExit{});
}

std::expected<int, std::string> HostSupervisor::createLog(fs::path& path) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    // Two launches in one second each get a file of their own.
    for (int n = 1; n <= 1000; ++n) {
        path = logDirectory_ / (n == 1 ? fmt::format("host-{}.log", stamp)
                                       : fmt::format("host-{}-{}.log", stamp, n));
        // O_EXCL makes the open fail when the name is taken, which moves the loop on to the next
        // one: host-STAMP.log, then host-STAMP-2.log, up to 1000. Any other error ends the search
        // at once.
        const int fd = ::open(
            path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_APPEND, 0600);
        if (fd >= 0) {
            ::fchmod(fd, 0600);
            return fd;
        }
        if (errno != EEXIST) return std::unexpected(systemError(path, errno));
    }
    return std::unexpected(systemError(path, EEXIST));
}

// Expects the caller to hold launchMutex_ but not lock_, which it takes itself for short
// stretches. A child that still runs counts as success. On failure child_ and logURL_ keep their
// values, so logURL_ still names the log of the last run that started.
std::expected<void, std::string> HostSupervisor::launch(const HostLaunchConfig& config,
                                                        const std::string& preface) {
    std::optional<LogRetention> retention;
    {
        std::lock_guard lock(lock_);
        if (child_ && !child_->exited) return {};
        retention = logRetention_;
    }
    if (auto made = makePrivateFolders(logDirectory_); !made) return std::unexpected(made.error());
    // Done before the new log is created, so pruning cannot take the file of this run.
    if (retention)
        retention->prune(logDirectory_, "host-", ".log", std::chrono::system_clock::now());

    LaunchFiles files;
    fs::path logPath;
    auto log = createLog(logPath);
    if (!log) return std::unexpected(log.error());
    files.log = *log;
    // Written before the child exists, so these lines stand ahead of all its output.
    const std::string head = "binário: " + executable_.string() + " · app de menu\n" + preface;
    writeAll(files.log, head.data(), head.size());

    // Both ends close on exec, so the child gets the write end only as its output. Just the read
    // end is made non-blocking: the daemon's writes still wait when the pipe is full, while a read
    // in watch can never hang.
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(systemError(executable_, errno));
    files.readEnd = ends[0];
    files.writeEnd = ends[1];
    ::fcntl(files.readEnd, F_SETFL, ::fcntl(files.readEnd, F_GETFL) | O_NONBLOCK);

    std::vector<std::string> args{executable_.string()};
    for (auto& a : config.arguments())
        args.push_back(std::move(a));
    std::vector<std::string> env = childEnvironment();
    // Where the daemon says so itself should this app vanish and leave its output unread.
    std::erase_if(env, [](const std::string& e) { return e.starts_with("VX_HOST_LOG="); });
    // An inherited value was removed just above, so the daemon finds only the path of this run.
    env.push_back("VX_HOST_LOG=" + logPath.string());

    {
        // Set before the spawn: the watching thread may report a very short run before this method
        // returns, and handleTermination then needs these values already.
        std::lock_guard lock(lock_);
        stopRequested_ = false;
        startedAt_ = uptime();
        lastConfig_ = config;
    }

    // The daemon keeps the app's process group; its output, both streams, goes to the log pipe.
    const auto spawned = spawnChild(args, {.ownGroup = false,
                                           .output = files.writeEnd,
                                           .errorToOutput = true,
                                           .directory = logDirectory_.c_str(),
                                           .environment = &env});
    if (!spawned) return std::unexpected(systemError(executable_, spawned.error()));
    const pid_t pid = *spawned;
    // The pipe ends only when every write end is closed. Without this one, the end depends on the
    // daemon and whatever inherited its output.
    closeFd(files.writeEnd);

    auto child = std::make_shared<Child>();
    child->pid = pid;
    child->pidfd = pidfdOpen(pid);
    if (child->pidfd < 0) {
        // Not reaped yet, so the id is still this child's.
        const int err = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return std::unexpected(systemError(executable_, err));
    }
    // From here the child owns both descriptors; the -1 left in files keeps its destructor from
    // closing them as well.
    child->pipe = std::exchange(files.readEnd, -1);
    child->log = std::exchange(files.log, -1);
    try {
        // The thread gets only a weak reference to the supervisor, so watching a daemon does not
        // keep the supervisor alive.
        std::thread(&HostSupervisor::watch, weak_from_this(), child).detach();
    } catch (const std::system_error& e) {
        // Nobody would read the output or collect the status without the thread, so the child is
        // killed and reaped here.
        child->signal(SIGKILL);
        siginfo_t info{};
        ::waitid(P_PIDFD, id_t(child->pidfd), &info, WEXITED);
        child->exited = true;
        return std::unexpected(systemError(executable_, e.code().value()));
    }
    // The thread is already running and may have finished with a short-lived child, so an ended
    // child can be stored here; that is why readers of child_ also test exited.
    std::lock_guard lock(lock_);
    child_ = std::move(child);
    logURL_ = std::move(logPath);
    return {};
}

void HostSupervisor::watch(std::weak_ptr<HostSupervisor> weak, std::shared_ptr<Child> child) {
    std::vector<char> buffer(64 * 1024);
    // True while the log ends in an unfinished line; the ending line then gets a newline in front
    // to stand alone.
    bool lineOpen = false;
    // Returns false at the end of the output.
    auto readSome = [&]() -> bool {
        const ssize_t n = ::read(child->pipe, buffer.data(), buffer.size());
        // An interrupted read or an empty pipe is not the end; any other error is treated as one.
        if (n < 0) return errno == EINTR || errno == EAGAIN;
        if (n == 0) return false;
        // The log comes first and needs no supervisor; the callback is served only while one still
        // exists.
        writeAll(child->log, buffer.data(), size_t(n));
        lineOpen = buffer[size_t(n) - 1] != '\n';
        if (auto self = weak.lock()) self->handleOutput(std::string(buffer.data(), size_t(n)));
        return true;
    };

    bool pipeOpen = true;
    // Kept when the status cannot be collected. isCrash counts -1 as a crash, so such an ending
    // can lead to a restart.
    HostExit exit{-1, false};
    for (;;) {
        // poll skips a negative descriptor. Once the output has ended, the pipe is masked this
        // way; otherwise its hang-up would wake the loop again and again until the daemon ends.
        pollfd fds[2] = {{child->pidfd, POLLIN, 0}, {pipeOpen ? child->pipe : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) pipeOpen = readSome();
        if (fds[0].revents) {
            siginfo_t info{};
            // Also reaps the child. si_status holds the exit code for CLD_EXITED and the signal
            // number when a signal ended it.
            if (::waitid(P_PIDFD, id_t(child->pidfd), &info, WEXITED) != 0) {
                if (errno == EINTR) continue;
                break; // reaped by someone else: the status is lost
            }
            exit = info.si_code == CLD_EXITED ? HostExit{info.si_status, false}
                                              : HostExit{info.si_status, true};
            break;
        }
    }
    // Set before the drain, so that isRunning is already false and no more signals are sent while
    // the rest of the output is read.
    child->exited = true;

    // What the daemon printed last is often why it ended: read the pipe to its end, but not for
    // ever, since a process it left behind may hold it open.
    const auto deadline = std::chrono::steady_clock::now() + drainLimit;
    while (pipeOpen) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd fd{child->pipe, POLLIN, 0};
        // The cast drops fractions of a millisecond, so one is added: 4.7 ms left become 4 and the
        // wait is 5.
        const int ready = ::poll(&fd, 1, int(left.count()) + 1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        pipeOpen = readSome();
    }
    // Appended, not "\n" + line: g++ 12 warns falsely (-Wrestrict) on that form in Release.
    std::string ending = lineOpen ? "\n" : "";
    ending += endingLine(exit);
    writeAll(child->log, ending.data(), ending.size());
    // Closed now rather than with the child, which a timer of stop may hold for longer.
    closeFd(child->pipe);
    closeFd(child->log);

    if (auto self = weak.lock()) self->handleTermination(child, exit);
}

// Hands on the text of one read as pieces without line ends and keeps nothing for the next read.
// Carriage returns split too, and empty pieces are dropped: "a\r\n\r\nb" gives "a" and "b".
void HostSupervisor::handleOutput(const std::string& bytes) {
    std::function<void(const std::string&)> onOutput;
    {
        std::lock_guard lock(lock_);
        // Copied so that the callback runs without lock_ and may call the supervisor's own
        // methods.
        onOutput = onOutput_;
    }
    if (!onOutput) return;
    const std::string text = text::decodeLossy(bytes);
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find_first_of("\r\n", begin);
        if (end == std::string::npos) end = text.size();
        if (end > begin) onOutput(text.substr(begin, end - begin));
        begin = end + 1;
    }
}

// Runs on the watching thread. An ending gets one of three answers: onExit_ when no restart is
// considered, GaveUp when the policy refuses, or Scheduled followed by a timer.
void HostSupervisor::handleTermination(const std::shared_ptr<Child>& child, HostExit exit) {
    const double now = uptime();
    std::optional<HostRestartPolicy::Decision> decision;
    int limit = 0;
    uint64_t token = 0;
    std::function<void(const HostExit&)> onExit;
    std::function<void(const RestartEvent&)> onRestart;
    {
        std::lock_guard lock(lock_);
        // A start during the drain may have put a newer child here, which has to stay.
        if (child_ == child) child_.reset();
        if (!stopRequested_ && exit.isCrash() && policy_) {
            decision = policy_->decide(now, now - startedAt_);
            limit = policy_->maxRestarts;
            if (decision->kind == HostRestartPolicy::Decision::Kind::restart) {
                // A fresh number for each scheduled restart lets a late timer see that its restart
                // was cancelled or replaced.
                token = ++lastToken_;
                pendingToken_ = token;
            }
        }
        onExit = onExit_;
        onRestart = onRestart_;
    }
    // Held until the timer is armed; restartStep takes it first, so even a delay of 0 cannot
    // announce the restart early. start and stop do not take it, so the callbacks may call them.
    std::lock_guard announcing(announceMutex_);
    if (!decision) {
        if (onExit) onExit(exit);
        return;
    }
    if (decision->kind == HostRestartPolicy::Decision::Kind::giveUp) {
        if (onRestart) onRestart(GaveUp{limit, exit});
        return;
    }
    if (onRestart) onRestart(Scheduled{decision->attempt, limit, decision->after, exit});
    // Armed after the announcement, so that "restarted" never comes before "scheduled".
    const double delay = std::isfinite(decision->after) ? std::max(decision->after, 0.0) : 0.0;
    std::lock_guard lock(lock_);
    if (pendingToken_ != token) return; // stopped or started meanwhile
    std::weak_ptr<HostSupervisor> weak = weak_from_this();
    // The cap of 1e9 seconds makes at most 1e15 microseconds, which fits in 64 bits; a delay of 2
    // seconds becomes 2000000.
    pendingRestart_ =
        clock_->after(std::chrono::microseconds(std::llround(std::min(delay, 1e9) * 1e6)),
                      [weak, token, attempt = decision->attempt, exit] {
                          if (auto self = weak.lock()) self->restartStep(token, attempt, exit);
                      });
}

void HostSupervisor::restartStep(uint64_t token, int attempt, const HostExit& exit) {
    std::lock_guard announcing(announceMutex_);
    std::expected<void, std::string> launched;
    std::function<void(const RestartEvent&)> onRestart;
    {
        // Held from the token check through the launch, so a stop either comes first and cancels
        // the restart or waits and ends the new child. It is released before the callback, since
        // start and stop need it.
        std::lock_guard launching(launchMutex_);
        std::optional<HostLaunchConfig> config;
        std::optional<fs::path> previousLog;
        {
            std::lock_guard lock(lock_);
            // Cancelling may come too late for a step that has already begun; the flag and the
            // token catch that case.
            if (stopRequested_ || pendingToken_ != token) return;
            pendingToken_ = 0;
            pendingRestart_ = {};
            config = lastConfig_;
            previousLog = logURL_;
            onRestart = onRestart_;
        }
        if (!config) return;
        // The preface is built before launch runs, so the old log's last lines are read before
        // pruning can remove it.
        launched = launch(*config, restartPreface(attempt, exit, previousLog));
    }
    if (!onRestart) return;
    // A launch that fails is only announced: no further restart is scheduled from here.
    if (launched)
        onRestart(Restarted{attempt});
    else
        onRestart(Failed{launched.error()});
}

} // namespace vx
