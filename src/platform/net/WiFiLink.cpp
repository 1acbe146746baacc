/*
 * Collects the state of the first Wi-Fi station interface through a series of nl80211 dumps over
 * one generic netlink socket. The interface dump picks the station, two checks outside nl80211
 * rule out one that is down or blocked, and then the station dump tells whether there is a peer.
 * With a peer, the survey dump adds the noise, and the frequency and width from the first dump are
 * translated into a channel number and MHz. Each dump passes parsed attribute tables to a lambda,
 * which copies what it needs into small local structs.
 */
#include "platform/net/WiFiLink.h"

#include <cstring>
#include <dirent.h>
#include <fstream>
#include <linux/nl80211.h>
#include <net/if.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/netlink.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "base/UniqueFd.h"

namespace vx {
namespace {

// One answer of the interface dump. Frequency and width stay empty when the kernel sends no such
// attribute.
struct Interface {
    uint32_t index = 0;
    std::string name;
    uint32_t type = 0;
    std::optional<uint32_t> frequency;
    std::optional<uint32_t> width;
};

// The first peer in the station dump. For a client interface that is its access point, so `found`
// stands for being associated.
struct Station {
    bool found = false;
    std::optional<int> signal;
    std::optional<double> txRateMbps;
};

struct Survey {
    std::optional<int> noise;
};

// Owns the netlink socket and the resolved family id. The constructor cannot report failure, so
// callers check ok() before the first dump.
class Nl80211 {
public:
    Nl80211() {
        sock_ = nl_socket_alloc();
        if (!sock_) return;
        if (genl_connect(sock_) != 0) return;
        // Family ids are assigned at run time, so the name has to be resolved. A negative result
        // means that the kernel has no such family, and ok() is then false.
        family_ = genl_ctrl_resolve(sock_, "nl80211");
    }
    ~Nl80211() {
        if (sock_) nl_socket_free(sock_);
    }
    Nl80211(const Nl80211&) = delete;
    Nl80211& operator=(const Nl80211&) = delete;

    bool ok() const { return sock_ && family_ >= 0; }

    // Sends one dump request and hands every answer to `parse`; false when the exchange failed.
    template <typename F> bool dump(uint8_t command, std::optional<uint32_t> ifindex, F&& parse) {
        // The message is freed right after sending, whether or not that worked; the answers arrive
        // in buffers of their own.
        nl_msg* msg = nlmsg_alloc();
        if (!msg) return false;
        bool sent = genlmsg_put(msg, NL_AUTO_PORT, NL_AUTO_SEQ, family_, 0, NLM_F_DUMP, command,
                                0) != nullptr;
        if (sent && ifindex) sent = nla_put_u32(msg, NL80211_ATTR_IFINDEX, *ifindex) == 0;
        if (sent) sent = nl_send_auto(sock_, msg) >= 0;
        nlmsg_free(msg);
        if (!sent) return false;

        struct Context {
            F* parse;
            // 1 while answers are still expected, 0 once the dump is complete, negative after an
            // error. The receive loop runs as long as it is positive.
            int state = 1;
        } context{&parse};
        nl_cb* cb = nl_cb_alloc(NL_CB_DEFAULT);
        if (!cb) return false;
        nl_cb_set(
            cb, NL_CB_VALID, NL_CB_CUSTOM,
            [](nl_msg* m, void* arg) -> int {
                auto* c = static_cast<Context*>(arg);
                auto* header = static_cast<genlmsghdr*>(nlmsg_data(nlmsg_hdr(m)));
                // Indexed by attribute number, with null for an absent attribute. The pointers
                // lead into the current message, so `parse` must copy values out before it
                // returns.
                nlattr* attrs[NL80211_ATTR_MAX + 1];
                if (nla_parse(attrs, NL80211_ATTR_MAX, genlmsg_attrdata(header, 0),
                              genlmsg_attrlen(header, 0), nullptr) == 0)
                    (*c->parse)(attrs);
                return NL_SKIP;
            },
            &context);
        // The end-of-dump message is what normally ends the loop.
        nl_cb_set(
            cb, NL_CB_FINISH, NL_CB_CUSTOM,
            [](nl_msg*, void* arg) -> int {
                static_cast<Context*>(arg)->state = 0;
                return NL_SKIP;
            },
            &context);
        nl_cb_set(
            cb, NL_CB_ACK, NL_CB_CUSTOM,
            [](nl_msg*, void* arg) -> int {
                static_cast<Context*>(arg)->state = 0;
                return NL_STOP;
            },
            &context);
        nl_cb_err(
            cb, NL_CB_CUSTOM,
            [](sockaddr_nl*, nlmsgerr* err, void* arg) -> int {
                // Forced to be negative even if the error field is not, so that the loop ends and
                // dump() returns false.
                static_cast<Context*>(arg)->state = err->error < 0 ? err->error : -1;
                return NL_STOP;
            },
            &context);
        // A dump can span several receives, each of which may deliver a number of messages to the
        // callbacks above.
        while (context.state > 0)
            if (nl_recvmsgs(sock_, cb) < 0) break;
        nl_cb_put(cb);
        return context.state == 0;
    }

private:
    nl_sock* sock_ = nullptr;
    int family_ = -1;
};

bool isUp(const std::string& name) {
    // The socket carries no traffic; it is just a handle for the interface ioctl.
    UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return false;
    ifreq request{};
    // The name must fit with its terminating zero, which the memcpy below copies as well.
    if (name.size() >= sizeof request.ifr_name) return false;
    std::memcpy(request.ifr_name, name.c_str(), name.size() + 1);
    if (::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) return false;
    return (request.ifr_flags & IFF_UP) != 0;
}

// The radio switch (rfkill) of the interface's wireless device, soft or hard.
bool isBlocked(const std::string& name) {
    // A missing folder, as for an interface without a wireless device, counts as not blocked.
    const std::string folder = "/sys/class/net/" + name + "/phy80211";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return false;
    bool blocked = false;
    while (const dirent* entry = ::readdir(dir)) {
        if (std::strncmp(entry->d_name, "rfkill", 6) != 0) continue;
        for (const char* state : {"/soft", "/hard"}) {
            // Each switch folder, such as rfkill0, has both files; a nonzero value in either one
            // blocks the radio. An unreadable file leaves the result as it is.
            std::ifstream in(folder + "/" + entry->d_name + state);
            int value = 0;
            if (in >> value && value != 0) blocked = true;
        }
    }
    ::closedir(dir);
    return blocked;
}

} // namespace

std::optional<int> wifiChannelOfFrequency(uint32_t mhz) {
    // Channel 14 lies off the 5 MHz grid of channels 1 to 13, so the next formula cannot produce
    // it.
    if (mhz == 2484) return 14;
    // For example, 2437 MHz gives (2437 - 2407) / 5 = 6. A frequency between grid steps gives no
    // channel.
    if (mhz >= 2412 && mhz <= 2472 && (mhz - 2407) % 5 == 0) return int(mhz - 2407) / 5;
    // The 4.9 GHz channels count from 4000 MHz: 4920 gives 184.
    if (mhz >= 4915 && mhz <= 4980 && mhz % 5 == 0) return int(mhz - 4000) / 5;
    // This 6 GHz channel lies below the regular grid, whose formula starts at 5955 MHz with
    // channel 1.
    if (mhz == 5935) return 2;
    if (mhz >= 5955 && mhz <= 7115 && (mhz - 5950) % 5 == 0) return int(mhz - 5950) / 5;
    // 5180 MHz gives channel 36. The range ends at 5925, so it does not overlap the 6 GHz cases
    // above.
    if (mhz >= 5000 && mhz <= 5925 && mhz % 5 == 0) return int(mhz - 5000) / 5;
    // Channels are 2160 MHz apart, with 58320 as channel 1; 60480 gives (60480 - 56160) / 2160 =
    // 2.
    if (mhz >= 58320 && mhz <= 70200 && (mhz - 58320) % 2160 == 0) return int(mhz - 56160) / 2160;
    return std::nullopt;
}

std::optional<int> wifiWidthMhz(uint32_t width) {
    switch (width) {
    case NL80211_CHAN_WIDTH_20_NOHT:
    case NL80211_CHAN_WIDTH_20:
        return 20;
    case NL80211_CHAN_WIDTH_40:
        return 40;
    case NL80211_CHAN_WIDTH_80:
        return 80;
    case NL80211_CHAN_WIDTH_160:
        return 160;
    default:
        return std::nullopt;
    }
}

std::optional<WiFiLinkStatus> readWiFiLink() {
    Nl80211 nl;
    if (!nl.ok()) return std::nullopt;

    std::vector<Interface> interfaces;
    nl.dump(NL80211_CMD_GET_INTERFACE, std::nullopt, [&](nlattr** a) {
        if (!a[NL80211_ATTR_IFINDEX] || !a[NL80211_ATTR_IFNAME] || !a[NL80211_ATTR_IFTYPE]) return;
        Interface i;
        i.index = nla_get_u32(a[NL80211_ATTR_IFINDEX]);
        i.name = nla_get_string(a[NL80211_ATTR_IFNAME]);
        i.type = nla_get_u32(a[NL80211_ATTR_IFTYPE]);
        if (a[NL80211_ATTR_WIPHY_FREQ]) i.frequency = nla_get_u32(a[NL80211_ATTR_WIPHY_FREQ]);
        if (a[NL80211_ATTR_CHANNEL_WIDTH]) i.width = nla_get_u32(a[NL80211_ATTR_CHANNEL_WIDTH]);
        interfaces.push_back(std::move(i));
    });
    // Points into `interfaces`, which must not change from here on.
    const Interface* station = nullptr;
    for (const auto& i : interfaces)
        if (i.type == NL80211_IFTYPE_STATION) {
            station = &i;
            break;
        }
    if (!station || !isUp(station->name) || isBlocked(station->name)) return std::nullopt;

    WiFiLinkStatus status;
    status.interface = station->name;
    Station peer;
    nl.dump(NL80211_CMD_GET_STATION, station->index, [&](nlattr** a) {
        // Later peers are ignored once one has been taken.
        if (peer.found || !a[NL80211_ATTR_STA_INFO]) return;
        nlattr* info[NL80211_STA_INFO_MAX + 1];
        if (nla_parse_nested(info, NL80211_STA_INFO_MAX, a[NL80211_ATTR_STA_INFO], nullptr) != 0)
            return;
        peer.found = true;
        if (info[NL80211_STA_INFO_SIGNAL])
            peer.signal = int(int8_t(nla_get_u8(info[NL80211_STA_INFO_SIGNAL])));
        if (info[NL80211_STA_INFO_TX_BITRATE]) {
            nlattr* rate[NL80211_RATE_INFO_MAX + 1];
            if (nla_parse_nested(rate, NL80211_RATE_INFO_MAX, info[NL80211_STA_INFO_TX_BITRATE],
                                 nullptr) == 0) {
                // In units of 100 kbit/s; the 32-bit form exists for rates beyond 6.5 Gbit/s.
                if (rate[NL80211_RATE_INFO_BITRATE32])
                    peer.txRateMbps = nla_get_u32(rate[NL80211_RATE_INFO_BITRATE32]) / 10.0;
                else if (rate[NL80211_RATE_INFO_BITRATE])
                    peer.txRateMbps = nla_get_u16(rate[NL80211_RATE_INFO_BITRATE]) / 10.0;
            }
        }
    });
    // Not associated: the caller gets the interface name with the other fields at their defaults.
    if (!peer.found) return status;

    status.associated = true;
    status.rssi = peer.signal.value_or(0);
    status.txRateMbps = peer.txRateMbps.value_or(0);
    Survey survey;
    nl.dump(NL80211_CMD_GET_SURVEY, station->index, [&](nlattr** a) {
        if (!a[NL80211_ATTR_SURVEY_INFO]) return;
        nlattr* info[NL80211_SURVEY_INFO_MAX + 1];
        if (nla_parse_nested(info, NL80211_SURVEY_INFO_MAX, a[NL80211_ATTR_SURVEY_INFO], nullptr) !=
            0)
            return;
        // The survey lists many channels; the noise of one not in use says nothing about this
        // link.
        if (info[NL80211_SURVEY_INFO_IN_USE] && info[NL80211_SURVEY_INFO_NOISE])
            survey.noise = int(int8_t(nla_get_u8(info[NL80211_SURVEY_INFO_NOISE])));
    });
    status.noise = survey.noise.value_or(0);
    if (station->frequency) status.channel = wifiChannelOfFrequency(*station->frequency);
    // The width is given just when the channel could be determined.
    if (status.channel && station->width) status.widthMhz = wifiWidthMhz(*station->width);
    return status;
}

} // namespace vx
