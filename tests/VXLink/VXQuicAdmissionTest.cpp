// The host link's admission rules without any network: flows are numbers, the exporter is given,
// the time is the test's, and every decision shows as the actions the owner would carry out.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "VXLink/VXClientCredential.h"
#include "VXLink/VXDeviceCredentialWire.h"
#include "VXLink/VXDeviceKey.h"
#include "VXLink/VXQuicAdmission.h"
#include "VXWire/session/VXQuicFlow.h"
#include "VXWire/session/VXSessionToken.h"
#include "platform/quic/VXQuicTrace.h"

namespace vx {
namespace {

using FlowID = VXQuicAdmission::FlowID;
using Actions = VXQuicAdmission::Actions;
using Slot = VXQuicAdmission::Slot;
using namespace std::chrono_literals;

constexpr std::string_view kLan = "lan-token";
constexpr std::string_view kRemote = "remote-token";

std::string slotText(Slot s) {
    return s == Slot::active ? "active" : "pairing";
}

/// One short line per action, so that a sequence reads as a list.
std::string text(const VXQuicAdmission::Action& action) {
    using A = VXQuicAdmission;
    if (auto* a = std::get_if<A::Close>(&action)) return fmt::format("close {}", a->flow);
    if (auto* a = std::get_if<A::Deny>(&action))
        return fmt::format("deny {} {}", a->flow, rawValue(a->reason));
    if (auto* a = std::get_if<A::ArmTimer>(&action))
        return fmt::format("timer {} at {}", a->flow, a->dueUs);
    if (auto* a = std::get_if<A::Trust>(&action)) return fmt::format("trust {}", a->flow);
    if (auto* a = std::get_if<A::Answer>(&action))
        return fmt::format("answer {} ok#{}", a->flow, a->session);
    if (auto* a = std::get_if<A::Announce>(&action))
        return fmt::format("announce {} rpc {}", slotText(a->slot), a->rpc);
    if (auto* a = std::get_if<A::Teardown>(&action)) {
        std::string s =
            fmt::format("teardown {} [{}]", slotText(a->slot), fmt::join(a->flows, ","));
        if (a->notice)
            s += fmt::format(" notice {} on {} seq {}", rawValue(*a->notice), *a->rpc, a->rpcSeq);
        if (a->announced) s += " announced";
        return s;
    }
    return "say " + std::get<A::Say>(action).line;
}

std::vector<std::string> texts(const Actions& actions) {
    std::vector<std::string> out;
    for (const auto& a : actions)
        out.push_back(text(a));
    return out;
}

std::string session(uint64_t id, uint32_t epoch) {
    return VXSessionToken::make(id, epoch);
}

const VXQuicAdmission::Exporter kExporter = [] {
    VXQuicAdmission::Exporter e{};
    e.fill(0x5a);
    return e;
}();

class AdmissionTest : public ::testing::Test {
protected:
    uint64_t now = 10'000'000;
    double throttleNow = 5000;
    std::shared_ptr<VXAuthThrottle> throttle =
        std::make_shared<VXAuthThrottle>(VXAuthThrottle::Config{}, [this] { return throttleNow; });
    /// Scope by address; anything not listed is local.
    std::map<std::string, VXPeerScope> scopes{{"100.100.1.2", VXPeerScope::tailnet},
                                              {"203.0.113.9", VXPeerScope::other}};
    std::optional<VXDeviceAuthPolicy> devices;
    std::optional<VXQuicAdmission> rules;
    FlowID lastFlow = 0;
    Actions last;

    void make(std::chrono::microseconds authTimeout = 5s) {
        VXQuicAdmission::Config c;
        c.tokens = VXTokenPolicy(std::string(kLan), std::string(kRemote));
        c.devices = devices;
        c.scopeOf = [this](const VXSocketAddress& a) {
            auto it = scopes.find(a.host());
            return it == scopes.end() ? VXPeerScope::local : it->second;
        };
        c.authTimeout = authTimeout;
        c.throttle = throttle;
        rules.emplace(std::move(c));
    }
    void SetUp() override { make(); }

    FlowID flowFrom(std::string_view address) {
        const FlowID id = ++lastFlow;
        last = rules->accepted(id, VXSocketAddress::parse(address), now);
        return id;
    }
    FlowID flow() { return flowFrom("192.0.2.7:50000"); }

    std::vector<std::string> stream(FlowID f, VXChannel channel, std::string_view payload,
                                    uint16_t flags = 0,
                                    std::optional<VXQuicAdmission::Exporter> exporter = kExporter) {
        last =
            rules->streamAuthentication(f, VXFrame(channel, 0, bytesOf(payload), flags), exporter);
        return texts(last);
    }
    std::vector<std::string>
    datagram(FlowID f, std::string_view payload,
             std::optional<VXQuicAdmission::Exporter> exporter = kExporter) {
        last = rules->datagramAuthentication(f, bytesOf(payload), exporter);
        return texts(last);
    }

    /// The last flow was closed without a word, and nothing else happened.
    bool closedSilently() const {
        return texts(last) == std::vector<std::string>{fmt::format("close {}", lastFlow)};
    }
    /// The last flow was trusted.
    bool trusted() const {
        return std::ranges::count(texts(last), fmt::format("trust {}", lastFlow)) == 1;
    }

    /// A new stream flow authenticated on `channel` with `token`#`session`.
    std::vector<std::string> streamWith(VXChannel channel, std::string_view token,
                                        const std::string& sessionText) {
        const FlowID f = flow();
        return stream(f, channel, std::string(token) + "#" + sessionText);
    }
};

// -------------------------------------------------------------------------------------------
// Waiting flows

TEST_F(AdmissionTest, NewFlowWaitsWithItsTimerAndIsClosedWhenItRunsOut) {
    const FlowID f = flow();
    EXPECT_EQ(texts(last),
              std::vector<std::string>{fmt::format("timer {} at {}", f, now + 5'000'000)});
    EXPECT_EQ(rules->pendingCount(), 1u);
    EXPECT_TRUE(rules->isLive(f));

    // A timer that runs early is armed again for the same time; at the time the flow goes.
    EXPECT_EQ(texts(rules->expire(f, now + 4'999'999)),
              std::vector<std::string>{fmt::format("timer {} at {}", f, now + 5'000'000)});
    EXPECT_EQ(texts(rules->expire(f, now + 5'000'000)),
              std::vector<std::string>{fmt::format("close {}", f)});
    EXPECT_EQ(rules->pendingCount(), 0u);
    EXPECT_FALSE(rules->isLive(f));

    // An authenticated flow is not touched by its old timer.
    const FlowID g = flow();
    stream(g, VXChannel::rpc, std::string(kLan) + "#" + session(1, 1));
    EXPECT_TRUE(rules->expire(g, now + 10'000'000).empty());
    EXPECT_TRUE(rules->isLive(g));
}

TEST_F(AdmissionTest, TwentyFifthWaitingFlowFromOneSourceClosesTheOldestOnly) {
    std::vector<FlowID> flows;
    for (int i = 0; i < 24; ++i)
        flows.push_back(flow());
    EXPECT_EQ(rules->pendingCount(), 24u);
    const FlowID newest = flow();
    EXPECT_EQ(texts(last),
              (std::vector<std::string>{fmt::format("close {}", flows[0]),
                                        fmt::format("timer {} at {}", newest, now + 5'000'000)}));
    EXPECT_EQ(rules->pendingCount(), 24u);
    EXPECT_FALSE(rules->isLive(flows[0]));
    EXPECT_TRUE(rules->isLive(flows[1]));
}

using Addresses = std::vector<std::string>;

struct VictimCase {
    const char* name;
    /// Sources oldest first; "+" marks a proven contender, "~" one quiet since its handshake.
    std::vector<std::string> contenders;
    std::optional<size_t> victim;
};

/// `count` addresses from `pattern` ("127.0.0.2:{}" gives ports 1, 2, ...), in that order.
Addresses many(const char* pattern, int count) {
    Addresses out;
    for (int i = 1; i <= count; ++i)
        out.push_back(fmt::format(fmt::runtime(pattern), i));
    return out;
}

Addresses operator+(Addresses a, const Addresses& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class VictimTest : public ::testing::TestWithParam<VictimCase> {};

TEST_P(VictimTest, ChoosesWhoMakesWay) {
    std::vector<VXQuicAdmission::Contender> list;
    for (const auto& c : GetParam().contenders) {
        const bool proven = c.starts_with('+');
        const bool quiet = c.starts_with('~');
        auto address = VXSocketAddress::parse(proven || quiet ? c.substr(1) : c);
        ASSERT_TRUE(address) << c;
        list.push_back({VXQuicAdmission::sourceOf(address), proven, quiet});
    }
    EXPECT_EQ(VXQuicAdmission::victim(list), GetParam().victim);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, VictimTest,
    ::testing::Values(
        VictimCase{"OneSourceLosesItsOldest", {"10.0.0.1:1", "10.0.0.1:2", "10.0.0.1:3"}, 0},
        VictimCase{"EachSourceOnceLosesTheOldest", {"10.0.0.1:1", "10.0.0.2:1", "10.0.0.3:1"}, 0},
        // Strangers one an address came first; the device's seven flows are the newest, and
        // holding more of them than any stranger is no reason to lose.
        VictimCase{"ManyAddressesLoseByAgeBeforeTheDevice",
                   many("127.0.1.{}:1", 26) + many("127.0.0.1:{}", 7), 0},
        // The device came first; one address holding more than its share loses its own oldest.
        VictimCase{"ASourcePastItsShareLosesFirst",
                   many("127.0.0.1:{}", 7) + many("127.0.0.2:{}", 9), 7},
        VictimCase{"AShareIsNoReasonToLose", many("127.0.0.1:{}", 7) + many("127.0.0.2:{}", 8), 0},
        VictimCase{"OfTwoCrowdsTheLargerLoses", many("10.0.0.1:{}", 9) + many("10.0.0.2:{}", 10),
                   9},
        VictimCase{"OfTwoEqualCrowdsTheOneWithTheOlderLoses",
                   Addresses{"10.0.0.2:99"} + many("10.0.0.1:{}", 9) + many("10.0.0.2:{}", 8), 0},
        // A proven contender of a source makes it lose last, even holding more.
        VictimCase{"SourceWithASessionLosesLast",
                   {"+127.0.0.1:9", "127.0.0.1:1", "127.0.0.1:2", "127.0.0.1:3", "127.0.0.2:1"},
                   4},
        VictimCase{"SourceWithASessionLosesLastEvenPastItsShare",
                   Addresses{"+127.0.0.1:99"} + many("127.0.0.1:{}", 12) + many("127.0.0.2:{}", 3),
                   13},
        VictimCase{"OnlyProvenSourcesLeft",
                   {"+127.0.0.1:9", "127.0.0.1:1", "+10.0.0.1:1", "10.0.0.1:2", "10.0.0.1:3"},
                   1},
        VictimCase{"ProvenContendersNeverLose", {"+10.0.0.1:1", "+10.0.0.2:1"}, std::nullopt},
        // A device's connection is in its handshake while its reply is on the way; strangers
        // that completed theirs and said nothing make way first, from any address, its own too.
        VictimCase{"QuietOnesLoseBeforeOneInItsHandshake",
                   Addresses{"127.0.0.1:1"} + many("~127.0.1.{}:1", 3), 1},
        VictimCase{"QuietCrowdOfTheDevicesOwnAddressLosesFirst",
                   many("127.0.0.1:{}", 7) + many("~127.0.0.1:1{}", 20), 7},
        VictimCase{"QuietOnesStillLoseAfterTheirSourceAlone",
                   many("127.0.0.2:{}", 9) + Addresses{"~127.0.0.3:1"}, 9},
        VictimCase{"QuietAtASourceWithASessionLosesAfterOtherSources",
                   {"+127.0.0.1:9", "~127.0.0.1:1", "10.0.0.1:1"},
                   2},
        // One IPv6 /64 is one source; an IPv4 peer is the same source mapped into IPv6.
        VictimCase{"IPv6SlashSixtyFourIsOneSource",
                   Addresses{"[2001:db8:1::1]:1"} + many("[2001:db8:0:1::{}]:1", 9), 1},
        VictimCase{
            "MappedIPv4IsItsIPv4Source",
            Addresses{"10.0.0.1:1"} + many("[::ffff:10.0.0.2]:{}", 5) + many("10.0.0.2:{}", 4), 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AdmissionTest, WaitingFlowsOfAFloodMakeWayBeforeADevicesFlows) {
    // The device's rpc stream waits from the start, then the flood fills the list.
    const FlowID device = flowFrom("127.0.0.1:40000");
    std::deque<FlowID> flood;
    for (int i = 0; i < 23; ++i)
        flood.push_back(flowFrom(fmt::format("127.0.0.2:{}", 1000 + i)));
    // Each further flood flow closes the flood's own oldest.
    for (int i = 0; i < 30; ++i) {
        flood.push_back(flowFrom(fmt::format("127.0.0.2:{}", 2000 + i)));
        ASSERT_EQ(std::get<VXQuicAdmission::Close>(last.front()).flow, flood.front()) << i;
        flood.pop_front();
    }
    EXPECT_TRUE(rules->isLive(device));
    EXPECT_EQ(stream(device, VXChannel::rpc, std::string(kLan) + "#" + session(1, 1)),
              (std::vector<std::string>{"trust 1", "announce active rpc 1"}));
}

TEST_F(AdmissionTest, SourceWithAnAuthenticatedSessionLosesAWaitingFlowLast) {
    const FlowID rpc = flowFrom("127.0.0.1:40000");
    stream(rpc, VXChannel::rpc, std::string(kLan) + "#" + session(1, 1));
    // The device reopens more streams than a stranger holds.
    std::vector<FlowID> device;
    for (int i = 0; i < 14; ++i)
        device.push_back(flowFrom(fmt::format("127.0.0.1:{}", 41000 + i)));
    std::vector<FlowID> stranger;
    for (int i = 0; i < 10; ++i)
        stranger.push_back(flowFrom(fmt::format("127.0.0.2:{}", 1000 + i)));
    flowFrom("127.0.0.2:2000");
    EXPECT_EQ(std::get<VXQuicAdmission::Close>(last.front()).flow, stranger[0]);
}

// -------------------------------------------------------------------------------------------
// Credentials

struct TokenCase {
    const char* name;
    std::string address;
    std::string token;
    bool requirePairing;
    std::vector<std::string> actions; // after the flow's number 1
};

class TokenTest : public AdmissionTest, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(TokenTest, SharedTokenByScope) {
    const auto& c = GetParam();
    if (c.requirePairing) {
        devices = VXDeviceAuthPolicy{};
        devices->requirePairing = true;
        make();
    }
    const FlowID f = flowFrom(c.address);
    EXPECT_EQ(stream(f, VXChannel::rpc, c.token + "#" + session(1, 1)), c.actions);
}

INSTANTIATE_TEST_SUITE_P(
    Scopes, TokenTest,
    ::testing::Values(
        TokenCase{"LanTokenFromLocal",
                  "192.0.2.7:1",
                  "lan-token",
                  false,
                  {"trust 1", "announce active rpc 1"}},
        TokenCase{"RemoteTokenFromLocal",
                  "192.0.2.7:1",
                  "remote-token",
                  false,
                  {"trust 1", "announce active rpc 1"}},
        TokenCase{"RemoteTokenFromTailnet",
                  "100.100.1.2:1",
                  "remote-token",
                  false,
                  {"trust 1", "announce active rpc 1"}},
        TokenCase{"RemoteTokenFromOutside",
                  "203.0.113.9:1",
                  "remote-token",
                  false,
                  {"trust 1", "announce active rpc 1"}},
        TokenCase{"LanTokenFromTailnet",
                  "100.100.1.2:1",
                  "lan-token",
                  false,
                  {"say ⚠️  QUIC: credencial recusada (token); fechando esse túnel",
                   "deny 1 token"}},
        TokenCase{"LanTokenFromOutside",
                  "203.0.113.9:1",
                  "lan-token",
                  false,
                  {"say ⚠️  QUIC: credencial recusada (token); fechando esse túnel",
                   "deny 1 token"}},
        TokenCase{"EmptyToken",
                  "192.0.2.7:1",
                  "",
                  false,
                  {"say ⚠️  QUIC: credencial recusada (token); fechando esse túnel",
                   "deny 1 token"}},
        TokenCase{"WrongToken",
                  "192.0.2.7:1",
                  "nope",
                  false,
                  {"say ⚠️  QUIC: credencial recusada (token); fechando esse túnel",
                   "deny 1 token"}},
        TokenCase{"RightTokenWhenOnlyPairedDevicesMayComeIn",
                  "192.0.2.7:1",
                  "lan-token",
                  true,
                  {"say ⚠️  QUIC: credencial recusada (pairing_required); fechando esse túnel",
                   "deny 1 pairing_required"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AdmissionTest, ThrottledAddressIsRefusedWithoutComparingTheToken) {
    for (int i = 0; i < 4; ++i) {
        const FlowID f = flowFrom("192.0.2.7:1");
        stream(f, VXChannel::rpc, fmt::format("wrong-{}#{}", i, session(1, 1)));
        EXPECT_EQ(std::get<VXQuicAdmission::Deny>(last.back()).reason, VXDenial::token);
    }
    // The fourth counted failure blocks the address for a second; the right token waits too.
    // The trace rounds the 0.7 s left up to a whole second.
    throttleNow += 0.3;
    FlowID f = flowFrom("192.0.2.7:2");
    VXQuic::setDebug(true);
    testing::internal::CaptureStderr();
    stream(f, VXChannel::rpc, std::string(kLan) + "#" + session(1, 1));
    const std::string trace = testing::internal::GetCapturedStderr();
    VXQuic::setDebug(false);
    EXPECT_EQ(std::get<VXQuicAdmission::Deny>(last.back()).reason, VXDenial::throttled);
    EXPECT_NE(trace.find("servidor: token em espera por tentativas erradas (1 s) para "
                         "192.0.2.7:2\n"),
              std::string::npos)
        << trace;
    // Another address is not blocked.
    f = flowFrom("192.0.2.8:2");
    stream(f, VXChannel::rpc, std::string(kLan) + "#" + session(2, 1));
    EXPECT_TRUE(trusted());
    // Once the block is over the right token passes and the address's record goes.
    throttleNow += 1;
    f = flowFrom("192.0.2.7:3");
    stream(f, VXChannel::rpc, std::string(kLan) + "#" + session(3, 1));
    EXPECT_TRUE(trusted());
    EXPECT_EQ(throttle->trackedKeys(), 0u);
}

TEST_F(AdmissionTest, FlowsThatCannotAuthenticateAreClosedWithoutAWord) {
    // A protobuf-flagged first frame, even with the right token.
    FlowID f = flow();
    EXPECT_EQ(stream(f, VXChannel::rpc, std::string(kLan) + "#s", VXFrameFlags::protobuf),
              std::vector<std::string>{"close 1"});
    EXPECT_EQ(rules->pendingCount(), 0u);
    // Datagram flows: no session, a wrong token: a line and a close, never "denied#".
    const std::string refused =
        "say ⚠️  QUIC: autenticação de datagramas inválida; fechando esse túnel";
    f = flow();
    EXPECT_EQ(datagram(f, std::string(kLan)), (std::vector<std::string>{refused, "close 2"}));
    f = flow();
    EXPECT_EQ(datagram(f, "nope#" + session(1, 1) + "#video"),
              (std::vector<std::string>{refused, "close 3"}));
}

class CredentialTest : public AdmissionTest {
protected:
    VXDeviceKey key = VXDeviceKey::generate();
    VXAuthorizedDevice known{"", "iPad da Ana", {"view_screen"}};
    bool pairingOpen = false;

    void SetUp() override {
        known.id = "known";
        devices = VXDeviceAuthPolicy{};
        devices->lookup = [this](ByteSpan fingerprint) -> std::optional<VXAuthorizedDevice> {
            if (Bytes(fingerprint.begin(), fingerprint.end()) == key.fingerprint()) return known;
            return std::nullopt;
        };
        devices->pairingOpen = [this] { return pairingOpen; };
        make();
    }

    std::string credential(const VXClientCredential& c, const std::string& sessionText,
                           const VXQuicAdmission::Exporter& exporter = kExporter) {
        return *VXDeviceCredentialWire::encode(c, sessionText, exporter);
    }
};

TEST_F(CredentialTest, DeviceCredentialIsBoundToItsConnectionsExporter) {
    const std::string s = session(7, 1);
    const std::string text = credential(VXClientCredential::device(key), s);
    const std::string invalid =
        "say ⚠️  QUIC: credencial recusada (invalid); fechando esse túnel";

    // Another connection's exporter, none at all, another session text, no session: invalid.
    auto other = kExporter;
    other[0] ^= 1;
    FlowID f = flow();
    EXPECT_EQ(stream(f, VXChannel::rpc, text + "#" + s, 0, other),
              (std::vector<std::string>{invalid, fmt::format("deny {} invalid", f)}));
    f = flow();
    EXPECT_EQ(stream(f, VXChannel::rpc, text + "#" + s, 0, std::nullopt),
              (std::vector<std::string>{invalid, fmt::format("deny {} invalid", f)}));
    f = flow();
    EXPECT_EQ(stream(f, VXChannel::rpc, text + "#" + session(7, 2)),
              (std::vector<std::string>{invalid, fmt::format("deny {} invalid", f)}));
    f = flow();
    EXPECT_EQ(stream(f, VXChannel::rpc, text),
              (std::vector<std::string>{invalid, fmt::format("deny {} invalid", f)}));

    // On its own connection it is that device.
    f = flow();
    EXPECT_EQ(stream(f, VXChannel::rpc, text + "#" + s),
              (std::vector<std::string>{fmt::format("trust {}", f),
                                        fmt::format("announce active rpc {}", f)}));
    const auto& announce = std::get<VXQuicAdmission::Announce>(last.back());
    EXPECT_EQ(announce.identity, VXPeerIdentity::device(known));

    // An unknown key: the policy's reason, or device_unknown without one.
    auto stranger = VXDeviceKey::generate();
    f = flow();
    stream(f, VXChannel::rpc, credential(VXClientCredential::device(stranger), s) + "#" + s);
    EXPECT_EQ(std::get<VXQuicAdmission::Deny>(last.back()).reason, VXDenial::deviceUnknown);
    devices->refusal = [](ByteSpan) { return std::optional(VXDenial::expired); };
    make();
    f = flow();
    stream(f, VXChannel::rpc, credential(VXClientCredential::device(stranger), s) + "#" + s);
    EXPECT_EQ(std::get<VXQuicAdmission::Deny>(last.back()).reason, VXDenial::expired);
}

TEST_F(CredentialTest, WithoutADevicePolicyEveryDeviceCredentialIsInvalid) {
    devices.reset();
    make();
    const std::string s = session(7, 1);
    const FlowID f = flow();
    stream(f, VXChannel::rpc, credential(VXClientCredential::device(key), s) + "#" + s);
    EXPECT_EQ(std::get<VXQuicAdmission::Deny>(last.back()).reason, VXDenial::invalid);
}

TEST_F(CredentialTest, PairingOnlyWhileOpenOnlyFromNearbyAndOnlyOnRpc) {
    const std::string s = session(9, 1);
    const std::string text = credential(VXClientCredential::pairing(key, "iPhone"), s) + "#" + s;

    FlowID f = flow();
    stream(f, VXChannel::rpc, text);
    EXPECT_EQ(std::get<VXQuicAdmission::Deny>(last.back()).reason, VXDenial::pairingClosed);

    pairingOpen = true;
    f = flowFrom("203.0.113.9:1");
    stream(f, VXChannel::rpc, text);
    EXPECT_EQ(std::get<VXQuicAdmission::Deny>(last.back()).reason, VXDenial::pairingScope);

    // Accepted on a stream of another channel: closed without a word.
    f = flow();
    EXPECT_EQ(stream(f, VXChannel::inputCritical, text),
              std::vector<std::string>{fmt::format("close {}", f)});
    // And on a datagram flow.
    f = flow();
    EXPECT_EQ(datagram(f, text + "#video"), std::vector<std::string>{fmt::format("close {}", f)});

    f = flowFrom("100.100.1.2:1");
    EXPECT_EQ(stream(f, VXChannel::rpc, text),
              (std::vector<std::string>{fmt::format("trust {}", f),
                                        fmt::format("announce pairing rpc {}", f)}));
    EXPECT_EQ(std::get<VXQuicAdmission::Announce>(last.back()).identity,
              VXPeerIdentity::pairing(key.publicKey, "iPhone"));
    EXPECT_FALSE(rules->isAuthenticated());

    // The pairing session is not open to token flows, nor the active session to pairing flows.
    streamWith(VXChannel::rpc, kLan, s);
    EXPECT_TRUE(closedSilently());
    streamWith(VXChannel::rpc, kLan, session(10, 1));
    EXPECT_TRUE(rules->isAuthenticated());
    const std::string onActive =
        credential(VXClientCredential::pairing(key, "iPhone"), session(10, 1)) + "#" +
        session(10, 1);
    f = flow();
    EXPECT_EQ(stream(f, VXChannel::rpc, onActive),
              std::vector<std::string>{fmt::format("close {}", f)});
}

// -------------------------------------------------------------------------------------------
// Sessions, epochs and replacement

/// One flow of a session: its token, session (id, epoch), and what becomes of it.
struct Step {
    std::string token;
    uint64_t sessionID;
    uint32_t epoch;
    /// "new": a new active client (replacing any other, with notice); "migrate": a newer epoch
    /// took over silently; "join": the active client took it; "stale", "replaced", "other":
    /// refused.
    std::string outcome;
};

struct EpochCase {
    const char* name;
    std::vector<Step> steps;
    VXQuicAdmission::EpochCounters counters;
    int64_t replacedRejected;
};

class EpochTest : public AdmissionTest, public ::testing::WithParamInterface<EpochCase> {};

TEST_P(EpochTest, Steps) {
    // Token holders are one peer whatever their token; a device credential is another peer.
    VXDeviceKey device = VXDeviceKey::generate();
    devices = VXDeviceAuthPolicy{};
    devices->lookup = [](ByteSpan) { return std::optional(VXAuthorizedDevice{"dev", "d", {}}); };
    make();
    for (size_t i = 0; i < GetParam().steps.size(); ++i) {
        const Step& step = GetParam().steps[i];
        SCOPED_TRACE(fmt::format("step {} ({} {} {})", i, step.token, step.sessionID, step.epoch));
        const std::string s = session(step.sessionID, step.epoch);
        std::string token = step.token;
        if (token == "device")
            token =
                *VXDeviceCredentialWire::encode(VXClientCredential::device(device), s, kExporter);
        const FlowID f = flow();
        auto got = stream(f, VXChannel::rpc, token + "#" + s);
        std::string outcome;
        const bool refused = got == std::vector<std::string>{fmt::format("close {}", f)};
        if (refused) {
            outcome = "refused";
        } else if (last.size() == 2) {
            outcome = "new"; // trust, announce
        } else if (auto* t = std::get_if<VXQuicAdmission::Teardown>(&last.front())) {
            outcome = t->notice ? "new" : "migrate";
        } else {
            outcome = "join";
        }
        const std::string want =
            step.outcome == "stale" || step.outcome == "replaced" || step.outcome == "other"
                ? "refused"
                : step.outcome;
        EXPECT_EQ(outcome, want) << fmt::format("{}", fmt::join(got, "; "));
    }
    EXPECT_EQ(rules->epochCounters(), GetParam().counters);
    EXPECT_EQ(rules->replacedTunnelsRejected(), GetParam().replacedRejected);
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, EpochTest,
    ::testing::Values(EpochCase{"NewerEpochMigratesOlderIsStale",
                                {{"lan-token", 7, 5, "new"},
                                 {"remote-token", 7, 6, "migrate"}, // another token, same holder
                                 {"lan-token", 7, 4, "stale"},
                                 {"lan-token", 7, 6, "join"}},
                                {1, 1},
                                0},
                      EpochCase{"EpochsWrap",
                                {{"lan-token", 7, 0xFFFFFFFF, "new"},
                                 {"lan-token", 7, 0, "migrate"},
                                 {"lan-token", 7, 0xFFFFFFFF, "stale"}},
                                {1, 1},
                                0},
                      EpochCase{"AnotherPeersRecordDoesNotRefuse",
                                {{"lan-token", 7, 5, "new"},
                                 {"device", 7, 4, "new"}, // replaces, overwrites the record
                                 {"lan-token", 7, 3, "new"}},
                                {0, 0},
                                0},
                      EpochCase{
                          "ReplacedSessionIsRefusedAndCounted",
                          {{"lan-token", 1, 1, "new"},
                           {"lan-token", 2, 1, "new"},
                           {"lan-token", 1, 1, "replaced"},
                           {"lan-token", 1, 2, "new"}}, // a newer epoch is another session text
                          {0, 0},
                          1},
                      EpochCase{"ActiveSessionOfAnotherPeerIsRefused",
                                {{"lan-token", 1, 1, "new"}, {"device", 1, 1, "other"}},
                                {0, 0},
                                0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AdmissionTest, NewSessionReplacesTheActiveClientWhichIsToldWhy) {
    const FlowID rpc = flow();
    stream(rpc, VXChannel::rpc, std::string(kLan) + "#" + session(1, 1));
    const FlowID bulk = flow();
    stream(bulk, VXChannel::bulk, std::string(kLan) + "#" + session(1, 1));
    const FlowID video = flow();
    datagram(video, std::string(kLan) + "#" + session(1, 1) + "#video");
    // The notice takes the rpc stream's next number without using it up.
    rules->frameToActive(VXChannel::rpc);
    rules->frameToActive(VXChannel::rpc);

    const FlowID next = flow();
    EXPECT_EQ(stream(next, VXChannel::rpc, std::string(kLan) + "#" + session(2, 1)),
              (std::vector<std::string>{
                  fmt::format("teardown active [{},{},{}] notice replaced on {} seq 2 announced",
                              rpc, bulk, video, rpc),
                  fmt::format("trust {}", next), fmt::format("announce active rpc {}", next)}));
    EXPECT_FALSE(rules->isLive(rpc));
    EXPECT_FALSE(rules->owner(video));

    // Its flows end afterwards without further effect.
    EXPECT_TRUE(rules->ended(rpc).empty());
    EXPECT_TRUE(rules->ended(video).empty());
}

TEST_F(AdmissionTest, SeventeenthReplacedSessionForgetsTheOldest) {
    for (int i = 0; i <= 17; ++i)
        streamWith(VXChannel::rpc, kLan, fmt::format("r{}", i));
    // r0 ... r16 were replaced; r0 has left the list, r1 has not.
    streamWith(VXChannel::rpc, kLan, "r1");
    EXPECT_TRUE(closedSilently());
    EXPECT_EQ(rules->replacedTunnelsRejected(), 1);
    EXPECT_EQ(streamWith(VXChannel::rpc, kLan, "r0").size(), 3u); // teardown, trust, announce
}

TEST_F(AdmissionTest, EpochRecordForgetsTheSessionWrittenLongestAgo) {
    // 65 sessions one after another: the first one's record makes way, every other one stays.
    for (uint64_t id = 1; id <= 65; ++id)
        streamWith(VXChannel::rpc, kLan, session(id, 5));
    for (uint64_t id : {2u, 30u, 64u}) {
        streamWith(VXChannel::rpc, kLan, session(id, 4));
        EXPECT_TRUE(closedSilently()) << id;
    }
    EXPECT_EQ(rules->epochCounters().staleRejected, 3);
    EXPECT_EQ(streamWith(VXChannel::rpc, kLan, session(1, 4)).size(), 3u);

    // Writing a record again makes it the newest: session 2 now outlives 3.
    for (uint64_t id : {2u, 66u})
        streamWith(VXChannel::rpc, kLan, session(id, 9));
    streamWith(VXChannel::rpc, kLan, session(2, 8));
    EXPECT_TRUE(closedSilently());
}

TEST_F(AdmissionTest, OnlyTheRpcStreamAnnouncesAndOnlyOnce) {
    const std::string s = session(1, 1);
    // A datagram flow and another stream first: no announcement.
    FlowID f = flow();
    EXPECT_EQ(datagram(f, std::string(kLan) + "#" + s + "#pointer"),
              (std::vector<std::string>{fmt::format("trust {}", f),
                                        fmt::format("answer {} ok#{}", f, s)}));
    // A repeated authentication datagram is answered again.
    EXPECT_EQ(datagram(f, "anything"),
              std::vector<std::string>{fmt::format("answer {} ok#{}", f, s)});
    EXPECT_FALSE(rules->videoFlow()); // a pointer flow carries nothing from the host
    streamWith(VXChannel::inputCritical, kLan, s);
    EXPECT_EQ(texts(last), std::vector<std::string>{fmt::format("trust {}", lastFlow)});
    EXPECT_FALSE(rules->isAuthenticated());
    const FlowID rpc = flow();
    EXPECT_EQ(stream(rpc, VXChannel::rpc, std::string(kLan) + "#" + s),
              (std::vector<std::string>{fmt::format("trust {}", rpc),
                                        fmt::format("announce active rpc {}", rpc)}));
    EXPECT_TRUE(rules->isAuthenticated());
    // A second rpc stream of the session announces nothing and becomes the rpc reply stream.
    const FlowID rpc2 = flow();
    EXPECT_EQ(stream(rpc2, VXChannel::rpc, std::string(kLan) + "#" + s),
              std::vector<std::string>{fmt::format("trust {}", rpc2)});
    EXPECT_EQ(rules->frameToActive(VXChannel::rpc)->flow, rpc2);
}

TEST_F(AdmissionTest, ClientWithOnlyDatagramFlowsIsNeverAnnouncedNorMissed) {
    const FlowID f = flow();
    datagram(f, std::string(kLan) + "#" + session(1, 1) + "#video");
    EXPECT_EQ(rules->videoFlow(), f);
    EXPECT_EQ(rules->owner(f), Slot::active);
    EXPECT_EQ(texts(rules->ended(f)), std::vector<std::string>{"teardown active []"});
    EXPECT_FALSE(rules->videoFlow());
}

TEST_F(AdmissionTest, EndOfFlows) {
    const std::string s = session(1, 1);
    const FlowID rpc = flow();
    stream(rpc, VXChannel::rpc, std::string(kLan) + "#" + s);
    const FlowID bulk = flow();
    stream(bulk, VXChannel::bulk, std::string(kLan) + "#" + s);
    const FlowID video = flow();
    datagram(video, std::string(kLan) + "#" + s + "#video");

    // Frames of a channel go on its own stream, else on rpc, each channel with its own numbers.
    EXPECT_EQ(rules->frameToActive(VXChannel::bulk), (VXQuicAdmission::Outgoing{bulk, 0, 1}));
    EXPECT_EQ(rules->frameToActive(VXChannel::media), (VXQuicAdmission::Outgoing{rpc, 0, 1}));
    EXPECT_EQ(rules->frameToActive(VXChannel::media), (VXQuicAdmission::Outgoing{rpc, 1, 1}));
    EXPECT_EQ(rules->frameToActive(VXChannel::rpc), (VXQuicAdmission::Outgoing{rpc, 0, 1}));

    // The end of a stream of another channel: its frames take the rpc stream now.
    EXPECT_TRUE(rules->ended(bulk).empty());
    EXPECT_EQ(rules->frameToActive(VXChannel::bulk), (VXQuicAdmission::Outgoing{rpc, 1, 1}));
    // The end of the video flow: no datagrams from the host.
    EXPECT_TRUE(rules->ended(video).empty());
    EXPECT_FALSE(rules->videoFlow());
    // The end of the rpc stream ends the client.
    EXPECT_EQ(texts(rules->ended(rpc)),
              std::vector<std::string>{fmt::format("teardown active [] announced")});
    EXPECT_FALSE(rules->frameToActive(VXChannel::rpc));

    // A waiting flow that ends just leaves the list.
    const FlowID waiting = flow();
    EXPECT_TRUE(rules->ended(waiting).empty());
    EXPECT_EQ(rules->pendingCount(), 0u);
}

TEST_F(CredentialTest, DisconnectsByDeviceAndPairingReplies) {
    // A token client has no device id.
    streamWith(VXChannel::rpc, kLan, session(1, 1));
    EXPECT_TRUE(rules->disconnect("known", VXDenial::closedByHost).empty());

    const std::string s = session(2, 1);
    const FlowID rpc = flow();
    stream(rpc, VXChannel::rpc, credential(VXClientCredential::device(key), s) + "#" + s);
    EXPECT_TRUE(rules->disconnect("other", VXDenial::closedByHost).empty());
    EXPECT_EQ(texts(rules->disconnect("known", VXDenial::closedByHost)),
              std::vector<std::string>{fmt::format(
                  "teardown active [{}] notice closed_by_host on {} seq 0 announced", rpc, rpc)});
    EXPECT_TRUE(rules->disconnect().empty());

    // Pairing replies: numbered on the pairing client's rpc stream; a delayed close reaches that
    // client only.
    pairingOpen = true;
    const std::string p = session(3, 1);
    const FlowID first = flow();
    stream(first, VXChannel::rpc,
           credential(VXClientCredential::pairing(key, "iPhone"), p) + "#" + p);
    const auto reply = rules->frameToPairing();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->flow, first);
    EXPECT_EQ(rules->frameToPairing()->seq, 1u);

    const std::string q = session(4, 1);
    const FlowID second = flow();
    EXPECT_EQ(stream(second, VXChannel::rpc,
                     credential(VXClientCredential::pairing(key, "iPhone"), q) + "#" + q),
              (std::vector<std::string>{fmt::format("teardown pairing [{}] announced", first),
                                        fmt::format("trust {}", second),
                                        fmt::format("announce pairing rpc {}", second)}));
    EXPECT_TRUE(rules->disconnectPairing(reply->client).empty());
    EXPECT_EQ(texts(rules->disconnectPairing(rules->frameToPairing()->client)),
              std::vector<std::string>{fmt::format("teardown pairing [{}] announced", second)});
}

} // namespace
} // namespace vx
