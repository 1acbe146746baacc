/*
 * Builds self-signed certificates from P-256 keys and checks them with independent readers. The
 * openssl program prints, verifies and dissects the DER, while GnuTLS serves a certificate in a
 * real TLS 1.3 handshake. The fixture makes one certificate per test and stores it as DER and PEM,
 * and its tests then compare openssl's output with values computed from the same key, name and
 * time. The remaining tests need no outside program and cover serial encoding, input that is no
 * certificate, and the pairing of a certificate with its private key.
 */
#include "platform/crypto/X509Certificate.h"

#include <gnutls/gnutls.h>

#include <gtest/gtest.h>

#include <ctime>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "base/Hex.h"
#include "platform/crypto/Der.h"
#include "platform/crypto/TlsIdentity.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using test::hexBytes;

// The first byte is neither zero nor above 0x7F, so this serial is encoded unchanged in all its
// eight bytes.
const Bytes kSerial = hexBytes("0123456789abcdef");

P256PrivateKey freshKey() {
    return *P256PrivateKey::generate();
}

// A failure is recorded and yields empty bytes, which later parsing refuses.
Bytes makeCertificate(const P256PrivateKey& key, std::string_view name, int64_t now,
                      const Bytes& serial = kSerial) {
    auto der = X509Certificate::makeSelfSigned(key, key.publicKeyX963(), name, now, serial);
    EXPECT_TRUE(der) << der.error();
    return der ? *der : Bytes{};
}

/// One line of `openssl asn1parse`: depth, header and content length, type and printed value.
struct Element {
    int depth = 0;
    int contentLength = 0;
    bool constructed = false;
    std::string type;
    std::string value;
};

// Reads lines such as "0:d=0 hl=3 l= 200 cons: SEQUENCE" and skips those lacking a depth, a length
// or a cons/prim mark. The listing order is kept, which the element-by-element comparison relies
// on.
std::vector<Element> parseAsn1(const std::string& listing) {
    std::vector<Element> out;
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        Element e;
        auto d = line.find("d=");
        // The leading space matters: without it the search would stop at "hl=", the header length.
        auto l = line.find(" l=");
        auto kind = line.find("cons:");
        if (kind == std::string::npos) kind = line.find("prim:");
        if (d == std::string::npos || l == std::string::npos || kind == std::string::npos) continue;
        e.depth = std::stoi(line.substr(d + 2));
        e.contentLength = std::stoi(line.substr(l + 3));
        e.constructed = line.compare(kind, 4, "cons") == 0;
        std::string rest = line.substr(kind + 5);
        // Only the first colon splits type from value, so a value that contains colons stays
        // whole.
        auto colon = rest.find(':');
        e.type = rest.substr(0, colon);
        if (colon != std::string::npos) e.value = rest.substr(colon + 1);
        auto trim = [](std::string& s) {
            // A string of nothing but spaces is emptied here, since npos erases to the end; on the
            // next line npos + 1 wraps to 0, which is harmless on the empty string.
            s.erase(0, s.find_first_not_of(' '));
            s.erase(s.find_last_not_of(' ') + 1);
        };
        trim(e.type);
        trim(e.value);
        out.push_back(e);
    }
    return out;
}

// Formats in UTC, so expected dates do not depend on the time zone of the machine. The longest
// pattern used gives 20 characters, well within the buffer.
std::string utc(int64_t unix, const char* pattern) {
    std::time_t t = unix;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, pattern, &tm);
    return buf;
}

class CertificateWithOpenSSL : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::haveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
        der = makeCertificate(key, "Mac de João", now);
        test::writeFile(dir / "cert.der", der);
        // The verify test passes this PEM copy both as trust anchor and as the certificate to
        // check.
        ASSERT_EQ(openssl("x509 -inform DER -in " + path("cert.der") + " -out " + path("cert.pem"))
                      .status,
                  0);
    }
    // The result is quoted for the shell, so it belongs in command lines only; file helpers take
    // the bare dir / name.
    std::string path(const char* name) const { return test::shellQuote((dir / name).string()); }
    test::CommandResult openssl(const std::string& args) const {
        return test::run("openssl " + args);
    }

    test::TempDir dir;
    P256PrivateKey key = freshKey();
    // Taken once per test, so dates computed later match the certificate to the second however
    // long openssl takes.
    int64_t now = std::time(nullptr);
    Bytes der;
};

TEST_F(CertificateWithOpenSSL, ReadsAsVersion3SelfSignedWithoutExtensions) {
    // The utf8 name option prints "João" as it is instead of escaping its non-ASCII bytes.
    auto text = openssl("x509 -inform DER -in " + path("cert.der") + " -noout -text -nameopt utf8");
    ASSERT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("Version: 3 (0x2)"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Issuer: CN=Mac de João"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Subject: CN=Mac de João"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
    EXPECT_NE(text.out.find("ASN1 OID: prime256v1"), std::string::npos);
    // openssl heads its extension section with this word, so its absence shows there are none.
    EXPECT_EQ(text.out.find("X509v3"), std::string::npos) << "no extensions expected";
    EXPECT_NE(text.out.find("Serial Number:"), std::string::npos);

    auto dates =
        openssl("x509 -inform DER -in " + path("cert.der") + " -noout -dates -dateopt iso_8601");
    ASSERT_EQ(dates.status, 0);
    // Validity starts one day before the given time and ends 3650 days after it.
    EXPECT_EQ(dates.out, "notBefore=" + utc(now - 86'400, "%Y-%m-%d %H:%M:%SZ") + "\nnotAfter=" +
                             utc(now + 3650LL * 86'400, "%Y-%m-%d %H:%M:%SZ") + "\n");

    auto pub = openssl("x509 -inform DER -in " + path("cert.der") + " -noout -pubkey");
    // Compares the whole text, so label, line breaks and final newline must match openssl's as
    // well.
    EXPECT_EQ(pub.out, *P256::publicKeyPEM(key.publicKeyX963()));
}

// Ten years of validity from 2045 end in 2055, which a two-digit year would read as 1955.
TEST_F(CertificateWithOpenSSL, ValidityPast2049ReadsInTheRightCentury) {
    const int64_t in2045 = 2'366'841'600; // 2045-01-01 00:00:00 UTC
    test::writeFile(dir / "late.der", makeCertificate(key, "vx-host", in2045));
    auto dates =
        openssl("x509 -inform DER -in " + path("late.der") + " -noout -dates -dateopt iso_8601");
    ASSERT_EQ(dates.status, 0);
    // The end is 3650 days on, not ten calendar years: the leap days of 2048 and 2052 bring it two
    // days short of 2055-01-01. Certificates write years up to 2049 with two digits and later ones
    // with four, so this validity has one date on each side of the limit.
    EXPECT_EQ(dates.out, "notBefore=2044-12-31 00:00:00Z\nnotAfter=2054-12-30 00:00:00Z\n");
}

TEST_F(CertificateWithOpenSSL, VerifiesUnderItsOwnKey) {
    // -check_ss_sig: a trust anchor's own signature is otherwise not checked at all.
    auto verified =
        openssl("verify -check_ss_sig -CAfile " + path("cert.pem") + " " + path("cert.pem"));
    EXPECT_EQ(verified.status, 0);
    EXPECT_NE(verified.out.find(": OK"), std::string::npos) << verified.out;

    // A changed signature must not verify.
    Bytes forged = der;
    // The signature comes last in a certificate, so the fifth byte from the end lies within the
    // value of s. Lengths and tags stay intact, and the conversion to PEM below still succeeds;
    // only the signature check can fail.
    forged[forged.size() - 5] ^= 0x01;
    test::writeFile(dir / "forged.der", forged);
    ASSERT_EQ(openssl("x509 -inform DER -in " + path("forged.der") + " -out " + path("forged.pem"))
                  .status,
              0);
    EXPECT_NE(openssl("verify -check_ss_sig -CAfile " + path("forged.pem") + " " +
                      path("forged.pem") + " 2>/dev/null")
                  .status,
              0);
}

TEST_F(CertificateWithOpenSSL, StructureMatchesElementByElement) {
    auto listing = openssl("asn1parse -inform DER -in " + path("cert.der"));
    ASSERT_EQ(listing.status, 0);
    std::vector<Element> elements = parseAsn1(listing.out);
    std::string name = "Mac de João";
    struct Expected {
        int depth;
        bool constructed;
        std::string type;
        std::string value;
    };
    // The rows follow the encoding: version, serial, signature algorithm, issuer, validity,
    // subject, public key, then the outer algorithm and signature. Issuer and subject are the same
    // name, as the certificate is self-signed. Each ecdsa-with-SHA256 sequence holds the
    // identifier alone, without a NULL parameter.
    std::vector<Expected> expected = {
        {0, true, "SEQUENCE", ""},
        {1, true, "SEQUENCE", ""},
        {2, true, "cont [ 0 ]", ""},
        {3, false, "INTEGER", "02"},
        {2, false, "INTEGER", "0123456789ABCDEF"},
        {2, true, "SEQUENCE", ""},
        {3, false, "OBJECT", "ecdsa-with-SHA256"},
        {2, true, "SEQUENCE", ""},
        {3, true, "SET", ""},
        {4, true, "SEQUENCE", ""},
        {5, false, "OBJECT", "commonName"},
        {5, false, "UTF8STRING", name},
        {2, true, "SEQUENCE", ""},
        {3, false, "UTCTIME", utc(now - 86'400, "%y%m%d%H%M%SZ")},
        {3, false, "UTCTIME", utc(now + 315'360'000, "%y%m%d%H%M%SZ")},
        {2, true, "SEQUENCE", ""},
        {3, true, "SET", ""},
        {4, true, "SEQUENCE", ""},
        {5, false, "OBJECT", "commonName"},
        {5, false, "UTF8STRING", name},
        {2, true, "SEQUENCE", ""},
        {3, true, "SEQUENCE", ""},
        {4, false, "OBJECT", "id-ecPublicKey"},
        {4, false, "OBJECT", "prime256v1"},
        {3, false, "BIT STRING", ""},
        {1, true, "SEQUENCE", ""},
        {2, false, "OBJECT", "ecdsa-with-SHA256"},
        {1, false, "BIT STRING", ""},
    };
    // Has to be fatal, since the loop and the fixed index after it read elements without checking
    // bounds.
    ASSERT_EQ(elements.size(), expected.size()) << listing.out;
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(elements[i].depth, expected[i].depth);
        EXPECT_EQ(elements[i].constructed, expected[i].constructed);
        EXPECT_EQ(elements[i].type, expected[i].type);
        EXPECT_EQ(elements[i].value, expected[i].value);
    }
    // Element 24 is the BIT STRING of the public key; its leading 0x00 is the count of unused
    // bits.
    EXPECT_EQ(elements[24].contentLength, 66); // 0x00 and the 65-byte point
    // The version is written as the fixed bytes A0 03 02 01 02 right after the two headers.
    std::string h = hex(der);
    // After the version come 02 08, the tag and length of the serial, and its first four bytes.
    EXPECT_NE(h.find("a003020102020801234567"), std::string::npos);
    auto fromDer = X509Certificate::fromDER(der);
    ASSERT_TRUE(fromDer);
    EXPECT_EQ(fromDer->publicKeyX963(), key.publicKeyX963());
}

TEST(X509Certificate, SerialIsPositiveAndMinimal) {
    P256PrivateKey key = freshKey();
    // A DER INTEGER is signed and minimal. The top bit of the first byte is cleared, then leading
    // zeros are dropped down to one byte: 80 00 .. 00 turns into all zeros and ends as the single
    // byte 00.
    struct Case {
        const char* serial;
        const char* encoded;
    } cases[] = {
        {"0000123456789abc", "020612 3456789abc"},    // leading zero bytes dropped
        {"ff23456789abcdef", "02087f23456789abcdef"}, // top bit cleared, no 0x00 prefix
        {"8000000000000000", "020100"},               // nothing left but zero
    };
    for (const Case& c : cases) {
        Bytes der = makeCertificate(key, "s", 1'700'000'000, hexBytes(c.serial));
        Bytes encoded = hexBytes(c.encoded);
        // Searching for the version and the serial together pins the match to the right place; a
        // short pattern such as 020100 could turn up elsewhere in the certificate.
        Bytes afterVersion = hexBytes("a003020102");
        afterVersion.insert(afterVersion.end(), encoded.begin(), encoded.end());
        EXPECT_NE(hex(der).find(hex(afterVersion)), std::string::npos) << c.serial;
        EXPECT_TRUE(X509Certificate::fromDER(der)) << c.serial;
    }
}

TEST(X509Certificate, RejectsBytesThatAreNoCertificate) {
    // This is valid DER, a SEQUENCE holding the integer 1, so it must be refused for its structure
    // and not for broken encoding.
    EXPECT_FALSE(X509Certificate::fromDER(hexBytes("3003020101")));
    EXPECT_FALSE(X509Certificate::fromDER({}));
}

TEST(TlsIdentity, PairsOnlyACertificateWithItsOwnKey) {
    P256PrivateKey key = freshKey();
    P256PrivateKey other = freshKey();
    auto certificate = X509Certificate::fromDER(makeCertificate(key, "vx-host", 1'700'000'000));
    ASSERT_TRUE(certificate);
    EXPECT_TRUE(TlsIdentity::create(*certificate, key));
    EXPECT_FALSE(TlsIdentity::create(*certificate, other));
}

// A TLS 1.3 server presenting the identity completes a handshake, and the client sees exactly
// our certificate.
TEST(TlsIdentity, ServesATls13Handshake) {
    P256PrivateKey key = freshKey();
    Bytes der = makeCertificate(key, "vx-host", std::time(nullptr));
    auto identity = TlsIdentity::create(*X509Certificate::fromDER(der), key);
    ASSERT_TRUE(identity);

    gnutls_certificate_credentials_t serverCred = nullptr, clientCred = nullptr;
    ASSERT_EQ(gnutls_certificate_allocate_credentials(&serverCred), 0);
    ASSERT_EQ(gnutls_certificate_allocate_credentials(&clientCred), 0);
    // Only the server gets a certificate. The client's credentials stay empty and it is not told
    // to verify its peer, so a self-signed certificate does not stop the handshake.
    auto installed = identity->install(serverCred);
    ASSERT_TRUE(installed) << installed.error();

    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto session = [&](unsigned flags, gnutls_certificate_credentials_t cred, int fd) {
        gnutls_session_t s = nullptr;
        gnutls_init(&s, flags);
        // Removes all versions and adds back 1.3, so the handshake cannot fall back to an older
        // one.
        gnutls_priority_set_direct(s, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr);
        gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred);
        gnutls_transport_set_int(s, fd);
        // Ten seconds, in milliseconds, so a stalled peer ends in an error instead of hanging the
        // test.
        gnutls_handshake_set_timeout(s, 10'000);
        return s;
    };
    gnutls_session_t server = session(GNUTLS_SERVER, serverCred, fds[0]);
    gnutls_session_t client = session(GNUTLS_CLIENT, clientCred, fds[1]);
    int serverRc = 0;
    // Each side blocks until the other answers, so they need separate threads. Non-fatal codes,
    // such as an interrupted call, mean the handshake has to be called again.
    std::thread serverThread([&] {
        do
            serverRc = gnutls_handshake(server);
        while (serverRc < 0 && !gnutls_error_is_fatal(serverRc));
    });
    int clientRc;
    do
        clientRc = gnutls_handshake(client);
    while (clientRc < 0 && !gnutls_error_is_fatal(clientRc));
    // The join also makes the server thread's write to serverRc visible here, so the result must
    // not be read earlier.
    serverThread.join();
    EXPECT_EQ(clientRc, 0) << gnutls_strerror(clientRc);
    EXPECT_EQ(serverRc, 0) << gnutls_strerror(serverRc);
    if (clientRc == 0) {
        unsigned count = 0;
        // The returned list belongs to the session, so it is compared before the session is
        // released.
        const gnutls_datum_t* peers = gnutls_certificate_get_peers(client, &count);
        ASSERT_EQ(count, 1u);
        EXPECT_EQ(Bytes(peers[0].data, peers[0].data + peers[0].size), der);
    }
    // Sessions refer to their credentials without copying them, so the sessions go first and the
    // credentials last.
    gnutls_deinit(server);
    gnutls_deinit(client);
    close(fds[0]);
    close(fds[1]);
    gnutls_certificate_free_credentials(serverCred);
    gnutls_certificate_free_credentials(clientCred);
}

} // namespace
} // namespace vx
