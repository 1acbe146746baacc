#include "platform/sched/ThreadPriority.h"

#include <dbus/dbus.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/DispatchQueue.h"

namespace vx {

namespace {

// The real-time threads of this process, for the SIGXCPU handler and the report of what runs
// now. A thread leaves the table when it ends, so that the handler never touches an id the
// system gave to someone else since.
constexpr int kMaxRealtimeThreads = 64;
struct RealtimeThread {
    std::atomic<pid_t> tid{0};
    char name[16] = {};
    int priority = 0;
    // What the thread was given and how (`PriorityWay`), and the nice it had before, so that it
    // can be given back and taken again as the computer's load changes.
    std::atomic<int> niceWay{0};
    std::atomic<int> realtimeWay{0};
    std::atomic<int> niceBefore{0};
    // Written by the handler.
    std::atomic<int> demotions{0};
    std::atomic<uint64_t> demotedAtUs{0};
    std::atomic<bool> untold{false};
};
RealtimeThread realtimeThreads[kMaxRealtimeThreads];

struct RealtimeSlot {
    RealtimeThread* slot = nullptr;
    ~RealtimeSlot() {
        if (!slot) return;
        slot->demotions = 0;
        slot->untold = false;
        slot->niceWay = 0;
        slot->realtimeWay = 0;
        slot->tid.store(0);
    }
};
thread_local RealtimeSlot ownSlot;

// Only a thread of its own: it leaves the table as it ends.
bool rememberRealtime(pid_t tid, int priority) {
    if (ownSlot.slot) return true;
    if (tid != pid_t(::syscall(SYS_gettid))) return false;
    for (auto& slot : realtimeThreads) {
        pid_t empty = 0;
        if (slot.tid.compare_exchange_strong(empty, tid)) {
            prctl(PR_GET_NAME, slot.name);
            slot.priority = priority;
            ownSlot.slot = &slot;
            return true;
        }
    }
    return false;
}

uint64_t monotonicUs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1'000'000 + uint64_t(t.tv_nsec) / 1000;
}

bool inRealtimeClass(pid_t tid) {
    const int policy = sched_getscheduler(tid);
    return policy >= 0 && ((policy & ~SCHED_RESET_ON_FORK) == SCHED_RR ||
                           (policy & ~SCHED_RESET_ON_FORK) == SCHED_FIFO);
}

// The soft limit in force, which the handler puts back.
std::atomic<rlim_t> softLimit{RLIM_INFINITY};
// Readable once a thread has been demoted; -1 without it.
std::atomic<int> demotionFd{-1};

void demote(RealtimeThread& t, pid_t tid, uint64_t nowUs) {
    sched_param p{};
    if (sched_setscheduler(tid, SCHED_OTHER | SCHED_RESET_ON_FORK, &p) != 0) return;
    t.demotions.fetch_add(1);
    t.demotedAtUs = nowUs;
    t.untold = true;
}

// A real-time thread that has run past the soft limit without blocking goes back to the normal
// class, where the limit no longer counts, instead of the process being killed at the hard
// limit: the stream slows down, it does not end. The kernel signals the thread that overran (the
// limit is counted per thread): the others keep their class. Should the signal land on another
// thread, every real-time one is demoted, as nothing tells which overran.
extern "C" void demoteRealtimeThreads(int) {
    const int saved = errno;
    const pid_t self = pid_t(::syscall(SYS_gettid));
    const uint64_t now = monotonicUs();
    bool found = false;
    for (auto& t : realtimeThreads)
        if (t.tid.load() == self && inRealtimeClass(self)) {
            demote(t, self, now);
            found = true;
        }
    if (!found)
        for (auto& t : realtimeThreads)
            if (const pid_t tid = t.tid.load(); tid != 0 && inRealtimeClass(tid))
                demote(t, tid, now);
    // The kernel has moved the soft limit a second on, past the hard one: a thread that overran
    // later would be killed with no warning.
    rlimit r{};
    if (getrlimit(RLIMIT_RTTIME, &r) == 0 && r.rlim_cur > softLimit.load()) {
        r.rlim_cur = softLimit.load();
        setrlimit(RLIMIT_RTTIME, &r);
    }
    if (const int fd = demotionFd.load(); fd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(fd, &one, sizeof one);
    }
    errno = saved;
}

// Bounds the CPU time of this process's real-time threads; RealtimeKit refuses a process
// without the bound. The soft limit (half the budget) demotes the threads; the hard one, which
// RealtimeKit checks, is only reached if that failed. Only ever lowered: a tighter limit someone
// set stays.
bool boundRealtime() {
    static const bool bounded = [] {
        struct sigaction action {};
        action.sa_handler = demoteRealtimeThreads;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        demotionFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (sigaction(SIGXCPU, &action, nullptr) != 0) return false;
        rlimit r{};
        if (getrlimit(RLIMIT_RTTIME, &r) != 0) return false;
        const rlim_t budget = rlim_t(ThreadPriority::kRealtimeBudgetUs);
        if (r.rlim_max != RLIM_INFINITY && r.rlim_max <= budget && r.rlim_cur < r.rlim_max) {
            softLimit = r.rlim_cur;
            return true;
        }
        r.rlim_max = std::min<rlim_t>(r.rlim_max, budget);
        r.rlim_cur = r.rlim_max / 2;
        if (setrlimit(RLIMIT_RTTIME, &r) != 0) return false;
        softLimit = r.rlim_cur;
        return true;
    }();
    return bounded;
}

int directNice(pid_t tid, int nice) {
    return setpriority(PRIO_PROCESS, id_t(tid), nice) == 0 ? 0 : errno;
}

int directRealtime(pid_t tid, int priority) {
    if (!boundRealtime() || !rememberRealtime(tid, priority)) return EPERM;
    sched_param p{};
    p.sched_priority = priority;
    return sched_setscheduler(tid, SCHED_RR | SCHED_RESET_ON_FORK, &p) == 0 ? 0 : errno;
}

// RealtimeKit on the system bus. One private connection for the process, opened at the first
// request; a bus or service that is not there is asked once.
class RealtimeKit {
public:
    /// `method` for thread `tid` with `value` (a nice when `signedValue`, else a real-time
    /// priority); with `pid`, its form for a thread of another process.
    int call(const char* method, std::optional<pid_t> pid, pid_t tid, int value, bool signedValue) {
        std::lock_guard lock(mutex_);
        if (unavailable_) return ENOENT;
        if (!conn_ && !connect()) {
            unavailable_ = true;
            return ENOENT;
        }
        DBusMessage* m = dbus_message_new_method_call(kService, kPath, kService, method);
        if (!m) return ENOMEM;
        const dbus_uint64_t process = dbus_uint64_t(pid.value_or(0));
        const dbus_uint64_t thread = dbus_uint64_t(tid);
        const dbus_int32_t niceValue = value;
        const dbus_uint32_t rtValue = dbus_uint32_t(value);
        bool appended =
            !pid || dbus_message_append_args(m, DBUS_TYPE_UINT64, &process, DBUS_TYPE_INVALID);
        appended =
            appended &&
            (signedValue ? dbus_message_append_args(m, DBUS_TYPE_UINT64, &thread, DBUS_TYPE_INT32,
                                                    &niceValue, DBUS_TYPE_INVALID)
                         : dbus_message_append_args(m, DBUS_TYPE_UINT64, &thread, DBUS_TYPE_UINT32,
                                                    &rtValue, DBUS_TYPE_INVALID));
        if (!appended) {
            dbus_message_unref(m);
            return ENOMEM;
        }
        DBusError error;
        dbus_error_init(&error);
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(conn_, m, kReplyMs, &error);
        dbus_message_unref(m);
        int result = 0;
        if (!reply) {
            // No such service, or a bus that is gone: not worth asking again for each thread.
            if (dbus_error_has_name(&error, DBUS_ERROR_SERVICE_UNKNOWN) ||
                dbus_error_has_name(&error, DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                dbus_error_has_name(&error, DBUS_ERROR_DISCONNECTED) ||
                !dbus_connection_get_is_connected(conn_))
                unavailable_ = true;
            result = EPERM;
        } else {
            dbus_message_unref(reply);
        }
        dbus_error_free(&error);
        return result;
    }

private:
    static constexpr const char* kService = "org.freedesktop.RealtimeKit1";
    static constexpr const char* kPath = "/org/freedesktop/RealtimeKit1";
    // Asked while a queue is made: a slow answer must not hold the stream up for long.
    static constexpr int kReplyMs = 1000;

    bool connect() {
        const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        const std::string address = env && *env ? env : "unix:path=/run/dbus/system_bus_socket";
        DBusError error;
        dbus_error_init(&error);
        conn_ = dbus_connection_open_private(address.c_str(), &error);
        if (conn_) {
            dbus_connection_set_exit_on_disconnect(conn_, false);
            if (!dbus_bus_register(conn_, &error)) {
                dbus_connection_close(conn_);
                dbus_connection_unref(conn_);
                conn_ = nullptr;
            }
        }
        dbus_error_free(&error);
        return conn_ != nullptr;
    }

    std::mutex mutex_;
    // Kept for the life of the process: RealtimeKit may watch its clients by their connection.
    DBusConnection* conn_ = nullptr;
    bool unavailable_ = false;
};

RealtimeKit& realtimeKit() {
    static RealtimeKit* kit = new RealtimeKit;
    return *kit;
}

const char* wayText(PriorityWay way) {
    return way == PriorityWay::rtkit ? ", rtkit" : "";
}

std::optional<int> niceNow(pid_t tid) {
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, id_t(tid));
    if (nice == -1 && errno != 0) return std::nullopt;
    return nice;
}

// Whether the latency threads hold what they were given (`ThreadPriority::setContended`), and
// what keeps a thread's joining the table apart from a change of it.
std::atomic<bool> contendedNow{true};
std::mutex governing;

// Both only lower the thread, which needs no privilege.
void giveBack(RealtimeThread& t, pid_t tid) {
    if (inRealtimeClass(tid)) {
        sched_param p{};
        sched_setscheduler(tid, SCHED_OTHER | SCHED_RESET_ON_FORK, &p);
    }
    if (PriorityWay(t.niceWay.load()) != PriorityWay::none)
        setpriority(PRIO_PROCESS, id_t(tid), t.niceBefore.load());
}

// A thread put back in the real-time class while it runs keeps the count of CPU time it ran
// there before its demotion, as the kernel clears it only when a real-time thread wakes up: it
// would be demoted again at once, for nothing. So it is put back while it sleeps, which a
// thread of the stream soon does. Whether it was seen asleep within that wait.
bool waitAsleep(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    for (int tries = 0; tries < 50; ++tries) {
        std::string stat;
        if (!std::getline(std::ifstream(path), stat)) return false;
        const size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() &&
            (stat[close + 2] == 'S' || stat[close + 2] == 'D'))
            return true;
        const timespec pause{0, 1'000'000};
        nanosleep(&pause, nullptr);
    }
    return false;
}

// A demoted thread returns to the real-time class only once it may come back.
bool mayRunRealtime(const RealtimeThread& t, uint64_t nowUs) {
    const int times = t.demotions.load();
    return times == 0 || (times <= ThreadPriority::kComebacks &&
                          nowUs - t.demotedAtUs.load() >= ThreadPriority::kComebackUs);
}

// The way each was got the first time: that is the way allowed.
void takeAgain(RealtimeThread& t, pid_t tid, uint64_t nowUs) {
    switch (PriorityWay(t.niceWay.load())) {
    case PriorityWay::direct:
        directNice(tid, ThreadPriority::kNice);
        break;
    case PriorityWay::rtkit:
        realtimeKit().call("MakeThreadHighPriority", std::nullopt, tid, ThreadPriority::kNice,
                           true);
        break;
    case PriorityWay::none:
        break;
    }
    if (!mayRunRealtime(t, nowUs)) return;
    if (t.demotions.load() > 0) waitAsleep(tid);
    switch (PriorityWay(t.realtimeWay.load())) {
    case PriorityWay::direct: {
        sched_param p{};
        p.sched_priority = t.priority;
        sched_setscheduler(tid, SCHED_RR | SCHED_RESET_ON_FORK, &p);
        break;
    }
    case PriorityWay::rtkit:
        realtimeKit().call("MakeThreadRealtime", std::nullopt, tid, t.priority, false);
        break;
    case PriorityWay::none:
        break;
    }
}

} // namespace

std::optional<CpuTimes> CpuTimes::parse(std::string_view text) {
    // "cpu  user nice system idle iowait irq softirq steal guest guest_nice", then one such line
    // per core ("cpu0 ..."). Guest time is counted in user time already.
    std::optional<CpuTimes> times;
    int cores = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.starts_with("cpu")) continue;
        if (line.size() > 3 && line[3] != ' ') {
            ++cores;
            continue;
        }
        uint64_t fields[8] = {};
        size_t at = 3, count = 0;
        while (count < 8) {
            while (at < line.size() && line[at] == ' ')
                ++at;
            if (at >= line.size()) break;
            const char* last = line.data() + line.size();
            const auto [rest, error] = std::from_chars(line.data() + at, last, fields[count]);
            if (error != std::errc() || (rest != last && *rest != ' ')) return std::nullopt;
            at = size_t(rest - line.data());
            ++count;
        }
        if (count < 5) return std::nullopt;
        CpuTimes t;
        t.idle = fields[3] + fields[4];
        for (size_t i = 0; i < count; ++i) {
            if (fields[i] > UINT64_MAX - t.total) return std::nullopt;
            t.total += fields[i];
        }
        times = t;
    }
    if (!times || cores == 0) return std::nullopt;
    times->cores = cores;
    return times;
}

std::optional<CpuTimes> CpuTimes::read(const std::string& path) {
    // The whole file: the per-core lines tell how many cores there are.
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::string text(16384, '\0');
    in.read(text.data(), std::streamsize(text.size()));
    text.resize(size_t(in.gcount()));
    return parse(text);
}

bool LoadGovernor::observe(const CpuTimes& reading, uint64_t nowUs) {
    const uint64_t fromUs = lastUs_;
    const CpuTimes before = std::exchange(last_, reading);
    lastUs_ = nowUs;
    // A count that went back, or a span too short to tell, says nothing.
    if (nowUs <= fromUs || reading.total <= before.total || reading.idle < before.idle)
        return contended_;
    const double idleCores = double(reading.idle - before.idle) /
                             double(reading.total - before.total) * double(reading.cores);
    if (!decided_) {
        decided_ = true;
        contended_ = idleCores < kCalmIdleCores;
        if (!contended_) calmSinceUs_ = fromUs;
        return contended_;
    }
    if (idleCores < kContendedIdleCores) {
        contended_ = true;
        calmSinceUs_ = 0;
    } else if (idleCores >= kCalmIdleCores) {
        if (calmSinceUs_ == 0) calmSinceUs_ = fromUs;
        if (nowUs - calmSinceUs_ >= kCalmUs) contended_ = false;
    } else {
        calmSinceUs_ = 0;
    }
    return contended_;
}

const PrioritySystem& ThreadPriority::system() {
    static const PrioritySystem sys{
        .setNice = directNice,
        .setRealtime = directRealtime,
        .rtkitNice =
            [](pid_t tid, int nice) {
                return realtimeKit().call("MakeThreadHighPriority", std::nullopt, tid, nice, true);
            },
        .rtkitRealtime =
            [](pid_t tid, int priority) {
                if (!boundRealtime() || !rememberRealtime(tid, priority)) return EPERM;
                return realtimeKit().call("MakeThreadRealtime", std::nullopt, tid, priority, false);
            },
        .rtkitNiceOf =
            [](pid_t pid, pid_t tid, int nice) {
                return realtimeKit().call("MakeThreadHighPriorityWithPID", pid, tid, nice, true);
            },
        .niceOf = niceNow,
    };
    return sys;
}

PriorityApplied ThreadPriority::raise(pid_t tid, ThreadRole role, const PrioritySystem& sys) {
    PriorityApplied applied;
    // The nice value first: it is what a real-time thread keeps should it ever lose its class,
    // and all an encoder asks for.
    if (sys.setNice(tid, kNice) == 0) {
        applied.niceWay = PriorityWay::direct;
    } else if (sys.rtkitNice(tid, kNice) == 0) {
        applied.niceWay = PriorityWay::rtkit;
    }
    if (applied.niceWay != PriorityWay::none) applied.nice = kNice;
    if (role == ThreadRole::latency) {
        if (sys.setRealtime(tid, kRealtime) == 0) {
            applied.realtimeWay = PriorityWay::direct;
        } else if (sys.rtkitRealtime(tid, kRealtime) == 0) {
            applied.realtimeWay = PriorityWay::rtkit;
        }
        if (applied.realtimeWay != PriorityWay::none) applied.realtime = kRealtime;
    }
    return applied;
}

PriorityApplied ThreadPriority::raiseCurrent(ThreadRole role) {
    const pid_t tid = pid_t(::syscall(SYS_gettid));
    const std::optional<int> before = niceNow(tid);
    const PriorityApplied applied = raise(tid, role);
    if (role != ThreadRole::latency ||
        (applied.niceWay == PriorityWay::none && applied.realtimeWay == PriorityWay::none))
        return applied;
    std::lock_guard lock(governing);
    if (!rememberRealtime(tid, applied.realtime)) return applied;
    RealtimeThread& t = *ownSlot.slot;
    t.niceWay = int(applied.niceWay);
    t.realtimeWay = int(applied.realtimeWay);
    t.niceBefore = before.value_or(0);
    if (!contendedNow) giveBack(t, tid);
    return applied;
}

void ThreadPriority::setContended(bool contended) {
    std::lock_guard lock(governing);
    if (contendedNow.exchange(contended) == contended) return;
    const uint64_t now = monotonicUs();
    for (auto& t : realtimeThreads) {
        const pid_t tid = t.tid.load();
        if (tid == 0) continue;
        if (contended)
            takeAgain(t, tid, now);
        else
            giveBack(t, tid);
    }
}

bool ThreadPriority::contended() {
    return contendedNow;
}

PriorityApplied ThreadPriority::raise(DispatchQueue& queue, ThreadRole role) {
    return queue.sync([role] { return raiseCurrent(role); });
}

namespace {

// `queue`'s thread, and the threads of this process it started: those with its name.
struct StartedBy {
    pid_t self = 0;
    std::string name;
    std::vector<pid_t> started;
};

StartedBy startedBy(DispatchQueue& queue) {
    StartedBy out;
    std::tie(out.self, out.name) = queue.sync([] {
        char buffer[16] = {};
        prctl(PR_GET_NAME, buffer);
        return std::pair{pid_t(::syscall(SYS_gettid)), std::string(buffer)};
    });
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        pid_t tid = 0;
        try {
            tid = pid_t(std::stol(entry.path().filename().string()));
        } catch (const std::exception&) {
            continue;
        }
        std::string comm;
        if (tid != out.self && std::getline(std::ifstream(entry.path() / "comm"), comm) &&
            comm == out.name)
            out.started.push_back(tid);
    }
    return out;
}

} // namespace

int ThreadPriority::raiseStarted(DispatchQueue& queue, const PriorityApplied& applied,
                                 const PrioritySystem& sys) {
    // A nice set directly is inherited; none set, nothing to give.
    if (applied.nice == 0 || applied.niceWay != PriorityWay::rtkit) return 0;
    int raised = 0;
    for (pid_t tid : startedBy(queue).started) {
        const std::optional<int> nice = sys.niceOf(tid);
        if (!nice || *nice <= applied.nice) continue;
        if (raise(tid, ThreadRole::throughput, sys).nice != 0) ++raised;
    }
    return raised;
}

std::vector<pid_t> ThreadPriority::enroll(DispatchQueue& queue) {
    std::vector<pid_t> enrolled;
    if (!boundRealtime()) return enrolled;
    // Every one carries the queue's name.
    auto [self, name, tids] = startedBy(queue);
    tids.insert(tids.begin(), self);
    std::lock_guard lock(governing);
    for (pid_t tid : tids) {
        RealtimeThread* slot = nullptr;
        for (auto& t : realtimeThreads) {
            pid_t empty = 0;
            if (t.tid.compare_exchange_strong(empty, tid)) {
                slot = &t;
                break;
            }
        }
        if (!slot) break;
        std::memset(slot->name, 0, sizeof slot->name);
        name.copy(slot->name, sizeof slot->name - 1);
        slot->priority = kRealtime;
        // Their nice is the encoder's at all times: only the class follows the load.
        slot->niceWay = int(PriorityWay::none);
        sched_param p{};
        p.sched_priority = kRealtime;
        PriorityWay way = PriorityWay::none;
        if (sched_setscheduler(tid, SCHED_RR | SCHED_RESET_ON_FORK, &p) == 0)
            way = PriorityWay::direct;
        else if (realtimeKit().call("MakeThreadRealtime", std::nullopt, tid, kRealtime, false) == 0)
            way = PriorityWay::rtkit;
        if (way == PriorityWay::none) {
            slot->tid.store(0);
            // Every thread here is allowed the same as the first.
            break;
        }
        slot->realtimeWay = int(way);
        if (!contendedNow) giveBack(*slot, tid);
        enrolled.push_back(tid);
    }
    return enrolled;
}

void ThreadPriority::release(const std::vector<pid_t>& tids) {
    if (tids.empty()) return;
    std::lock_guard lock(governing);
    for (auto& t : realtimeThreads) {
        if (std::find(tids.begin(), tids.end(), t.tid.load()) == tids.end()) continue;
        t.demotions = 0;
        t.untold = false;
        t.niceWay = 0;
        t.realtimeWay = 0;
        t.tid.store(0);
    }
}

int ThreadPriority::demotionEvents() {
    return demotionFd.load();
}

long ThreadPriority::realtimeSoftLimitUs() {
    const rlim_t soft = softLimit.load();
    return soft == RLIM_INFINITY ? 0 : long(soft);
}

std::vector<ThreadPriority::Demotion> ThreadPriority::takeDemotions() {
    std::vector<Demotion> told;
    for (auto& t : realtimeThreads) {
        const pid_t tid = t.tid.load();
        if (tid == 0 || !t.untold.exchange(false)) continue;
        const int times = t.demotions.load();
        told.push_back(
            {std::string(t.name, strnlen(t.name, sizeof t.name)), tid, times, times > kComebacks});
    }
    return told;
}

std::vector<std::string> ThreadPriority::comeBack(uint64_t nowUs) {
    if (nowUs == 0) nowUs = monotonicUs();
    std::vector<std::string> back;
    std::lock_guard lock(governing);
    if (!contendedNow) return back;
    for (auto& t : realtimeThreads) {
        const pid_t tid = t.tid.load();
        const int times = t.demotions.load();
        if (tid == 0 || times == 0 || times > kComebacks || inRealtimeClass(tid) ||
            nowUs - t.demotedAtUs.load() < kComebackUs)
            continue;
        waitAsleep(tid);
        sched_param p{};
        p.sched_priority = t.priority;
        if (sched_setscheduler(tid, SCHED_RR | SCHED_RESET_ON_FORK, &p) == 0 ||
            realtimeKit().call("MakeThreadRealtime", std::nullopt, tid, t.priority, false) == 0)
            back.emplace_back(t.name, strnlen(t.name, sizeof t.name));
    }
    return back;
}

std::string ThreadPriority::describeNow(uint64_t nowUs) {
    if (nowUs == 0) nowUs = monotonicUs();
    // Each state's entries in the table's order, an entry said once with how many threads share
    // it (the encoder's threads carry one name).
    std::vector<std::pair<std::string, int>> realtime, resting, normal;
    auto add = [](std::vector<std::pair<std::string, int>>& list, std::string entry) {
        auto same =
            std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == entry; });
        if (same != list.end())
            ++same->second;
        else
            list.emplace_back(std::move(entry), 1);
    };
    const bool calm = !contendedNow;
    for (auto& t : realtimeThreads) {
        const pid_t tid = t.tid.load();
        if (tid == 0) continue;
        const std::string name(t.name, strnlen(t.name, sizeof t.name));
        if (inRealtimeClass(tid)) {
            add(realtime, name);
            continue;
        }
        const int times = t.demotions.load();
        if (calm && times == 0) {
            add(resting, name);
            continue;
        }
        if (times == 0) {
            add(normal, name);
            continue;
        }
        const uint64_t since = nowUs - t.demotedAtUs.load();
        add(normal, name + (times > kComebacks
                                ? fmt::format(" (rebaixada {}×, fica)", times)
                                : fmt::format(" (rebaixada {}×, volta em {} s)", times,
                                              since >= kComebackUs
                                                  ? 0
                                                  : (kComebackUs - since + 999'999) / 1'000'000)));
    }
    std::string row;
    auto part = [&row](const std::string& words, const auto& entries) {
        if (entries.empty()) return;
        row += (row.empty() ? "" : " · ") + words;
        for (size_t i = 0; i < entries.size(); ++i)
            row += (i ? ", " : "") + entries[i].first +
                   (entries[i].second > 1 ? fmt::format(" ×{}", entries[i].second) : "");
    };
    part("tempo real em ", realtime);
    part("CPU livre, prioridade normal: ", resting);
    part("classe normal: ", normal);
    return row;
}

std::string ThreadPriority::describe(const PriorityApplied& a, bool whileContended) {
    const std::string nice =
        a.nice != 0
            ? fmt::format("nice {}{}", a.nice, a.niceWay == PriorityWay::rtkit ? " (rtkit)" : "")
            : std::string();
    const char* when = whileContended ? " com a CPU disputada" : "";
    if (a.realtime != 0)
        return fmt::format("tempo real (SCHED_RR {}{}) na captura, codificação, rede, estado e "
                           "entrada{} · {}",
                           a.realtime, wayText(a.realtimeWay), when,
                           nice.empty() ? std::string("codificação sem prioridade")
                                        : nice + " na codificação");
    if (!nice.empty())
        return whileContended
                   ? nice + " na codificação, e na captura, rede, estado e entrada com a CPU "
                            "disputada · sem tempo real"
                   : nice + " na captura, codificação, rede, estado e entrada · sem tempo real";
    return "normal — o sistema não deu prioridade (man vx-host-proto diz como dar)";
}

std::string ThreadPriority::describe(const PriorityApplied& latency, const PriorityApplied& server,
                                     bool whileContended) {
    std::string row = describe(latency, whileContended);
    if (server.nice > 0)
        row += fmt::format(" · servidor X mantido no nice {} que lhe deram", server.nice);
    else if (server.nice != 0)
        row += fmt::format(
            " · nice {}{} no servidor X{}", server.nice,
            server.niceWay == PriorityWay::rtkit ? " (rtkit)" : "",
            whileContended && server.niceWay != PriorityWay::none ? " com a CPU disputada" : "");
    return row;
}

} // namespace vx
