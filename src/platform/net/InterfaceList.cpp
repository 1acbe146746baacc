/*
 * Turns the linked list from getifaddrs into a vector of self-contained entries. Each node is
 * sorted by the family of its address, and the raw bytes are copied out of the matching sockaddr
 * type. Since the entries own their strings and bytes, the kernel's list can be freed before the
 * result is returned. An empty vector therefore means that no node qualified, while a failed read
 * gives no vector.
 */
#include "platform/net/InterfaceList.h"

#include <algorithm>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace vx {
namespace {

Bytes bytesOf(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    return Bytes(b, b + n);
}

// NI_NUMERICHOST keeps this to formatting, with no name lookup that could block. A failure becomes
// an empty string, so the entry keeps its raw address.
std::string numericText(const sockaddr* sa, socklen_t length) {
    char host[NI_MAXHOST];
    if (::getnameinfo(sa, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) return {};
    return host;
}

} // namespace

std::optional<std::vector<InterfaceEntry>> readInterfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::vector<InterfaceEntry> result;
    for (const ifaddrs* e = list; e; e = e->ifa_next) {
        if (!e->ifa_name || !e->ifa_addr) continue;
        InterfaceEntry entry;
        entry.name = e->ifa_name;
        entry.up = (e->ifa_flags & IFF_UP) != 0;
        entry.running = (e->ifa_flags & IFF_RUNNING) != 0;
        switch (e->ifa_addr->sa_family) {
        case AF_INET: {
            const auto* in = reinterpret_cast<const sockaddr_in*>(e->ifa_addr);
            entry.family = InterfaceEntry::Family::ipv4;
            entry.address = bytesOf(&in->sin_addr, 4);
            // The netmask's family field is not always filled in; it has the address's family.
            if (e->ifa_netmask)
                entry.netmask =
                    bytesOf(&reinterpret_cast<const sockaddr_in*>(e->ifa_netmask)->sin_addr, 4);
            entry.numericHost = numericText(e->ifa_addr, sizeof(sockaddr_in));
            break;
        }
        case AF_INET6: {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(e->ifa_addr);
            entry.family = InterfaceEntry::Family::ipv6;
            entry.address = bytesOf(&in6->sin6_addr, 16);
            if (e->ifa_netmask)
                entry.netmask =
                    bytesOf(&reinterpret_cast<const sockaddr_in6*>(e->ifa_netmask)->sin6_addr, 16);
            entry.numericHost = numericText(e->ifa_addr, sizeof(sockaddr_in6));
            break;
        }
        case AF_PACKET: {
            const auto* ll = reinterpret_cast<const sockaddr_ll*>(e->ifa_addr);
            entry.family = InterfaceEntry::Family::link;
            entry.hardwareType = ll->sll_hatype;
            // sll_addr holds 8 bytes, but sll_halen can name a longer address, such as 20 for
            // InfiniBand. Without the limit the copy would run past the field.
            entry.address = bytesOf(ll->sll_addr, std::min<size_t>(ll->sll_halen, 8));
            break;
        }
        default:
            // Continues the for loop, not the switch, so an entry of another family skips the
            // push_back below.
            continue;
        }
        result.push_back(std::move(entry));
    }
    ::freeifaddrs(list);
    return result;
}

} // namespace vx
