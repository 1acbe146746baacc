#pragma once
// A network lab for impaired-link tests: the test process moves into a network namespace of its
// own (loopback only), where nftables drops a share of the UDP datagrams to and from a port, or
// all of them for a blackout, and a token-bucket queue on loopback makes a bottleneck. The kernel
// has no netem, so this is what there is.
//
// Rules are only ever added inside a namespace that is not the first process's: a lab that
// could not make its own namespace refuses to touch the machine's network.

#include <cstdint>
#include <memory>
#include <string>

namespace vx::test {

class NetLab {
public:
    /// Moves the calling thread, and so every thread and child it starts later, into a network
    /// namespace of its own with loopback up, at most once per process: call it from the test's
    /// main thread before the test starts any thread. Empty once inside; otherwise why not (no
    /// root, no namespaces, a missing tool).
    static std::string enter();
    /// Whether this process's network namespace is another than the first process's.
    static bool isPrivate();
    /// What a test does when the lab cannot be had: skip, or fail under CI=true.
    static bool mustRun();

    /// An empty rule set; nothing when outside a private namespace or nft fails.
    static std::unique_ptr<NetLab> open();
    /// Removes the rules and the bottleneck.
    ~NetLab();
    NetLab(const NetLab&) = delete;
    NetLab& operator=(const NetLab&) = delete;

    /// Silently drops about `toPermille` of the UDP datagrams to `port` and `fromPermille` of
    /// those from it, on arrival (a drop on the way out would be a send error, not loss); the
    /// loss set before goes.
    bool loss(uint16_t port, int toPermille, int fromPermille);
    /// Every datagram to and from `port` dropped, or none again.
    bool blackout(uint16_t port, bool on);
    /// A token-bucket queue on loopback, e.g. rate "8mbit", holding up to `latencyMs`.
    bool bottleneck(const std::string& rate, int latencyMs);

private:
    NetLab() = default;
    static bool nft(const std::string& commands);

    bool shaped_ = false;
};

} // namespace vx::test
