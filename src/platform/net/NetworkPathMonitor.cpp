/*
 * Watches a route netlink socket and calls the owner back when the snapshot of interfaces and
 * addresses differs from the previous one. open() binds the socket, start() posts the callback to
 * the descriptor's executor, and from then on arm() and drain() alternate: wait for readability,
 * empty the socket, compare, wait again. The callback and the last snapshot are touched by these
 * handlers without a lock, so they rely on the queue running one handler at a time.
 */
#include "platform/net/NetworkPathMonitor.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>

#include "base/DispatchQueue.h"
#include "base/UniqueFd.h"
#include "platform/net/InterfaceList.h"

namespace vx {

struct NetworkPathMonitor::Impl {
    explicit Impl(asio::io_context& io, int fd) : descriptor(io, fd) {}
    asio::posix::stream_descriptor descriptor;
    std::function<void()> onUpdate;
    std::vector<std::string> last;
};

std::shared_ptr<NetworkPathMonitor> NetworkPathMonitor::open(DispatchQueue& queue,
                                                             std::string* error) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) {
        if (error) *error = systemErrorText(errno);
        return nullptr;
    }
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                      RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        // The error text is made before close(), which may overwrite errno.
        if (error) *error = systemErrorText(errno);
        ::close(fd);
        return nullptr;
    }
    // From here the descriptor owns the socket and closes it, so no later path calls ::close on
    // it.
    auto impl = std::make_unique<Impl>(queue.context(), fd);
    return std::shared_ptr<NetworkPathMonitor>(new NetworkPathMonitor(std::move(impl)));
}

NetworkPathMonitor::NetworkPathMonitor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    impl_->last = pathSnapshot();
}

NetworkPathMonitor::~NetworkPathMonitor() {
    asio::error_code ignored;
    impl_->descriptor.close(ignored);
}

void NetworkPathMonitor::start(std::function<void()> onUpdate) {
    // Held weakly: a handler still queued when the queue goes must not be what destroys the
    // descriptor, in the middle of the io_context's own tear-down.
    std::weak_ptr<NetworkPathMonitor> weak = weak_from_this();
    // Posted rather than run in place, so the callback and the snapshot are set on the same
    // executor as the handlers that use them.
    asio::post(impl_->descriptor.get_executor(), [weak, onUpdate = std::move(onUpdate)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        self->impl_->onUpdate = std::move(onUpdate);
        // Taken afresh, since time may have passed since the constructor's snapshot. Changes
        // before this point become part of the baseline and are not reported.
        self->impl_->last = pathSnapshot();
        self->arm();
    });
}

void NetworkPathMonitor::arm() {
    // The pending wait holds no strong reference, which would otherwise keep the monitor alive for
    // as long as it listens.
    std::weak_ptr<NetworkPathMonitor> weak = weak_from_this();
    impl_->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                 [weak](const asio::error_code& ec) {
                                     // Closing the descriptor in the destructor cancels the wait
                                     // and lands here with an error, which ends the chain.
                                     if (ec) return;
                                     if (auto self = weak.lock()) {
                                         self->drain();
                                         // One async_wait reports once, so each round has to arm
                                         // the next. Draining comes first, as unread messages
                                         // would complete the new wait at once.
                                         self->arm();
                                     }
                                 });
}

void NetworkPathMonitor::drain() {
    // What the messages say is not needed: the burst only says that something may have changed.
    // An overrun (ENOBUFS) lost messages, which is just as much a reason to look.
    alignas(nlmsghdr) char buffer[16384];
    const int fd = impl_->descriptor.native_handle();
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        // Ends in the usual case with EAGAIN, when the socket is empty. MSG_DONTWAIT makes sure
        // that the last call returns instead of blocking the queue.
        if (n > 0 || (n < 0 && (errno == EINTR || errno == ENOBUFS))) continue;
        break;
    }
    auto now = pathSnapshot();
    if (now == impl_->last) return;
    impl_->last = std::move(now);
    if (impl_->onUpdate) impl_->onUpdate();
}

std::vector<std::string> NetworkPathMonitor::pathSnapshot() {
    std::vector<std::string> snapshot;
    auto entries = readInterfaces();
    // An unreadable list gives the same empty snapshot as a host with nothing up.
    if (!entries) return snapshot;
    for (const auto& e : *entries) {
        if (!e.up) continue;
        if (e.family == InterfaceEntry::Family::link)
            snapshot.push_back(e.name);
        else if (!e.numericHost.empty())
            snapshot.push_back(e.name + " " + e.numericHost);
    }
    // Sorting makes the comparison independent of the order in which the kernel lists the entries;
    // unique() also needs it, as it removes just adjacent duplicates.
    std::sort(snapshot.begin(), snapshot.end());
    snapshot.erase(std::unique(snapshot.begin(), snapshot.end()), snapshot.end());
    return snapshot;
}

} // namespace vx
