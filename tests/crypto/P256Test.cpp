/*
 * Checks P-256 key handling, signing and verification from both sides: what the library produces
 * must work, and each altered form of it must be refused. Most tests begin with a new key, take
 * its 65-byte public point, 97-byte private form or DER signature, and change one thing at a time,
 * so that a refusal can be traced to that change. The unaltered value is often checked as well, so
 * a function that refuses everything would not pass. The last two tests exchange files with the
 * openssl program through a temporary directory, and are skipped where it is missing.
 */
#include "platform/crypto/P256.h"

#include <gtest/gtest.h>

#include "base/Hex.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using test::hexBytes;

// The group order n of P-256.
const char* kOrder = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";

P256PrivateKey freshKey() {
    auto key = P256PrivateKey::generate();
    // EXPECT is used because the fatal ASSERT macros return without a value and so compile only in
    // void functions.
    EXPECT_TRUE(key) << key.error();
    return *key;
}

TEST(P256, SignsAndVerifiesAndRoundTripsTheRawForms) {
    P256PrivateKey key = freshKey();
    const Bytes& pub = key.publicKeyX963();
    ASSERT_EQ(pub.size(), 65u);
    EXPECT_EQ(pub[0], 0x04);
    EXPECT_TRUE(P256::isValidPublicKey(pub));

    auto raw = key.x963();
    ASSERT_TRUE(raw);
    // The raw private form is the 65-byte public point followed by the 32-byte scalar: 65 + 32 =
    // 97.
    ASSERT_EQ(raw->size(), 97u);
    EXPECT_TRUE(std::equal(pub.begin(), pub.end(), raw->begin()));
    auto again = P256PrivateKey::fromX963(*raw);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->publicKeyX963(), pub);

    Bytes message = bytesOf("mensagem");
    auto sig = again->sign(message);
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_TRUE(P256::isDERSignature(*sig));
    // The upper bound for a P-256 signature in DER: r and s take at most 33 bytes each, 32 plus a
    // sign byte, so 2 + 2 * (2 + 33) = 72.
    EXPECT_LE(sig->size(), 72u);
    EXPECT_TRUE(P256::verify(pub, message, *sig));
    EXPECT_FALSE(P256::verify(pub, bytesOf("mensagen"), *sig));
    // The temporary key lives until the end of the full expression, so its public key stays valid
    // for the whole call.
    EXPECT_FALSE(P256::verify(freshKey().publicKeyX963(), message, *sig));
}

TEST(P256, VerifyRefusesKeysThatAreNotUncompressedCurvePoints) {
    P256PrivateKey key = freshKey();
    Bytes message = bytesOf("m");
    Bytes sig = *key.sign(message);
    const Bytes& pub = key.publicKeyX963();

    Bytes offCurve = pub;
    // Flips the lowest bit of y. Only two values of y fit a given x, so the new pair no longer
    // satisfies the curve equation.
    offCurve.back() ^= 0x01;
    Bytes compressedTag = pub;
    compressedTag[0] = 0x02;
    Bytes hybridTag = pub;
    // 0x06 marks the X9.62 hybrid form, which has both coordinates and the same 65 bytes as the
    // uncompressed form, so a length check alone would let it through.
    hybridTag[0] = 0x06;
    // Both coordinates become 2^256 - 1, which is larger than the field prime, so they are out of
    // range before the curve equation is even considered.
    Bytes coordinatesAboveP(65, 0xFF);
    coordinatesAboveP[0] = 0x04;
    Bytes shortKey(pub.begin(), pub.end() - 1);
    Bytes longKey = pub;
    longKey.push_back(0);

    // The validity check, the verifier and the PEM writer must all refuse the same keys; the
    // signature is good, so only the key can be the cause.
    for (const Bytes& bad :
         {offCurve, compressedTag, hybridTag, coordinatesAboveP, shortKey, longKey, Bytes{}}) {
        EXPECT_FALSE(P256::isValidPublicKey(bad)) << hex(bad);
        EXPECT_FALSE(P256::verify(bad, message, sig)) << hex(bad);
        EXPECT_FALSE(P256::publicKeyPEM(bad)) << hex(bad);
    }
    EXPECT_TRUE(P256::verify(pub, message, sig));
}

TEST(P256, VerifyTakesOnlyStrictDERSignatures) {
    P256PrivateKey key = freshKey();
    Bytes message = bytesOf("m");
    Bytes sig = *key.sign(message);
    // Split the signature into r and s to rebuild it in forms GnuTLS would also accept.
    ASSERT_EQ(sig[0], 0x30);
    // The layout is 30 len 02 rLen r 02 sLen s. With rLen = 33, r fills bytes 4 to 36, its
    // successor's tag and length sit at 37 and 38, and s starts at 39, which is 6 + rLen.
    size_t rLen = sig[3];
    Bytes r(sig.begin() + 4, sig.begin() + 4 + ptrdiff_t(rLen));
    Bytes s(sig.begin() + 6 + ptrdiff_t(rLen), sig.end());
    auto build = [](const Bytes& r, const Bytes& s, bool longLength) {
        Bytes body{0x02, uint8_t(r.size())};
        body.insert(body.end(), r.begin(), r.end());
        body.push_back(0x02);
        body.push_back(uint8_t(s.size()));
        body.insert(body.end(), s.begin(), s.end());
        Bytes out{0x30};
        // 0x81 announces one length byte to follow. DER allows that only for lengths of 128 and
        // up, and the body here is at most 70 bytes, so the same content becomes non-minimal.
        if (longLength) out.push_back(0x81);
        out.push_back(uint8_t(body.size()));
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    // Proves that the builder reproduces the genuine signature, so the cases below fail for their
    // one change and not for a mistake in the rebuilding.
    ASSERT_EQ(build(r, s, false), sig);

    Bytes paddedR = r;
    // In DER, r already has its top bit clear, with a sign byte if it needed one, so one more zero
    // is always redundant.
    paddedR.insert(paddedR.begin(), 0x00);
    Bytes trailing = sig;
    trailing.push_back(0x00);
    // This one is still well-formed DER; it has to fail in the signature arithmetic and not in the
    // parser.
    Bytes swapped = build(s, r, false);

    struct Case {
        const char* what;
        Bytes signature;
    } cases[] = {
        {"long length form", build(r, s, true)},
        {"needless zero before r", build(paddedR, s, false)},
        {"byte after the sequence", trailing},
        {"r and s swapped", swapped},
        {"empty", {}},
        {"truncated", Bytes(sig.begin(), sig.end() - 1)},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(P256::verify(key.publicKeyX963(), message, c.signature)) << c.what;

    EXPECT_TRUE(P256::isDERSignature(hexBytes("3006 020101 020101")));
    // Here the zero byte is required: 0x80 alone has its top bit set and would read as negative.
    EXPECT_TRUE(P256::isDERSignature(hexBytes("3007 02020080 020101")));
    EXPECT_FALSE(P256::isDERSignature(hexBytes("3006 020181 020101"))); // negative r
    EXPECT_FALSE(P256::isDERSignature(hexBytes("3006 020001 020101"))); // zero-length r
    EXPECT_FALSE(P256::isDERSignature(hexBytes("3106 020101 020101"))); // SET, not SEQUENCE
    // The outer length of 9 is correct for three integers, so only the surplus third one can cause
    // the refusal.
    EXPECT_FALSE(P256::isDERSignature(hexBytes("3009 020101 020101 020101")));
}

TEST(P256, FromX963RefusesEveryBadPrivateForm) {
    P256PrivateKey key = freshKey();
    Bytes good = *key.x963();
    // Keeps the genuine public point and replaces the scalar. A 32-byte argument gives 97 bytes
    // again, so the length check passes and the scalar itself is judged.
    auto withD = [&](const Bytes& d) {
        Bytes out(good.begin(), good.begin() + 65);
        out.insert(out.end(), d.begin(), d.end());
        return out;
    };
    Bytes otherD = good;
    // Changes the scalar by one while the point stays, so the two halves no longer belong
    // together.
    otherD.back() ^= 0x01;
    Bytes offCurve = good;
    // Byte 64 is the last byte of y; the scalar begins at 65 and is left alone.
    offCurve[64] ^= 0x01;
    Bytes badTag = good;
    badTag[0] = 0x02;

    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"96 bytes", Bytes(good.begin(), good.end() - 1)},
        {"98 bytes",
         [&] {
             Bytes b = good;
             b.push_back(0);
             return b;
         }()},
        {"first byte not 0x04", badTag},
        {"scalar of another key", otherD},
        {"point off the curve", offCurve},
        {"zero scalar", withD(Bytes(32, 0))},
        {"scalar equal to the group order", withD(hexBytes(kOrder))},
    };
    for (const Case& c : cases) {
        auto loaded = P256PrivateKey::fromX963(c.bytes);
        // Must be fatal, because the next line reads the error, which only a failed result has.
        ASSERT_FALSE(loaded) << c.what;
        EXPECT_FALSE(loaded.error().empty()) << c.what;
    }
    // The untouched bytes still load, so the refusals above come from the alterations.
    EXPECT_TRUE(P256PrivateKey::fromX963(good));
}

// Coordinates may arrive without their leading zeros or with one too many. The 31-byte x gains a
// zero at index 1 and fills 2 to 32, while the 33-byte y loses its zero and fills 33 to 64.
TEST(P256, PointFromCoordinatesPadsToThirtyTwoBytes) {
    Bytes x31(31, 0x11);
    Bytes y33 = hexBytes("00");
    Bytes y32(32, 0x80);
    y33.insert(y33.end(), y32.begin(), y32.end());
    auto point = P256::pointFromCoordinates(x31, y33);
    ASSERT_TRUE(point);
    ASSERT_EQ(point->size(), 65u);
    EXPECT_EQ((*point)[0], 0x04);
    EXPECT_EQ((*point)[1], 0x00);
    EXPECT_TRUE(std::equal(x31.begin(), x31.end(), point->begin() + 2));
    EXPECT_TRUE(std::equal(y32.begin(), y32.end(), point->begin() + 33));
    // The first byte is not zero, so nothing can be dropped to make 33 bytes fit into 32.
    Bytes tooLong(33, 0x01);
    EXPECT_FALSE(P256::pointFromCoordinates(tooLong, y32));
}

// An outside ECDSA implementation agrees with ours in both directions.
class P256WithOpenSSL : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running.
        if (!test::haveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
    }
    test::TempDir dir;
};

TEST_F(P256WithOpenSSL, OpenSSLVerifiesOurSignatures) {
    P256PrivateKey key = freshKey();
    Bytes message = bytesOf("credencial de teste");
    auto pem = P256::publicKeyPEM(key.publicKeyX963());
    ASSERT_TRUE(pem);
    test::writeFile(dir / "pub.pem", bytesOf(*pem));
    test::writeFile(dir / "msg", message);
    test::writeFile(dir / "sig", *key.sign(message));
    // Reads the three files anew on each call, so rewriting the message file is enough to test a
    // changed message against the old signature.
    auto verify = [&] {
        return test::run("openssl dgst -sha256 -verify " +
                         test::shellQuote((dir / "pub.pem").string()) + " -signature " +
                         test::shellQuote((dir / "sig").string()) + " " +
                         test::shellQuote((dir / "msg").string()));
    };
    auto ok = verify();
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "Verified OK\n");
    test::writeFile(dir / "msg", bytesOf("credencial de teste!"));
    EXPECT_NE(verify().status, 0);
}

TEST_F(P256WithOpenSSL, OurVerifyAcceptsOpenSSLSignatures) {
    auto q = [&](const char* name) { return test::shellQuote((dir / name).string()); };
    Bytes message = bytesOf("assinado fora");
    test::writeFile(dir / "msg", message);
    ASSERT_EQ(
        test::run("openssl ecparam -name prime256v1 -genkey -noout -out " + q("k.pem")).status, 0);
    ASSERT_EQ(
        test::run("openssl dgst -sha256 -sign " + q("k.pem") + " -out " + q("sig") + " " + q("msg"))
            .status,
        0);
    // DER output spares the test a PEM decoder, and the redirect drops the progress notes openssl
    // writes to stderr.
    ASSERT_EQ(test::run("openssl ec -in " + q("k.pem") + " -pubout -outform DER -out " +
                        q("pub.der") + " 2>/dev/null")
                  .status,
              0);
    Bytes spki = test::readFile(dir / "pub.der");
    ASSERT_EQ(spki.size(), 91u); // SubjectPublicKeyInfo whose last 65 bytes are the point
    Bytes pub(spki.end() - 65, spki.end());
    Bytes sig = test::readFile(dir / "sig");
    EXPECT_TRUE(P256::verify(pub, message, sig));
    EXPECT_FALSE(P256::verify(pub, bytesOf("assinado fora!"), sig));
}

} // namespace
} // namespace vx
