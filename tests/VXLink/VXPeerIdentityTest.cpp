/*
 * Checks the reasons for refusing a peer and the identities a peer can have. A reason converts to
 * a raw text and back, and to a message. An identity is made from a token's scope, an authorized
 * device, or a pairing key with a name, and the tests compare such values and read their device
 * ids.
 */
#include "VXLink/VXPeerIdentity.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "VXLink/VXDenial.h"
#include "VXLink/VXDeviceKey.h"
#include "base/Hex.h"

namespace vx {
namespace {

// The texts themselves are the table's; what can go wrong around it is checked here.
TEST(VXDenial, EachReasonReadsBackFromItsRawValueAndStrangeTextsAreRefused) {
    // Sets drop duplicates, so eleven entries in each show that no two reasons share a raw text or
    // a message. A reason added to the list below raises both counts.
    std::set<std::string_view> raws, messages;
    for (VXDenial denial :
         {VXDenial::deviceUnknown, VXDenial::pairingClosed, VXDenial::pairingScope, VXDenial::token,
          VXDenial::pairingRequired, VXDenial::invalid, VXDenial::replaced, VXDenial::throttled,
          VXDenial::expired, VXDenial::sessionsUsed, VXDenial::closedByHost}) {
        const std::string_view raw = rawValue(denial);
        EXPECT_EQ(vxDenial(raw), denial) << raw;
        raws.insert(raw);
        messages.insert(message(denial));
    }
    EXPECT_EQ(raws.size(), 11u);
    EXPECT_EQ(messages.size(), 11u);
    // The two ellipses are U+2026 (E2 80 A6), not three dots.
    std::string_view closed = message(VXDenial::pairingClosed);
    EXPECT_EQ(closed.find("..."), std::string_view::npos);
    // A hex escape runs on while hex digits follow. The space after each \xA6 ends it; a letter
    // from a to f there would be read as part of the escape.
    EXPECT_NE(closed.find("QR\xE2\x80\xA6 ou Com código\xE2\x80\xA6 ("), std::string_view::npos);

    // Matching is exact, including case and trailing spaces, and the C++ name "sessionsUsed" is
    // not the raw text of that reason.
    for (const char* unknown : {"sessionsUsed", "", "TOKEN", "token ", "denied"})
        EXPECT_FALSE(vxDenial(unknown)) << unknown;
}

TEST(VXPeerIdentity, DeviceID) {
    for (VXPeerScope scope : {VXPeerScope::local, VXPeerScope::tailnet, VXPeerScope::other})
        EXPECT_FALSE(VXPeerIdentity::token(scope).deviceID());

    VXDeviceKey key = VXDeviceKey::generate();
    auto pairingID = VXPeerIdentity::pairing(key.publicKey, "iPad").deviceID();
    // The lines below dereference the id, so the test has to stop here if there is none.
    ASSERT_TRUE(pairingID);
    // Two hex digits per byte make 64 from a 32-byte fingerprint.
    EXPECT_EQ(pairingID->size(), 64u);
    EXPECT_EQ(*pairingID, hex(key.fingerprint()));
    EXPECT_EQ(pairingID->find_first_not_of("0123456789abcdef"), std::string::npos);

    VXAuthorizedDevice device{*pairingID, "iPad", {"view_screen"}};
    EXPECT_EQ(VXPeerIdentity::device(device).deviceID(), pairingID);
}

TEST(VXPeerIdentity, Equality) {
    // The three devices share id and name, so only their permissions can make them differ; the
    // order in which those are listed does not count.
    VXAuthorizedDevice viewer{"ab", "iPad", {"view_screen"}};
    VXAuthorizedDevice controller{"ab", "iPad", {"view_screen", "control_input"}};
    VXAuthorizedDevice sameSet{"ab", "iPad", {"control_input", "view_screen"}};
    EXPECT_NE(VXPeerIdentity::device(viewer), VXPeerIdentity::device(controller));
    EXPECT_EQ(VXPeerIdentity::device(controller), VXPeerIdentity::device(sameSet));
    EXPECT_NE(VXPeerIdentity::token(VXPeerScope::local), VXPeerIdentity::token(VXPeerScope::other));
    EXPECT_EQ(VXPeerIdentity::token(VXPeerScope::tailnet),
              VXPeerIdentity::token(VXPeerScope::tailnet));
    Bytes key(65, 4);
    EXPECT_EQ(VXPeerIdentity::pairing(key, "a"), VXPeerIdentity::pairing(key, "a"));
    EXPECT_NE(VXPeerIdentity::pairing(key, "a"), VXPeerIdentity::pairing(key, "b"));
    Bytes other = key;
    // Only the last of the 65 bytes changes, from 4 to 5, so a comparison that stopped early would
    // miss it.
    other[64] = 5;
    EXPECT_NE(VXPeerIdentity::pairing(key, "a"), VXPeerIdentity::pairing(other, "a"));
    EXPECT_NE(VXPeerIdentity::device(VXAuthorizedDevice{"ab", "a", {}}),
              VXPeerIdentity::pairing(key, "a"));
}

} // namespace
} // namespace vx
