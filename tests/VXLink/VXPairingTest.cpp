/*
 * Checks how VXPairing turns fingerprints, keys and nonces into a six-digit code and a 32-byte
 * commitment. One code is pinned by hand, and a Python script recomputes forty random sets of
 * inputs with its own SHA-256, so a changed field order or digit count shows up as a mismatch. The
 * remaining tests cover the grouping of the code for display, byte comparison and the freshness of
 * nonces.
 */
#include "VXLink/VXPairing.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "VXWire/session/VXLabels.h"
#include "base/Hex.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using test::hexBytes;

Bytes filled(uint8_t v) {
    return Bytes(32, v);
}

TEST(VXPairing, CodeKeepsLeadingZerosAndDependsOnWhoIsHost) {
    Bytes hostFp = filled(0x11), deviceFp = filled(0x22), hostNonce = filled(0x33);
    // Found by search: the first four digest bytes read 1417000042.
    Bytes deviceNonce = hexBytes("000000000002c0e9");
    // The eight bytes found by search lead the nonce and 0x44 fills the other 24, so it has the
    // full 32 bytes.
    deviceNonce.resize(32, 0x44);
    // 1417000042 modulo 1000000 is 42, which zero padding to six digits turns into "000042";
    // without the padding it would read "42".
    EXPECT_EQ(VXPairing::sas(hostFp, deviceFp, hostNonce, deviceNonce), "000042");
    EXPECT_EQ(VXPairing::sas(hostFp, deviceFp, hostNonce, deviceNonce), "000042");
    // Swapping both pairs, only the fingerprints, or only the nonces reorders the hashed bytes, so
    // each swap has to change the code.
    EXPECT_NE(VXPairing::sas(deviceFp, hostFp, deviceNonce, hostNonce), "000042");
    EXPECT_NE(VXPairing::sas(deviceFp, hostFp, hostNonce, deviceNonce), "000042");
    EXPECT_NE(VXPairing::sas(hostFp, deviceFp, deviceNonce, hostNonce), "000042");
}

// Python's hashlib, reading the same labels, gives the same commitments and codes.
TEST(VXPairing, AgreesWithPythonHashlib) {
    if (!test::haveProgram("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
    // A fixed seed gives the same forty input sets on every run, so a mismatch can be reproduced.
    std::mt19937 rng(5);
    auto random = [&](size_t n) {
        Bytes b(n);
        for (auto& x : b)
            x = uint8_t(rng());
        return b;
    };
    std::ostringstream input, expected;
    // Hex keeps spaces and newlines out of the fields, which the script splits on.
    input << hex(bytesOf(VXLabels::commitment)) << ' ' << hex(bytesOf(VXLabels::sas)) << '\n';
    for (int i = 0; i < 40; ++i) {
        Bytes key = random(65), hostFp = random(32), deviceFp = random(32);
        Bytes hostNonce = random(32), deviceNonce = random(32);
        input << hex(key) << ' ' << hex(hostFp) << ' ' << hex(deviceFp) << ' ' << hex(hostNonce)
              << ' ' << hex(deviceNonce) << '\n';
        // This has to match Python's print byte for byte: lower-case hex, one space, the code, a
        // newline.
        expected << hex(VXPairing::commitment(key, deviceNonce)) << ' '
                 << VXPairing::sas(hostFp, deviceFp, hostNonce, deviceNonce) << '\n';
    }
    // The input ends in a newline, so the split leaves an empty last item, which the loop skips.
    const char* script = R"(
import hashlib, sys
lines = sys.stdin.read().split("\n")
commit_label, sas_label = (bytes.fromhex(x) for x in lines[0].split())
for line in lines[1:]:
    if not line: continue
    key, hfp, dfp, hn, dn = (bytes.fromhex(x) for x in line.split())
    c = hashlib.sha256(commit_label + key + dn).hexdigest()
    d = hashlib.sha256(sas_label + hfp + dfp + hn + dn).digest()
    print(c, "%06d" % (int.from_bytes(d[:4], "big") % 1000000))
)";
    auto result = test::run("/usr/bin/python3 -c " + test::shellQuote(script), input.str());
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.out, expected.str());
}

TEST(VXPairing, Display) {
    // Only a text of exactly six characters is split three and three; other lengths come back
    // unchanged.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"123456", "123 456"},
        {"000042", "000 042"},
        {"12345", "12345"},
        {"1234567", "1234567"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(VXPairing::display(c.in), c.out) << c.in;
}

TEST(VXPairing, Equal) {
    EXPECT_TRUE(VXPairing::equal({}, {}));
    // A shorter text that is a prefix of the longer one is still unequal.
    EXPECT_FALSE(VXPairing::equal(hexBytes("0102"), hexBytes("010203")));
    EXPECT_FALSE(VXPairing::equal(hexBytes("010203"), hexBytes("010204")));
    EXPECT_TRUE(VXPairing::equal(hexBytes("010203"), hexBytes("010203")));
}

TEST(VXPairing, FreshNoncesAndCommitmentBinding) {
    Bytes a = VXPairing::nonce(), b = VXPairing::nonce();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    Bytes key(65, 4);
    Bytes commitment = VXPairing::commitment(key, a);
    EXPECT_EQ(commitment.size(), 32u);
    EXPECT_TRUE(VXPairing::equal(VXPairing::commitment(key, a), commitment));
    // The same key with another nonce must not match, or the commitment would not fix the nonce.
    EXPECT_FALSE(VXPairing::equal(VXPairing::commitment(key, b), commitment));
}

} // namespace
} // namespace vx
