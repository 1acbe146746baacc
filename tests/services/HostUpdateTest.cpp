// Update information: the description, version comparison, the address rules, and the one GET
// against plain and TLS servers the test runs on loopback.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "VXHostKit/services/HostUpdate.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace vx {
namespace {

using namespace std::chrono_literals;

// Checks update information from text to network: version order and JSON parsing on tables of
// cases, the address rule on single URLs, and fetching against two Python servers. The UpdateFetch
// suite writes its documents and certificates into one temporary folder, starts both servers on it
// and learns their ports from files they leave there. Its tests share that folder, the ports and
// one request log, so a test that counts requests compares with a count taken at its own start.
// When the servers do not come up, the ports stay 0 and the suite is skipped.
Bytes bytesOf(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

TEST(HostVersion, Compare) {
    struct Case {
        const char* a;
        const char* b;
        VersionOrder expected;
    };
    using O = VersionOrder;
    // Components compare as numbers, so 1.10 is above 1.9, and missing ones count as zero, so
    // 1.9.0 equals 1.9. Of each component only the leading digits count: "2-beta" is 2, "beta3" is
    // 0. Empty components are dropped, which makes 1..2 equal to 1.2 and not 1.0.2.
    const Case cases[] = {
        {"1.10", "1.9", O::descending},
        {"1.9.0", "1.9", O::same},
        {"2", "10", O::ascending},
        {"alpha2", "1", O::ascending},
        {"1.2-beta", "1.2", O::same},
        {"3-beta", "3", O::same},
        {"beta3", "0", O::same},
        {"1..2", "1.2", O::same},
        {"", "0.0", O::same},
        {"", "0.1", O::ascending},
        {"99999999999999999999", "0", O::same}, // too long for 64 bits
        {"9223372036854775807", "9223372036854775806", O::descending},
        {"\xd9\xa3", "0", O::same}, // digits of another script do not count
        {"1.0.1", "1", O::descending},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HostVersion::compare(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(HostUpdateInfo, ParsesTheDescription) {
    struct Case {
        const char* json;
        std::optional<HostUpdateInfo> expected;
    };
    const Case cases[] = {
        {R"({"version":"1.4.0","url":"https://example.com/dl/1.4.0","notes":"x"})",
         HostUpdateInfo{"1.4.0", "https://example.com/dl/1.4.0"}},
        {R"({"version":" \t2.0 ","url":"https://user@example.com:8443/a?b#c"})",
         HostUpdateInfo{"2.0", "https://user@example.com:8443/a?b#c"}},
        {R"({"version":"2.0","url":"https://[2001:db8::1]/x"})",
         HostUpdateInfo{"2.0", "https://[2001:db8::1]/x"}},
        {R"({"version":"2.0\n","url":"https://example.com"})",
         HostUpdateInfo{"2.0\n", "https://example.com"}},
        {R"({"version":"   ","url":"https://example.com/"})", std::nullopt},
        {R"({"version":"2.0","url":"http://example.com/"})", std::nullopt},
        {R"({"version":"2.0","url":"HTTPS://example.com/"})", std::nullopt},
        {R"({"version":"2.0","url":"https:///path"})", std::nullopt},
        {R"({"version":"2.0","url":"https:example.com"})", std::nullopt},
        {R"({"version":"2.0","url":"https://exa mple.com/"})", std::nullopt},
        {R"({"version":"2.0","url":"https://example.com:80x/"})", std::nullopt},
        {R"({"version":"2.0","url":"//example.com/"})", std::nullopt},
        {R"({"version":2,"url":"https://example.com/"})", std::nullopt},
        {R"({"version":"2.0"})", std::nullopt},
        {"{}", std::nullopt},
        {"[]", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HostUpdateInfo::parse(bytesOf(c.json)), c.expected) << c.json;

    // isNewer is strict: 1.10 is above 1.9, but it equals 1.10.0 and is below 2, so neither of
    // those installed versions gets an offer.
    const HostUpdateInfo offer{"1.10", "https://example.com"};
    EXPECT_TRUE(offer.isNewer("1.9"));
    EXPECT_FALSE(offer.isNewer("1.10.0"));
    EXPECT_FALSE(offer.isNewer("2"));
}

TEST(HostUpdate, FetchableAddresses) {
    EXPECT_TRUE(isFetchableUpdateURL("https://example.com/latest.json"));
    EXPECT_TRUE(isFetchableUpdateURL("http://127.0.0.1:8000/latest.json"));
    EXPECT_TRUE(isFetchableUpdateURL("http://127.8.0.1/x"));
    EXPECT_TRUE(isFetchableUpdateURL("http://[::1]:8000/x"));
    EXPECT_FALSE(isFetchableUpdateURL("http://example.com/latest.json"));
    // Plain http needs a literal loopback address. A name is refused even if it usually resolves
    // to one, as the answer depends on the resolver.
    EXPECT_FALSE(isFetchableUpdateURL("http://localhost/x"));
    EXPECT_FALSE(isFetchableUpdateURL("http://192.0.2.1/x"));
    // What stands before the @ is user information, so the host here is 192.0.2.1.
    EXPECT_FALSE(isFetchableUpdateURL("http://127.0.0.1@192.0.2.1/x"));
    EXPECT_FALSE(isFetchableUpdateURL("http://192.0.2.1#@127.0.0.1/x"));
    // The C++ escape makes this a single backslash in the URL. Parsers disagree on whether it ends
    // the host, so the address could be judged as one host and requested from another.
    EXPECT_FALSE(isFetchableUpdateURL("http://127.0.0.1\\@192.0.2.1/x"));
    EXPECT_FALSE(isFetchableUpdateURL("HTTPS://example.com/"));
    EXPECT_FALSE(isFetchableUpdateURL("ftp://127.0.0.1/x"));
    EXPECT_FALSE(isFetchableUpdateURL("file:///etc/passwd"));
}

// Arguments are the mode, the folder to serve and the port file, then certificate and key for
// https. Port 0 lets the system choose a free port. The number is written to a .tmp file and
// renamed, so a port file that exists is complete. Each GET is logged before it is answered, so
// its line is in the log by the time the client has the response.
constexpr const char* kServer = R"PY(
import http.server, os, ssl, sys, urllib.parse
mode, root, portfile = sys.argv[1:4]
class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=root, **k)
    def do_GET(self):
        with open(os.path.join(root, 'requests.log'), 'a') as f:
            f.write(self.path + '\n')
        if self.path.startswith('/redirect?'):
            to = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)['to'][0]
            self.send_response(302)
            self.send_header('Location', to)
            self.end_headers()
            return
        super().do_GET()
    def log_message(self, *a):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
server.handle_error = lambda *a: None  # clients that hang up on purpose (oversized bodies)
if mode == 'https':
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[4], sys.argv[5])
    server.socket = context.wrap_socket(server.socket, server_side=True)
with open(portfile + '.tmp', 'w') as f:
    f.write(str(server.server_address[1]))
os.rename(portfile + '.tmp', portfile)
server.serve_forever()
)PY";

// The folder and the servers are made once for the suite, since generating certificates and
// starting Python for each test would be slow. Tests must leave the served files as they are.
class UpdateFetch : public testing::Test {
protected:
    // Any early end leaves at least one port at 0, which SetUp turns into a skip.
    static void SetUpTestSuite() {
        dir_ = std::make_unique<test::TempDir>();
        const auto& d = dir_->path();
        std::ofstream(d / "server.py") << kServer;
        std::ofstream(d / "latest.json")
            << R"({"version":"9.1","url":"https://example.com/vx-9.1.tar.gz"})";
        std::ofstream(d / "old.json") << R"({"version":"0.0.1","url":"https://example.com/old"})";
        // Cut off in the middle of the object, so it is served with success but does not parse.
        std::ofstream(d / "bad.json") << R"({"version":"9.1","url":)";
        // Valid JSON with a good version and address, so only its size of more than 70 KiB can be
        // the reason for a refusal.
        std::ofstream(d / "big.json") << R"({"version":"9.1","url":"https://example.com/","pad":")"
                                      << std::string(70 * 1024, 'x') << "\"}";
        // Makes a self-signed certificate, which can therefore serve as its own CA file. The
        // address is in subjectAltName because the client connects by IP address and checks that
        // name.
        auto cert = [&](const std::string& name) {
            return test::run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 "
                             "-nodes -days 1 -subj /CN=127.0.0.1 "
                             "-addext subjectAltName=IP:127.0.0.1 -keyout " +
                             test::shellQuote((d / (name + ".key")).string()) + " -out " +
                             test::shellQuote((d / (name + ".pem")).string()) + " >/dev/null 2>&1")
                       .status == 0;
        };
        // "other" is never served; it is a valid CA file that did not sign the server's
        // certificate.
        if (!cert("server") || !cert("other")) return;
        const std::string q = test::shellQuote(d.string());
        // With exec the shell becomes python3, so no shell stays between the child object and the
        // server. The quoted folder and the plain text after it join into one shell word.
        http_ = std::make_unique<test::ChildProcess>("exec python3 " + q + "/server.py http " + q +
                                                     " " + q + "/http.port");
        https_ = std::make_unique<test::ChildProcess>("exec python3 " + q + "/server.py https " +
                                                      q + " " + q + "/https.port " + q +
                                                      "/server.pem " + q + "/server.key");
        test::waitUntil([&] {
            return std::filesystem::exists(d / "http.port") &&
                   std::filesystem::exists(d / "https.port");
        });
        // If the file is missing, the read fails and leaves the port at 0.
        std::ifstream(d / "http.port") >> httpPort_;
        std::ifstream(d / "https.port") >> httpsPort_;
    }
    // The server objects go before the folder they serve from.
    static void TearDownTestSuite() {
        http_.reset();
        https_.reset();
        dir_.reset();
    }
    void SetUp() override {
        if (!httpPort_ || !httpsPort_) GTEST_SKIP() << "no python3 or openssl for the servers";
    }
    static std::string http(const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(httpPort_) + path;
    }
    static std::string https(const std::string& path) {
        return "https://127.0.0.1:" + std::to_string(httpsPort_) + path;
    }
    // Options that accept only the named certificate. The 10 s limit leaves a slow machine time
    // for the TLS handshake.
    static UpdateFetchOptions trusting(const char* name = "server") {
        UpdateFetchOptions o;
        o.caFile = (dir_->path() / (std::string(name) + ".pem")).string();
        o.timeout = 10s;
        return o;
    }
    // Counts the GETs of both servers, one line each; a log that does not exist yet counts as 0.
    static int requests() {
        std::ifstream in(dir_->path() / "requests.log");
        int n = 0;
        for (std::string line; std::getline(in, line);)
            ++n;
        return n;
    }

    static inline std::unique_ptr<test::TempDir> dir_;
    static inline std::unique_ptr<test::ChildProcess> http_, https_;
    static inline int httpPort_ = 0, httpsPort_ = 0;
};

TEST_F(UpdateFetch, PlainHttpOnLoopback) {
    const HostUpdateInfo expected{"9.1", "https://example.com/vx-9.1.tar.gz"};
    EXPECT_EQ(fetchUpdateInfo(http("/latest.json")), expected);
    EXPECT_EQ(checkForUpdate(http("/latest.json"), "9.0"), expected);
    // 9.1 and 9.1.0 are the same version, so there is nothing to offer.
    EXPECT_FALSE(checkForUpdate(http("/latest.json"), "9.1.0"));
    EXPECT_FALSE(checkForUpdate(http("/old.json"), "1.0"));
    // The server answers 404 here; a failed request gives no value, just as an unusable body does.
    EXPECT_FALSE(fetchUpdateInfo(http("/missing.json")));
    EXPECT_FALSE(fetchUpdateInfo(http("/bad.json")));
    EXPECT_FALSE(fetchUpdateInfo(http("/big.json")));
}

TEST_F(UpdateFetch, Tls) {
    const HostUpdateInfo expected{"9.1", "https://example.com/vx-9.1.tar.gz"};
    EXPECT_EQ(fetchUpdateInfo(https("/latest.json"), trusting()), expected);
    // Same server and document as above, so only the trust in the certificate differs.
    EXPECT_FALSE(fetchUpdateInfo(https("/latest.json"), trusting("other")));
    EXPECT_FALSE(fetchUpdateInfo(https("/big.json"), trusting()));
    // The system's store does not know the test's certificate.
    UpdateFetchOptions system;
    system.timeout = 10s;
    EXPECT_FALSE(fetchUpdateInfo(https("/latest.json"), system));
}

TEST_F(UpdateFetch, RefusedAddressesAreNeverRequested) {
    // Earlier tests of the suite may already have added lines to the shared log.
    const int before = requests();
    const auto start = std::chrono::steady_clock::now();
    // 192.0.2.1 is a documentation address: a request there would hang until the time limit.
    EXPECT_FALSE(fetchUpdateInfo("http://192.0.2.1/latest.json"));
    // Port 80 is not the test server's, so the request log could not show this one; the refusal
    // itself is checked.
    EXPECT_FALSE(fetchUpdateInfo("HTTP://127.0.0.1/latest.json"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    // A redirect is held to the same rule before it is followed.
    EXPECT_FALSE(fetchUpdateInfo(http("/redirect?to=http://192.0.2.1/latest.json")));
    // Measured from the same start, so all three refusals together must fit in two seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    // Only the redirect itself reached the server; the two refused addresses added nothing.
    EXPECT_EQ(requests(), before + 1);
    // Shows that redirects are followed when the target passes the rule, so the refusal above is
    // due to the address.
    EXPECT_EQ(fetchUpdateInfo(http("/redirect?to=" + http("/latest.json"))),
              (HostUpdateInfo{"9.1", "https://example.com/vx-9.1.tar.gz"}));
    // One request for the first redirect, then two for this one: the redirect and its target.
    EXPECT_EQ(requests(), before + 3);
}

} // namespace
} // namespace vx
