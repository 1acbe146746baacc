#include "platform/sched/ServerProcess.h"

#include <unistd.h>

#include <cstring>

#include "platform/sched/ProcFiles.h"

namespace vx {

using procfiles::readOfProcess;
using procfiles::takeNumber;

namespace {

// The twenty-second field of /proc/PID/stat, after the name, which may hold spaces and
// parentheses; 0 when there is none.
uint64_t startTime(const char* stat, ssize_t n) {
    const char* close = nullptr;
    for (const char* p = stat; p < stat + n; ++p)
        if (*p == ')') close = p;
    if (!close) return 0;
    const char* p = close + 1;
    int field = 2;
    while (p < stat + n && field < 21) {
        while (p < stat + n && *p == ' ')
            ++p;
        while (p < stat + n && *p != ' ')
            ++p;
        ++field;
    }
    while (p < stat + n && *p == ' ')
        ++p;
    unsigned long long v = 0;
    return takeNumber(p, stat + n, v) ? uint64_t(v) : 0;
}

// The real and effective owners on /proc/PID/status's "Uid:" line.
bool owners(const char* status, ssize_t n, uid_t& real, uid_t& effective) {
    const char* end = status + n;
    const char* line = status;
    while (line < end && std::strncmp(line, "Uid:", 4) != 0) {
        const char* next = static_cast<const char*>(std::memchr(line, '\n', size_t(end - line)));
        if (!next) return false;
        line = next + 1;
    }
    if (line >= end) return false;
    const char* p = line + 4;
    unsigned long long ids[2];
    for (auto& id : ids) {
        while (p < end && (*p == '\t' || *p == ' '))
            ++p;
        if (!takeNumber(p, end, id)) return false;
    }
    real = uid_t(ids[0]);
    effective = uid_t(ids[1]);
    return true;
}

} // namespace

std::optional<ServerProcess> ServerProcess::read(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    ServerProcess p;
    p.pid = pid;
    char text[4096];
    ssize_t n = readOfProcess(pid, "stat", text, sizeof text);
    if (n <= 0 || (p.started = startTime(text, n)) == 0) return std::nullopt;
    n = readOfProcess(pid, "status", text, sizeof text);
    if (n <= 0 || !owners(text, n, p.uid, p.euid)) return std::nullopt;
    n = readOfProcess(pid, "comm", text, sizeof text);
    if (n <= 0) return std::nullopt;
    if (text[n - 1] == '\n') --n;
    std::memcpy(p.name, text, size_t(n) < sizeof p.name ? size_t(n) : sizeof p.name - 1);
    // Read last, so that everything above was the same process's: a process that ended while
    // it was read, and another that took its number, no longer has that start time.
    n = readOfProcess(pid, "stat", text, sizeof text);
    if (n <= 0 || startTime(text, n) != p.started) return std::nullopt;
    return p;
}

bool ServerProcess::stillRuns() const {
    const std::optional<ServerProcess> now = read(pid);
    return now && *now == *this;
}

bool ServerProcess::ownerFits() const {
    const uid_t user = ::getuid();
    return (uid == user || uid == 0) && (euid == user || euid == 0);
}

bool ServerProcess::userMayLower() const {
    const uid_t user = ::geteuid();
    return uid == user || euid == user;
}

} // namespace vx
