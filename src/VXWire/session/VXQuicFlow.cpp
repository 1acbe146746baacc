/*
 * Builds and splits the text that opens a flow and the tagged form of a datagram, and tests host
 * names for loopback. authPayload and parseAuth are the two ends of one format, as are tagged and
 * untag, so a change to one side needs the same change on the other.
 */
#include "VXWire/session/VXQuicFlow.h"

#include <algorithm>

#include "VXWire/rendezvous/VXSocketAddress.h"
#include "base/Text.h"

namespace vx::VXQuic {

Bytes authPayload(std::string_view token, std::string_view session,
                  std::optional<VXDatagramRole> role) {
    ByteWriter w;
    w.text(token);
    w.u8('#');
    w.text(session);
    if (role) {
        w.u8('#');
        w.text(rawValue(*role));
    }
    return w.take();
}

Auth parseAuth(ByteSpan bytes) {
    std::string text = text::decodeLossy(bytes);
    std::string_view rest = text;
    Auth auth;
    size_t first = rest.find('#');
    // Without a "#" the count is npos, so the whole text becomes the token.
    auth.token = std::string(rest.substr(0, first));
    if (first == std::string_view::npos) return auth;
    rest.remove_prefix(first + 1);
    size_t second = rest.find('#');
    std::string_view session = rest.substr(0, second);
    if (!session.empty()) auth.session = std::string(session);
    // Everything after the second "#" is taken as the role, so "t#s#video#x" looks up "video#x"
    // and leaves the role absent.
    if (second != std::string_view::npos) auth.role = vxDatagramRole(rest.substr(second + 1));
    return auth;
}

Bytes tagged(VXChannel channel, ByteSpan payload) {
    Bytes out(payload.size() + 1);
    out[0] = rawValue(channel);
    // The data pointer of an empty span may be null, which memcpy must not be given.
    if (!payload.empty()) std::memcpy(out.data() + 1, payload.data(), payload.size());
    return out;
}

std::optional<Untagged> untag(ByteSpan datagram) {
    if (datagram.empty()) return std::nullopt;
    auto channel = vxChannel(datagram[0]);
    if (!channel) return std::nullopt;
    return Untagged{*channel, datagram.subspan(1)};
}

bool isLoopback(std::string_view host) {
    if (host == "localhost") return true;
    auto ip = VXSocketAddress::parseIP(host);
    if (!ip) return false;
    if (ip->size() == 4) return (*ip)[0] == 127;
    static constexpr uint8_t ipv6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::equal(ip->begin(), ip->end(), ipv6Loopback);
}

} // namespace vx::VXQuic
