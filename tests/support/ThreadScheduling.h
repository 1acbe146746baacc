#pragma once
// A thread's scheduling as the kernel reports it in /proc, for tests that check what the
// priority layer says it applied.

#include <sched.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace vx::test {

struct ThreadScheduling {
    std::string name;
    int nice = 0;
    int realtime = 0;
    int policy = SCHED_OTHER;
};

/// Thread `tid` of process `pid` (0: this one); nothing once it has ended.
inline std::optional<ThreadScheduling> threadScheduling(pid_t tid, pid_t pid = 0) {
    const std::string process = pid == 0 ? std::string("self") : std::to_string(pid);
    std::ifstream in("/proc/" + process + "/task/" + std::to_string(tid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return std::nullopt;
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat.substr(close + 2));
    std::vector<std::string> f; // f[0] is the stat's third field, the state
    for (std::string s; rest >> s;)
        f.push_back(s);
    if (f.size() < 39) return std::nullopt;
    return ThreadScheduling{stat.substr(open + 1, close - open - 1), std::stoi(f[16]),
                            std::stoi(f[37]), std::stoi(f[38])};
}

/// Every thread of process `pid` (0: this one) with its id.
inline std::vector<std::pair<pid_t, ThreadScheduling>> allThreads(pid_t pid = 0) {
    std::vector<std::pair<pid_t, ThreadScheduling>> out;
    const std::string process = pid == 0 ? std::string("self") : std::to_string(pid);
    std::error_code ec;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + process + "/task", ec)) {
        const pid_t tid = pid_t(std::stol(entry.path().filename().string()));
        if (auto s = threadScheduling(tid, pid)) out.emplace_back(tid, *s);
    }
    return out;
}

/// Whether this process has the capability numbered `cap` (linux/capability.h) in effect:
/// CAP_SYS_NICE lets it set any scheduling, its own threads' and other processes'.
inline bool haveCapability(int cap) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("CapEff:"))
            return (std::stoull(line.substr(7), nullptr, 16) >> cap) & 1;
    return false;
}

} // namespace vx::test
