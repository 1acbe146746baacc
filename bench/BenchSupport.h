#pragma once
// What the benchmarks share: the machine's load beside each figure, and the scheduler's view of
// the threads of a process under test.

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace vx::bench {

/// The one-minute load average, as /proc/loadavg gives it; "?" when unreadable.
inline std::string loadAverage() {
    FILE* f = std::fopen("/proc/loadavg", "r");
    if (!f) return "?";
    char text[32] = {};
    const bool ok = std::fscanf(f, "%31s", text) == 1;
    std::fclose(f);
    return ok ? text : "?";
}

/// The kernel's account of each thread of a process (/proc/PID/task/TID/schedstat): the time it
/// ran, the time it was ready but waited for a core, and how many times it was given one. Two
/// readings around a row say where its time went, thread by thread.
class ThreadTimes {
public:
    static ThreadTimes read(pid_t pid) {
        ThreadTimes t;
        std::error_code error;
        const std::filesystem::path tasks = fmt::format("/proc/{}/task", pid);
        for (const auto& entry : std::filesystem::directory_iterator(tasks, error)) {
            Thread th;
            std::ifstream comm(entry.path() / "comm"), stat(entry.path() / "schedstat");
            if (!std::getline(comm, th.name) || !(stat >> th.runNs >> th.waitNs >> th.slices))
                continue;
            t.threads_[entry.path().filename().string()] = th;
        }
        return t;
    }

    /// Per thread name, what its threads took since `before`, divided by `per` (changes):
    /// "name[×threads] run/wait ms, runs", the names that ran longest first.
    std::string since(const ThreadTimes& before, int per) const {
        struct Sum {
            double runMs = 0, waitMs = 0, slices = 0;
            int threads = 0;
        };
        std::map<std::string, Sum> byName;
        for (const auto& [tid, now] : threads_) {
            const auto it = before.threads_.find(tid);
            const Thread then = it != before.threads_.end() && it->second.name == now.name
                                    ? it->second
                                    : Thread{};
            Sum& s = byName[now.name];
            s.runMs += double(now.runNs - then.runNs) / 1e6;
            s.waitMs += double(now.waitNs - then.waitNs) / 1e6;
            s.slices += double(now.slices - then.slices);
            ++s.threads;
        }
        std::vector<std::pair<std::string, Sum>> sorted(byName.begin(), byName.end());
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto& a, const auto& b) { return a.second.runMs > b.second.runMs; });
        const double n = per > 0 ? double(per) : 1;
        std::string out;
        for (const auto& [name, s] : sorted) {
            if (s.slices == 0) continue;
            out += fmt::format("{}{}{} {:.2f}/{:.2f} ms, {:.1f}", out.empty() ? "" : "; ", name,
                               s.threads > 1 ? fmt::format("×{}", s.threads) : std::string(),
                               s.runMs / n, s.waitMs / n, s.slices / n);
        }
        return out;
    }

private:
    struct Thread {
        std::string name;
        uint64_t runNs = 0, waitNs = 0, slices = 0;
    };
    std::map<std::string, Thread> threads_;
};

} // namespace vx::bench
