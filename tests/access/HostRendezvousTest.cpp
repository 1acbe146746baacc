/*
 * Drives HostRendezvous over a device registry kept in a scratch folder, checking which devices
 * get a room, when a room secret is made and saved, and what closes a room. Most tests fill a
 * Rooms fixture with devices, call make(), then grant, revoke, prune or start the timer and read
 * deviceCount() as the result. Registry and rooms read one shared clock, so storing a single
 * number moves time for both.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "VXHostKit/access/HostRendezvous.h"
#include "VXLink/RendezvousSupport.h"
#include "VXLink/VXDeviceKey.h"
#include "VXLink/VXPeerScope.h"
#include "access/RegistryTestSupport.h"
#include "access/TestDevices.h"
#include "base/Base64.h"
#include "base/Hex.h"
#include "support/ManualClock.h"
#include "support/TestSupport.h"

namespace vx::test {
namespace {

using namespace std::chrono_literals;

constexpr double kNow = 1'800'000'000;

/// A registry in a scratch folder and a rendezvous service address where a test socket listens
/// (nothing answers; the rooms only register).
struct Rooms {
    ScratchDir dir;
    // Shared because the clock lambdas copy the pointer and may outlive a scope; atomic because a
    // test moves the time while the prune timer may be reading it.
    std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(kNow);
    std::shared_ptr<DeviceRegistry> registry;
    std::shared_ptr<HostRendezvous> rooms;
    // Held while notices grows, so the callback may arrive on a thread other than the test's.
    std::mutex mutex;
    std::vector<std::string> notices;

    Rooms() {
        DeviceRegistry::Options o;
        o.clock = [n = now] { return n->load(); };
        registry = *DeviceRegistry::load(dir / "devices.json", 120, o);
    }
    // Gives null when the server text is refused, so the notice callback is set only behind a
    // check. A second call replaces the rooms of the first.
    std::shared_ptr<HostRendezvous> make(std::string server = "127.0.0.1:9") {
        HostRendezvous::Options o;
        o.clock = [n = now] { return n->load(); };
        o.endpoint.clock = std::make_shared<ManualClock>();
        // With no local candidates the endpoint does not depend on the network interfaces of the
        // machine running the test.
        o.endpoint.candidates = [](uint16_t, bool) { return std::vector<VXSocketAddress>{}; };
        rooms = HostRendezvous::make(std::move(server), true, registry, 4433, std::move(o));
        if (rooms)
            rooms->setOnNotice([this](const std::string& line) {
                std::lock_guard lock(mutex);
                notices.push_back(line);
            });
        return rooms;
    }
    // Returns the registry id that grant() and revoke() take. The lifetime counts from the
    // fixture's current time: 600 added at kNow ends at kNow + 600.
    std::string add(int n, AccessProfile profile = AccessProfile::full,
                    std::optional<double> seconds = std::nullopt) {
        return registry
            ->add(deviceKey(n), "Aparelho " + std::to_string(n), HostCapabilities::all, profile,
                  seconds, std::nullopt, now->load())
            .id;
    }
    // Flushes first, so that the text includes changes the registry still holds only in memory.
    std::string fileText() {
        registry->flush();
        std::ifstream in(dir / "devices.json");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

// The .invalid domain is reserved and never resolves. An address without a port is refused in the
// same way, with null.
TEST(HostRendezvous, UnresolvableServerGivesNoRooms) {
    Rooms r;
    EXPECT_FALSE(r.make("no-such-host.invalid:7000"));
    EXPECT_FALSE(r.make("127.0.0.1"));
    ASSERT_TRUE(r.make("127.0.0.1:7000"));
    EXPECT_EQ(r.rooms->serverText(), "127.0.0.1:7000");
    EXPECT_EQ(r.rooms->server(), *VXSocketAddress::parse("127.0.0.1:7000"));
}

TEST(HostRendezvous, StartOpensOneRoomPerEligibleDevice) {
    Rooms r;
    const auto a = r.add(1);
    const auto revoked = r.add(2);
    const auto guest = r.add(3, AccessProfile::guest, 3600);
    // Secrets exist before the rooms do, so start() has something to open from. The second device
    // gets one before it is revoked, which shows that having had a secret does not earn a room.
    ASSERT_TRUE(r.registry->rendezvousSecret(a, true, kNow));
    ASSERT_TRUE(r.registry->rendezvousSecret(revoked, true, kNow));
    ASSERT_TRUE(r.registry->revoke(revoked, kNow));
    ASSERT_TRUE(r.make());
    // make() alone opens nothing; the count goes from 0 to 1 only at start().
    EXPECT_EQ(r.rooms->deviceCount(), 0);
    r.rooms->start(30s);
    EXPECT_EQ(r.rooms->deviceCount(), 1);
    // A guest has no grant and no room.
    EXPECT_FALSE(r.rooms->grant(guest));
    // An id that the registry does not hold is refused and leaves the count alone.
    EXPECT_FALSE(r.rooms->grant("00"));
    EXPECT_EQ(r.rooms->deviceCount(), 1);
    EXPECT_EQ(r.rooms->snapshot()["devices"], 1);
    // The label takes the first eight characters of the id, and a shorter id is used whole.
    EXPECT_EQ(HostRendezvous::queueLabel(a), "vx.rendezvous." + a.substr(0, 8));
    EXPECT_EQ(HostRendezvous::queueLabel("abc"), "vx.rendezvous.abc");
}

TEST(HostRendezvous, FirstGrantMakesAndSavesTheSecretAndOpensTheRoomOnce) {
    Rooms r;
    ASSERT_TRUE(r.make());
    r.rooms->start(30s);
    const auto id = r.add(4);
    EXPECT_EQ(r.rooms->deviceCount(), 0);
    auto grant = r.rooms->grant(id);
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->roomSecret.size(), 32u);
    EXPECT_EQ(grant->server, "127.0.0.1:9");
    EXPECT_TRUE(grant->relay);
    // Looks in the file, not in memory: the secret must be on disk, as Base64, once the registry
    // is flushed.
    EXPECT_NE(r.fileText().find(base64Encode(grant->roomSecret)), std::string::npos);
    EXPECT_EQ(r.rooms->deviceCount(), 1);
    auto again = r.rooms->grant(id);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->roomSecret, grant->roomSecret);
    EXPECT_EQ(r.rooms->deviceCount(), 1);
}

// Revoking takes the room away with no prune in between, while a lapsed device keeps its room
// until prune() runs.
TEST(HostRendezvous, RevokeClosesAtOnceAndExpiryAtThePrune) {
    Rooms r;
    const auto kept = r.add(5);
    const auto expiring = r.add(6, AccessProfile::full, 600);
    ASSERT_TRUE(r.make());
    ASSERT_TRUE(r.rooms->grant(kept));
    ASSERT_TRUE(r.rooms->grant(expiring));
    EXPECT_EQ(r.rooms->deviceCount(), 2);

    r.rooms->revoke(kept);
    EXPECT_EQ(r.rooms->deviceCount(), 1);
    // Revoking an id whose room is already gone must do no harm.
    r.rooms->revoke(kept);

    // prune() returns how many rooms it closed. The device ends at kNow + 600, so 599 closes none
    // and 601 closes one.
    EXPECT_EQ(r.rooms->prune(kNow + 599), 0);
    EXPECT_EQ(r.rooms->deviceCount(), 1);
    EXPECT_EQ(r.rooms->prune(kNow + 601), 1);
    EXPECT_EQ(r.rooms->deviceCount(), 0);
}

TEST(HostRendezvous, ThePruneTimerClosesExpiredRooms) {
    Rooms r;
    const auto id = r.add(7, AccessProfile::full, 600);
    ASSERT_TRUE(r.make());
    ASSERT_TRUE(r.rooms->grant(id));
    // The room is already open here, so start() must not count it a second time.
    r.rooms->start(20ms);
    EXPECT_EQ(r.rooms->deviceCount(), 1);
    r.now->store(kNow + 601);
    // Polls, because the timer prunes on its own schedule after the clock has moved.
    EXPECT_TRUE(until([&] { return r.rooms->deviceCount() == 0; }));
    r.rooms->stop();
}

TEST(HostRendezvous, SnapshotWithoutRoomsHasEveryKeyAtZero) {
    Rooms r;
    ASSERT_TRUE(r.make());
    const auto s = r.rooms->snapshot();
    const std::vector<std::string> keys{
        "bytes_in_total",        "bytes_out_total",   "devices",
        "dropped_total",         "flows_open",        "flows_opened_total",
        "packets_in_total",      "packets_out_total", "peers",
        "probes_received_total", "punched_total",     "registered",
        "relay_ready_total"};
    std::vector<std::string> got;
    for (const auto& [key, value] : s) {
        got.push_back(key);
        EXPECT_EQ(value, 0) << key;
    }
    // Compares whole lists, so a counter added, removed or renamed fails here. The expected keys
    // must stay in alphabetical order, as the snapshot yields them.
    EXPECT_EQ(got, keys);
}

TEST(HostRendezvous, ARoomThatCannotOpenGivesTheNoticeAndIsTriedAgain) {
    Rooms r;
    const auto id = r.add(8);
    // Shared with the endpoint hook, so the test can switch from failure to success without
    // building new rooms.
    auto fail = std::make_shared<std::atomic<bool>>(true);
    HostRendezvous::Options o;
    o.clock = [n = r.now] { return n->load(); };
    o.makeEndpoint = [fail](const std::string&, const Bytes& secret, DispatchQueue& queue)
        -> std::expected<std::shared_ptr<VXRendezvousEndpoint>, VXUDPSocket::Failure> {
        if (*fail)
            return std::unexpected(
                VXUDPSocket::Failure{VXUDPSocket::Failure::Case::socket, EMFILE});
        VXRendezvousEndpoint::Options e;
        e.clock = std::make_shared<ManualClock>();
        e.candidates = [](uint16_t, bool) { return std::vector<VXSocketAddress>{}; };
        return VXRendezvousEndpoint::make(
            VXRendezvousEndpoint::Side::host(4433), secret, *VXSocketAddress::parse("127.0.0.1:9"),
            VXRendezvousSession::Plan::directThenRelay, true, {}, queue, e);
    };
    auto rooms = HostRendezvous::make("127.0.0.1:9", false, r.registry, 4433, o);
    std::vector<std::string> notices;
    rooms->setOnNotice([&](const std::string& line) { notices.push_back(line); });
    // The grant is given even though the room could not open.
    auto grant = rooms->grant(id);
    ASSERT_TRUE(grant);
    EXPECT_FALSE(grant->relay);
    EXPECT_EQ(rooms->deviceCount(), 0);
    // Read straight after grant(), so the notice must be delivered before that call returns.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], "⚠️  rendezvous: não abri o socket para " +
                              VXDeviceKey::shortFingerprint(*parseHex(id)) +
                              ": socket: " + std::system_category().message(EMFILE));
    *fail = false;
    // A failed open is not remembered: the next grant for the same device tries again and gets its
    // room.
    ASSERT_TRUE(rooms->grant(id));
    EXPECT_EQ(rooms->deviceCount(), 1);
}

} // namespace
} // namespace vx::test
