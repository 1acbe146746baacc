/*
 * Checks that a pairing QR survives the trip from signed text back to a body, and that altered,
 * expired or foreign texts are refused with the right failure. The tests build a body, let make
 * sign and encode it, and pass the text to read together with the current time and a clock slack,
 * so no real clock is involved. Where a test needs a text that make would not produce, it takes
 * the encoded form apart and joins body bytes and signature again itself.
 */
#include "VXLink/VXPairingQR.h"

#include <gtest/gtest.h>

#include "VXLink/VXSelfSignedIdentity.h"
#include "VXWire/frame/Proto.h"
#include "VXWire/pairing/VXPairingQRText.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using Failure = VXPairingQRBody::Failure;

// With nothing stored to load, each call gives a new key; the test with a second signer relies on
// that.
VXSelfSignedIdentity hostIdentity() {
    auto identity = VXSelfSignedIdentity::load(std::nullopt, "vx-host");
    EXPECT_TRUE(identity);
    return *identity;
}

// The token is fresh on each call, so two bodies with equal arguments still differ; compare
// against the same object.
VXPairingQRBody bodyFor(const Bytes& hostKey, uint64_t expires) {
    return VXPairingQRBody(hostKey, "Mac de Ana", {"bonjour:Mac de Ana", "192.168.1.10"}, 47000,
                           VXPairingQR::newToken(), {"view_screen", "control_input"}, expires,
                           false, 0, 0);
}

// The identity is captured by copy, so the signer may outlive the argument.
VXPairingQR::Signer signerOf(const VXSelfSignedIdentity& identity) {
    return [identity](ByteSpan message) { return identity.sign(message); };
}

class VXPairingQRTest : public ::testing::Test {
protected:
    VXSelfSignedIdentity host = hostIdentity();
};

TEST_F(VXPairingQRTest, TheHostSignsAndTheDeviceReads) {
    VXPairingQRBody body = bodyFor(host.publicKeyX963(), 1'000'000);
    auto text = VXPairingQR::make(body, signerOf(host));
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("vxpair1:"));
    auto qr = VXPairingQR::read(*text, 999'000, 0);
    ASSERT_TRUE(qr) << int(qr.error());
    EXPECT_EQ(qr->body, body);
    EXPECT_EQ(qr->hostFingerprint(), host.fingerprint());
    // Reading leaves no trace: the same text gives an equal result a second time.
    EXPECT_EQ(VXPairingQR::read(*text, 999'000, 0), qr);
}

TEST_F(VXPairingQRTest, ExpiryCountsTheClockSlack) {
    auto text = *VXPairingQR::make(bodyFor(host.publicKeyX963(), 1'000), signerOf(host));
    // Expiry 1000 plus slack 30 makes 1030 the last accepted second; 1031 is refused.
    EXPECT_TRUE(VXPairingQR::read(text, 1'030, 30));
    EXPECT_EQ(VXPairingQR::read(text, 1'031, 30).error(), Failure::expired);
    auto noExpiry = *VXPairingQR::make(bodyFor(host.publicKeyX963(), 0), signerOf(host));
    // By the sum alone, 0 plus a slack of 1e12 would still be valid at time 0, so an expiry of 0
    // is refused as a case of its own.
    EXPECT_EQ(VXPairingQR::read(noExpiry, 0, 1e12).error(), Failure::expired);
}

TEST_F(VXPairingQRTest, ASignatureThatDoesNotHoldIsRefused) {
    VXSelfSignedIdentity other = hostIdentity();
    Bytes offCurve = host.publicKeyX963();
    // Byte 64 is the last of the 65-byte key, the low end of Y; changing it moves the point off
    // the curve.
    offCurve[64] ^= 0x01;

    // Body bytes in another field order still parse to the same body, but are not what was
    // signed.
    VXPairingQRBody body = bodyFor(host.publicKeyX963(), 5'000);
    auto decoded = *VXPairingQRText::decode(*VXPairingQR::make(body, signerOf(host)));
    ProtoWriter reordered;
    // Fields 2 and 3 trade places. The invite fields are left out because false and 0 are what an
    // absent field reads as.
    reordered.uint(1, 1);
    reordered.string(3, body.hostName);
    reordered.bytes(2, body.hostPublicKey);
    for (const auto& r : body.routes)
        reordered.string(4, r);
    reordered.uint(5, body.port);
    reordered.bytes(6, body.token);
    for (const auto& c : body.capabilities)
        reordered.string(7, c);
    reordered.uint(8, body.expiresUnix);
    // Proves that both encodings mean the same body, so the refusal below can only come from the
    // signature covering the exact bytes.
    ASSERT_EQ(VXPairingQRBody::parse(reordered.bytes()), body);

    struct Case {
        const char* what;
        std::string text;
    } cases[] = {
        {"signed by another key", *VXPairingQR::make(body, signerOf(other))},
        {"body key off the curve", *VXPairingQR::make(bodyFor(offCurve, 5'000), signerOf(host))},
        {"body bytes re-ordered", VXPairingQRText::encode(reordered.bytes(), decoded.signature)},
        {"signature not DER", VXPairingQRText::encode(decoded.bodyBytes, Bytes{0x30, 0x00})},
    };
    for (const Case& c : cases) {
        // At time 0 the expiry of 5000 lies ahead, so expiry cannot be the cause of the failure.
        auto read = VXPairingQR::read(c.text, 0, 0);
        ASSERT_FALSE(read) << c.what;
        EXPECT_EQ(read.error(), Failure::signature) << c.what;
    }
    EXPECT_EQ(VXPairingQR::read("hello", 0, 0).error(), Failure::notOurs);
}

TEST_F(VXPairingQRTest, MakeGivesNothingWhenSigningFails) {
    EXPECT_FALSE(VXPairingQR::make(bodyFor(host.publicKeyX963(), 1),
                                   [](ByteSpan) { return std::optional<Bytes>(); }));
}

TEST_F(VXPairingQRTest, OpenSSLVerifiesTheQRSignature) {
    if (!test::haveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
    test::TempDir dir;
    auto decoded = *VXPairingQRText::decode(
        *VXPairingQR::make(bodyFor(host.publicKeyX963(), 7), signerOf(host)));
    test::writeFile(dir / "pub.pem", bytesOf(*P256::publicKeyPEM(host.publicKeyX963())));
    test::writeFile(dir / "sig", decoded.signature);
    // The signature covers the result of signedMessage, so that is what OpenSSL must be given, not
    // the bare body bytes.
    test::writeFile(dir / "msg", VXPairingQRText::signedMessage(decoded.bodyBytes));
    auto q = [&](const char* f) { return test::shellQuote((dir / f).string()); };
    auto result = test::run("openssl dgst -sha256 -verify " + q("pub.pem") + " -signature " +
                            q("sig") + " " + q("msg"));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Verified OK\n");
}

TEST(VXPairingQRToken, FreshSixteenByteTokens) {
    Bytes a = VXPairingQR::newToken(), b = VXPairingQR::newToken();
    EXPECT_EQ(a.size(), 16u);
    EXPECT_NE(a, b);
}

} // namespace
} // namespace vx
