/*
 * Exercises the pairing text carried by a QR code, from the single body fields up to a drawn and
 * scanned image. A body is written as protobuf, wrapped with its signature in an envelope, and the
 * envelope goes base64url-encoded behind the "vxpair1:" prefix; decoding walks the same layers
 * backwards and names the first failure it meets. The tests start from one valid body and change a
 * single thing, or write protobuf by hand where the encoder could not produce the input.
 * Signatures are filler bytes throughout, so what is tested is their length and carriage, not
 * their cryptographic validity. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "VXWire/frame/Proto.h"
#include "VXWire/pairing/VXPairingQRText.h"
#include "base/Text.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using Failure = VXPairingQRBody::Failure;
using Limits = VXPairingQRBody::Limits;

// The defaults give the only shape the tests below expect to be accepted: 65 bytes starting with
// 0x04. The rest is filler with no key pair behind it, so a parser that also checked the key
// mathematically would need a real key here.
Bytes hostKey(uint8_t first = 0x04, size_t size = 65) {
    Bytes key(size, 0xA5);
    // Guards size 0, where there is no first byte to overwrite.
    if (size > 0) key[0] = first;
    return key;
}

// Baseline that the other tests mutate. It must stay valid as it is, keep at least two routes and
// one capability, since cases below index routes[1] and capabilities[0], and stay a plain body,
// because an invitation with 0 seconds and 0 sessions is refused.
VXPairingQRBody validBody() {
    return VXPairingQRBody(hostKey(), "Mac de Ana", {"bonjour:Mac de Ana", "192.168.1.20"}, 7443,
                           Bytes(16, 0x3C), {"view_screen", "control_input"}, 1'700'000'000, false,
                           0, 0);
}

// Repeats one byte, so two signatures of the same length are equal and tests can rebuild the
// expected value instead of keeping it.
Bytes signature(size_t n = 71) {
    Bytes s(n, 0x30);
    return s;
}

// The default signature is a temporary that lives until the end of the full expression making the
// call. That is enough here because the result is an owned string; the span itself must not be
// kept.
std::string textOfBody(ByteSpan body, ByteSpan sig = signature()) {
    return VXPairingQRText::encode(body, sig);
}

/// The QR text of raw envelope bytes.
std::string textOfEnvelope(ByteSpan envelope) {
    return std::string(VXPairingQRText::prefix) + VXPairingQRText::base64urlEncode(envelope);
}

// Lets a test choose field order, repetition and wire types that encoded() would not give. The
// bytes go straight to parse, so envelope and base64 rules play no part.
std::expected<VXPairingQRBody, Failure> parseBuilt(const std::function<void(ProtoWriter&)>& fill) {
    ProtoWriter w;
    fill(w);
    return VXPairingQRBody::parse(w.bytes());
}

/// A valid body whose QR text is exactly `Limits::maxText` bytes long.
std::pair<VXPairingQRBody, std::string> maximalText() {
    // Makes the body an invitation at its upper limits, so the longest text also has to pass the
    // stricter invitation checks when decoded.
    VXPairingQRBody body = validBody();
    body.invite = true;
    body.accessSeconds = Limits::maxInviteAccessSeconds;
    body.sessions = Limits::maxInviteSessions;
    body.hostName = std::string(64, 'h');
    const auto baseRoutes = body.routes;
    // Stops one short of maxRoutes to leave room for the route of varying length pushed below.
    for (size_t full = 0; baseRoutes.size() + full < Limits::maxRoutes; ++full) {
        // Searches rather than computes, since the length prefixes grow with the data and
        // base64url turns 3 bytes into 4 characters. For 2048 characters, 8 are prefix and 2040
        // encode 1530 envelope bytes. With a 72-byte signature that leaves a 1453-byte body,
        // reached with four full 255-byte routes and one of 186 bytes after the two base routes.
        for (size_t n = 1; n <= Limits::maxRouteBytes; ++n) {
            body.routes = baseRoutes;
            body.routes.resize(baseRoutes.size() + full, std::string(Limits::maxRouteBytes, 'r'));
            body.routes.push_back(std::string(n, 'y'));
            std::string text = textOfBody(body.encoded(), signature(72));
            if (text.size() == Limits::maxText) return {body, text};
        }
    }
    // The fatal gtest macros need a function returning void, so this records the failure and
    // returns an empty pair; callers then stop at their own ASSERT on the text size.
    ADD_FAILURE() << "no body gives a text of exactly the maximum";
    return {};
}

TEST(VXPairingQR, EncodeThenDecodeGivesBackBodyAndSignature) {
    // Empty name, no capabilities and zero numbers are left out of the encoding, so equality after
    // decoding shows that absent fields come back as their empty values.
    VXPairingQRBody minimal(hostKey(), "", {"h"}, 1, Bytes(16, 0), {}, 0, false, 0, 0);
    VXPairingQRBody invitation = validBody();
    invitation.invite = true;
    invitation.accessSeconds = 3600;
    invitation.sessions = 1;
    invitation.hostName = "Estação 💻 do João";
    // Every field at its extreme that still leaves the text within its 2048 bytes.
    VXPairingQRBody large(hostKey(), std::string(128, 'n'),
                          std::vector<std::string>(2, std::string(255, 'r')), 65535,
                          Bytes(16, 0xFF), std::vector<std::string>(16, std::string(20, 'c')),
                          UINT64_MAX, false, UINT32_MAX, UINT32_MAX);

    for (const auto& body : {minimal, validBody(), invitation, large}) {
        // Lengths at both ends of the accepted range, plus the 72 bytes used for the longest text.
        for (size_t sigBytes : {size_t(1), size_t(72), Limits::maxSignatureBytes}) {
            Bytes bodyBytes = body.encoded();
            auto decoded = VXPairingQRText::decode(textOfBody(bodyBytes, signature(sigBytes)));
            ASSERT_TRUE(decoded) << message(decoded.error());
            EXPECT_EQ(decoded->bodyBytes, bodyBytes);
            EXPECT_EQ(decoded->body, body);
            EXPECT_EQ(decoded->signature, signature(sigBytes));
        }
    }
}

TEST(VXPairingQR, BodyEncodingIsFieldOrderWithEmptyValuesLeftOut) {
    VXPairingQRBody body(hostKey(), "", {"h"}, 443, Bytes(16, 0x01), {}, 0, true, 60, 2);
    // Each tag byte is the field number times 8 plus the wire type. 08 01 is field 1 with the
    // value 1; 12 41 is field 2 holding 0x41 = 65 bytes, the key appended next.
    Bytes want = test::hexBytes("08 01 12 41");
    want.insert(want.end(), body.hostPublicKey.begin(), body.hostPublicKey.end());
    // Field 4 holds the one byte "h". Field 5 holds 443 as a varint: 0xBB carries the low seven
    // bits, 59, and 0x03 adds 3 * 128. Field 6 announces 16 bytes. Field 3 is missing because the
    // host name is empty.
    Bytes tail = test::hexBytes("22 01 68 28 BB 03 32 10");
    want.insert(want.end(), tail.begin(), tail.end());
    want.insert(want.end(), 16, 0x01);
    // Fields 9, 10 and 11: invite, 0x3C = 60 seconds and 2 sessions. Fields 7 and 8 are missing
    // because there are no capabilities and the expiry is 0.
    tail = test::hexBytes("48 01 50 3C 58 02");
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(body.encoded(), want);

    // Both envelope fields are left out when empty.
    EXPECT_EQ(VXPairingQRText::encode({}, {}), "vxpair1:");
}

TEST(VXPairingQR, DecodeChecksInOrder) {
    Bytes body = validBody().encoded();
    std::string good = textOfBody(body);
    auto [maxBody, maxText] = maximalText();
    ASSERT_EQ(maxText.size(), Limits::maxText);
    // Changing one character breaks the prefix but keeps the length at the maximum. With one more
    // character the answer is tooLong, without it notOurs, which proves that length is checked
    // before prefix. White space around the text is trimmed before either check.
    std::string maxWithoutPrefix = maxText;
    maxWithoutPrefix[0] = 'w';

    // Writes the envelope directly so that body and signature can be wrong independently of each
    // other.
    auto envelope = [&](Bytes bodyBytes, Bytes sig) {
        ProtoWriter w;
        w.bytes(1, bodyBytes);
        w.bytes(2, sig);
        return textOfEnvelope(w.bytes());
    };

    // Base64 cases are strict so that a byte string has one text only. "AAAAA" leaves a lone
    // character, whose 6 bits cannot fill a byte. "AB" has 12 bits: one byte and four spare bits,
    // which are 0001 instead of zero. "+/+/" has a fine length and fails on its alphabet alone. A
    // missing body counts as version because it has no version field, and version is judged before
    // the other fields.
    struct Case {
        const char* name;
        std::string text;
        // Empty means that decoding must succeed.
        std::optional<Failure> failure;
    } cases[] = {
        {"plain", good, std::nullopt},
        {"spaces and a trailing newline", "  " + good + " \n", std::nullopt},
        {"tab, CR LF and a no-break space", "\t" + good + "\r\n\u00A0", std::nullopt},
        {"exactly the maximum", maxText, std::nullopt},
        {"the maximum inside white space", "\n " + maxText + "\r\n  ", std::nullopt},
        {"one byte over the maximum", maxText + "A", Failure::tooLong},
        {"over the maximum without the prefix", maxWithoutPrefix + "A", Failure::tooLong},
        {"the maximum without the prefix", maxWithoutPrefix, Failure::notOurs},
        {"another prefix", "vxpair2:" + good.substr(8), Failure::notOurs},
        {"upper-case prefix", "VXPAIR1:" + good.substr(8), Failure::notOurs},
        {"a link", "https://example.org/", Failure::notOurs},
        {"empty", "", Failure::notOurs},
        {"prefix only", "vxpair1:", Failure::malformed},
        {"padding", good + "==", Failure::malformed},
        {"length 4k + 1", "vxpair1:AAAAA", Failure::malformed},
        {"spare bits", "vxpair1:AB", Failure::malformed},
        {"white space inside", "vxpair1:" + good.substr(8, 10) + " " + good.substr(18),
         Failure::malformed},
        {"standard alphabet", "vxpair1:+/+/", Failure::malformed},
        {"not protobuf", textOfEnvelope(Bytes{0xFF}), Failure::malformed},
        {"no signature", envelope(body, {}), Failure::malformed},
        {"81-byte signature", envelope(body, signature(81)), Failure::malformed},
        {"80-byte signature", envelope(body, signature(80)), std::nullopt},
        {"1-byte signature", envelope(body, signature(1)), std::nullopt},
        {"signature as a varint", textOfEnvelope([&] {
             ProtoWriter w;
             w.bytes(1, body);
             // Field 2 with the wrong wire type must be refused, not skipped as if it were an
             // unknown field.
             w.uint(2, 5);
             return w.take();
         }()),
         Failure::malformed},
        {"no body", envelope({}, signature()), Failure::version},
        {"body not protobuf", envelope(Bytes{0xFF}, signature()), Failure::malformed},
    };
    for (const auto& c : cases) {
        auto decoded = VXPairingQRText::decode(c.text);
        if (c.failure) {
            // Must be fatal: reading error() from a result that holds a value is undefined
            // behaviour.
            ASSERT_FALSE(decoded) << c.name;
            EXPECT_EQ(decoded.error(), *c.failure) << c.name;
        } else {
            // gtest evaluates the streamed part only when the expectation fails, so error() is not
            // touched on success.
            EXPECT_TRUE(decoded) << c.name << ": " << message(decoded.error());
        }
    }
}

TEST(VXPairingQR, BodyFieldsAreCheckedAgainstTheirLimits) {
    // Relies on encoded() writing out-of-range values as they are; the limits are applied by
    // parse.
    auto with = [](std::function<void(VXPairingQRBody&)> change) {
        VXPairingQRBody b = validBody();
        change(b);
        return b.encoded();
    };
    // Fields placed after a complete protobuf message belong to that message, so a bad route or
    // capability joins the valid ones and is the only thing wrong.
    auto appended = [](std::function<void(ProtoWriter&)> fill) {
        ProtoWriter w;
        fill(w);
        Bytes out = validBody().encoded();
        out.insert(out.end(), w.bytes().begin(), w.bytes().end());
        return out;
    };
    // A minimal body with numbers beyond what the record's own field types can hold.
    auto raw = [](uint64_t port, bool invite, uint64_t accessSeconds, uint64_t sessions) {
        ProtoWriter w;
        w.uint(1, 1);
        w.bytes(2, hostKey());
        w.string(4, "h");
        w.uint(5, port);
        w.bytes(6, Bytes(16, 0));
        w.boolean(9, invite);
        w.uint(10, accessSeconds);
        w.uint(11, sessions);
        return w.take();
    };
    // Invitations must grant 1 to 604800 seconds (7 * 86400, seven days) and 1 to 10 sessions.
    auto invite = [&](uint64_t accessSeconds, uint64_t sessions) {
        return raw(1, true, accessSeconds, sessions);
    };
    // Plain bodies are bound only by the 32-bit width. The range must be checked before narrowing:
    // 2^32 cut to 32 bits is 0, which a plain body may carry, so a late check would accept it.
    auto plain = [&](uint64_t accessSeconds, uint64_t sessions) {
        return raw(1, false, accessSeconds, sessions);
    };

    // Limits are tested in pairs, the last accepted value and the first refused one, so a changed
    // limit needs both of its cases moved.
    struct Case {
        const char* name;
        Bytes body;
        std::optional<Failure> failure;
    } cases[] = {
        {"version 2", with([](auto& b) { b.version = 2; }), Failure::version},
        {"version 0 (field left out)", with([](auto& b) { b.version = 0; }), Failure::version},
        {"version as bytes",
         [&] {
             ProtoWriter w;
             w.bytes(1, Bytes{1});
             Bytes rest = validBody().encoded();
             Bytes out = w.take();
             // Skips the two bytes 08 01 of the valid body's own version field, leaving the
             // bytes-typed one as the only version. The offset holds while version is the first
             // field and below 128.
             out.insert(out.end(), rest.begin() + 2, rest.end());
             return out;
         }(),
         Failure::version},
        {"version 2 wins over a bad key", with([](auto& b) {
             // Both faults are present on purpose. A later format may change the key, and its user
             // should be told to update the app rather than that the code is corrupted.
             b.version = 2;
             b.hostPublicKey = hostKey(0x02);
         }),
         Failure::version},
        {"64-byte key", with([](auto& b) { b.hostPublicKey = hostKey(0x04, 64); }),
         Failure::malformed},
        {"66-byte key", with([](auto& b) { b.hostPublicKey = hostKey(0x04, 66); }),
         Failure::malformed},
        {"key starting 0x02", with([](auto& b) { b.hostPublicKey = hostKey(0x02); }),
         Failure::malformed},
        {"15-byte token", with([](auto& b) { b.token = Bytes(15, 1); }), Failure::malformed},
        {"17-byte token", with([](auto& b) { b.token = Bytes(17, 1); }), Failure::malformed},
        {"port 0", with([](auto& b) { b.port = 0; }), Failure::malformed},
        {"port 65535", with([](auto& b) { b.port = 65535; }), std::nullopt},
        {"port 65536", raw(65536, false, 0, 0), Failure::malformed},
        {"128-byte host name", with([](auto& b) { b.hostName = std::string(128, 'h'); }),
         std::nullopt},
        {"129-byte host name", with([](auto& b) { b.hostName = std::string(129, 'h'); }),
         Failure::malformed},
        {"no route", with([](auto& b) { b.routes.clear(); }), Failure::malformed},
        {"8 routes", with([](auto& b) { b.routes.resize(8, "r"); }), std::nullopt},
        {"9 routes", with([](auto& b) { b.routes.resize(9, "r"); }), Failure::malformed},
        {"255-byte route", with([](auto& b) { b.routes[1] = std::string(255, 'r'); }),
         std::nullopt},
        {"256-byte route", with([](auto& b) { b.routes[1] = std::string(256, 'r'); }),
         Failure::malformed},
        {"empty route", appended([](ProtoWriter& w) { w.bytes(4, {}, true); }), Failure::malformed},
        {"route as a varint", appended([](ProtoWriter& w) { w.uint(4, 1); }), Failure::malformed},
        {"16 capabilities", with([](auto& b) { b.capabilities.resize(16, "c"); }), std::nullopt},
        {"17 capabilities", with([](auto& b) { b.capabilities.resize(17, "c"); }),
         Failure::malformed},
        {"64-byte capability", with([](auto& b) { b.capabilities[0] = std::string(64, 'c'); }),
         std::nullopt},
        {"65-byte capability", with([](auto& b) { b.capabilities[0] = std::string(65, 'c'); }),
         Failure::malformed},
        {"empty capability", appended([](ProtoWriter& w) { w.bytes(7, {}, true); }),
         Failure::malformed},
        {"invitation of 1 s and 1 session", invite(1, 1), std::nullopt},
        {"invitation of 604800 s and 10 sessions", invite(604'800, 10), std::nullopt},
        {"invitation of 0 s", invite(0, 1), Failure::malformed},
        {"invitation of 604801 s", invite(604'801, 1), Failure::malformed},
        {"invitation of 0 sessions", invite(60, 0), Failure::malformed},
        {"invitation of 11 sessions", invite(60, 11), Failure::malformed},
        {"plain body with 2^32 - 1 s and sessions", plain(UINT32_MAX, UINT32_MAX), std::nullopt},
        {"plain body with 2^32 s", plain(1ull << 32, 0), Failure::malformed},
        {"plain body with 2^32 sessions", plain(0, 1ull << 32), Failure::malformed},
        {"not protobuf", Bytes{0x08}, Failure::malformed},
    };
    for (const auto& c : cases) {
        auto parsed = VXPairingQRBody::parse(c.body);
        if (c.failure) {
            ASSERT_FALSE(parsed) << c.name;
            EXPECT_EQ(parsed.error(), *c.failure) << c.name;
        } else {
            EXPECT_TRUE(parsed) << c.name << ": " << message(parsed.error());
        }
    }
}

// Pins behaviour that a stock protobuf library would not give: there the last occurrence of a
// single field normally wins, so swapping the parser for one would change results.
TEST(VXPairingQR, BodyReadsLeniently) {
    // A non-zero invite varint other than 1 is an invitation; texts keep broken UTF-8 replaced;
    // the first occurrence of a single field wins.
    auto parsed = parseBuilt([](ProtoWriter& w) {
        w.uint(1, 1);
        w.bytes(2, hostKey());
        // 0xFF can never occur in UTF-8, and the 0xC3 below opens a two-byte character that never
        // finishes. Each becomes one U+FFFD, the bytes EF BF BD, and the body is still accepted.
        w.bytes(3, Bytes{'M', 0xFF});
        w.bytes(4, Bytes{'h', 0xC3});
        w.uint(5, 80);
        w.uint(5, 0);
        w.bytes(6, Bytes(16, 9));
        w.uint(8, 12345);
        w.uint(9, 7);
        w.uint(10, 5);
        w.uint(11, 2);
    });
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->hostName, "M\xEF\xBF\xBD");
    EXPECT_EQ(parsed->routes, std::vector<std::string>{"h\xEF\xBF\xBD"});
    EXPECT_EQ(parsed->port, 80);
    EXPECT_EQ(parsed->expiresUnix, 12345u);
    EXPECT_TRUE(parsed->invite);
    EXPECT_EQ(parsed->accessSeconds, 5u);
    EXPECT_EQ(parsed->sessions, 2u);
    EXPECT_EQ(parsed->version, 1u);
}

// Pins the exact user-facing wording. tooLong and malformed share one text, as the remedy is the
// same. The signature and expired failures appear in these tests only here; no decode or parse
// case expects them.
TEST(VXPairingQR, FailureTexts) {
    struct Case {
        Failure failure;
        std::string_view text;
    } cases[] = {
        {Failure::notOurs, "Este QR não é de pareamento do Vextor."},
        {Failure::tooLong, "O QR está corrompido. Gere outro no computador."},
        {Failure::malformed, "O QR está corrompido. Gere outro no computador."},
        {Failure::version, "Este QR é de uma versão mais nova. Atualize o app."},
        {Failure::signature,
         "A assinatura do QR não confere com a chave do computador. Não use este QR."},
        {Failure::expired, "O QR venceu. Gere outro no computador."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(message(c.failure), c.text);
}

TEST(VXPairingQR, SignedMessageIsTheDomainThenTheBodyAsCarried) {
    // The literal 13 used below depends on this length. A fixed domain in front of the body keeps
    // a signature made for another purpose from counting as one for a pairing code.
    ASSERT_EQ(VXPairingQRText::signatureDomain.size(), 13u);
    Bytes body = validBody().encoded();
    Bytes signedMessage = VXPairingQRText::signedMessage(body);
    // Fatal so that the comparison from offset 13 cannot run past the end of the signed message.
    ASSERT_EQ(signedMessage.size(), 13 + body.size());
    EXPECT_EQ(textOf(ByteSpan(signedMessage).first(13)), VXPairingQRText::signatureDomain);
    EXPECT_TRUE(std::equal(body.begin(), body.end(), signedMessage.begin() + 13));

    // A body carried in a non-canonical order is kept byte for byte, since that is what was signed.
    ProtoWriter w;
    // Holds the required fields of a valid plain body in scrambled order, which parse accepts.
    w.uint(5, 7443);
    w.uint(1, 1);
    w.bytes(6, Bytes(16, 1));
    w.string(4, "h");
    w.bytes(2, hostKey());
    Bytes reordered = w.take();
    auto decoded = VXPairingQRText::decode(textOfBody(reordered));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->bodyBytes, reordered);
    // Shows why verification has to use bodyBytes: encoding the parsed body again gives canonical
    // order, hence other bytes than those signed.
    EXPECT_NE(decoded->body.encoded(), reordered);
}

// The longest text survives a real QR code: drawn by qrencode, read back by zbarimg. Level Q holds
// only 1663 bytes, so the image code must use level M (or L).
TEST(VXPairingQR, MaximalTextSurvivesARealQRCode) {
    if (!test::haveProgram("qrencode") || !test::haveProgram("zbarimg"))
        GTEST_SKIP() << "qrencode or zbarimg is not installed";
    auto [body, text] = maximalText();
    ASSERT_EQ(text.size(), Limits::maxText);
    test::TempDir dir;
    // The 2048 bytes fit both levels, since the largest QR code holds 2953 bytes at L and 2331 at
    // M.
    for (const char* level : {"L", "M"}) {
        auto png = dir / (std::string("qr-") + level + ".png");
        // The text goes in through standard input, which qrencode reads when no string is given.
        // -8 forces byte mode, so the capacity figures for bytes apply.
        auto drawn = test::run(
            std::string("qrencode -l ") + level + " -8 -o " + test::shellQuote(png.string()), text);
        ASSERT_EQ(drawn.status, 0) << level;
        const std::string read = test::readQRCode(png);
        EXPECT_EQ(read, text) << level;
        auto decoded = VXPairingQRText::decode(read);
        ASSERT_TRUE(decoded) << level << ": " << message(decoded.error());
        EXPECT_EQ(decoded->body, body);
        EXPECT_EQ(decoded->signature, signature(72));
    }
    // Confirms the upper bound on error correction: 2048 bytes exceed the 1663 of level Q, so
    // qrencode must fail. Its expected complaint is discarded. If the maximum text length ever
    // drops to 1663 or below, this check will fail and the choice of level can be revisited.
    auto tooDense = test::run(
        "qrencode -l Q -8 -o " + test::shellQuote((dir / "q.png").string()) + " 2>/dev/null", text);
    EXPECT_NE(tooDense.status, 0) << "level Q unexpectedly holds the longest text";
}

} // namespace
} // namespace vx
