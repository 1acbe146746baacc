// The pairing service end to end on loopback, driven as the daemon drives it: control requests
// through handleControl, the media server's client callbacks forwarded to clientConnected and
// clientDisconnected, the device's pairing clients and device credentials over real QUIC.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>

#include "VXHostKit/access/PairingQRImage.h"
#include "VXLink/VXPairingClient.h"
#include "VXLink/VXPairingQR.h"
#include "VXLink/VXQRPairing.h"
#include "VXWire/frame/VXRpcRequest.h"
#include "access/PairingServiceFixture.h"
#include "base/Hex.h"
#include "base/InternetDate.h"

namespace vx {
namespace {

using namespace test;
using Client = VXPairingClient;
using QR = VXQRPairing;
using Clock = std::chrono::steady_clock;

// Gives each test a service with a QUIC server in front, plus helpers that play the device's side.
// Device clients work on deviceQueue and report into Recorded lists, so a test waits with
// reaches() before it reads events. The fixture's own lists keep those clients alive until
// TearDown.
class HostPairingServiceEndToEnd : public PairingServiceFixture {
protected:
    void SetUp() override {
        makeService();
        startQuic();
    }

    void TearDown() override {
        // The clients are released on the queue that also appends them, and sync returns after
        // that is done, so they are gone before the base fixture tears down its part.
        deviceQueue.sync([&] {
            codeClients.clear();
            qrClients.clear();
        });
        PairingServiceFixture::TearDown();
    }

    // Some tests ignore what codeClient returns; these references keep such a client running while
    // the test waits for its events.
    std::vector<std::shared_ptr<Client>> codeClients;
    std::vector<std::shared_ptr<QR>> qrClients;

    /// A device pairing by code, started; its events land in `seen`.
    std::shared_ptr<Client> codeClient(const VXDeviceKey& key, const std::string& name,
                                       std::shared_ptr<Recorded<Client::Event>> seen) {
        auto client = Client::make(endpoint(), key, name, quic->fingerprint(), deviceQueue);
        // The handler is set before start(), so the first event cannot be missed. It holds a
        // shared pointer to the list, which therefore outlives the test's own variable if an event
        // comes late.
        client->onEvent = [seen](const Client::Event& e) { seen->add(e); };
        deviceQueue.sync([&] { codeClients.push_back(client); });
        client->start();
        return client;
    }

    /// The QR text as a camera reads it off the drawn symbol.
    std::string scanned(const std::string& text) {
        // Without zbarimg installed the text is passed on undrawn, and the test then covers the
        // pairing but not the image. With it, the symbol is drawn and decoded again. A failed
        // drawing returns an empty string, so the caller's comparison fails as well.
        if (!haveProgram("zbarimg")) return text;
        auto image = PairingQRImage::cgImage(text, 4, "M");
        EXPECT_TRUE(image);
        if (!image) return "";
        return readQRCode(*image);
    }

    /// A device pairing by the QR of `reply`, asking for `capabilities`, started.
    std::shared_ptr<QR> qrClient(const Json& reply, const VXDeviceKey& key,
                                 std::vector<std::string> capabilities,
                                 std::shared_ptr<Recorded<QR::Event>> seen) {
        const std::string text = scanned(reply["qr"].get<std::string>());
        EXPECT_EQ(text, reply["qr"].get<std::string>());
        auto read = VXPairingQR::read(text, wall(), 60);
        EXPECT_TRUE(read);
        // A QR that cannot be read gives a null pointer after the failed expectation, so callers
        // assert the result before they use it.
        if (!read) return nullptr;
        auto pairing =
            QR::make(*read, key, "iPhone de Ana", std::move(capabilities), 4.5, deviceQueue);
        pairing->onEvent = [seen](const QR::Event& e) { seen->add(e); };
        deviceQueue.sync([&] { qrClients.push_back(pairing); });
        pairing->start();
        return pairing;
    }

    // Builds the whole status a device should hold after approval, to be compared as one value.
    // The defaults of 0 for expiry and sessions are what a pairing without limits reports, as in
    // the code flow.
    VXPairingStatus approved(std::vector<std::string> caps, std::string profile,
                             uint64_t expires = 0, uint32_t sessions = 0) {
        VXPairingStatus s;
        s.state = VXPairingState::approved;
        s.capabilities = std::move(caps);
        s.hostName = hostName;
        s.message = "pareado";
        s.accessExpiresUnix = expires;
        s.sessions = sessions;
        s.profile = std::move(profile);
        return s;
    }

    /// The device key's records in the registry file, as jq reads them.
    std::string fileRecord(const VXDeviceKey& key, const std::string& fields) {
        // The key's fingerprint in hex is the record's id, and `fields` is a jq filter applied to
        // that record. Compact output with sorted keys lets callers compare plain strings; arrays
        // keep their order. With no matching record jq still exits with 0 and the result is an
        // empty string.
        auto result =
            run("jq -S -c " +
                shellQuote(".[] | select(.id == \"" + hex(key.fingerprint()) + "\") | " + fields) +
                " " + shellQuote(registryFile().string()));
        EXPECT_EQ(result.status, 0) << result.out;
        return std::string(text::trimWhiteSpaceAndNewlines(result.out));
    }

    /// A paired device connecting with its device credential; ready, or refused.
    std::shared_ptr<LinkDevice> connectAsDevice(const VXDeviceKey& key) {
        // Works for both outcomes: the caller waits for ready() or checks denied().
        return startLinkDevice(VXClientCredential::device(key));
    }

    /// The pairing steps the raw device received: request identifier and step.
    static std::vector<std::pair<uint64_t, VXPairingStep>> steps(const LinkDevice& d) {
        // Frames that do not parse as a pairing response are skipped, so the result can be shorter
        // than d.frames.
        std::vector<std::pair<uint64_t, VXPairingStep>> out;
        for (const auto& [frame, at] : d.frames.all())
            if (auto parsed = VXRpc::parsePairingResponse(frame.payload)) out.push_back(*parsed);
        return out;
    }
};

TEST_F(HostPairingServiceEndToEnd, CodeFlowThenTheDeviceComesBackAsItself) {
    EXPECT_EQ(reply({{"cmd", "pair.open"}})["pairing"]["open"], true);
    VXDeviceKey key = VXDeviceKey::generate();
    auto seen = std::make_shared<Recorded<Client::Event>>();
    auto client = codeClient(key, "iPhone de Ana", seen);
    // The first event carries the code to compare, and the host must show the same one in its
    // pending request.
    ASSERT_TRUE(seen->reaches(1));
    const auto events = seen->all();
    const auto* comparing = std::get_if<Client::Comparing>(&events[0]);
    ASSERT_TRUE(comparing);
    const std::string code = comparing->code;
    EXPECT_EQ(pairing()["pending"]["code"], code) << "both screens show the same code";

    client->confirm(true);
    // The device's yes must have reached the host before the owner approves. The fourth notice
    // below depends on it: it lists the computer's approval as the one thing still missing.
    ASSERT_TRUE(eventually([&] { return pairing()["pending"]["device_confirmed"] == true; }));
    // The owner's list leaves out view_screen, yet the device is granted it, in first place,
    // because viewing is part of every profile's clamp.
    Json r = reply({{"cmd", "pair.approve"},
                    {"code", code},
                    {"capabilities", {"control_input", "clipboard"}}});
    EXPECT_EQ(r["ok"], true) << r.dump();

    ASSERT_TRUE(seen->reaches(3));
    const std::vector<std::string> caps{"view_screen", "control_input", "clipboard"};
    EXPECT_EQ(seen->all()[1], Client::Event(Client::WaitingForMac{}));
    EXPECT_EQ(seen->all()[2], Client::Event(Client::Paired{caps, hostName, quic->fingerprint()}));
    // Read on deviceQueue, where the client does its work, rather than from the test's thread.
    EXPECT_EQ(deviceQueue.sync([&] { return client->approvedStatus(); }), approved(caps, "full"));
    ASSERT_EQ(paired.size(), 1u);
    EXPECT_EQ(fileRecord(key, "[.name, .capabilities, .revoked]"),
              R"(["iPhone de Ana",["view_screen","control_input","clipboard"],false])");

    const std::string who =
        "🔐 iPhone de Ana (" + VXDeviceKey::shortFingerprint(key.fingerprint()) + ")";
    // The whole list is compared, so an extra, missing or reordered notice fails. Between opening
    // and closing, the request goes from started, to waiting for both sides, to waiting for the
    // computer.
    EXPECT_EQ(
        notices.all(),
        (std::vector<std::string>{
            "🔐 pareamento aberto (120 s): no aparelho, toque em Parear",
            who + " iniciou o pareamento…",
            who + " quer parear · código " + code +
                " · falta: aprovação no computador (vx-host-proto pair) e confirmação no aparelho",
            who + " quer parear · código " + code +
                " · falta: aprovação no computador (vx-host-proto pair)",
            "🔐 pareamento fechado: iPhone de Ana pareado",
        }));

    // With the pairing done, the device comes in with its device credential.
    auto device = connectAsDevice(key);
    ASSERT_TRUE(eventually([&] { return device->ready(); }));
    ASSERT_TRUE(connectedPeers.reaches(1));
    const auto peer = connectedPeers.all()[0];
    // The identity seen by the media server carries the capabilities from the registry record,
    // since the device sends none when it connects with its credential.
    EXPECT_EQ(peer.identity,
              VXPeerIdentity::device(VXAuthorizedDevice{
                  hex(key.fingerprint()), "iPhone de Ana", {caps.begin(), caps.end()}}));
    // Being let in is what uses up a session; the pairing itself did not count as one.
    EXPECT_EQ(registry->device(hex(key.fingerprint()))->sessionsUsed, 1);
}

TEST_F(HostPairingServiceEndToEnd, AQRReadOffTheScreenPairsOverItsRoute) {
    Json r = reply({{"cmd", "pair.qr"},
                    {"access_seconds", 3600},
                    {"capabilities", {"control_input", "clipboard"}}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    // jq sorts the output of keys, so the list is alphabetical. There is no "pending" key, as no
    // device has asked yet.
    EXPECT_EQ(jq(r, "[.routes, .fingerprint, (.pairing | keys), .pairing.qr]"),
              R"([["127.0.0.1"],")" + quic->fingerprintShort() +
                  R"(",["attempts","open","qr","seconds_left"],true])");
    EXPECT_EQ(notices.all(), std::vector<std::string>{"🔐 QR de pareamento na tela (120 s): no "
                                                      "aparelho, toque em Parear e leia o QR"});

    VXDeviceKey key = VXDeviceKey::generate();
    auto seen = std::make_shared<Recorded<QR::Event>>();
    // The QR offers control_input and clipboard but the device asks for control_input alone. It
    // gets what both name, plus view_screen, so clipboard is absent from the approved set.
    auto pairing = qrClient(r, key, {"control_input"}, seen);
    ASSERT_TRUE(pairing);
    // Two events are enough here: trying the route, then paired. No wait for the owner comes
    // between them, because showing this QR already carries the approval.
    ASSERT_TRUE(seen->reaches(2));
    // Expiry is kept in whole seconds: a clock at 1000.7 with 3600 seconds of access gives 4600.
    const uint64_t expires = uint64_t(std::floor(wall())) + 3600;
    EXPECT_EQ(
        seen->all(),
        (std::vector<QR::Event>{
            QR::Trying{"127.0.0.1", 0, 1},
            QR::Paired{"127.0.0.1", approved({"view_screen", "control_input"}, "full", expires),
                       quic->fingerprint()}}));
    EXPECT_EQ(fileRecord(key, "[.name, .capabilities, .expiresAt]"),
              R"(["iPhone de Ana",["view_screen","control_input"],")" +
                  formatInternetDate(int64_t(expires)) + "\"]");
    // The local variable pairing hides the fixture's method of that name, hence this->. The window
    // closes with the first device paired.
    EXPECT_EQ(jq(this->pairing(), "[.open, .qr, .last]"),
              R"([false,false,"iPhone de Ana pareado pelo QR"])");
}

TEST_F(HostPairingServiceEndToEnd, AGuestWaitsForTheOwnerAndHasOneSitting) {
    // One minute becomes the 60 seconds of access checked below, and control adds control_input to
    // what a guest may have.
    Json r = reply({{"cmd", "invite.qr"}, {"minutes", 1}, {"sessions", 1}, {"control", true}});
    ASSERT_EQ(r["ok"], true) << r.dump();
    VXDeviceKey key = VXDeviceKey::generate();
    auto seen = std::make_shared<Recorded<QR::Event>>();
    auto invitation = qrClient(r, key, {"control_input", "clipboard"}, seen);
    ASSERT_TRUE(invitation);
    ASSERT_TRUE(seen->reaches(2));
    // Unlike the pairing QR, an invitation stops here until the owner says yes.
    EXPECT_EQ(seen->all()[1], QR::Event(QR::WaitingForMac{}));
    const Json pending = pairing()["pending"];
    // The clipboard the device asked for is already gone from the pending request, so the owner
    // sees what will really be granted.
    EXPECT_EQ(jq(pending, "[.invite, .capabilities, .name]"),
              R"([true,["view_screen","control_input"],"iPhone de Ana"])");
    EXPECT_EQ(notices.all().back(),
              "🔐 iPhone de Ana (" + pending["device"].get<std::string>() +
                  ") quer entrar com o convite · confirme no computador (app de "
                  "menu ou vx-host-proto invite)");

    // An invitation is approved by the device's identifier, since this flow shows no code to
    // compare.
    r = reply({{"cmd", "pair.approve"}, {"device", pending["device"]}});
    EXPECT_EQ(r["ok"], true) << r.dump();
    ASSERT_TRUE(seen->reaches(3));
    const uint64_t expires = uint64_t(std::floor(wall())) + 60;
    const auto events = seen->all();
    const auto* done = std::get_if<QR::Paired>(&events[2]);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, approved({"view_screen", "control_input"}, "guest", expires, 1));
    EXPECT_EQ(fileRecord(key, "[.profile, .expiresAt, .sessionLimit]"),
              R"(["guest",")" + formatInternetDate(int64_t(expires)) + R"(",1])");

    // One sitting, then its grace, then no more.
    auto first = connectAsDevice(key);
    ASSERT_TRUE(eventually([&] { return first->ready(); }));
    ASSERT_TRUE(connectedPeers.reaches(1));
    first->client->cancel();
    // The service has to hear that the guest left before time moves on, because the grace runs
    // from that moment.
    ASSERT_TRUE(disconnects.reaches(1));
    // The cast drops a fraction and the added second makes up for it: a grace of 2.5 ticks 3
    // seconds, which is past its end.
    tick(int(grace) + 1);
    auto second = connectAsDevice(key);
    EXPECT_EQ(second->denied(), VXDenial::sessionsUsed);
    // The refused attempt is not announced as a connected peer, so the count stays at the first
    // sitting.
    EXPECT_EQ(connectedPeers.size(), 1u);
}

TEST_F(HostPairingServiceEndToEnd, AnApprovalOfARequestThatWasReplacedIsRefused) {
    reply({{"cmd", "pair.open"}});
    VXDeviceKey first = VXDeviceKey::generate(), second = VXDeviceKey::generate();
    auto seenFirst = std::make_shared<Recorded<Client::Event>>();
    auto seenSecond = std::make_shared<Recorded<Client::Event>>();
    codeClient(first, "iPhone", seenFirst);
    ASSERT_TRUE(seenFirst->reaches(1));
    // Keeps the code as the owner saw it, before the second device takes over the pending request.
    const std::string shown = pairing()["pending"]["code"];

    codeClient(second, "iPad", seenSecond);
    ASSERT_TRUE(seenSecond->reaches(1));
    const auto events = seenSecond->all();
    const auto* comparing = std::get_if<Client::Comparing>(&events[0]);
    ASSERT_TRUE(comparing);
    // With equal codes the approval would match the current request, and the refusal below would
    // prove nothing.
    ASSERT_NE(comparing->code, shown);

    // The approval names the code it was meant for, so a late yes for the iPhone cannot land on
    // the iPad. The refusal changes nothing: the iPad's request stays pending, unapproved and with
    // its own code.
    EXPECT_EQ(jq(reply({{"cmd", "pair.approve"}, {"code", shown}})),
              R"({"error":"o pedido mudou; confira o código de novo","ok":false})");
    const Json after = pairing()["pending"];
    EXPECT_EQ(after["name"], "iPad");
    EXPECT_EQ(after["code"], comparing->code);
    EXPECT_EQ(after["host_approved"], false);
    EXPECT_EQ(paired.size(), 0u);
}

TEST_F(HostPairingServiceEndToEnd, AConnectedDeviceIsSentAwayWhenItsAccessEnds) {
    // The test's disconnect handler reports late, so the service asks again at every tick.
    forwardDisconnects = false;
    VXDeviceKey key = VXDeviceKey::generate();
    // Access lasts 2 seconds with no limit on sessions. The first tick(1) is still within it; the
    // second reaches the limit, which already counts as expired.
    const auto record = registry->add(key.publicKey, "iPhone", {HostCapability::controlInput},
                                      AccessProfile::full, 2, std::nullopt, wall());
    auto device = connectAsDevice(key);
    ASSERT_TRUE(eventually([&] { return device->ready(); }));
    ASSERT_TRUE(connectedPeers.reaches(1));
    tick(1);
    EXPECT_EQ(ended.size(), 0u);
    tick(1);
    EXPECT_EQ(device->denied(), VXDenial::expired);
    // The service keeps asking for the disconnect on these ticks, but the ended access must be
    // reported once, so the count stays at 1.
    tick(3);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended.all()[0].first.id, record.id);
    EXPECT_EQ(ended.all()[0].second, AccessStatus::expired);

    // Reported gone: the end is not watched any more.
    service->clientDisconnected(wall());
    tick(1);
    EXPECT_EQ(ended.size(), 1u);
}

TEST_F(HostPairingServiceEndToEnd, ARevokedDeviceIsSentAwayAsUnknown) {
    VXDeviceKey key = VXDeviceKey::generate();
    const auto record = registry->add(key.publicKey, "iPhone", {}, AccessProfile::full,
                                      std::nullopt, std::nullopt, wall());
    auto device = connectAsDevice(key);
    ASSERT_TRUE(eventually([&] { return device->ready(); }));
    ASSERT_TRUE(connectedPeers.reaches(1));
    // The first four characters of the id are enough to name the device in this command.
    Json r = reply({{"cmd", "revoke"}, {"id", record.id.substr(0, 4)}});
    EXPECT_EQ(r["device"]["revoked"], true) << r.dump();
    ASSERT_EQ(revoked.size(), 1u);
    // The device is told it is unknown rather than expired, while its record stays in the file,
    // marked as revoked.
    EXPECT_EQ(device->denied(), VXDenial::deviceUnknown);
    EXPECT_EQ(fileRecord(key, ".revoked"), "true");
    // Waits until the first device has really gone, so its disconnect cannot be mixed up with the
    // second device's connection.
    ASSERT_TRUE(disconnects.reaches(1));

    // Left connected by its owner, a revoked device is sent away by the tick, with no report of
    // an ended access.
    disconnectRevoked = false;
    VXDeviceKey other = VXDeviceKey::generate();
    const auto second = registry->add(other.publicKey, "iPad", {}, AccessProfile::full,
                                      std::nullopt, std::nullopt, wall());
    auto late = connectAsDevice(other);
    ASSERT_TRUE(eventually([&] { return late->ready(); }));
    ASSERT_TRUE(connectedPeers.reaches(2));
    EXPECT_EQ(reply({{"cmd", "revoke"}, {"id", second.id}})["ok"], true);
    tick(1);
    EXPECT_EQ(late->denied(), VXDenial::deviceUnknown);
    // Both revocations were reported when the command ran, whether or not the owner then
    // disconnected the device. Access that is revoked does not count as ended.
    EXPECT_EQ(revoked.size(), 2u);
    EXPECT_EQ(ended.size(), 0u);
}

TEST_F(HostPairingServiceEndToEnd, AGuestReplacedFromTheOtherTransportEndsItsSitting) {
    VXDeviceKey key = VXDeviceKey::generate();
    // One sitting within 600 seconds, so the refusal at the end comes from the used sitting and
    // not from expiry.
    registry->add(key.publicKey, "iPad", {}, AccessProfile::guest, 600, 1, wall());
    auto guest = connectAsDevice(key);
    ASSERT_TRUE(eventually([&] { return guest->ready(); }));
    ASSERT_TRUE(connectedPeers.reaches(1));
    // A client of the lab transport is announced; the guest's own disconnect never comes.
    service->clientConnected(VXPeerIdentity::token(VXPeerScope::local), wall());
    guest->client->cancel();
    ASSERT_TRUE(disconnects.reaches(1));
    tick(int(grace) + 1);
    auto again = connectAsDevice(key);
    EXPECT_EQ(again->denied(), VXDenial::sessionsUsed);
}

TEST_F(HostPairingServiceEndToEnd, OutputsAsARawDeviceSeesThem) {
    reply({{"cmd", "pair.open"}});

    // A step of the owner's before any request: identifier 0, then the host closes 0.3 s later.
    VXDeviceKey key = VXDeviceKey::generate();
    auto raw = startLinkDevice(VXClientCredential::pairing(key, "Cru"));
    ASSERT_TRUE(eventually([&] { return raw->ready(); }));
    // Being ready does not mean the service has registered the request; rejecting before it is
    // pending would find nothing to refuse.
    ASSERT_TRUE(eventually([&] { return pairing().contains("pending"); }));
    reply({{"cmd", "pair.reject"}});
    // Two events: ready, then the failure when the host closes. By then the last step has arrived
    // and can be read.
    ASSERT_TRUE(raw->events.reaches(2));
    auto received = steps(*raw);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].first, 0u);
    const auto* status = received[0].second.as<VXPairingStatus>();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->state, VXPairingState::rejected);
    EXPECT_EQ(status->message, "recusado no computador");
    EXPECT_TRUE(std::holds_alternative<VXQuicClient::Failed>(*raw->last()));
    // Time from receiving the last step to seeing the connection close. The lower bound sits a
    // little under the 0.3 seconds to allow for timing jitter, and the wide upper bound tolerates
    // a slow machine.
    const auto gap = raw->eventTimes.all()[1] - raw->frames.all()[0].second;
    EXPECT_GE(gap, 250ms) << "closed too soon after the last step";
    EXPECT_LT(gap, 5s);

    // A request's identifier comes back on its answer and on the owner's later step. The owner's
    // no closed the window, so it is opened again.
    reply({{"cmd", "pair.open"}});
    auto second = startLinkDevice(VXClientCredential::pairing(key, "Cru"));
    ASSERT_TRUE(eventually([&] { return second->ready(); }));
    ASSERT_TRUE(eventually([&] { return pairing().contains("pending"); }));
    const Bytes nonce = VXPairing::nonce();
    // The commitment ties the public key to the nonce before the host reveals its own. The
    // identifier 41 is arbitrary; it just has to differ from 0 to show that it is echoed.
    second->client->send(VXChannel::rpc,
                         VXRpc::pairingRequest(41, VXPairingStep::commit(VXPairing::commitment(
                                                       key.publicKey, nonce))),
                         VXFrameFlags::protobuf);
    // The answer must be in before the owner rejects, so that the two steps arrive in the order
    // checked below: the host's nonce, then the status.
    ASSERT_TRUE(second->frames.reaches(1));
    reply({{"cmd", "pair.reject"}});
    ASSERT_TRUE(second->events.reaches(2));
    received = steps(*second);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].first, 41u);
    EXPECT_TRUE(received[0].second.as<VXPairingStep::HostNonce>());
    EXPECT_EQ(received[1].first, 41u);
    EXPECT_TRUE(received[1].second.as<VXPairingStatus>());

    // A frame without the protobuf flag is an absent step, answered with the last identifier.
    reply({{"cmd", "pair.open"}});
    auto third = startLinkDevice(VXClientCredential::pairing(key, "Cru"));
    ASSERT_TRUE(eventually([&] { return third->ready(); }));
    ASSERT_TRUE(eventually([&] { return pairing().contains("pending"); }));
    third->client->send(VXChannel::rpc, bytesOf("olá"), 0);
    // No one rejects this time; the step out of order is itself enough to make the host answer and
    // close.
    ASSERT_TRUE(third->events.reaches(2));
    received = steps(*third);
    ASSERT_EQ(received.size(), 1u);
    // This device sent no identifier, so 41 is left over from the previous connection: the service
    // keeps the last one across connections.
    EXPECT_EQ(received[0].first, 41u);
    // Fetched again because the pointer leads into `received`, whose elements were replaced since
    // it was last set.
    status = received[0].second.as<VXPairingStatus>();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->message, "passo do pareamento fora de ordem");
}

} // namespace
} // namespace vx
