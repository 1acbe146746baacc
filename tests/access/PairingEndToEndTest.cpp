// Pairing end to end on loopback: the device's pairing clients against a real QUIC server whose
// pairing channel a few lines of test code hand to the coordinator, the way the host's pairing
// service does. Device-side timeouts run on a clock the test moves.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "VXHostKit/access/PairingCoordinator.h"
#include "VXHostKit/access/PairingQRImage.h"
#include "VXLink/VXPairingClient.h"
#include "VXLink/VXQRPairing.h"
#include "VXLink/VXQuicServer.h"
#include "access/RegistryTestSupport.h"
#include "base/Hex.h"
#include "base/Text.h"
#include "platform/discovery/ServiceAdvertiser.h"
#include "support/ManualClock.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using namespace std::chrono_literals;
using C = HostCapability;
using Client = VXPairingClient;
using QR = VXQRPairing;
using Terms = PairingCoordinator::AccessTerms;

// Seconds since the Unix epoch, with a fraction, from the real system clock. The coordinator and
// registry take their time as an argument, so host-side expiry follows this clock, not the manual
// one.
double wallNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Tests `check` before looking at the deadline, so a condition that already holds returns without
// sleeping. The limit is real time on the steady clock, whatever the manual clock says.
template <typename F> bool waitFor(F check, std::chrono::milliseconds timeout = 10s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!check()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

std::vector<std::string> names(HostCapabilitySet caps) {
    std::vector<std::string> out;
    for (C c : caps)
        out.emplace_back(rawValue(c));
    return out;
}

// Declaration order matters: the coordinator is built from the registry and the identity, so both
// stand above it. The server, whose callbacks use the coordinator, comes later and is destroyed
// first.
class PairingEndToEnd : public ::testing::Test {
protected:
    VXSelfSignedIdentity identity =
        VXSelfSignedIdentity::load(std::nullopt, "vx test host").value();
    std::shared_ptr<DeviceRegistry> registry = test::memoryRegistry();
    PairingCoordinator coordinator{registry, identity.fingerprint(), "Mac de Teste"};
    std::unique_ptr<VXQuicServer> server;
    DispatchQueue device{"vx.test.device"};
    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
    VXDeviceKey key = VXDeviceKey::generate();
    /// The name to advertise the listener under, on the system's Avahi daemon.
    std::optional<std::string> bonjourName;

    // Reads `bonjourName`, so a derived fixture has to set it in its constructor, which gtest runs
    // before SetUp. Without a name no advertiser is made.
    void SetUp() override {
        VXQuicServer::Options options;
        options.tokens = VXTokenPolicy::any("tok");
        options.localOnly = true;
        if (bonjourName) {
            options.bonjourName = bonjourName;
            options.advertiser = ServiceAdvertiser::avahi();
        }
        VXDeviceAuthPolicy devices;
        // The registry lambdas hold their own shared reference, while `pairingOpen` goes through
        // `this` to the coordinator. Tests therefore open the coordinator's window before they
        // start a client.
        devices.lookup = [r = registry](ByteSpan fp) { return r->lookup(fp, wallNow()); };
        devices.refusal = [r = registry](ByteSpan fp) { return r->refusal(fp, wallNow()); };
        devices.pairingOpen = [this] { return coordinator.isOpen(wallNow()); };
        options.devices = devices;
        auto made = VXQuicServer::create(identity, std::move(options));
        ASSERT_TRUE(made) << made.error();
        server = std::move(*made);

        // The pairing channel handed to the coordinator, its outputs carried out.
        server->onPairingConnected = [this](const VXQuicServer::Peer& peer) {
            if (auto* p = std::get_if<VXPeerIdentity::Pairing>(&peer.identity.value))
                carry(coordinator.connected(p->publicKey, p->name, wallNow()));
        };
        // A frame on another channel, without the protobuf flag or that doesn't parse leaves
        // `step` empty. The coordinator is still called, so it decides what a bad frame leads to.
        server->onPairingFrame = [this](VXFrame frame) {
            std::optional<VXPairingStep> step;
            if (frame.channel == VXChannel::rpc && (frame.flags & VXFrameFlags::protobuf))
                if (auto parsed = VXRpc::parsePairingResponse(frame.payload)) step = parsed->second;
            carry(coordinator.handle(step, wallNow()));
        };
        server->onPairingDisconnected = [this] { coordinator.disconnected(); };
        server->start();
    }

    // Turns one coordinator output into server calls, keeping the order of its steps. With two
    // steps and `close` set, the first goes out without a delay and the second with 200 ms; with
    // `close` and no steps the pairing is disconnected directly. Server callbacks and the tests'
    // own approvals both go through here.
    void carry(const PairingCoordinator::Output& out) {
        for (size_t i = 0; i < out.send.size(); ++i) {
            const bool last = i + 1 == out.send.size();
            server->sendPairing(VXRpc::pairingResponse(0, out.send[i]),
                                out.close && last ? std::optional(200ms) : std::nullopt);
        }
        if (out.close && out.send.empty()) server->disconnectPairing();
    }

    void TearDown() override {
        device.sync([] {});
        if (server) server->stop();
    }

    VXQuicClient::Settings settings() {
        VXQuicClient::Settings s;
        s.clock = clock;
        return s;
    }

    // The status a device should end up with, host name and message included, so one equality
    // check covers them all. Zero `expires` and `sessions` are what a pairing under `Terms{}`
    // reports.
    VXPairingStatus approvedStatus(std::vector<std::string> caps, std::string profile,
                                   uint64_t expires = 0, uint32_t sessions = 0) {
        VXPairingStatus s;
        s.state = VXPairingState::approved;
        s.capabilities = std::move(caps);
        s.hostName = "Mac de Teste";
        s.message = "pareado";
        s.accessExpiresUnix = expires;
        s.sessions = sessions;
        s.profile = std::move(profile);
        return s;
    }

    // Uses the server's real port, so the scanned routes lead back to it. The check is EXPECT
    // because gtest's ASSERT can't be used in a function returning a value; on failure the caller
    // gets an empty text.
    std::string qrText(const PairingCoordinator::QRInvite& invite,
                       std::vector<std::string> routes) {
        // The expiry is cut to whole seconds: 1000.9 becomes 1000, so the text never promises more
        // time than the invitation has.
        VXPairingQRBody body(identity.publicKeyX963(), "Mac de Teste", std::move(routes),
                             server->port(), invite.token, names(invite.offered),
                             uint64_t(std::floor(invite.expires)), invite.terms.isInvite(),
                             invite.terms.accessSeconds, invite.terms.sessions);
        auto text = VXPairingQR::make(body, [&](ByteSpan b) { return identity.sign(b); });
        EXPECT_TRUE(text);
        return text.value_or("");
    }
};

/// Events of one client, kept on the device's queue.
template <typename Event> struct Seen {
    DispatchQueue& queue;
    std::vector<Event> events;
    // Goes through the queue because the handlers push into `events` there; a direct read from the
    // test thread would race with them.
    size_t count() {
        return queue.sync([&] { return events.size(); });
    }
    bool reaches(size_t n) {
        return waitFor([&] { return count() >= n; });
    }
    std::vector<Event> all() {
        return queue.sync([&] { return events; });
    }
};

TEST_F(PairingEndToEnd, CodePairingInEitherOrderOfConfirmAndApprove) {
    for (bool confirmFirst : {true, false}) {
        SCOPED_TRACE(confirmFirst ? "device first" : "owner first");
        // The registry outlives the pass, so a new key, shadowing the fixture's, makes the second
        // device unknown again.
        VXDeviceKey key = VXDeviceKey::generate();
        // Opened on each pass because a finished pairing closes the window, as a check near the
        // end of the pass confirms.
        coordinator.open(wallNow());
        auto client = Client::make(NetEndpoint::hostPort("127.0.0.1", server->port()), key,
                                   "iPhone de Ana", identity.fingerprint(), device, settings());
        Seen<Client::Event> seen{device, {}};
        client->onEvent = [&](const Client::Event& e) { seen.events.push_back(e); };
        device.sync([&] { client->start(); });
        ASSERT_TRUE(seen.reaches(1));
        // Kept in a variable because `comparing` points into it.
        const auto first = seen.all();
        const auto* comparing = std::get_if<Client::Comparing>(&first[0]);
        ASSERT_TRUE(comparing);
        EXPECT_EQ(comparing->hostFingerprint, identity.fingerprint());
        auto pending = coordinator.snapshot(wallNow()).pending;
        ASSERT_TRUE(pending && pending->code);
        EXPECT_EQ(comparing->code, *pending->code) << "both screens show the same code";
        EXPECT_EQ(pending->name, "iPhone de Ana");

        const HostCapabilitySet granted{C::controlInput, C::clipboard};
        if (confirmFirst) {
            client->confirm(true);
            // The confirmation crosses the network. Approving before the coordinator has seen it
            // would turn this pass into the owner-first case.
            ASSERT_TRUE(
                waitFor([&] { return coordinator.snapshot(wallNow()).pending->deviceConfirmed; }));
        } else {
            // The request is named by its code, with no device given. Approval alone doesn't
            // finish the pairing: `paired` is still empty, and the rest happens in
            // `onPairingFrame` when the device's confirmation reaches the coordinator.
            auto early =
                coordinator.approve(granted, Terms{}, std::nullopt, wallNow(), pending->code);
            ASSERT_TRUE(early);
            ASSERT_FALSE(early->paired);
            carry(*early);
            client->confirm(true);
        }
        if (confirmFirst) {
            auto done =
                coordinator.approve(granted, Terms{}, std::nullopt, wallNow(), pending->code);
            ASSERT_TRUE(done && done->paired);
            carry(*done);
        }
        ASSERT_TRUE(seen.reaches(3)) << seen.count();
        // `view_screen` is expected although `granted` names only the other two.
        const auto caps = std::vector<std::string>{"view_screen", "control_input", "clipboard"};
        EXPECT_EQ(seen.all()[1], Client::Event(Client::WaitingForMac{}));
        EXPECT_EQ(seen.all()[2],
                  Client::Event(Client::Paired{caps, "Mac de Teste", identity.fingerprint()}));
        EXPECT_EQ(device.sync([&] { return client->approvedStatus(); }),
                  approvedStatus(caps, "full"));
        auto record = registry->device(hex(key.fingerprint()));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->name, "iPhone de Ana");
        EXPECT_FALSE(coordinator.isOpen(wallNow()));
        // `seen` is declared after `client` and would be destroyed first, while the handler still
        // refers to it. The client is therefore dropped here, on its own queue.
        device.sync([&] { client.reset(); });
    }
}

TEST_F(PairingEndToEnd, CodesThatDifferEndRejectedOnBothSides) {
    coordinator.open(wallNow());
    auto client = Client::make(NetEndpoint::hostPort("127.0.0.1", server->port()), key, "iPhone",
                               std::nullopt, device, settings());
    Seen<Client::Event> seen{device, {}};
    client->onEvent = [&](const Client::Event& e) { seen.events.push_back(e); };
    device.sync([&] { client->start(); });
    ASSERT_TRUE(seen.reaches(1));
    client->confirm(false);
    ASSERT_TRUE(seen.reaches(2));
    EXPECT_EQ(seen.all()[1], Client::Event(Client::Failed{VXPairingState::rejected,
                                                          "o código não bateu; nada foi pareado"}));
    // Whatever the client has timed on the manual clock stands still until this advance, which is
    // made on the queue the client runs on.
    device.sync([&] { clock->advance(1s); });
    ASSERT_TRUE(waitFor([&] {
        return coordinator.snapshot(wallNow()).last == "iPhone: o código não bateu no aparelho";
    }));
    EXPECT_TRUE(registry->all().empty());
    device.sync([&] { client.reset(); });
}

TEST_F(PairingEndToEnd, QRPairingTriesTheRoutesOfTheScannedCode) {
    auto [opened, invite] =
        coordinator.openQR(HostCapabilities::approvalDefault, Terms{}, wallNow());
    // The working route stands last, so pairing succeeds only after the other two were given up.
    std::string text = qrText(invite, {"bonjour:vx-absent", "127.0.0.2", "127.0.0.1"});
    // With zbarimg installed the text makes a round trip through a drawn symbol and a real
    // decoder; without it the signed text is read directly.
    if (test::haveProgram("zbarimg")) {
        auto image = PairingQRImage::cgImage(text, 4, "M");
        ASSERT_TRUE(image);
        text = test::readQRCode(*image);
    }
    auto scanned = VXPairingQR::read(text, wallNow(), 60);
    ASSERT_TRUE(scanned) << message(scanned.error());

    QR::Settings s;
    s.link = settings();
    // The device asks for `clipboard` too, but the expected status has only `view_screen` and
    // `control_input`: asking isn't enough to be granted.
    auto pairing =
        QR::make(*scanned, key, "iPhone de Ana", {"control_input", "clipboard"}, 4.5, device, s);
    Seen<QR::Event> seen{device, {}};
    pairing->onEvent = [&](const QR::Event& e) { seen.events.push_back(e); };
    pairing->start();
    // Without a service browser the name fails at once; 127.0.0.2 stays silent until its time.
    ASSERT_TRUE(seen.reaches(2));
    // These are the 4.5 seconds passed to `make`. The second `Trying` has to be seen first, since
    // moving the clock before that attempt is timed would leave it waiting.
    device.sync([&] { clock->advance(4500ms); });
    ASSERT_TRUE(seen.reaches(4));
    const auto caps = std::vector<std::string>{"view_screen", "control_input"};
    EXPECT_EQ(seen.all(),
              (std::vector<QR::Event>{
                  QR::Trying{"bonjour:vx-absent", 0, 3}, QR::Trying{"127.0.0.2", 1, 3},
                  QR::Trying{"127.0.0.1", 2, 3},
                  QR::Paired{"127.0.0.1", approvedStatus(caps, "full"), identity.fingerprint()}}));
    // No `approve` is called in this test: pairing with the scanned code is enough to register the
    // device.
    auto record = registry->device(hex(key.fingerprint()));
    ASSERT_TRUE(record);
    EXPECT_EQ(coordinator.snapshot(wallNow()).last, "iPhone de Ana pareado pelo QR");
    device.sync([&] { pairing.reset(); });
}

TEST_F(PairingEndToEnd, GuestInvitationWaitsForTheOwnersApproval) {
    // Access for 600 seconds and two sessions; `qrText` copies both into the signed body.
    auto [opened, invite] =
        coordinator.openQR({C::viewScreen, C::controlInput}, Terms::invite(600, 2), wallNow());
    auto scanned = VXPairingQR::read(qrText(invite, {"127.0.0.1"}), wallNow(), 60);
    ASSERT_TRUE(scanned);
    EXPECT_TRUE(scanned->body.invite);
    QR::Settings s;
    s.link = settings();
    auto pairing = QR::make(*scanned, key, "iPad", {"control_input"}, 4.5, device, s);
    Seen<QR::Event> seen{device, {}};
    pairing->onEvent = [&](const QR::Event& e) { seen.events.push_back(e); };
    pairing->start();
    ASSERT_TRUE(seen.reaches(2));
    EXPECT_EQ(seen.all()[1], QR::Event(QR::WaitingForMac{}));
    auto pending = coordinator.snapshot(wallNow()).pending;
    ASSERT_TRUE(pending && pending->invite);
    EXPECT_EQ(pending->device, VXDeviceKey::shortFingerprint(key.fingerprint()));

    // The request is named by the device's short fingerprint this time, without a code. `Terms{}`
    // is passed, yet the status below has the guest profile and two sessions, so the limits come
    // from the invitation.
    auto done = coordinator.approve({C::controlInput}, Terms{}, pending->device, wallNow());
    ASSERT_TRUE(done && done->paired);
    carry(*done);
    ASSERT_TRUE(seen.reaches(3));
    const auto events = seen.all();
    const auto* paired = std::get_if<QR::Paired>(&events[2]);
    ASSERT_TRUE(paired);
    EXPECT_EQ(paired->route, "127.0.0.1");
    EXPECT_EQ(paired->status, approvedStatus({"view_screen", "control_input"}, "guest",
                                             uint64_t(*done->paired->expiresAt), 2));
    device.sync([&] { pairing.reset(); });
}

TEST_F(PairingEndToEnd, WithoutADaemonAServiceNameFailsAtOnce) {
    if (std::getenv("VX_AVAHI_LAB")) GTEST_SKIP() << "a daemon runs here";
    auto invite = coordinator.openQR(HostCapabilities::approvalDefault, Terms{}, wallNow()).second;
    auto scanned = VXPairingQR::read(qrText(invite, {"bonjour:vx-absent"}), wallNow(), 60);
    ASSERT_TRUE(scanned);
    QR::Settings s;
    s.link = settings();
    auto pairing = QR::make(*scanned, key, "iPhone", {}, 4.5, device, s);
    Seen<QR::Event> seen{device, {}};
    pairing->onEvent = [&](const QR::Event& e) { seen.events.push_back(e); };
    pairing->start();
    // `Trying` and then `Failed`. The manual clock is never advanced here, so a failure that
    // needed a timeout would not arrive and `reaches` would give up.
    ASSERT_TRUE(seen.reaches(2)) << "without the clock moving";
    const auto events = seen.all();
    const auto* failed = std::get_if<QR::Failed>(&events[1]);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->message.starts_with(
        "Não consegui falar com o computador por nenhum dos caminhos do QR (bonjour:vx-absent: "))
        << failed->message;
    device.sync([&] { pairing.reset(); });
}

// Inside the Avahi lab (a private bus and daemon in a namespace of the test's own): the host
// advertises its listener under a name and the device finds it by that name alone.
class PairingAvahiLab : public PairingEndToEnd {
protected:
    // Runs before SetUp, which reads the name. Outside the lab the name stays empty, so the
    // fixture comes up without Avahi and the test body can skip itself.
    PairingAvahiLab() {
        if (std::getenv("VX_AVAHI_LAB")) bonjourName = "vx-pairing-lab";
    }
};

TEST_F(PairingAvahiLab, ABonjourRoutePairsThroughAvahi) {
    if (!std::getenv("VX_AVAHI_LAB"))
        GTEST_SKIP() << "runs inside the Avahi lab (PairingAvahi.BonjourRouteOnARealDaemon)";
    // The daemon publishes in real time, so the name is awaited before the device looks for it.
    // With `-t` avahi-browse exits after its listing, which lets the poll repeat.
    ASSERT_TRUE(waitFor([] {
        return test::run("avahi-browse -t -r -p _vxlab._udp 2>/dev/null")
                   .out.find("vx-pairing-lab") != std::string::npos;
    })) << "the listener was never advertised";
    auto invite = coordinator.openQR(HostCapabilities::approvalDefault, Terms{}, wallNow()).second;
    auto scanned = VXPairingQR::read(qrText(invite, {"bonjour:vx-pairing-lab"}), wallNow(), 60);
    ASSERT_TRUE(scanned);
    QR::Settings s;
    s.link = settings();
    auto pairing = QR::make(*scanned, key, "iPhone", {"control_input"}, 4.5, device, s);
    Seen<QR::Event> seen{device, {}};
    pairing->onEvent = [&](const QR::Event& e) { seen.events.push_back(e); };
    pairing->start();
    ASSERT_TRUE(seen.reaches(2));
    EXPECT_EQ(seen.all(), (std::vector<QR::Event>{
                              QR::Trying{"bonjour:vx-pairing-lab", 0, 1},
                              QR::Paired{"bonjour:vx-pairing-lab",
                                         approvedStatus({"view_screen", "control_input"}, "full"),
                                         identity.fingerprint()}}));
    device.sync([&] { pairing.reset(); });
}

// Runs this same binary again under `unshare`, filtered to the lab fixture, and judges it by exit
// status and output.
TEST(PairingAvahi, BonjourRouteOnARealDaemon) {
    if (std::getenv("VX_AVAHI_LAB")) GTEST_SKIP() << "already inside the lab";
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount and network namespace";
    for (const char* program : {"unshare", "ip", "dbus-daemon", "avahi-daemon", "avahi-browse"})
        if (!test::haveProgram(program)) GTEST_SKIP() << program << " is missing";
    char self[4096] = {};
    // readlink writes no terminator. Reading at most 4095 bytes into a zeroed buffer of 4096
    // leaves one, and the check below rejects both an error (-1) and an empty result.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    const std::string script = std::string(VX_SOURCE_DIR) + "/tests/support/avahi-lab.sh";
    auto result = test::run("unshare --mount --net sh " + test::shellQuote(script) + " " +
                            test::shellQuote(self) + " --gtest_filter='PairingAvahiLab.*' 2>&1");
    std::printf("inside the lab:\n%s", test::gtestResults(result.out).c_str());
    EXPECT_EQ(result.status, 0) << result.out;
    // Exit status 0 isn't enough, since gtest also returns it when a test was skipped. The count
    // is part of the text, so adding a second test to the lab fixture means changing this line.
    EXPECT_NE(result.out.find("[  PASSED  ] 1 test."), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("SKIPPED"), std::string::npos) << result.out;
}

} // namespace
} // namespace vx
