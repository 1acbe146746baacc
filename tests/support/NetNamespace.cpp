/*
 * Runs a test body in a forked child that has its own network namespace and brings the result back
 * as text. The child writes one report to a pipe, starting with "skip " or "ok ", and the parent
 * reads it to the end, reaps the child and turns prefix and exit status into a NamespaceRun. The
 * namespace change happens after the fork, so the parent keeps its own network.
 */
#include "support/NetNamespace.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace vx::test {
namespace {

bool writeText(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // A short write counts as failure, since an id map has to be written in a single call.
    const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return ok;
}

void writeAll(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
}

} // namespace

std::string enterNetworkNamespace() {
    if (::unshare(CLONE_NEWNET) == 0) return {};
    // The ids are read before entering the user namespace, where they show as the overflow id
    // until a map is written.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return std::string("network namespaces are not permitted here (unshare: ") +
               std::strerror(errno) + ")";
    // Without privilege the kernel refuses a gid_map until setgroups is denied. A failure here
    // shows up in the gid_map write below.
    writeText("/proc/self/setgroups", "deny");
    if (!writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return "cannot map ids into a user namespace";
    return {};
}

namespace {

// The exit status (-1 when the shell could not run) and the output.
std::pair<int, std::string> shell(const std::string& command, bool withErrors) {
    // The newline before the brace ends the command even if its last line is a comment, and the
    // redirection covers the whole group.
    const std::string line = "{ " + command + "\n}" + (withErrors ? " 2>&1" : "");
    FILE* pipe = ::popen(line.c_str(), "r");
    if (!pipe) return {-1, {}};
    std::string output;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    // pclose gives a wait status, so exit code 3 arrives as 768; callers only compare it with 0.
    return {::pclose(pipe), std::move(output)};
}

} // namespace

std::optional<std::string> shellOutput(const std::string& command, bool withErrors) {
    auto [status, output] = shell(command, withErrors);
    if (status != 0) return std::nullopt;
    return std::move(output);
}

NamespaceRun runInNetworkNamespace(const std::string& setupScript,
                                   const std::function<std::string()>& body, int limitSeconds) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return {std::string("pipe: ") + std::strerror(errno), false, {}};
    // Flushed before the fork so that the child does not inherit a copy of pending output and
    // print it again.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return {std::string("fork: ") + std::strerror(errno), false, {}};
    if (pid == 0) {
        ::close(fds[0]);
        ::alarm(unsigned(limitSeconds));
        std::string report;
        if (auto why = enterNetworkNamespace(); !why.empty()) {
            report = "skip " + why;
        } else if (std::system("command -v ip >/dev/null 2>&1") != 0) {
            report = "skip the ip program (iproute2) is missing";
        } else if (auto [status, out] = shell("set -e\nip link set lo up\n" + setupScript, true);
                   status != 0) {
            report = "skip cannot build interfaces in the namespace: " + out;
        } else {
            report = "ok " + body();
        }
        writeAll(fds[1], report);
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buffer[4096];
    // End of file comes only when every write end is closed, which is why the parent closed its
    // own first. Reading before waitpid keeps a report larger than the pipe from blocking the
    // child.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR);)
        if (n > 0) report.append(buffer, size_t(n));
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {std::nullopt, false,
                "child ended abnormally (status " + std::to_string(status) + "): " + report};
    if (report.starts_with("skip ")) return {report.substr(5), false, {}};
    if (report.starts_with("ok ")) return {std::nullopt, true, report.substr(3)};
    return {std::nullopt, false, report};
}

} // namespace vx::test
