// The host's own networks, read from a network namespace that the test builds: a LAN, a Wi-Fi
// and several tunnel interfaces, one interface down. A forked child enters the namespace, so
// the test process itself never leaves its own.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "VXLink/VXPeerScope.h"
#include "base/Hex.h"

namespace vx {
namespace {

// Prefers a dummy interface; where the kernel has none, an empty bridge or an ifb device is an
// interface that can be up and carry addresses just as well.
constexpr const char* kBuildInterfaces = R"(
set -e
mk() { ip link add "$1" type dummy 2>/dev/null || ip link add "$1" type bridge 2>/dev/null ||
       ip link add "$1" type ifb; }
ip link set lo up
mk enp3s0
ip addr add 192.168.50.10/24 dev enp3s0
ip addr add 2001:db8:50::10/64 dev enp3s0 nodad
ip addr add 198.51.100.1/0 dev enp3s0
ip link set enp3s0 up
mk wlan0
ip addr add 10.20.30.40/16 dev wlan0
ip link set wlan0 up
ip tuntap add dev tun0 mode tun 2>/dev/null || mk tun0
ip addr add 10.8.0.2/24 dev tun0
ip link set tun0 up
mk wg0
ip addr add 10.66.0.1/24 dev wg0
ip link set wg0 up
mk tailscale0
ip addr add 100.101.102.103/32 dev tailscale0
ip addr add fd7a:115c:a1e0::1234/128 dev tailscale0 nodad
ip link set tailscale0 up
mk eth1
ip addr add 172.16.5.5/24 dev eth1
)";

const char* const kHosts[] = {
    "192.168.50.99", "10.20.99.1",   "2001:db8:50::99", "10.8.0.5", "10.66.0.7",
    "172.16.5.9",    "198.51.100.7", "100.101.102.1",   "8.8.8.8",  "::1",
};

bool writeText(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    return ok;
}

// Without root, a user namespace of our own gives the rights over a network namespace.
std::string enterNetworkNamespace() {
    if (unshare(CLONE_NEWNET) == 0) return {};
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return std::string("network namespaces are not permitted here (unshare: ") +
               std::strerror(errno) + ")";
    writeText("/proc/self/setgroups", "deny");
    if (!writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return "cannot map ids into a user namespace";
    return {};
}

// The child: report lines "skip <why>", "prefix <hex> <length>", "scope <host> <scope>".
[[noreturn]] void child(int out) {
    std::string report;
    if (auto why = enterNetworkNamespace(); !why.empty()) {
        report = "skip " + why + "\n";
    } else if (std::system("command -v ip >/dev/null 2>&1") != 0) {
        report = "skip the ip program (iproute2) is missing\n";
    } else if (FILE* shell = popen((std::string("{") + kBuildInterfaces + "} 2>&1").c_str(), "r");
               !shell) {
        report = "skip cannot run /bin/sh\n";
    } else {
        std::string output;
        char buffer[512];
        while (size_t n = fread(buffer, 1, sizeof buffer, shell))
            output.append(buffer, n);
        if (pclose(shell) != 0) {
            report = "skip cannot build interfaces in the namespace: " + output + "\n";
        } else {
            for (const auto& p : VXPeerScopes::localPrefixes())
                report += "prefix " + hex(p.bytes) + " " + std::to_string(p.length) + "\n";
            for (const char* host : kHosts)
                report += std::string("scope ") + host + " " +
                          std::string(rawValue(VXPeerScopes::classify(std::string_view(host)))) +
                          "\n";
            report += std::string("scope endpoint ") +
                      std::string(rawValue(
                          VXPeerScopes::classify(NetEndpoint::hostPort("192.168.50.99", 443)))) +
                      "\n";
        }
    }
    for (size_t done = 0; done < report.size();) {
        ssize_t n = write(out, report.data() + done, report.size() - done);
        if (n <= 0) break;
        done += size_t(n);
    }
    _exit(0);
}

TEST(LocalPrefixes, ReadsUpInterfacesOfTheHostButNoTunnels) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        child(fds[1]);
    }
    close(fds[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, size_t(n));
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    if (report.starts_with("skip ")) GTEST_SKIP() << report.substr(5);

    std::set<std::string> v4, v6;
    int linkLocal = 0;
    std::map<std::string, std::string> scopes;
    std::istringstream lines(report);
    for (std::string kind, a, b; lines >> kind >> a >> b;) {
        if (kind == "scope") {
            scopes[a] = b;
        } else if (a.size() == 8) {
            v4.insert(a + "/" + b);
        } else if (a.starts_with("fe80")) {
            EXPECT_EQ(b, "64") << a;
            ++linkLocal;
        } else {
            v6.insert(a + "/" + b);
        }
    }
    SCOPED_TRACE(report);
    // lo, the LAN and the Wi-Fi; not the tunnels, not the interface that is down, not the /0.
    EXPECT_EQ(v4, (std::set<std::string>{"7f000001/8", "c0a8320a/24", "0a141e28/16"}));
    EXPECT_EQ(v6, (std::set<std::string>{"00000000000000000000000000000001/128",
                                         "20010db8005000000000000000000010/64"}));
    EXPECT_LE(linkLocal, 2); // the LAN's and the Wi-Fi's own, when the kernel made them

    const std::map<std::string, std::string> expected{
        {"192.168.50.99", "local"}, {"10.20.99.1", "local"},      {"2001:db8:50::99", "local"},
        {"10.8.0.5", "other"},      {"10.66.0.7", "other"},       {"172.16.5.9", "other"},
        {"198.51.100.7", "other"},  {"100.101.102.1", "tailnet"}, {"8.8.8.8", "other"},
        {"::1", "local"},           {"endpoint", "local"},
    };
    EXPECT_EQ(scopes, expected);
}

} // namespace
} // namespace vx
