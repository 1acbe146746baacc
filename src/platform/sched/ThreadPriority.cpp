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
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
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

} // namespace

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
    return raise(pid_t(::syscall(SYS_gettid)), role);
}

PriorityApplied ThreadPriority::raise(DispatchQueue& queue, ThreadRole role) {
    return queue.sync([role] { return raiseCurrent(role); });
}

int ThreadPriority::raiseStarted(DispatchQueue& queue, const PriorityApplied& applied,
                                 const PrioritySystem& sys) {
    if (applied.nice == 0) return 0; // kNice, the only nice a raise gives
    const auto [self, name] = queue.sync([] {
        char buffer[16] = {};
        prctl(PR_GET_NAME, buffer);
        return std::pair{pid_t(::syscall(SYS_gettid)), std::string(buffer)};
    });
    int raised = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        pid_t tid = 0;
        try {
            tid = pid_t(std::stol(entry.path().filename().string()));
        } catch (const std::exception&) {
            continue;
        }
        std::string comm;
        if (tid == self || !std::getline(std::ifstream(entry.path() / "comm"), comm) ||
            comm != name)
            continue;
        const std::optional<int> nice = sys.niceOf(tid);
        if (!nice || *nice <= applied.nice) continue;
        if (raise(tid, ThreadRole::throughput, sys).nice != 0) ++raised;
    }
    return raised;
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
    for (auto& t : realtimeThreads) {
        const pid_t tid = t.tid.load();
        const int times = t.demotions.load();
        if (tid == 0 || times == 0 || times > kComebacks || inRealtimeClass(tid) ||
            nowUs - t.demotedAtUs.load() < kComebackUs)
            continue;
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
    std::string realtime, normal;
    for (auto& t : realtimeThreads) {
        const pid_t tid = t.tid.load();
        if (tid == 0) continue;
        const std::string name(t.name, strnlen(t.name, sizeof t.name));
        if (inRealtimeClass(tid)) {
            realtime += (realtime.empty() ? "" : ", ") + name;
            continue;
        }
        normal += (normal.empty() ? "" : ", ") + name;
        const int times = t.demotions.load();
        if (times == 0) continue;
        const uint64_t since = nowUs - t.demotedAtUs.load();
        normal += times > kComebacks
                      ? fmt::format(" (rebaixada {}×, fica)", times)
                      : fmt::format(
                            " (rebaixada {}×, volta em {} s)", times,
                            since >= kComebackUs ? 0 : (kComebackUs - since + 999'999) / 1'000'000);
    }
    if (realtime.empty() && normal.empty()) return {};
    std::string row = realtime.empty() ? std::string() : "tempo real em " + realtime;
    if (!normal.empty()) row += (row.empty() ? "" : " · ") + ("classe normal: " + normal);
    return row;
}

std::string ThreadPriority::describe(const PriorityApplied& a) {
    const std::string nice =
        a.nice != 0
            ? fmt::format("nice {}{}", a.nice, a.niceWay == PriorityWay::rtkit ? " (rtkit)" : "")
            : std::string();
    if (a.realtime != 0)
        return fmt::format("tempo real (SCHED_RR {}{}) na captura, rede, estado e entrada · {}",
                           a.realtime, wayText(a.realtimeWay),
                           nice.empty() ? std::string("codificação sem prioridade")
                                        : nice + " na codificação");
    if (!nice.empty())
        return nice + " na captura, codificação, rede, estado e entrada · sem tempo real";
    return "normal — o sistema não deu prioridade (o README diz como dar)";
}

std::string ThreadPriority::describe(const PriorityApplied& latency,
                                     const PriorityApplied& server) {
    std::string row = describe(latency);
    if (server.nice > 0)
        row += fmt::format(" · servidor X mantido no nice {} que lhe deram", server.nice);
    else if (server.nice != 0)
        row += fmt::format(" · nice {}{} no servidor X", server.nice,
                           server.niceWay == PriorityWay::rtkit ? " (rtkit)" : "");
    return row;
}

} // namespace vx
