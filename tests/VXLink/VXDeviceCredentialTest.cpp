/*
 * Checks device keys and the text credentials signed with them, from encoding through parsing to
 * verification. A credential reads vxd1:dev:KEY:SIGNATURE or vxd1:pair:KEY:SIGNATURE:NAME, with
 * its pieces in base64. The signature covers a message built from the kind, the session and the
 * connection's exporter, none of which but the kind travels in the text. The tests therefore parse
 * a credential, rebuild that message and verify, changing one ingredient at a time to see the
 * check fail.
 */
#include "VXLink/VXDeviceCredentialWire.h"

#include <gtest/gtest.h>

#include "VXWire/session/VXLabels.h"
#include "base/Base64.h"
#include "base/Hex.h"
#include "base/Text.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using test::hexBytes;
using Wire = VXDeviceCredentialWire;

// Different fill bytes play the exporters of different connections.
Bytes exporterOf(uint8_t fill) {
    return Bytes(32, fill);
}

using test::repeat;

TEST(VXDeviceKey, ShortFingerprint) {
    Bytes fp = hexBytes("ABCD01234567");
    // Only the first six bytes are shown, so none of the 0x99 filling may appear in the result.
    fp.resize(32, 0x99);
    EXPECT_EQ(VXDeviceKey::shortFingerprint(fp), "ABCD-0123-4567");
    // Five bytes give ten digits, which stay ungrouped. Six bytes give twelve, split into three
    // groups of four, and both come out in capitals.
    EXPECT_EQ(VXDeviceKey::shortFingerprint(hexBytes("abcdef0123")), "ABCDEF0123");
    EXPECT_EQ(VXDeviceKey::shortFingerprint(hexBytes("abcdef012345")), "ABCD-EF01-2345");
}

TEST(VXDeviceKey, SoftwareKeySignsWhatVerifyAccepts) {
    VXDeviceKey key = VXDeviceKey::generate();
    EXPECT_FALSE(key.hardwareBacked);
    ASSERT_EQ(key.publicKey.size(), 65u);
    EXPECT_EQ(hex(key.fingerprint()), hex(VXDeviceKey::fingerprint(key.publicKey)));
    EXPECT_EQ(key.fingerprint().size(), 32u);
    auto signature = key.sign(bytesOf("m"));
    ASSERT_TRUE(signature);
    EXPECT_TRUE(VXDeviceKey::verify(key.publicKey, bytesOf("m"), *signature));
    // Byte 64 is the last of the y coordinate. Flipping its lowest bit keeps the length and the
    // tag right but takes the point off the curve.
    Bytes notAPoint = key.publicKey;
    notAPoint[64] ^= 1;
    EXPECT_FALSE(VXDeviceKey::verify(notAPoint, bytesOf("m"), *signature));
    // 0x03 marks a compressed point, which has 33 bytes, so it contradicts a key of 65 bytes.
    Bytes wrongTag = key.publicKey;
    wrongTag[0] = 0x03;
    EXPECT_FALSE(VXDeviceKey::verify(wrongTag, bytesOf("m"), *signature));
}

TEST(VXDeviceCredentialWire, MessageLayout) {
    Bytes exporter = exporterOf(0xAB);
    Bytes expected = bytesOf(std::string(VXLabels::credential) + "dev|s-1|");
    expected.insert(expected.end(), exporter.begin(), exporter.end());
    EXPECT_EQ(Wire::message(false, "s-1", exporter), expected);
    Bytes pairing = Wire::message(true, "s-1", exporter);
    // Five characters of label and five of "pair|" are compared; the rest of the layout is covered
    // by the device case above.
    EXPECT_EQ(textOf(pairing).substr(0, 5 + 5), std::string(VXLabels::credential) + "pair|");
}

// The host's check, step by step: parse, rebuild the message with the parsed kind, the flow's
// session and the connection's exporter, verify.
bool hostAccepts(std::string_view text, std::string_view session, ByteSpan exporter) {
    // A text that does not parse gives false before the key and signature are touched.
    auto parsed = Wire::parse(text);
    return parsed &&
           VXDeviceKey::verify(parsed->publicKey, Wire::message(parsed->pairing, session, exporter),
                               parsed->signature);
}

TEST(VXDeviceCredentialWire, ACredentialHoldsOnlyForItsConnectionSessionAndKind) {
    VXDeviceKey key = VXDeviceKey::generate();
    Bytes exporter = exporterOf(1);
    auto text = Wire::encode(VXClientCredential::device(key), "sess", exporter);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("vxd1:dev:"));
    auto parsed = Wire::parse(*text);
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->pairing);
    EXPECT_EQ(parsed->publicKey, key.publicKey);
    EXPECT_EQ(parsed->name, "");

    EXPECT_TRUE(hostAccepts(*text, "sess", exporter));
    EXPECT_FALSE(hostAccepts(*text, "sess", exporterOf(2))) << "another connection";
    EXPECT_FALSE(hostAccepts(*text, "sess2", exporter)) << "another session";

    // The same signature presented as a pairing request does not verify, nor the reverse.
    std::string asPairing = "vxd1:pair:" + text->substr(9) + ":" + base64Encode(bytesOf("x"));
    // Parsing has to succeed here, so that the refusal on the next line comes from the signature
    // and not from the form. The substr(9) above dropped the nine characters of "vxd1:dev:".
    ASSERT_TRUE(Wire::parse(asPairing));
    EXPECT_FALSE(hostAccepts(asPairing, "sess", exporter));
    auto pairing = Wire::encode(VXClientCredential::pairing(key, "iPad"), "sess", exporter);
    ASSERT_TRUE(pairing);
    EXPECT_TRUE(hostAccepts(*pairing, "sess", exporter));
    // Ten characters are "vxd1:pair:". Base64 contains no colon, so the last colon is the one
    // before the name, and cutting there leaves KEY:SIGNATURE.
    std::string pieces = pairing->substr(10);
    std::string asDevice = "vxd1:dev:" + pieces.substr(0, pieces.rfind(':'));
    ASSERT_TRUE(Wire::parse(asDevice));
    EXPECT_FALSE(hostAccepts(asDevice, "sess", exporter));
}

TEST(VXDeviceCredentialWire, EncodeRefusesTokensAndKeysThatCannotSign) {
    VXDeviceKey key = VXDeviceKey::generate();
    EXPECT_FALSE(Wire::encode(VXClientCredential::token("t"), "s", exporterOf(0)));
    // The public key is a good one and only the signing function returns nothing, so encode can
    // fail for no other reason than the missing signature.
    VXDeviceKey broken(key.publicKey, false, [](ByteSpan) { return std::optional<Bytes>(); });
    EXPECT_FALSE(Wire::encode(VXClientCredential::device(broken), "s", exporterOf(0)));
    EXPECT_TRUE(VXClientCredential::pairing(key, "n").isPairing());
    EXPECT_FALSE(VXClientCredential::device(key).isPairing());
    EXPECT_FALSE(VXClientCredential::token("t").isPairing());
}

TEST(VXDeviceCredentialWire, PairingNamesAreCutToSixtyFourCharacters) {
    VXDeviceKey key = VXDeviceKey::generate();
    std::string accented = "e\u0301"; // one character of two code points
    // The cut counts characters as a reader sees them. Of 70 accented letters 64 remain, which are
    // 128 code points and 192 bytes; counting code points would leave only 32 letters.
    auto text =
        Wire::encode(VXClientCredential::pairing(key, repeat(accented, 70)), "s", exporterOf(0));
    ASSERT_TRUE(text);
    auto parsed = Wire::parse(*text);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(parsed->pairing);
    EXPECT_EQ(parsed->name, repeat(accented, 64));
}

TEST(VXDeviceCredentialWire, ParseLimits) {
    Bytes key = VXDeviceKey::generate().publicKey;
    std::string k = base64Encode(key);
    // Parse checks the length of the signature, 1 to 80 bytes, and not its content, so filler
    // bytes are enough for the table below.
    std::string s = base64Encode(Bytes(71, 0x30));
    std::string n = base64Encode(bytesOf("iPhone"));
    // The longest well-formed pair credential within 1024 bytes, and the next longer one (base64
    // pieces grow in steps of 4, so no well-formed credential has exactly 1025 bytes).
    std::string sig80 = base64Encode(Bytes(80, 0x30));
    auto pairWithNameBytes = [&](size_t nameBytes) {
        return "vxd1:pair:" + k + ":" + sig80 + ":" + base64Encode(Bytes(nameBytes, 'a'));
    };
    // The prefix takes 10 characters, the key 88, the signature 108 and the two colons 2, together
    // 208. A name of 612 bytes adds 816 and reaches 1024; three bytes more add another 4
    // characters.
    std::string longest = pairWithNameBytes(612);
    std::string tooLong = pairWithNameBytes(615);
    ASSERT_EQ(longest.size(), 1024u);
    ASSERT_EQ(tooLong.size(), 1028u);

    struct Case {
        const char* what;
        std::string text;
        // Tells only whether parse returns a value. The 65-byte key with a wrong first byte is
        // accepted here and left for verify to refuse.
        bool accepted;
    } cases[] = {
        {"dev", "vxd1:dev:" + k + ":" + s, true},
        {"pair", "vxd1:pair:" + k + ":" + s + ":" + n, true},
        {"pair with an empty name", "vxd1:pair:" + k + ":" + s + ":", true},
        {"dev with a colon more", "vxd1:dev:" + k + ":" + s + ":", false},
        {"dev with a name", "vxd1:dev:" + k + ":" + s + ":" + n, false},
        {"pair without the name field", "vxd1:pair:" + k + ":" + s, false},
        {"pair with a field more", "vxd1:pair:" + k + ":" + s + ":" + n + ":", false},
        {"kind in capitals", "vxd1:DEV:" + k + ":" + s, false},
        {"unknown kind", "vxd1:devx:" + k + ":" + s, false},
        {"prefix in capitals", "VXD1:dev:" + k + ":" + s, false},
        {"leading space", " vxd1:dev:" + k + ":" + s, false},
        {"trailing newline", "vxd1:dev:" + k + ":" + s + "\n", false},
        {"two pieces", "vxd1:dev:" + k, false},
        {"key of 64 bytes", "vxd1:dev:" + base64Encode(Bytes(64, 4)) + ":" + s, false},
        {"key of 66 bytes", "vxd1:dev:" + base64Encode(Bytes(66, 4)) + ":" + s, false},
        {"key of 65 bytes not starting 0x04 (verify refuses it)",
         "vxd1:dev:" + base64Encode(Bytes(65, 2)) + ":" + s, true},
        {"key without padding", "vxd1:dev:" + k.substr(0, k.size() - 1) + ":" + s, false},
        {"empty signature", "vxd1:dev:" + k + ":", false},
        {"signature of 1 byte", "vxd1:dev:" + k + ":" + base64Encode(Bytes(1, 1)), true},
        {"signature of 80 bytes", "vxd1:dev:" + k + ":" + sig80, true},
        {"signature of 81 bytes", "vxd1:dev:" + k + ":" + base64Encode(Bytes(81, 1)), false},
        {"signature in base64url", "vxd1:dev:" + k + ":" + base64Encode(Bytes(3, 0xFB)) + "-",
         false},
        {"name that is not UTF-8",
         "vxd1:pair:" + k + ":" + s + ":" + base64Encode(hexBytes("6180ff")), false},
        {"1024 bytes", longest, true},
        {"1028 bytes", tooLong, false},
        {"empty", "", false},
    };
    // The description is printed on failure, because the texts are too long to tell apart.
    for (const Case& c : cases)
        EXPECT_EQ(Wire::parse(c.text).has_value(), c.accepted) << c.what;

    // Encode already shortens names, so this text is put together by hand to show that parse cuts
    // them as well, whatever the sender did.
    auto longName =
        Wire::parse("vxd1:pair:" + k + ":" + s + ":" + base64Encode(bytesOf(repeat("é", 70))));
    ASSERT_TRUE(longName);
    EXPECT_EQ(longName->name, repeat("é", 64));
    // The name of 612 bytes fits the limit on the whole text and is still cut to 64 characters.
    EXPECT_EQ(Wire::parse(longest)->name, std::string(64, 'a'));
}

// An outside verifier accepts the credential signature over the message we rebuild.
TEST(VXDeviceCredentialWire, OpenSSLVerifiesTheCredentialSignature) {
    // The check needs the command-line tool, so a machine without it skips the test and does not
    // fail it.
    if (!test::haveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
    test::TempDir dir;
    VXDeviceKey key = VXDeviceKey::generate();
    Bytes exporter = exporterOf(0x5A);
    auto text = Wire::encode(VXClientCredential::pairing(key, "iPhone de Ana"), "sess#x", exporter);
    ASSERT_TRUE(text);
    auto parsed = Wire::parse(*text);
    ASSERT_TRUE(parsed);
    test::writeFile(dir / "pub.pem", bytesOf(*P256::publicKeyPEM(parsed->publicKey)));
    test::writeFile(dir / "sig", parsed->signature);
    // The message is written unhashed because openssl applies SHA-256 itself. Its first argument
    // is true to match the pairing credential encoded above; the device kind would give other
    // bytes and fail.
    test::writeFile(dir / "msg", Wire::message(true, "sess#x", exporter));
    auto q = [&](const char* f) { return test::shellQuote((dir / f).string()); };
    auto result = test::run("openssl dgst -sha256 -verify " + q("pub.pem") + " -signature " +
                            q("sig") + " " + q("msg"));
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "Verified OK\n");
}

} // namespace
} // namespace vx
