#include "VXLink/VXPeerIdentity.h"

#include <gtest/gtest.h>

#include "VXLink/VXDenial.h"
#include "VXLink/VXDeviceKey.h"
#include "base/Hex.h"

namespace vx {
namespace {

TEST(VXDenial, ElevenReasonsWithTheirRawValuesAndMessages) {
    struct Case {
        VXDenial denial;
        const char* raw;
        const char* message;
    } cases[] = {
        {VXDenial::deviceUnknown, "device_unknown",
         "Este Mac não reconhece mais este aparelho (acesso revogado ou pareamento apagado). "
         "Pareie de novo."},
        {VXDenial::pairingClosed, "pairing_closed",
         "O pareamento não está aberto no Mac. No Suvo Host, escolha Parear por QR… ou Com "
         "código… (ou rode vx-host-proto pair) e tente de novo."},
        {VXDenial::pairingScope, "pairing_scope",
         "Pareamento só pela rede local ou pela sua tailnet."},
        {VXDenial::token, "token", "O Mac recusou o token."},
        {VXDenial::pairingRequired, "pairing_required",
         "Este Mac só aceita aparelhos pareados. Pareie este aparelho."},
        {VXDenial::invalid, "invalid", "O Mac recusou a credencial deste aparelho."},
        {VXDenial::replaced, "replaced", "Outro aparelho conectou a este Mac e assumiu a sessão."},
        {VXDenial::throttled, "throttled",
         "Tentativas demais com token errado. O Mac só volta a conferir daqui a pouco; espere e "
         "tente de novo."},
        {VXDenial::expired, "expired",
         "O acesso deste aparelho a este Mac venceu. Peça um convite novo ou pareie de novo."},
        {VXDenial::sessionsUsed, "sessions_used",
         "Este aparelho já usou as sessões que o Mac permitiu. Peça um convite novo."},
        {VXDenial::closedByHost, "closed_by_host",
         "O Mac encerrou esta sessão pelo Suvo Host. Para voltar, conecte de novo."},
    };
    int order = 0;
    for (const Case& c : cases) {
        EXPECT_EQ(int(c.denial), order++) << c.raw;
        EXPECT_EQ(rawValue(c.denial), c.raw);
        EXPECT_EQ(vxDenial(c.raw), c.denial);
        EXPECT_EQ(message(c.denial), c.message) << c.raw;
    }
    EXPECT_EQ(order, 11);
    // The two ellipses are U+2026 (E2 80 A6), not three dots.
    std::string_view closed = message(VXDenial::pairingClosed);
    EXPECT_EQ(closed.find("..."), std::string_view::npos);
    EXPECT_NE(closed.find("QR\xE2\x80\xA6 ou Com código\xE2\x80\xA6 ("), std::string_view::npos);

    for (const char* unknown : {"sessionsUsed", "", "TOKEN", "token ", "denied"})
        EXPECT_FALSE(vxDenial(unknown)) << unknown;
}

TEST(VXPeerIdentity, DeviceID) {
    for (VXPeerScope scope : {VXPeerScope::local, VXPeerScope::tailnet, VXPeerScope::other})
        EXPECT_FALSE(VXPeerIdentity::token(scope).deviceID());

    VXDeviceKey key = VXDeviceKey::generate();
    auto pairingID = VXPeerIdentity::pairing(key.publicKey, "iPad").deviceID();
    ASSERT_TRUE(pairingID);
    EXPECT_EQ(pairingID->size(), 64u);
    EXPECT_EQ(*pairingID, hex(key.fingerprint()));
    EXPECT_EQ(pairingID->find_first_not_of("0123456789abcdef"), std::string::npos);

    VXAuthorizedDevice device{*pairingID, "iPad", {"view_screen"}};
    EXPECT_EQ(VXPeerIdentity::device(device).deviceID(), pairingID);
}

TEST(VXPeerIdentity, Equality) {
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
    other[64] = 5;
    EXPECT_NE(VXPeerIdentity::pairing(key, "a"), VXPeerIdentity::pairing(other, "a"));
    EXPECT_NE(VXPeerIdentity::device(VXAuthorizedDevice{"ab", "a", {}}),
              VXPeerIdentity::pairing(key, "a"));
}

} // namespace
} // namespace vx
