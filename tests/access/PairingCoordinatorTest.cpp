/*
 * Feeds the pairing coordinator connections, steps and owner decisions at chosen times, and
 * compares what it sends, whether it closes the connection and which device it pairs. In the code
 * flow a device commits to a nonce, receives the host's, reveals its own, and then both the device
 * and the owner must agree. In the QR flow a token from openQR() pairs at once, or waits for the
 * owner when the terms are a guest invitation. One coordinator holds one window and at most one
 * pending request, so a newer connection replaces the older one. Fixed nonces and counted tokens
 * let outputs be compared as whole values.
 */
#include "VXHostKit/access/PairingCoordinator.h"

#include <gtest/gtest.h>

#include "VXLink/VXDeviceKey.h"
#include "VXLink/VXPairing.h"
#include "access/RegistryTestSupport.h"
#include "base/Hex.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using C = HostCapability;
using Coordinator = PairingCoordinator;
using Output = PairingCoordinator::Output;
using Terms = PairingCoordinator::AccessTerms;
using Mismatch = PairingCoordinator::ApprovalMismatch;
using test::deviceKey;

// Every time in these tests is an offset from here. A window opened at T runs until T + 120, which
// is why so many checks sit just before or on that mark.
constexpr double T = 1'700'000'000;
const std::string kHost = "Mac de Teste";

Bytes filled(uint8_t value, size_t n = 32) {
    return Bytes(n, value);
}

// Each fixture value repeats its own byte, so swapping two of them in a commitment or a code
// changes the result.
const Bytes kHostFingerprint = filled(0xF1);
const Bytes kHostNonce = filled(0x4E);
const Bytes kDeviceNonce = filled(0xD7);
// Equal to what the fixture's token maker returns on its first call. It is presented before any
// openQR(), so the refusal comes from there being no QR at all.
const Bytes kToken = filled(0x70, 16);

// Builds the expected status with only state, host name and message set. Comparing it whole
// therefore also demands that a refusal carries no capabilities, profile or limits.
VXPairingStep status(VXPairingState state, std::string message) {
    VXPairingStatus s;
    s.state = state;
    s.hostName = kHost;
    s.message = std::move(message);
    return VXPairingStep::status(std::move(s));
}

/// The refusal output: one status, then close.
Output refusal(VXPairingState state, std::string message) {
    Output out;
    out.send.push_back(status(state, std::move(message)));
    out.close = true;
    return out;
}

/// The state and message of the one status an output sends.
std::pair<VXPairingState, std::string> sentStatus(const Output& out) {
    // Anything but exactly one step that is a status gives an empty message, so a wrong output
    // shows up as a failed comparison instead of a bad dereference.
    if (out.send.size() != 1 || !out.send[0].as<VXPairingStatus>()) return {};
    const auto& s = *out.send[0].as<VXPairingStatus>();
    return {s.state, s.message};
}

// Turns capabilities into the text names that a device puts in its QR step and that the host sends
// back in an approval.
std::vector<std::string> names(std::initializer_list<C> caps) {
    std::vector<std::string> out;
    for (C c : caps)
        out.emplace_back(rawValue(c));
    return out;
}

class PairingCoordinatorTest : public ::testing::Test {
protected:
    std::shared_ptr<DeviceRegistry> registry = test::memoryRegistry();
    // Makes each token differ: the first is sixteen bytes of 0x70, the second sixteen of 0x71. It
    // is declared ahead of the coordinator, whose token lambda changes it, so it is initialised
    // first.
    int tokensMade = 0;
    // The host nonce is constant, which lets codeOf() work out the code that the coordinator
    // should show. The token lambda holds this, so the coordinator must not outlive the fixture.
    Coordinator coordinator{registry,
                            kHostFingerprint,
                            kHost,
                            {},
                            [] { return kHostNonce; },
                            [this] {
                                ++tokensMade;
                                return filled(uint8_t(0x70 + tokensMade - 1), 16);
                            }};

    // The short fingerprint is what the owner sees for a device and what approve() accepts as the
    // expected device.
    std::string shortOf(int n) {
        return VXDeviceKey::shortFingerprint(VXDeviceKey::fingerprint(deviceKey(n)));
    }
    // Gives the bare six digits from both fingerprints and both nonces. The coordinator shows them
    // through VXPairing::display(), which splits them into two groups of three, so a comparison
    // with a snapshot needs display() as well.
    std::string codeOf(int n, const Bytes& deviceNonce = kDeviceNonce) {
        return VXPairing::sas(kHostFingerprint, VXDeviceKey::fingerprint(deviceKey(n)), kHostNonce,
                              deviceNonce);
    }

    /// Device n connects and runs the code flow up to the comparison.
    void toComparing(int n, double now = T + 1, const Bytes& deviceNonce = kDeviceNonce) {
        // A failed ASSERT here only leaves this helper, not the test that called it. Callers wrap
        // the call in ASSERT_NO_FATAL_FAILURE, or they would carry on with a request that never
        // reached the comparison.
        ASSERT_EQ(coordinator.connected(deviceKey(n), "Aparelho " + std::to_string(n), now),
                  Output::none());
        // The device commits before it sees the host's nonce. It cannot then pick its own nonce to
        // steer the code, because the later reveal is checked against this commitment.
        Output nonce = coordinator.handle(
            VXPairingStep::commit(VXPairing::commitment(deviceKey(n), deviceNonce)), now);
        ASSERT_EQ(nonce.send, std::vector{VXPairingStep::hostNonce(kHostNonce)});
        ASSERT_FALSE(nonce.close);
        ASSERT_EQ(coordinator.handle(VXPairingStep::deviceNonce(deviceNonce), now),
                  (Output{{status(VXPairingState::awaitingConfirmation,
                                  "confira se o computador mostra o mesmo código")},
                          false,
                          std::nullopt}));
    }

    /// Device n connects and presents a QR step.
    Output presentQR(int n, Bytes token, std::vector<std::string> asked, double now = T + 1) {
        // EXPECT rather than ASSERT, since ASSERT needs a function that returns void. Each call
        // makes a new connection and so uses up one of the five that a window allows.
        EXPECT_EQ(coordinator.connected(deviceKey(n), "Aparelho " + std::to_string(n), now),
                  Output::none());
        return coordinator.handle(VXPairingStep::qr(std::move(token), std::move(asked)), now);
    }
};

TEST_F(PairingCoordinatorTest, FiveConnectionsPerWindowThenTheWindowCloses) {
    coordinator.open(T);
    for (int i = 1; i <= 5; ++i)
        EXPECT_EQ(coordinator.connected(deviceKey(i), "d", T + i), Output::none()) << i;
    // The sixth connection is the one that trips the limit: it is counted, refused as failed, and
    // shuts the window. The seventh merely meets a closed window, so it gets expired, leaves
    // attempts at 6 and does not replace the last line.
    EXPECT_EQ(coordinator.connected(deviceKey(6), "d", T + 6),
              refusal(VXPairingState::failed,
                      "muitas tentativas; abra o pareamento de novo no computador"));
    EXPECT_EQ(coordinator.connected(deviceKey(7), "d", T + 7),
              refusal(VXPairingState::expired, "a janela de pareamento está fechada"));
    auto s = coordinator.snapshot(T + 7);
    EXPECT_FALSE(s.open);
    EXPECT_EQ(s.attempts, 6) << "the refused seventh is not counted";
    EXPECT_FALSE(s.pending);
    EXPECT_EQ(s.last, "muitas tentativas; abra o pareamento de novo no computador");
}

TEST(PairingCoordinatorStatus, AHostNameTooLongForAStatusIsCutAtAWholeCharacter) {
    // 129 bytes: a device refuses a status whose name is over 128.
    Coordinator coordinator(test::memoryRegistry(), kHostFingerprint, std::string(127, 'a') + "é");
    // The coordinator keeps the full name and only the status is cut. The é takes two bytes, so a
    // cut at byte 128 would split it; the whole character goes and 127 letters remain.
    EXPECT_EQ(coordinator.name(), std::string(127, 'a') + "é");
    // The window was never opened, so connecting brings a refusal at once, the shortest way to a
    // status that carries the name.
    const Output refused = coordinator.connected(deviceKey(1), "d", T);
    ASSERT_EQ(refused.send.size(), 1u);
    // As the device reads it off the wire.
    auto read = VXRpc::parsePairingResponse(VXRpc::pairingResponse(7, refused.send[0]));
    ASSERT_TRUE(read);
    ASSERT_TRUE(read->second.as<VXPairingStatus>());
    EXPECT_EQ(read->second.as<VXPairingStatus>()->hostName, std::string(127, 'a'));
}

TEST_F(PairingCoordinatorTest, TheDeadlineItselfIsOutsideTheWindow) {
    EXPECT_EQ(coordinator.connected(deviceKey(1), "d", T),
              refusal(VXPairingState::expired, "a janela de pareamento está fechada"))
        << "never opened";
    coordinator.open(T);
    // The window includes its start but not its end: T + 119.999 is inside, T + 120 is outside.
    EXPECT_TRUE(coordinator.isOpen(T + 119.999));
    EXPECT_FALSE(coordinator.isOpen(T + 120));
    EXPECT_EQ(coordinator.connected(deviceKey(1), "d", T + 120),
              refusal(VXPairingState::expired, "a janela de pareamento está fechada"));
    // A connection refused because the window has lapsed does not count as an attempt.
    EXPECT_EQ(coordinator.snapshot(T + 120).attempts, 0);
}

TEST_F(PairingCoordinatorTest, SnapshotRoundsTheSecondsLeftUpAndKeepsALapsedRequest) {
    coordinator.open(T);
    ASSERT_NO_FATAL_FAILURE(toComparing(1, T + 10));
    auto s = coordinator.snapshot(T + 119.8);
    EXPECT_TRUE(s.open);
    // 0.2 seconds are left and are shown as 1, so the countdown reads 0 only once the window is
    // over.
    EXPECT_EQ(s.secondsLeft, 1);
    EXPECT_EQ(s.attempts, 1);
    EXPECT_FALSE(s.qr);
    ASSERT_TRUE(s.pending);
    EXPECT_EQ(
        *s.pending,
        (Coordinator::Pending{
            "Aparelho 1", shortOf(1), VXPairing::display(codeOf(1)), false, false, false, {}}));
    // Asks about an earlier time than the call before it. The answer depends on the time passed
    // in, not on the latest time seen.
    EXPECT_EQ(coordinator.snapshot(T).secondsLeft, 120);

    // A snapshot only reports. Past the deadline it says the window is shut but leaves the request
    // in place, because the waiting device still has to be told, and that output comes from
    // tick().
    auto lapsed = coordinator.snapshot(T + 120.001);
    EXPECT_FALSE(lapsed.open);
    EXPECT_EQ(lapsed.secondsLeft, 0);
    EXPECT_TRUE(lapsed.pending) << "until the tick closes it";

    // Still inside the window, although a later time was already asked about: the lapsed snapshot
    // above must not have closed anything.
    EXPECT_EQ(coordinator.tick(T + 119.9), Output::none());
    EXPECT_EQ(coordinator.tick(T + 120),
              refusal(VXPairingState::expired,
                      "o tempo do pareamento acabou; abra de novo no computador"));
    auto closed = coordinator.snapshot(T + 121);
    EXPECT_FALSE(closed.pending);
    // The last line puts the device's name before the message, while the status sent to the device
    // holds the message alone.
    EXPECT_EQ(closed.last, "Aparelho 1: o tempo do pareamento acabou; abra de novo no computador");
    EXPECT_EQ(coordinator.tick(T + 122), Output::none()) << "closed once";
}

// The commitment the coordinator accepts and the code it shows are what python's hashlib makes
// of the fixture's key and nonces, with the labels written out here.
TEST_F(PairingCoordinatorTest, CommitmentAndCodeAgreeWithPythonHashlib) {
    if (!test::haveProgram("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
    coordinator.open(T);
    ASSERT_NO_FATAL_FAILURE(toComparing(3));
    // The script splits its input on spaces, so these four values must stay in the order key, host
    // fingerprint, host nonce, device nonce.
    const std::string input = hex(deviceKey(3)) + " " + hex(kHostFingerprint) + " " +
                              hex(kHostNonce) + " " + hex(kDeviceNonce) + "\n";
    // The code is the first four digest bytes, read as a big-endian number, modulo a million and
    // padded to six digits. Bytes 00 0F 42 47 make 1000007, which leaves 7 and is shown as "000
    // 007".
    const char* script = R"(
import hashlib, sys
key, hfp, hn, dn = (bytes.fromhex(x) for x in sys.stdin.read().split())
commit = hashlib.sha256(b"vx-pair-commit-v1" + key + dn).hexdigest()
d = hashlib.sha256(b"vx-sas-v1" + hfp + hashlib.sha256(key).digest() + hn + dn).digest()
code = "%06d" % (int.from_bytes(d[:4], "big") % 1000000)
print(commit, code[:3] + " " + code[3:])
)";
    auto result = test::run("/usr/bin/python3 -c " + test::shellQuote(script), input);
    ASSERT_EQ(result.status, 0);
    // The commitment comes from VXPairing, but the code is taken from the coordinator's snapshot,
    // so the check covers what the owner is shown and not just the helper.
    const std::string expected = hex(VXPairing::commitment(deviceKey(3), kDeviceNonce)) + " " +
                                 *coordinator.snapshot(T + 2).pending->code + "\n";
    EXPECT_EQ(result.out, expected);
}

TEST_F(PairingCoordinatorTest, ConfirmAndApproveCompleteInEitherOrder) {
    for (bool approveFirst : {true, false}) {
        SCOPED_TRACE(approveFirst ? "approve first" : "confirm first");
        // The registry is shared by both rounds, so the second round uses another device and
        // cannot be confused with the record left by the first.
        const int n = approveFirst ? 1 : 2;
        coordinator.open(T);
        ASSERT_NO_FATAL_FAILURE(toComparing(n));
        const HostCapabilitySet asked{C::controlInput, C::clipboard};
        // Whichever side speaks first only sets its own flag. Nothing is sent and no device is
        // paired until the other side agrees, and the snapshot tells the owner which side is still
        // missing.
        Output first = approveFirst
                           ? coordinator.approve(asked, Terms{}, std::nullopt, T + 2).value()
                           : coordinator.handle(VXPairingStep::confirm(true), T + 2);
        EXPECT_EQ(first, Output::none()) << "nothing until both agree";
        auto s = coordinator.snapshot(T + 2);
        EXPECT_EQ(s.pending->hostApproved, approveFirst);
        EXPECT_EQ(s.pending->deviceConfirmed, !approveFirst);

        Output done = approveFirst
                          ? coordinator.handle(VXPairingStep::confirm(true), T + 3)
                          : coordinator.approve(asked, Terms{}, std::nullopt, T + 3).value();
        ASSERT_TRUE(done.paired);
        EXPECT_TRUE(done.close);
        const auto& record = *done.paired;
        EXPECT_EQ(record.id, test::deviceID(n));
        // The owner asked for input and clipboard only; viewing the screen is added to every
        // pairing.
        EXPECT_EQ(record.capabilities,
                  (std::vector<C>{C::viewScreen, C::controlInput, C::clipboard}));
        // The output's record must equal the one in the registry, so the caller can use it without
        // a second lookup.
        EXPECT_EQ(registry->device(record.id), record);

        // Limits stay at their defaults because the terms were unlimited. The profile still reads
        // "full", the text sent for a record that has no narrower profile.
        VXPairingStatus approved;
        approved.state = VXPairingState::approved;
        approved.capabilities = names({C::viewScreen, C::controlInput, C::clipboard});
        approved.hostName = kHost;
        approved.message = "pareado";
        approved.profile = "full";
        EXPECT_EQ(done.send, std::vector{VXPairingStep::status(approved)});

        auto after = coordinator.snapshot(T + 3);
        EXPECT_FALSE(after.open) << "a completed pairing closes the window";
        EXPECT_FALSE(after.pending);
        EXPECT_EQ(after.last, "Aparelho " + std::to_string(n) + " pareado");
        EXPECT_EQ(coordinator.connected(deviceKey(9), "d", T + 4),
                  refusal(VXPairingState::expired, "a janela de pareamento está fechada"));
    }
}

TEST_F(PairingCoordinatorTest, ApprovalNarrowsToWhatPairingMayGrant) {
    // Viewing the screen is stored in every row, even when nothing was asked for, and shell and
    // unattended access drop out. If only the screen remains, the record becomes view only. The
    // last row adds terms, which set a limit and an expiry without changing the capabilities.
    struct Case {
        HostCapabilitySet asked;
        Terms terms;
        std::vector<C> stored;
        // Empty means that the record names no profile; the status sent to the device then says
        // "full".
        std::optional<AccessProfile> profile;
        std::optional<int64_t> sessionLimit;
        // Only whether an expiry exists; its value is compared with the status below.
        bool expires;
    } cases[] = {
        {{C::viewScreen}, {}, {C::viewScreen}, AccessProfile::viewOnly, {}, false},
        {{}, {}, {C::viewScreen}, AccessProfile::viewOnly, {}, false},
        {{C::controlInput}, {}, {C::viewScreen, C::controlInput}, std::nullopt, {}, false},
        {{C::agentsShell, C::unattended, C::fileTransfer},
         {},
         {C::viewScreen, C::fileTransfer},
         std::nullopt,
         {},
         false},
        {{C::controlInput},
         Terms{AccessProfile::full, 3600, 2},
         {C::viewScreen, C::controlInput},
         std::nullopt,
         2,
         true},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Read before n is raised, so the trace shows the row's index from 0, while the device
        // number is one higher.
        SCOPED_TRACE(n);
        coordinator.open(T);
        ASSERT_NO_FATAL_FAILURE(toComparing(++n));
        // The device confirms first, so the approval is the call that completes the pairing and
        // returns the record.
        coordinator.handle(VXPairingStep::confirm(true), T + 2);
        Output done = coordinator.approve(c.asked, c.terms, std::nullopt, T + 2).value();
        ASSERT_TRUE(done.paired);
        EXPECT_EQ(done.paired->capabilities, c.stored);
        EXPECT_EQ(done.paired->profile, c.profile);
        EXPECT_EQ(done.paired->sessionLimit, c.sessionLimit);
        EXPECT_EQ(done.paired->expiresAt.has_value(), c.expires);
        const auto& sent = *done.send.at(0).as<VXPairingStatus>();
        EXPECT_EQ(sent.profile, c.profile == AccessProfile::viewOnly ? "view_only" : "full");
        // The wire has no empty value for limits: zero stands for no session limit, and likewise
        // for no expiry.
        EXPECT_EQ(sent.sessions, uint32_t(c.sessionLimit.value_or(0)));
        EXPECT_EQ(sent.accessExpiresUnix,
                  c.expires ? uint64_t(*done.paired->expiresAt) : uint64_t(0));
    }
}

TEST_F(PairingCoordinatorTest, RefusalsOfTheCodeFlow) {
    using Act = std::function<Output(Coordinator&)>;
    // Each row starts with device 1 at the comparison and applies one act. A mismatch of codes, a
    // decision by the owner or the deadline shuts the window. A step out of order drops only that
    // request, so another device may still connect.
    struct Case {
        const char* what;
        Act act;
        Output expected;
        // Empty stands for no last line at all, as after the window is opened again or when
        // nothing was refused.
        std::string last;
        /// Whether the window is still open for the next device.
        bool open;
    } cases[] = {
        {"the codes differ on the device",
         [](Coordinator& c) { return c.handle(VXPairingStep::confirm(false), T + 2); },
         refusal(VXPairingState::rejected, "o código não bateu no aparelho"),
         "Aparelho 1: o código não bateu no aparelho", false},
        {"the owner rejects", [](Coordinator& c) { return c.reject(T + 2); },
         refusal(VXPairingState::rejected, "recusado no computador"),
         "Aparelho 1: recusado no computador", false},
        {"the owner closes",
         [](Coordinator& c) { return c.close(T + 2, "o pareamento foi fechado no computador"); },
         refusal(VXPairingState::expired, "o pareamento foi fechado no computador"),
         "Aparelho 1: o pareamento foi fechado no computador", false},
        {"the window is opened again", [](Coordinator& c) { return c.open(T + 2); },
         refusal(VXPairingState::expired, "o pareamento recomeçou no computador"), "", true},
        {"a commit while comparing",
         [](Coordinator& c) { return c.handle(VXPairingStep::commit(filled(1)), T + 2); },
         refusal(VXPairingState::failed, "passo do pareamento fora de ordem"),
         "Aparelho 1: passo do pareamento fora de ordem", true},
        {"a message that is no step", [](Coordinator& c) { return c.handle(std::nullopt, T + 2); },
         refusal(VXPairingState::failed, "passo do pareamento fora de ordem"),
         "Aparelho 1: passo do pareamento fora de ordem", true},
        {"a status from the device",
         [](Coordinator& c) { return c.handle(status(VXPairingState::approved, ""), T + 2); },
         refusal(VXPairingState::failed, "passo do pareamento fora de ordem"),
         "Aparelho 1: passo do pareamento fora de ordem", true},
        {"an approval after the deadline",
         [](Coordinator& c) { return c.approve({}, Terms{}, std::nullopt, T + 120).value(); },
         refusal(VXPairingState::expired,
                 "o tempo do pareamento acabou; abra de novo no computador"),
         "Aparelho 1: o tempo do pareamento acabou; abra de novo no computador", false},
        {"a step after the deadline",
         [](Coordinator& c) { return c.handle(VXPairingStep::confirm(true), T + 121); },
         refusal(VXPairingState::expired,
                 "o tempo do pareamento acabou; abra de novo no computador"),
         "Aparelho 1: o tempo do pareamento acabou; abra de novo no computador", false},
        {"guest terms in the code flow",
         [](Coordinator& c) {
             // Gives no output and leaves the request pending, which is why this row alone expects
             // a pending request below.
             return c.approve({}, Terms::invite(600, 1), std::nullopt, T + 2).value();
         },
         Output::none(), "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Opening resets whatever the previous row left behind, including the last line, so the
        // rows do not depend on each other.
        coordinator.open(T);
        ASSERT_NO_FATAL_FAILURE(toComparing(1));
        EXPECT_EQ(c.act(coordinator), c.expected);
        // Looks at T + 2 even for rows that acted at T + 120 or later. A window reported shut here
        // was closed by the act itself, not by the time asked about.
        auto s = coordinator.snapshot(T + 2);
        EXPECT_EQ(s.last.value_or(""), c.last);
        // A refusal always ends the request, so one survives only in the row that expects no
        // output.
        EXPECT_EQ(s.pending.has_value(), c.expected == Output::none());
        EXPECT_EQ(s.open, c.open);
        EXPECT_EQ(coordinator.isOpen(T + 2), c.open);
    }
}

TEST_F(PairingCoordinatorTest, TheOwnersNoClosesAWindowWithNothingPending) {
    coordinator.open(T);
    // There is no device to answer, so nothing is sent and no last line is written, yet the
    // owner's no still shuts the window.
    EXPECT_EQ(coordinator.reject(T + 1), Output::none());
    const auto s = coordinator.snapshot(T + 1);
    EXPECT_FALSE(s.open);
    EXPECT_FALSE(s.last);
    EXPECT_EQ(coordinator.connected(deviceKey(1), "d", T + 2),
              refusal(VXPairingState::expired, "a janela de pareamento está fechada"));
}

TEST_F(PairingCoordinatorTest, ARevealThatBreaksTheCommitmentFails) {
    coordinator.open(T);
    coordinator.connected(deviceKey(1), "d", T);
    coordinator.handle(VXPairingStep::commit(VXPairing::commitment(deviceKey(1), kDeviceNonce)), T);
    // The commitment was made over bytes of 0xD7 and the reveal brings 0xD8. The coordinator
    // recomputes it from the device's key and the revealed nonce, and the two differ.
    EXPECT_EQ(coordinator.handle(VXPairingStep::deviceNonce(filled(0xD8)), T),
              refusal(VXPairingState::failed, "o aparelho não confirmou o compromisso do código"));

    // The failure ended the request but not the window, so the same device may connect again.
    coordinator.connected(deviceKey(1), "d", T);
    // A commitment of 31 bytes is not refused on arrival. It fails at the reveal, with the same
    // message as a wrong one.
    coordinator.handle(VXPairingStep::commit(filled(0xAA, 31)), T);
    EXPECT_EQ(sentStatus(coordinator.handle(VXPairingStep::deviceNonce(kDeviceNonce), T)).second,
              "o aparelho não confirmou o compromisso do código")
        << "a commitment of the wrong length";

    // The failed reveal dropped the request, so a confirmation finds nothing to confirm and is
    // told so, rather than being called out of order.
    EXPECT_EQ(coordinator.handle(VXPairingStep::confirm(true), T),
              refusal(VXPairingState::failed, "nenhum pareamento em andamento"));
}

TEST_F(PairingCoordinatorTest, LastLineAndWindowAcrossDisconnectAndClose) {
    coordinator.open(T);
    ASSERT_NO_FATAL_FAILURE(toComparing(1));
    // Dropping the connection removes the request and leaves a line for the owner. The window
    // stays open and the attempt stays counted, so reconnecting does not win back tries.
    coordinator.disconnected();
    auto s = coordinator.snapshot(T + 5);
    EXPECT_TRUE(s.open);
    EXPECT_EQ(s.attempts, 1);
    EXPECT_FALSE(s.pending);
    EXPECT_EQ(s.last, "Aparelho 1: desconectou antes de terminar");
    coordinator.connected(deviceKey(2), "d", T + 6);
    EXPECT_EQ(coordinator.snapshot(T + 6).attempts, 2);
    coordinator.disconnected();

    // With no request pending, closing sends nothing and does not overwrite the line about the
    // device that left.
    EXPECT_EQ(coordinator.close(T + 7, "o pareamento foi fechado no computador"), Output::none());
    EXPECT_EQ(coordinator.snapshot(T + 7).last, "d: desconectou antes de terminar")
        << "an earlier line stays";
    // Opening clears the last line. The close that follows then has no earlier line to keep, so
    // its own reason is recorded.
    coordinator.open(T + 8);
    EXPECT_FALSE(coordinator.snapshot(T + 8).last);
    coordinator.close(T + 9, "o pareamento foi fechado no computador");
    EXPECT_EQ(coordinator.snapshot(T + 9).last, "o pareamento foi fechado no computador");
    // Owner decisions that arrive with nothing pending are ignored: they give an empty output, not
    // an error.
    EXPECT_EQ(coordinator.reject(T + 9), Output::none());
    EXPECT_EQ(coordinator.approve({}, Terms{}, std::nullopt, T + 9), Output::none());
}

TEST_F(PairingCoordinatorTest, NamesAreCleanedOnArrival) {
    coordinator.open(T);
    // The name comes from the device and is shown to the owner, so control characters are removed
    // and the blanks around it trimmed.
    coordinator.connected(deviceKey(1), "  \tiPhone\x07 de Ana\n", T);
    EXPECT_EQ(coordinator.snapshot(T).pending->name, "iPhone de Ana");
    // Nothing is left after cleaning, so a generic name takes its place and the owner never sees
    // an empty one.
    coordinator.connected(deviceKey(1), "\n \x01", T);
    EXPECT_EQ(coordinator.snapshot(T).pending->name, "Aparelho");
}

TEST_F(PairingCoordinatorTest, InviteTermsAreClamped) {
    // The lifetime is held between 60 and 604800 seconds, which is seven days, and the sessions
    // between 1 and 10. Values inside those ranges pass unchanged.
    EXPECT_EQ(Terms::invite(0, 0), (Terms{AccessProfile::guest, 60, 1}));
    EXPECT_EQ(Terms::invite(10'000'000, 50), (Terms{AccessProfile::guest, 604'800, 10}));
    EXPECT_EQ(Terms::invite(3600, 3), (Terms{AccessProfile::guest, 3600, 3}));
    EXPECT_TRUE(Terms::invite(3600, 3).isInvite());
    EXPECT_FALSE(Terms::unlimited().isInvite());
}

// ---------------------------------------------------------------------------------------------
// QR flow

TEST_F(PairingCoordinatorTest, QRPairingGrantsTheOfferNarrowedByWhatTheDeviceAsks) {
    // A device gets what was both offered and asked for, plus the screen. In the first row file
    // transfer was asked for but not offered, so it drops out. In the last row the shell was
    // offered and asked for and still is not granted, and unknown names do not fail the pairing.
    struct Case {
        HostCapabilitySet offered;
        std::vector<std::string> asked;
        std::vector<C> stored;
        std::optional<AccessProfile> profile;
    } cases[] = {
        {{C::viewScreen, C::controlInput},
         names({C::controlInput, C::fileTransfer}),
         {C::viewScreen, C::controlInput},
         std::nullopt},
        {{C::viewScreen, C::controlInput}, {}, {C::viewScreen}, AccessProfile::viewOnly},
        {{C::viewScreen, C::controlInput},
         names({C::viewScreen}),
         {C::viewScreen},
         AccessProfile::viewOnly},
        {{C::viewScreen, C::agentsShell, C::clipboard},
         {"agents_shell", "clipboard", "nonsense", "CLIPBOARD"},
         {C::viewScreen, C::clipboard},
         std::nullopt},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(n);
        // The first half of the pair is the output for a request that the new window replaces.
        // Each earlier round has finished, so here it is empty.
        auto [opened, invite] = coordinator.openQR(c.offered, Terms{}, T);
        EXPECT_EQ(opened, Output::none());
        EXPECT_EQ(invite.expires, T + 120);
        EXPECT_TRUE(coordinator.snapshot(T).qr);
        // Terms without a guest profile need no separate approval: presenting the right token
        // completes the pairing in one step.
        Output done = presentQR(++n, invite.token, c.asked);
        ASSERT_TRUE(done.paired);
        EXPECT_TRUE(done.close);
        EXPECT_EQ(done.paired->capabilities, c.stored);
        EXPECT_EQ(done.paired->profile, c.profile);
        EXPECT_EQ(sentStatus(done).first, VXPairingState::approved);
        auto s = coordinator.snapshot(T + 1);
        // A completed pairing uses up the window and its QR together, so every round has to call
        // openQR() again.
        EXPECT_FALSE(s.open);
        EXPECT_FALSE(s.qr);
        EXPECT_EQ(s.last, "Aparelho " + std::to_string(n) + " pareado pelo QR");
    }
}

TEST_F(PairingCoordinatorTest, QRTokensThatDoNotMatchAreRefused) {
    const std::string stale = "o QR não confere com o que está na tela do computador; gere outro";
    coordinator.open(T);
    // This window was opened without a QR, so the message says that none is open instead of
    // calling the token stale.
    EXPECT_EQ(presentQR(1, kToken, {}),
              refusal(VXPairingState::failed, "não há QR de pareamento aberto no computador"));

    auto first = coordinator.openQR({C::viewScreen}, Terms{}, T).second;
    auto second = coordinator.openQR({C::viewScreen}, Terms{}, T).second;
    ASSERT_NE(first.token, second.token);
    EXPECT_EQ(presentQR(1, first.token, {}), refusal(VXPairingState::failed, stale))
        << "a new QR makes the old token worthless";
    // One token lacks the last byte and the other has one too many. A matching beginning is not
    // enough; the lengths must agree too.
    Bytes shorter(second.token.begin(), second.token.end() - 1);
    Bytes longer = second.token;
    longer.push_back(0);
    EXPECT_EQ(presentQR(1, shorter, {}), refusal(VXPairingState::failed, stale));
    EXPECT_EQ(presentQR(1, longer, {}), refusal(VXPairingState::failed, stale));
    EXPECT_TRUE(coordinator.snapshot(T + 1).open) << "the window stays open after a refusal";
    EXPECT_EQ(coordinator.snapshot(T + 1).last, "Aparelho 1: " + stale);

    // This is the fifth connection in the test, still within the limit, so the refusal that
    // follows is about the order of steps and not the count.
    EXPECT_EQ(coordinator.connected(deviceKey(2), "d", T + 2), Output::none());
    // The commit binds this connection to the code flow. After that even the current token is out
    // of order.
    coordinator.handle(VXPairingStep::commit(filled(1)), T + 2);
    EXPECT_EQ(sentStatus(coordinator.handle(VXPairingStep::qr(second.token, {}), T + 2)).second,
              "passo do pareamento fora de ordem")
        << "a QR step after a commit";

    coordinator.close(T + 3, "o pareamento foi fechado no computador");
    EXPECT_EQ(coordinator.connected(deviceKey(3), "d", T + 3),
              refusal(VXPairingState::expired, "a janela de pareamento está fechada"));
}

TEST_F(PairingCoordinatorTest, GuestInvitationWaitsForTheOwner) {
    const Terms guest = Terms::invite(3600, 2);
    auto invite = coordinator.openQR({C::viewScreen, C::controlInput}, guest, T).second;
    Output held = presentQR(1, invite.token, names({C::controlInput}));
    // The right token is not enough for a guest: the connection stays open, no record is made, and
    // the device is told to wait for approve().
    EXPECT_EQ(held,
              (Output{{status(VXPairingState::awaitingHost, "esperando o computador permitir")},
                      false,
                      std::nullopt}));
    auto s = coordinator.snapshot(T + 2);
    EXPECT_TRUE(s.qr) << "the invitation stays while the request is held";
    // A held invitation has no code to compare, so the request shows the device's fingerprint and
    // the capabilities that the owner may allow.
    EXPECT_EQ(*s.pending, (Coordinator::Pending{"Aparelho 1",
                                                shortOf(1),
                                                std::nullopt,
                                                false,
                                                false,
                                                true,
                                                {C::viewScreen, C::controlInput}}));

    // Naming another device is a mismatch returned to the owner's side. Nothing is sent to the
    // waiting device, and its request stays.
    EXPECT_EQ(coordinator.approve({C::controlInput}, Terms{}, shortOf(2), T + 3),
              std::unexpected(Mismatch::device));
    EXPECT_TRUE(coordinator.snapshot(T + 3).pending);

    // The expected fingerprint is compared without regard to case, so one typed in small letters
    // still matches.
    std::string lower = shortOf(1);
    for (char& ch : lower)
        ch = char(std::tolower(ch));
    Output done = coordinator.approve({}, Terms{}, lower, T + 3).value();
    ASSERT_TRUE(done.paired);
    EXPECT_EQ(done.paired->capabilities, std::vector<C>{C::viewScreen})
        << "an empty approval keeps only the screen";
    // The approval passed empty terms, yet the record follows those of the invitation: guest, two
    // sessions, one hour.
    EXPECT_EQ(done.paired->profile, AccessProfile::guest);
    EXPECT_EQ(done.paired->sessionLimit, 2);
    // The hour runs from the approval at T + 3, not from the moment the QR was made, so time spent
    // waiting does not shorten the guest's access.
    EXPECT_EQ(done.paired->expiresAt, int64_t(T + 3) + 3600);
    const auto& sent = *done.send.at(0).as<VXPairingStatus>();
    EXPECT_EQ(sent.profile, "guest");
    EXPECT_EQ(sent.sessions, 2u);
    EXPECT_EQ(sent.accessExpiresUnix, uint64_t(T + 3) + 3600);
    EXPECT_EQ(coordinator.snapshot(T + 3).last, "Aparelho 1 entrou com o convite");
}

TEST_F(PairingCoordinatorTest, HeldInvitationRefusesStepsAndLapses) {
    auto invite = coordinator.openQR({C::viewScreen}, Terms::invite(600, 1), T).second;
    presentQR(1, invite.token, {});
    // Confirming belongs to the code flow. Sent while an invitation is held, it is out of order
    // and ends the request.
    EXPECT_EQ(coordinator.handle(VXPairingStep::confirm(true), T + 2),
              refusal(VXPairingState::failed, "passo do pareamento fora de ordem"));

    // The refusal ended the first request only, so the same invitation still serves a second
    // device.
    presentQR(2, invite.token, {});
    // Approving at the deadline is no mismatch. It gives an ordinary output that tells the waiting
    // device that time ran out, and the invitation goes with the window.
    EXPECT_EQ(coordinator.approve({C::viewScreen}, Terms{}, std::nullopt, T + 120),
              refusal(VXPairingState::expired,
                      "o tempo do pareamento acabou; abra de novo no computador"));
    EXPECT_FALSE(coordinator.snapshot(T + 120).qr);
}

TEST_F(PairingCoordinatorTest, ACodePairingDuringAQRWindowDropsTheInvitation) {
    auto invite = coordinator.openQR({C::viewScreen}, Terms{}, T).second;
    ASSERT_NO_FATAL_FAILURE(toComparing(1));
    // Running the code flow leaves the QR on offer; only the completed pairing below takes it
    // away.
    EXPECT_TRUE(coordinator.snapshot(T + 1).qr);
    coordinator.approve({}, Terms{}, std::nullopt, T + 2);
    ASSERT_TRUE(coordinator.handle(VXPairingStep::confirm(true), T + 2).paired);
    coordinator.open(T + 3);
    // The new window has no QR, so the old token meets the message for that case and not the one
    // for a stale token.
    EXPECT_EQ(sentStatus(presentQR(2, invite.token, {}, T + 4)).second,
              "não há QR de pareamento aberto no computador");
}

// ---------------------------------------------------------------------------------------------
// The owner's approval is bound to the request the owner was shown.

TEST_F(PairingCoordinatorTest, ApprovingTheFirstCodeAfterAnotherDeviceTookOverChangesNothing) {
    coordinator.open(T);
    ASSERT_NO_FATAL_FAILURE(toComparing(1));
    // Stands for what the owner read on the screen. The approvals below carry this code or this
    // device, although the request has changed since.
    const auto seen = coordinator.snapshot(T + 1).pending.value();
    ASSERT_EQ(seen.code, VXPairing::display(codeOf(1)));

    // Device 2 connects after the owner looked and reaches the comparison with its own code.
    ASSERT_NO_FATAL_FAILURE(toComparing(2, T + 2));
    // Codes have only six digits, so two devices could share one. The test proves nothing unless
    // these two differ.
    ASSERT_NE(codeOf(1), codeOf(2));
    // Device 2 has already confirmed, so an approval accepted by mistake would pair it at once and
    // show up in the registry check.
    coordinator.handle(VXPairingStep::confirm(true), T + 2);
    const auto before = coordinator.snapshot(T + 3);

    EXPECT_EQ(coordinator.approve({C::controlInput}, Terms{}, std::nullopt, T + 3, seen.code),
              std::unexpected(Mismatch::code));
    // Taken at the same time as the earlier snapshot, so the seconds left agree and any difference
    // would be a real change of state.
    EXPECT_EQ(coordinator.snapshot(T + 3), before) << "nothing changed";
    EXPECT_TRUE(registry->all().empty());
    EXPECT_EQ(coordinator.approve({C::controlInput}, Terms{}, seen.device, T + 3),
              std::unexpected(Mismatch::device))
        << "the device is bound too";

    // The code the owner now sees, written with a dash, pairs device 2.
    const std::string now = codeOf(2).substr(0, 3) + "-" + codeOf(2).substr(3);
    // Separators do not count when codes are compared: the snapshot shows a space, the owner types
    // a dash, and the digits decide.
    auto done = coordinator.approve({C::controlInput}, Terms{}, std::nullopt, T + 3, now);
    ASSERT_TRUE(done && done->paired);
    EXPECT_EQ(done->paired->id, test::deviceID(2));
}

TEST_F(PairingCoordinatorTest, AnExpectedCodeNeedsARequestWithACode) {
    auto invite = coordinator.openQR({C::viewScreen}, Terms::invite(600, 1), T).second;
    presentQR(1, invite.token, {});
    // An expected code cannot be met by a request that has none. It counts as a mismatch rather
    // than being ignored, and the invitation stays held.
    EXPECT_EQ(coordinator.approve({}, Terms{}, std::nullopt, T + 2, "123 456"),
              std::unexpected(Mismatch::code));
    EXPECT_TRUE(coordinator.snapshot(T + 2).pending);
}

TEST_F(PairingCoordinatorTest, ApprovingTheFirstInvitedDeviceAfterItWasReplacedChangesNothing) {
    auto invite =
        coordinator.openQR({C::viewScreen, C::controlInput}, Terms::invite(600, 1), T).second;
    presentQR(1, invite.token, names({C::controlInput}));
    // The owner's view before the change. An invitation has no code, so the fingerprint is what
    // ties an approval to this device.
    const std::string first = coordinator.snapshot(T + 1).pending->device;

    // A second connection with the same token replaces the held request.
    EXPECT_EQ(sentStatus(presentQR(2, invite.token, {}, T + 2)).first,
              VXPairingState::awaitingHost);
    const auto before = coordinator.snapshot(T + 3);
    EXPECT_EQ(before.pending->device, shortOf(2));

    // The approval names device 1 while device 2 is held. Without this check the owner's yes would
    // let in a device that the owner never saw.
    EXPECT_EQ(coordinator.approve({C::controlInput}, Terms{}, first, T + 3),
              std::unexpected(Mismatch::device));
    EXPECT_EQ(coordinator.snapshot(T + 3), before);
    EXPECT_TRUE(registry->all().empty());
}

} // namespace
} // namespace vx
