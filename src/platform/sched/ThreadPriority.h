#pragma once
// The scheduling a thread of the stream asks for, so that the picture keeps its pace while every
// core is taken by other programs. Nothing here is an error: where the system says no, the thread
// keeps the scheduling it had, and the caller learns what was applied.
//
// Two ways, in order: the system call itself (root, CAP_SYS_NICE, or RLIMIT_NICE and
// RLIMIT_RTPRIO from limits.conf), then RealtimeKit on the system bus, which the desktop's sound
// server uses too. A real-time class is asked for with SCHED_RESET_ON_FORK, so that threads
// the thread starts do not inherit it, and under RLIMIT_RTTIME, so that a thread that stops
// blocking is stopped instead of freezing the desktop. A raised nice is inherited by the threads
// a thread starts: the encoder's own threads share its nice.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vx {

class DispatchQueue;

/// What a thread does, and so what it asks for.
enum class ThreadRole {
    /// Short, frequent work whose lateness the viewer sees: capture, the network thread, the
    /// state queue, input. A bounded real-time class where allowed, and a raised nice.
    latency,
    /// Long computations on the stream's path: the converter of whole pictures and the encoder.
    /// A raised nice, which the threads it starts inherit; the encoder's threads also join the
    /// latency threads' real-time class (`ThreadPriority::enroll`).
    throughput,
};

/// How a setting was obtained.
enum class PriorityWay { none, direct, rtkit };

/// What one thread got.
struct PriorityApplied {
    /// The nice value set, 0 when none was.
    int nice = 0;
    PriorityWay niceWay = PriorityWay::none;
    /// The SCHED_RR priority set, 0 when the thread stays in the normal class.
    int realtime = 0;
    PriorityWay realtimeWay = PriorityWay::none;
    bool operator==(const PriorityApplied&) const = default;
};

/// The calls that set a thread's scheduling; each returns 0 or the errno of the refusal. The real
/// ones are `ThreadPriority::system()`; tests inject refusals.
struct PrioritySystem {
    std::function<int(pid_t tid, int nice)> setNice;
    std::function<int(pid_t tid, int priority)> setRealtime;
    /// For a thread of this process.
    std::function<int(pid_t tid, int nice)> rtkitNice;
    std::function<int(pid_t tid, int priority)> rtkitRealtime;
    /// Another process's, for a server the stream depends on.
    std::function<int(pid_t pid, pid_t tid, int nice)> rtkitNiceOf;
    /// A thread's nice now; nothing once it has ended.
    std::function<std::optional<int>(pid_t tid)> niceOf;
};

/// The computer's CPU time so far, from the kernel's account (/proc/stat, its "cpu" line).
struct CpuTimes {
    /// Idle (iowait included) and in all, summed over every core, in the kernel's ticks.
    uint64_t idle = 0;
    uint64_t total = 0;
    /// How many cores the account covers.
    int cores = 0;
    bool operator==(const CpuTimes&) const = default;

    /// The file's text; nothing when it is not the kernel's form.
    static std::optional<CpuTimes> parse(std::string_view text);
    static std::optional<CpuTimes> read(const std::string& path = "/proc/stat");
};

/// Whether the computer is contended: whether a thread that wakes finds every core taken. It is
/// so as soon as less than half a core was idle over the last reading's span, and calm again only
/// after a while with at least a whole core idle throughout, so that a load that comes and goes
/// does not switch the threads' scheduling at each reading. The first span decides at once.
class LoadGovernor {
public:
    /// Fewer idle cores than this over a span: contended.
    static constexpr double kContendedIdleCores = 0.5;
    /// At least this many over a span counts as calm...
    static constexpr double kCalmIdleCores = 1.0;
    /// ...and this long of calm spans in a row makes the computer calm.
    static constexpr uint64_t kCalmUs = 10'000'000;

    /// Contended until the first span is read.
    LoadGovernor(const CpuTimes& first, uint64_t nowUs) : last_(first), lastUs_(nowUs) {}
    /// Takes the next reading; whether the computer is contended now.
    bool observe(const CpuTimes& reading, uint64_t nowUs);
    bool contended() const { return contended_; }

private:
    bool contended_ = true;
    bool decided_ = false;
    CpuTimes last_;
    uint64_t lastUs_;
    // When the spans turned calm; 0 while they are not.
    uint64_t calmSinceUs_ = 0;
};

class ThreadPriority {
public:
    /// The nice value asked for (the desktop's sound server asks -11 for its own threads; the
    /// stream stays just below it).
    static constexpr int kNice = -10;
    /// The SCHED_RR priority asked for: above every normal thread, below the sound server's.
    static constexpr int kRealtime = 10;
    /// The CPU time a real-time thread may take without blocking before the kernel stops it; the
    /// bound RealtimeKit requires.
    static constexpr long kRealtimeBudgetUs = 200'000;

    /// The system calls and RealtimeKit on the system bus (DBUS_SYSTEM_BUS_ADDRESS or the
    /// standard socket).
    static const PrioritySystem& system();

    /// Applies `role`'s scheduling to thread `tid` of this process; with the real system, the
    /// calling thread's own id.
    static PriorityApplied raise(pid_t tid, ThreadRole role, const PrioritySystem& sys = system());
    /// Applies it to the calling thread.
    static PriorityApplied raiseCurrent(ThreadRole role);
    /// Applies it to `queue`'s thread, before any work posted afterwards runs there.
    static PriorityApplied raise(DispatchQueue& queue, ThreadRole role);

    /// Gives the nice `queue`'s thread got to the threads it has started since (those of this
    /// process with its name and a higher nice) where RealtimeKit gave it: it sets
    /// SCHED_RESET_ON_FORK with the nice, and the kernel then starts new threads at nice 0. A
    /// nice set directly is inherited, and nothing is done. Returns how many threads were raised.
    static int raiseStarted(DispatchQueue& queue, const PriorityApplied& applied,
                            const PrioritySystem& sys = system());

    /// Takes `queue`'s thread and the threads it has started (x264's, which carry its name) into
    /// the real-time class with the latency threads: only while the computer is contended, under
    /// the same bound, demotions and comebacks; their nice stays as it is. On a contended
    /// computer the slices of one picture wake together, and in the normal class each is queued
    /// on the core it last ran on, behind its siblings and the user's work there, so the slices
    /// ran one after another; a real-time thread is placed at once on a core that runs normal
    /// work. Each slice runs only as long as its share of one picture takes. Returns the
    /// threads taken in, which the caller gives to `release` before they end.
    static std::vector<pid_t> enroll(DispatchQueue& queue);
    /// Forgets threads `enroll` took in, whatever their class: nothing touches them afterwards.
    static void release(const std::vector<pid_t>& tids);

    /// A real-time thread of this process that ran past the kernel's bound without blocking and
    /// went back to the normal class.
    struct Demotion {
        std::string thread; // its name
        pid_t tid = 0;
        int times = 0;      // how often it has been demoted
        bool final = false; // it stays in the normal class
        bool operator==(const Demotion&) const = default;
    };
    /// A demoted thread comes back to the real-time class after this long, twice: a thread that
    /// overran once may have met a passing load (a burst of page faults, a huge picture), while
    /// one that overran three times has a fault of its own that the real-time class would only
    /// let take a core from the desktop again and again.
    static constexpr uint64_t kComebackUs = 60'000'000;
    static constexpr int kComebacks = 2;
    /// A descriptor (an eventfd: read it to clear it) that becomes readable when a thread was
    /// demoted; -1 until a thread asked for a real-time class.
    static int demotionEvents();
    /// The CPU time a real-time thread may run without blocking before it is demoted; 0 while
    /// there is no bound.
    static long realtimeSoftLimitUs();
    /// The demotions not told yet, each once.
    static std::vector<Demotion> takeDemotions();
    /// Puts back in the real-time class each demoted thread that may come back and has spent
    /// `kComebackUs` in the normal class; their names. While the computer is calm none comes
    /// back now: they return with the others. `nowUs` 0: the monotonic clock's now.
    static std::vector<std::string> comeBack(uint64_t nowUs = 0);
    /// Whether the latency threads hold what they were given. On an idle computer it buys
    /// nothing and costs time: a woken real-time or raised thread is placed on a core of its own,
    /// which has to wake up first, where a normal one runs on a core already awake (measured: a
    /// small change on an idle screen reached the device in 1.4 ms raised against 0.7 ms
    /// not). So a process that follows the computer's load (`LoadGovernor`) gives them
    /// their scheduling back while it is calm, and raises them again, by the way each got it,
    /// as soon as it is contended. Until told otherwise, they hold it.
    static void setContended(bool contended);
    static bool contended();

    /// What the threads of this process that asked for a real-time class run now, for the
    /// periodic report, e.g. "tempo real em vx.state, vx.input, vx.encode ×5 · classe normal:
    /// vx.capture (rebaixada 1×, volta em 42 s)", threads of one name in one state counted, or
    /// while the computer is calm "CPU livre, prioridade normal: vx.capture, vx.state"; empty
    /// when none asked.
    static std::string describeNow(uint64_t nowUs = 0);

    /// The banner's words for what the latency threads and the encoder got, e.g. "tempo real
    /// (SCHED_RR 10) na captura, codificação, rede, estado e entrada · nice -10 na codificação";
    /// `whileContended` when the latency threads hold theirs only while the computer is
    /// contended (`setContended`).
    static std::string describe(const PriorityApplied& latency, bool whileContended = false);
    /// The same, followed by what the X server got (`ServerPriorityHold::applied`), which a
    /// process that follows the load holds only while the computer is contended too.
    static std::string describe(const PriorityApplied& latency, const PriorityApplied& server,
                                bool whileContended = false);
};

} // namespace vx
