/*
 * Checks the rules of the device registry in memory: the terms a device is added with, its status
 * over time, and what profiles, capabilities and secrets permit. Devices are numbered, and the
 * number yields both the key that is added and the id that is asked for. Times are passed to the
 * calls as offsets from one fixed instant, so expiry and grace periods need no waiting. Most tests
 * walk one registry through several steps, so the order of their calls matters: a later
 * expectation builds on the state left by earlier ones.
 */
#include "VXHostKit/access/DeviceRegistry.h"

#include <gtest/gtest.h>

#include <map>

#include "access/RegistryTestSupport.h"
#include "base/Base64.h"
#include "platform/crypto/Sha256.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using C = HostCapability;
using test::deviceID;
using test::deviceKey;
using test::memoryRegistry;

// A whole number of seconds, so a fraction added in a test shows how the registry rounds. At this
// size a double still resolves well under a millisecond.
constexpr double T = 1'700'000'000;

// Adds device n under deviceKey(n), so it can be found again by deviceID(n). By default it has the
// full profile and neither an expiry nor a session limit.
DeviceRegistry::Device addDevice(DeviceRegistry& r, int n, double now = T,
                                 AccessProfile profile = AccessProfile::full,
                                 std::optional<double> seconds = std::nullopt,
                                 std::optional<int64_t> sessions = std::nullopt,
                                 HostCapabilitySet caps = HostCapabilities::approvalDefault) {
    return r.add(deviceKey(n), "Aparelho " + std::to_string(n), caps, profile, seconds, sessions,
                 now);
}

// Gives the raw 32 digest bytes of key n, the form lookup and refusal take, where the id is their
// 64 hex digits. The result refers to the caller's storage, so it is valid until that buffer is
// changed or used for another fingerprint.
ByteSpan fingerprintOf(int n, Bytes& storage) {
    Sha256Digest d = sha256(deviceKey(n));
    storage.assign(d.begin(), d.end());
    return storage;
}

// Follows one device from its key and terms to the stored record, and then to what lookup hands
// out for it.
TEST(DeviceRegistry, AddMakesTheRecordFromTheKeyAndTheTerms) {
    auto r = memoryRegistry();
    auto d = r->add(deviceKey(1), "  iPhone de Ana\n", HostCapabilities::all, AccessProfile::full,
                    3600.5, 3, T + 0.9);
    EXPECT_EQ(d.id, deviceID(1));
    EXPECT_EQ(d.id.size(), 64u);
    EXPECT_EQ(d.name, "iPhone de Ana");
    EXPECT_EQ(base64Decode(d.publicKey), deviceKey(1));
    EXPECT_EQ(d.capabilities, (std::vector<C>{C::viewScreen, C::controlInput, C::clipboard,
                                              C::fileTransfer, C::agentsRead, C::agentsPrompt,
                                              C::agentsApprove, C::semanticRead, C::semanticAct}));
    EXPECT_EQ(d.pairedAt, int64_t(T)) << "rounded down";
    // The sum is rounded, not its parts: 0.9 + 3600.5 = 3601.4 gives 3601, while rounding each
    // first would give 3600.
    EXPECT_EQ(d.expiresAt, int64_t(T) + 3601) << "now plus the duration, rounded down";
    EXPECT_EQ(d.sessionLimit, 3);
    EXPECT_EQ(d.profile, std::nullopt) << "full is stored as absent";
    EXPECT_FALSE(d.revoked);
    // Fields with nothing to say are absent rather than zero; sessionsUsed, for one, has no value
    // until a first session.
    EXPECT_FALSE(d.lastUsedAt || d.revokedAt || d.sessionsUsed || d.rendezvousSecret ||
                 d.filesApprovedAt);
    EXPECT_EQ(r->device(d.id), d);
    // The short form is the first twelve hex digits of the id in upper case, in three groups of
    // four.
    EXPECT_EQ(d.shortID(), hexUpper(sha256(deviceKey(1))).substr(0, 4) + "-" +
                               hexUpper(sha256(deviceKey(1))).substr(4, 4) + "-" +
                               hexUpper(sha256(deviceKey(1))).substr(8, 4));

    Bytes fp;
    auto admitted = r->lookup(fingerprintOf(1, fp), T + 1);
    ASSERT_TRUE(admitted);
    EXPECT_EQ(admitted->id, d.id);
    EXPECT_EQ(admitted->name, "iPhone de Ana");
    // Here the capabilities are a set of text names, where the record holds a list of enum values.
    EXPECT_EQ(admitted->capabilities.size(), 9u);
    EXPECT_TRUE(admitted->capabilities.contains("semantic_act"));
    EXPECT_FALSE(admitted->capabilities.contains("agents_shell"));
}

// Durations and session limits of zero or less mean the same as leaving them out. The table also
// shows how the profile narrows the capabilities asked for.
TEST(DeviceRegistry, AddTermsThatMeanNoLimit) {
    struct Case {
        std::optional<double> seconds;
        std::optional<int64_t> sessions;
        AccessProfile profile;
        std::optional<int64_t> expiresAt, sessionLimit;
        std::vector<C> caps;
    } cases[] = {
        {0, 0, AccessProfile::full, {}, {}, {C::viewScreen, C::controlInput, C::clipboard}},
        {-60, -1, AccessProfile::full, {}, {}, {C::viewScreen, C::controlInput, C::clipboard}},
        {{}, 1, AccessProfile::viewOnly, {}, 1, {C::viewScreen}},
        {60, {}, AccessProfile::guest, int64_t(T) + 60, {}, {C::viewScreen, C::controlInput}},
        // A duration far beyond what a date can hold stays a date the file can hold.
        {1e300,
         {},
         AccessProfile::full,
         int64_t(253'402'300'799),
         {},
         {C::viewScreen, C::controlInput, C::clipboard}},
    };
    for (const Case& c : cases) {
        auto r = memoryRegistry();
        // agentsShell is requested in each case and expected in none, not even with the full
        // profile.
        auto d = addDevice(*r, 1, T, c.profile, c.seconds, c.sessions,
                           {C::viewScreen, C::controlInput, C::clipboard, C::agentsShell});
        // For 1e300 the limit has to be applied before the conversion to an integer, since
        // converting a double that is out of range is undefined in C++.
        EXPECT_EQ(d.expiresAt, c.expiresAt);
        EXPECT_EQ(d.sessionLimit, c.sessionLimit);
        EXPECT_EQ(d.capabilities, c.caps);
        EXPECT_EQ(d.profile,
                  c.profile == AccessProfile::full ? std::nullopt : std::optional(c.profile));
    }
}

// Walks one device with a limit of one session through connects and disconnects. A sitting begins
// with a connect, which raises the count, and lasts until 120 s after a disconnect unless the
// device returns in time.
TEST(DeviceRegistry, SittingsCountUsesAndTheGraceKeepsALimitedDeviceIn) {
    enum Action { none, connect, disconnect };
    struct Step {
        Action action;
        double at; // seconds after T
        AccessStatus status;
        // Zero stands for a field that is absent, which the loop translates before comparing.
        int64_t sessionsUsed;
    } steps[] = {
        {none, 0, AccessStatus::active, 0},
        {connect, 10, AccessStatus::active, 1},
        {connect, 20, AccessStatus::active, 1}, // no disconnect between: the same sitting
        {none, 5'000, AccessStatus::active, 1}, // connected: no grace running out
        {disconnect, 5'000, AccessStatus::active, 1},
        {none, 5'119, AccessStatus::active, 1},
        {connect, 5'119, AccessStatus::active, 1}, // within the grace: continues the sitting
        {disconnect, 5'200, AccessStatus::active, 1},
        {none, 5'319.9, AccessStatus::active, 1},
        {none, 5'320, AccessStatus::used, 1},
        {connect, 5'400, AccessStatus::active, 2}, // a new sitting is counted...
        {disconnect, 5'401, AccessStatus::active, 2},
        {none, 5'521, AccessStatus::used, 2}, // ...and ends like the first
    };
    // One registry serves the whole table, so a step depends on those before it. The disconnect at
    // 5200 ends the sitting at 5320: active at 5319.9, used at 5320 itself. The connect at 5119
    // came before 5120, where the earlier grace would have run out, and so was not counted.
    auto r = memoryRegistry();
    addDevice(*r, 7, T, AccessProfile::full, std::nullopt, 1);
    const std::string id = deviceID(7);
    Bytes fp;
    for (const Step& s : steps) {
        // The action comes before the checks at the same instant, so a row states what holds just
        // after it. A connect is counted even when the limit is already reached, as at 5400.
        if (s.action == connect) r->noteConnected(id, T + s.at);
        if (s.action == disconnect) r->noteDisconnected(id, T + s.at);
        SCOPED_TRACE(s.at);
        EXPECT_EQ(r->status(id, T + s.at), s.status);
        EXPECT_EQ(r->device(id)->sessionsUsed,
                  s.sessionsUsed == 0 ? std::nullopt : std::optional(s.sessionsUsed));
        // lookup admits the device exactly while its status is active, and refusal gives a reason
        // only once it is used up.
        EXPECT_EQ(r->lookup(fingerprintOf(7, fp), T + s.at).has_value(),
                  s.status == AccessStatus::active);
        EXPECT_EQ(r->refusal(fingerprintOf(7, fp), T + s.at),
                  s.status == AccessStatus::used ? std::optional(VXDenial::sessionsUsed)
                                                 : std::nullopt);
    }
    // Unknown ids change nothing.
    r->noteConnected(deviceID(8), T);
    r->noteDisconnected(deviceID(8), T);
    EXPECT_EQ(r->status(deviceID(8), T), std::nullopt);
}

// Goes through the exact moments at which a status changes, and the order of precedence when
// several reasons hold at once.
TEST(DeviceRegistry, StatusAtTheEdgesOfExpiryAndRevocation) {
    auto r = memoryRegistry();
    addDevice(*r, 1, T, AccessProfile::full, 600);
    Bytes fp;
    EXPECT_EQ(r->status(deviceID(1), T + 599.999), AccessStatus::active);
    EXPECT_EQ(r->status(deviceID(1), T + 600), AccessStatus::expired) << "expiresAt equal to now";
    EXPECT_EQ(r->lookup(fingerprintOf(1, fp), T + 600), std::nullopt);
    EXPECT_EQ(r->refusal(fingerprintOf(1, fp), T + 600), VXDenial::expired);
    EXPECT_EQ(r->refusal(fingerprintOf(1, fp), T), std::nullopt) << "active";
    EXPECT_EQ(r->refusal(fingerprintOf(2, fp), T), std::nullopt) << "unknown";

    // Expired wins over used; revoked over both.
    addDevice(*r, 2, T, AccessProfile::full, 600, 1);
    r->noteConnected(deviceID(2), T);
    r->noteDisconnected(deviceID(2), T);
    EXPECT_EQ(r->status(deviceID(2), T + 600), AccessStatus::expired);
    EXPECT_EQ(r->refusal(fingerprintOf(2, fp), T + 600), VXDenial::expired);

    ASSERT_TRUE(r->revoke(deviceID(2), T + 1.5));
    EXPECT_EQ(r->status(deviceID(2), T + 600), AccessStatus::revoked);
    EXPECT_EQ(r->lookup(fingerprintOf(2, fp), T + 2), std::nullopt);
    // A revoked device gets no reason, the same answer as an unknown one, unlike expired and used
    // devices.
    EXPECT_EQ(r->refusal(fingerprintOf(2, fp), T + 2), std::nullopt);
    EXPECT_EQ(r->device(deviceID(2))->revokedAt, int64_t(T) + 1);
    // The second call reports that nothing changed, and the time of the first revocation, T + 1.5
    // rounded down, stays.
    EXPECT_FALSE(r->revoke(deviceID(2), T + 3)) << "already revoked";
    EXPECT_EQ(r->device(deviceID(2))->revokedAt, int64_t(T) + 1);
    EXPECT_FALSE(r->revoke(deviceID(9), T));
    // A revoked record can no longer be given another profile.
    EXPECT_EQ(r->setProfile(deviceID(2), AccessProfile::viewOnly), std::nullopt);
    EXPECT_EQ(r->resolve(deviceID(2).substr(0, 8)).size(), 1u) << "resolve finds revoked devices";
    EXPECT_EQ(r->all().size(), 2u) << "records are never deleted";
}

// Pairing again with the same key replaces the record instead of adding a second one. The
// revocation, the session count and the running sitting of the old record must not carry over.
TEST(DeviceRegistry, AddingAKnownKeyAgainStartsItAfresh) {
    auto r = memoryRegistry();
    addDevice(*r, 1, T, AccessProfile::full, std::nullopt, 1);
    r->noteConnected(deviceID(1), T + 1);
    ASSERT_TRUE(r->revoke(deviceID(1), T + 2));
    auto again = addDevice(*r, 1, T + 10, AccessProfile::viewOnly, std::nullopt, 1);
    EXPECT_FALSE(again.revoked);
    // The limit is one again, so a count carried over from the old record would leave the device
    // used up from the start.
    EXPECT_EQ(again.sessionsUsed, std::nullopt);
    EXPECT_EQ(r->status(deviceID(1), T + 10), AccessStatus::active);
    // The sitting of the old record is gone: this connect begins and counts a new one.
    r->noteConnected(deviceID(1), T + 11);
    EXPECT_EQ(r->device(deviceID(1))->sessionsUsed, 1);
    EXPECT_EQ(r->all().size(), 1u);
}

// Control and format characters are removed, blanks at both ends are trimmed while inner ones
// stay, and invalid UTF-8 becomes U+FFFD. A name with nothing left turns into "Aparelho". The case
// with an embedded NUL gives its length, 10 bytes, because a plain literal would end at the NUL.
TEST(DeviceRegistry, CleanName) {
    // 50 letters, 2 spaces and 48 accented letters make 100 characters. The cut at 64 leaves 50 +
    // 2 + 12, which also shows that characters are counted and not bytes, as é takes two in UTF-8.
    const std::string hundred = test::repeat("a", 50) + "  " + test::repeat("é", 48);
    struct Case {
        std::string in, out;
    } cases[] = {
        {"\t\x01\x7f \n  \u200b", "Aparelho"},
        {"", "Aparelho"},
        {"iPad  de   Rui", "iPad  de   Rui"},
        {"\u202Eevil\u202C.exe", "evil.exe"},
        {std::string("a\0b\u00adc\u2060d", 10), "abcd"},
        {"\u2028 Celular \u3000", "Celular"},
        {hundred, test::repeat("a", 50) + "  " + test::repeat("é", 12)},
        // Combining marks belong to their letter; a joiner is a format character and goes.
        {test::repeat("e\u0301", 70), test::repeat("e\u0301", 64)},
        {"👩\u200d👩\u200d👧", "👩👩👧"},
        {"caf\xc3 \xff!", "caf\uFFFD \uFFFD!"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DeviceRegistry::cleanName(c.in), c.out) << c.in;
}

// A prefix of an id is enough to find a device, provided it has at least four digits. Upper case
// and dashes make no difference.
TEST(DeviceRegistry, ResolveByIdPrefix) {
    auto r = memoryRegistry();
    for (int n = 1; n <= 40; ++n)
        addDevice(*r, n, T + n);
    const std::string id = deviceID(5);
    // Ten digits with dashes after the fourth and the eighth, the grouping of shortID() cut short.
    std::string upperDashed;
    for (size_t i = 0; i < 10; ++i) {
        if (i == 4 || i == 8) upperDashed += "-";
        upperDashed.push_back(char(std::toupper(id[i])));
    }
    auto one = r->resolve(upperDashed);
    ASSERT_EQ(one.size(), 1u) << upperDashed;
    EXPECT_EQ(one[0].id, id);
    EXPECT_TRUE(r->resolve(id.substr(0, 3)).empty()) << "fewer than 4 characters";
    // Five characters but just three digits: dashes do not count towards the minimum of four.
    EXPECT_TRUE(r->resolve(id.substr(0, 2) + "--" + id.substr(2, 1)).empty());
    EXPECT_TRUE(r->resolve("zzzz").empty());
    EXPECT_EQ(r->resolve(id).size(), 1u);

    // Two ids that share their first four digits: both match, newest pairing first.
    std::map<std::string, int> seen;
    // A first number of 0 means that no pair has been found. The search starts at 100, so a real
    // pair cannot look like that, and it stays clear of devices 1 to 40.
    std::pair<int, int> twins{0, 0};
    for (int n = 100; !twins.first; ++n) {
        // emplace keeps the existing entry when the prefix was seen before, so it->second is the
        // earlier number. Four hex digits allow 65,536 prefixes, so the loop must find a repeat.
        auto [it, fresh] = seen.emplace(deviceID(n).substr(0, 4), n);
        if (!fresh) twins = {it->second, n};
    }
    // The twin found second is paired later and therefore has to come first in the result.
    addDevice(*r, twins.first, T + 100);
    addDevice(*r, twins.second, T + 200);
    auto both = r->resolve(deviceID(twins.first).substr(0, 4));
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].id, deviceID(twins.second));
    EXPECT_EQ(both[1].id, deviceID(twins.first));
}

// Limits how often the time of last use moves, and checks that it does not go backwards.
TEST(DeviceRegistry, TouchStoresAtMostOnceAMinute) {
    auto r = memoryRegistry();
    addDevice(*r, 1);
    struct Step {
        double at;
        std::optional<double> stored;
    } steps[] = {
        {100.7, 100}, {159.6, 100}, // 59.6 s after the stored second: within the minute
        {160, 160},   {150, 160},   // a stored time later than now
        {220.2, 220},
    };
    // The steps build on each other. The minute runs from the stored whole second: at 160 the
    // stored value is 100, 60 s back, so it is replaced, although the touch itself was at 100.7,
    // 59.3 s before.
    for (const Step& s : steps) {
        r->touch(deviceID(1), T + s.at);
        EXPECT_EQ(r->device(deviceID(1))->lastUsedAt, int64_t(T + *s.stored)) << s.at;
    }
    ASSERT_TRUE(r->revoke(deviceID(1), T + 300));
    r->touch(deviceID(1), T + 400);
    EXPECT_EQ(r->device(deviceID(1))->lastUsedAt, int64_t(T) + 400) << "revoked devices too";
    // Touching an unknown id must not create a record.
    r->touch(deviceID(2), T);
    EXPECT_EQ(r->device(deviceID(2)), std::nullopt);
}

// A profile is an upper bound on capabilities. Changing either one adjusts the record, and the
// approval for files depends on the fileTransfer capability.
TEST(DeviceRegistry, ProfilesAndCapabilitiesStayWithinTheirBounds) {
    auto r = memoryRegistry();
    addDevice(*r, 1, T, AccessProfile::full, {}, {},
              {C::viewScreen, C::clipboard, C::fileTransfer});
    auto view = r->setProfile(deviceID(1), AccessProfile::viewOnly);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->capabilities, std::vector<C>{C::viewScreen});
    EXPECT_EQ(view->profile, AccessProfile::viewOnly);
    auto full = r->setProfile(deviceID(1), AccessProfile::full);
    ASSERT_TRUE(full);
    // Going back to full does not restore what view-only took away: the clipboard and file
    // transfer are gone, and the device gets viewing and control.
    EXPECT_EQ(full->capabilities, (std::vector<C>{C::viewScreen, C::controlInput}));
    EXPECT_EQ(full->profile, std::nullopt);
    // Guest cannot be assigned to an existing device, just as a guest cannot be turned into
    // something else below.
    EXPECT_EQ(r->setProfile(deviceID(1), AccessProfile::guest), std::nullopt);
    EXPECT_EQ(r->setProfile(deviceID(9), AccessProfile::full), std::nullopt);

    addDevice(*r, 2, T, AccessProfile::guest);
    EXPECT_EQ(r->setProfile(deviceID(2), AccessProfile::full), std::nullopt) << "guests stay";
    // The call succeeds although the set is cut down to what a guest may have; success means the
    // device was found, not that everything was granted.
    ASSERT_TRUE(r->setCapabilities(deviceID(2), HostCapabilities::all));
    EXPECT_EQ(r->device(deviceID(2))->capabilities,
              (std::vector<C>{C::viewScreen, C::controlInput}));
    EXPECT_FALSE(r->setCapabilities(deviceID(9), {}));

    // File consent needs the capability, and leaves with it.
    r->approveFiles(deviceID(1), T + 5);
    EXPECT_EQ(r->device(deviceID(1))->filesApprovedAt, std::nullopt);
    // viewScreen is added although it was not asked for, agentsShell is dropped, and controlInput
    // goes because the new set replaces the old one.
    ASSERT_TRUE(r->setCapabilities(deviceID(1), {C::fileTransfer, C::agentsShell}));
    EXPECT_EQ(r->device(deviceID(1))->capabilities,
              (std::vector<C>{C::viewScreen, C::fileTransfer}));
    r->approveFiles(deviceID(1), T + 5.5);
    EXPECT_EQ(r->device(deviceID(1))->filesApprovedAt, int64_t(T) + 5);
    // The approval survives a change that keeps fileTransfer. The next one leaves it out and
    // clears the approval.
    ASSERT_TRUE(r->setCapabilities(deviceID(1), {C::fileTransfer, C::clipboard}));
    EXPECT_EQ(r->device(deviceID(1))->filesApprovedAt, int64_t(T) + 5);
    ASSERT_TRUE(r->setCapabilities(deviceID(1), {C::clipboard}));
    EXPECT_EQ(r->device(deviceID(1))->filesApprovedAt, std::nullopt);
}

// A secret is made on request, once, and only for a device that may use it. The random source is
// replaced to see when it is called.
TEST(DeviceRegistry, RendezvousSecrets) {
    // The random source captures both variables by reference, so they have to outlive the
    // registry.
    int draws = 0;
    bool generatorWorks = true;
    DeviceRegistry::Options options;
    // Fills the buffer with the number of the draw, so a secret tells which call produced it. The
    // bytes are written even when it reports failure, so using them in spite of the result would
    // show.
    options.random = [&](std::span<uint8_t> out) {
        ++draws;
        for (uint8_t& b : out)
            b = uint8_t(draws);
        return generatorWorks;
    };
    options.clock = [] { return T + 50; };
    auto r = memoryRegistry(options);
    addDevice(*r, 1, T + 4);                          // active
    addDevice(*r, 2, T + 3, AccessProfile::guest);    // guest
    addDevice(*r, 3, T + 2, AccessProfile::full, 10); // expired at T + 12
    addDevice(*r, 4, T + 1);                          // revoked below
    addDevice(*r, 5, T + 0);                          // active, made second
    ASSERT_TRUE(r->revoke(deviceID(4), T));

    // A guest, an expired device (T + 12 is past at T + 20), a revoked one and an unknown id. None
    // of them may even reach the random source.
    for (int n : {2, 3, 4, 9}) {
        EXPECT_EQ(r->rendezvousSecret(deviceID(n), true, T + 20), std::nullopt) << n;
    }
    EXPECT_EQ(draws, 0);
    EXPECT_EQ(r->rendezvousSecret(deviceID(1), false, T + 20), std::nullopt) << "not made";

    auto first = r->rendezvousSecret(deviceID(1), true, T + 20);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, Bytes(32, 1));
    // Later calls return the stored secret whether or not they may create one, so the count of
    // draws stays at 1.
    EXPECT_EQ(r->rendezvousSecret(deviceID(1), true, T + 21), first) << "the same bytes";
    EXPECT_EQ(r->rendezvousSecret(deviceID(1), false, T + 21), first);
    EXPECT_EQ(draws, 1);

    generatorWorks = false;
    // The failed draw must leave no secret behind, and the next attempt has to be able to succeed.
    EXPECT_EQ(r->rendezvousSecret(deviceID(5), true, T + 20), std::nullopt);
    EXPECT_EQ(r->device(deviceID(5))->rendezvousSecret, std::nullopt) << "nothing changes";
    generatorWorks = true;
    ASSERT_TRUE(r->rendezvousSecret(deviceID(5), true, T + 20));

    // Newest pairing first; the clock-less form reads the injected clock (T + 50, after the
    // third device's expiry).
    auto rooms = r->rendezvousDevices();
    // Devices 1 and 5 remain: the others have no secret and could not get one. Device 1 was paired
    // at T + 4 and device 5 at T, hence the order.
    ASSERT_EQ(rooms.size(), 2u);
    EXPECT_EQ(rooms[0], (DeviceRegistry::RendezvousDevice{deviceID(1), Bytes(32, 1)}));
    EXPECT_EQ(rooms[1].id, deviceID(5));

    // Revoking removes the secret itself, not just the entry in the list, which leaves device 5
    // alone there.
    ASSERT_TRUE(r->revoke(deviceID(1), T + 60));
    EXPECT_EQ(r->device(deviceID(1))->rendezvousSecret, std::nullopt) << "revoking drops it";
    EXPECT_EQ(r->rendezvousDevices(T + 60).size(), 1u);
}

} // namespace
} // namespace vx
