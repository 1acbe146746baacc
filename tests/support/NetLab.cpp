#include "support/NetLab.h"

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sched.h>
#include <unistd.h>

#include "support/TestSupport.h"

namespace vx::test {

namespace {

constexpr const char* table = "vxlab";

std::string namespaceOf(const char* path) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(path, ec);
    return ec ? std::string() : target.string();
}

/// The namespace the process started in, read before leaving it.
std::string& startNamespace() {
    static std::string name;
    return name;
}

std::string enterOnce() {
    if (geteuid() != 0) return "a private network namespace needs root";
    startNamespace() = namespaceOf("/proc/self/ns/net");
    for (const char* tool : {"ip", "nft", "tc"})
        if (!haveProgram(tool)) return fmt::format("{} is not installed", tool);
    if (unshare(CLONE_NEWNET) != 0)
        return fmt::format("unshare(CLONE_NEWNET): {}", std::strerror(errno));
    if (run("ip link set lo up").status != 0) return "cannot bring loopback up";
    // Loss is per datagram, as on a path: loopback takes a batch sent with UDP segmentation
    // offload as one packet, which a loss rule would drop whole (a frame's every datagram at
    // once). Batches are cut into datagrams before loopback instead.
    run("ip link set lo gso_max_segs 1");
    return NetLab::isPrivate() ? std::string() : "the namespace is still the first process's";
}

} // namespace

std::string NetLab::enter() {
    static std::once_flag once;
    static std::string why;
    std::call_once(once, [] { why = enterOnce(); });
    return why;
}

bool NetLab::isPrivate() {
    const std::string mine = namespaceOf("/proc/self/ns/net");
    // The first process's namespace may be unreadable (a sandbox's init): then the one this
    // process started in stands for it.
    const std::string first = namespaceOf("/proc/1/ns/net");
    const std::string& start = startNamespace();
    if (mine.empty() || (first.empty() && start.empty())) return false;
    return mine != first && mine != start;
}

bool NetLab::mustRun() {
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

std::unique_ptr<NetLab> NetLab::open() {
    if (!isPrivate()) return nullptr;
    // Two base chains on arrival: steady loss, and the switch for blackouts.
    const std::string rules = fmt::format(R"(
table inet {0} {{
    chain loss {{ type filter hook input priority 0; policy accept; }}
    chain cut {{ type filter hook input priority 1; policy accept; }}
}}
flush table inet {0}
)",
                                          table);
    if (!nft(rules)) return nullptr;
    return std::unique_ptr<NetLab>(new NetLab());
}

NetLab::~NetLab() {
    if (!isPrivate()) return;
    nft(fmt::format("delete table inet {}", table));
    if (shaped_) run("tc qdisc del dev lo root");
}

bool NetLab::nft(const std::string& commands) {
    if (!isPrivate()) return false;
    return run("nft -f -", commands).status == 0;
}

bool NetLab::loss(uint16_t port, int toPermille, int fromPermille) {
    // The loss set last is the only one.
    return nft(
        fmt::format("flush chain inet {0} loss\n"
                    "add rule inet {0} loss udp dport {1} numgen random mod 1000 < {2} drop\n"
                    "add rule inet {0} loss udp sport {1} numgen random mod 1000 < {3} drop\n",
                    table, port, toPermille, fromPermille));
}

bool NetLab::blackout(uint16_t port, bool on) {
    if (!on) return nft(fmt::format("flush chain inet {} cut\n", table));
    return nft(fmt::format("add rule inet {0} cut udp dport {1} drop\n"
                           "add rule inet {0} cut udp sport {1} drop\n",
                           table, port));
}

bool NetLab::bottleneck(const std::string& rate, int latencyMs) {
    if (!isPrivate()) return false;
    shaped_ = true;
    return run(fmt::format("tc qdisc replace dev lo root tbf rate {} burst 16kb latency {}ms", rate,
                           latencyMs))
               .status == 0;
}

} // namespace vx::test
