// Our server against peers nobody here wrote, and the TLS key log for outside tools.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "quic/QuicFixture.h"
#include "support/TestSupport.h"

namespace vx::test {
namespace {

using namespace std::chrono_literals;

// Debian's ngtcp2 example client offers only "h3": our server must refuse its handshake.
TEST_F(QuicLoopback, ForeignClientWithAnotherProtocolIsRefused) {
    if (!haveProgram("gtlsclient")) GTEST_SKIP() << "gtlsclient (package ngtcp2-client) missing";
    startServer();
    auto result = run("timeout 20 gtlsclient --exit-on-all-streams-close --timeout=3s "
                      "--handshake-timeout=3s 127.0.0.1 " +
                      std::to_string(port) + " https://127.0.0.1/ 2>&1");
    // Its own report of the peer's CONNECTION_CLOSE: crypto error 0x178, no_application_protocol.
    EXPECT_NE(result.out.find("0x178"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("Negotiated ALPN"), std::string::npos) << result.out;
    EXPECT_TRUE(serverQueue.sync([&] { return serverFlows.empty(); }));
}

// GnuTLS writes the session secrets to the file named by SSLKEYLOGFILE, so tshark can decrypt a
// capture. It reads the variable once per process: the handshake runs in a child process.
TEST(QuicKeyLog, HandshakeSecretsGoToTheKeyLogFile) {
    if (std::getenv("VX_QUIC_KEYLOG_CHILD")) GTEST_SKIP() << "runs as the parent";
    TempDir dir;
    auto path = dir / "keys.log";
    auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto result =
        run("VX_QUIC_KEYLOG_CHILD=1 SSLKEYLOGFILE=" + shellQuote(path.string()) + " " +
            shellQuote(self) +
            " --gtest_filter=QuicLoopback.HandshakeEchoesStreamAndDatagramWithEqualExporters"
            " >/dev/null 2>&1");
    ASSERT_EQ(result.status, 0);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    // Both ends of the one connection log the same secrets.
    for (const char* label : {"CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
                              "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0"}) {
        EXPECT_NE(text.str().find(label), std::string::npos) << label << "\n" << text.str();
    }
}

} // namespace
} // namespace vx::test
