// The link's parameters, path descriptions and trace.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "VXLink/VXQuicLink.h"
#include "VXLink/VXSelfSignedIdentity.h"
#include "platform/quic/VXQuicTrace.h"
#include "support/TestSupport.h"

namespace vx::test {
namespace {

// Exercises the link's parameter builders, its path descriptions, the classification of network
// interfaces and the trace. The first three are checked on returned values, with a temporary
// directory standing in for sysfs. The trace is checked on real standard error, either redirected
// inside this process or collected from a child run of this same binary, and traceLineAt judges
// the line in both cases. The trace switch is shared by the whole process, so a test that changes
// it puts the old value back.
TEST(VXQuicServerParameters, CarryTheLinksSettings) {
    auto host = *VXSelfSignedIdentity::load(std::nullopt, "vx test host");
    const TlsIdentity& identity = host.identity();
    auto p = VXQuic::serverParameters(identity, std::nullopt, true);
    EXPECT_EQ(p.transport.alpn, "vxlab/1");
    EXPECT_EQ(VXQuic::clientParameters(std::nullopt, false, false).transport.alpn, "vxlab/1");
    EXPECT_EQ(p.transport.maxDatagramFrameSize, 65535u);
    EXPECT_EQ(p.transport.idleTimeout, std::chrono::milliseconds(15000));
    EXPECT_EQ(p.transport.peerBidiStreams, 16u);
    ASSERT_TRUE(p.identity);
    EXPECT_EQ(p.identity->certificate().der(), identity.certificate().der());
    EXPECT_FALSE(p.loopbackOnly);
    EXPECT_TRUE(VXQuic::serverParameters(identity, QuicLinkKind::loopback, false).loopbackOnly);
    EXPECT_FALSE(VXQuic::serverParameters(identity, QuicLinkKind::wifi, false).loopbackOnly);
}

TEST(VXQuicDescribe, KindAndInterfaceName) {
    EXPECT_EQ(VXQuic::describe(std::nullopt), "?");
    EXPECT_EQ(VXQuic::describe(QuicPath{QuicLinkKind::wifi, "wlan0"}), "wifi:wlan0");
    EXPECT_EQ(VXQuic::describe(QuicPath{QuicLinkKind::wired, "eth0"}), "cabo:eth0");
    EXPECT_EQ(VXQuic::describe(QuicPath{QuicLinkKind::cellular, "wwan0"}), "celular:wwan0");
    EXPECT_EQ(VXQuic::describe(QuicPath{QuicLinkKind::loopback, "lo"}), "loopback:lo");
    // An empty interface name drops the colon as well, leaving the kind alone.
    EXPECT_EQ(VXQuic::describe(QuicPath{QuicLinkKind::other, ""}), "outro");
}

TEST(QuicLinkKind, FromSysfs) {
    TempDir sys;
    auto make = [&](const std::string& name, const std::string& type, const std::string& uevent,
                    const std::string& marker = "") {
        auto dir = sys / name;
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "type") << type << "\n";
        std::ofstream(dir / "uevent") << uevent;
        if (!marker.empty()) std::filesystem::create_directories(dir / marker);
    };
    // The Ethernet-like entries all have type 1, so type alone cannot separate them: here DEVTYPE
    // tells wifi, for wlan1 the phy80211 directory does, and eth0 with neither is wired.
    make("wlp2s0", "1", "DEVTYPE=wlan\nINTERFACE=wlp2s0\n");
    make("wlan1", "1", "INTERFACE=wlan1\n", "phy80211");
    make("eth0", "1", "INTERFACE=eth0\n");
    make("wwan0", "1", "DEVTYPE=wwan\nINTERFACE=wwan0\n");
    make("rmnet0", "519", "INTERFACE=rmnet0\n");
    make("lo", "772", "INTERFACE=lo\n");
    make("tun0", "65534", "INTERFACE=tun0\n");
    struct Case {
        const char* name;
        QuicLinkKind kind;
    };
    // The last two have no entry made for them: an absent interface and a name that climbs out of
    // the directory both give `other`.
    const Case cases[] = {
        {"wlp2s0", QuicLinkKind::wifi},     {"wlan1", QuicLinkKind::wifi},
        {"eth0", QuicLinkKind::wired},      {"wwan0", QuicLinkKind::cellular},
        {"rmnet0", QuicLinkKind::cellular}, {"lo", QuicLinkKind::loopback},
        {"tun0", QuicLinkKind::other},      {"missing0", QuicLinkKind::other},
        {"../etc", QuicLinkKind::other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(linkKindOfInterface(c.name, sys.path()), c.kind) << c.name;
    }
}

// Whether `text` holds "[quic <seconds with exactly 3 decimals>] <message>\n" at `at`.
bool traceLineAt(std::string_view text, size_t at, std::string_view message) {
    // substr throws when the position is past the end, and a caller may pass npos from a failed
    // find; clamping turns that into an empty rest and a plain false.
    std::string_view rest = text.substr(std::min(at, text.size()));
    if (!rest.starts_with("[quic ")) return false;
    // In "[quic 12.345] x" the scan starts at 6, just past the prefix, meets the point at 8 after
    // two digits, and stops at 12 on the bracket after three decimals.
    size_t i = 6, digits = 0;
    while (i < rest.size() && std::isdigit(uint8_t(rest[i])))
        ++i, ++digits;
    if (digits == 0 || i >= rest.size() || rest[i] != '.') return false;
    size_t decimals = 0;
    for (++i; i < rest.size() && std::isdigit(uint8_t(rest[i])); ++i)
        ++decimals;
    if (decimals != 3) return false;
    // Text after the message's newline is accepted, so a caller that wants nothing more must check
    // the length itself.
    return rest.substr(i).starts_with("] " + std::string(message) + "\n");
}

// Runs `body` with standard error sent to a file; returns what was written.
template <typename F> std::string captureStderr(F body) {
    TempDir dir;
    auto path = dir / "stderr";
    int file = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    int saved = ::dup(STDERR_FILENO);
    ::dup2(file, STDERR_FILENO);
    // `body` has to return normally, because standard error is put back only by the statements
    // after it.
    body();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(file);
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(VXQuicTrace, LineFormatAndLazyMessages) {
    bool was = VXQuic::debug();
    VXQuic::setDebug(true);
    auto out = captureStderr([] { VXQuic::log([] { return std::string("abc\ndef"); }); });
    EXPECT_TRUE(traceLineAt(out, 0, "abc\ndef")) << out;
    // The message's own newline is the last character written.
    EXPECT_EQ(out.size(), out.find("def\n") + 4) << out;

    VXQuic::setDebug(false);
    bool made = false;
    out = captureStderr([&] {
        // With the trace off the message callable must not even run, which `made` records.
        VXQuic::log([&] {
            made = true;
            return std::string("never");
        });
    });
    EXPECT_FALSE(made);
    EXPECT_EQ(out, "");
    VXQuic::setDebug(was);
}

// The switch is read from the environment once, in a process of its own.
TEST(VXQuicTrace, EnvironmentSwitch) {
    if (const char* role = std::getenv("VX_QUIC_TRACE_CHILD")) {
        VXQuic::log([] { return std::string("child trace line"); });
        if (std::string(role) == "unset") {
            setenv("VX_QUIC_DEBUG", "", 1); // too late: read at first use
            VXQuic::log([] { return std::string("after setenv"); });
        }
        // The child ends here; going on would make it start children of its own.
        return;
    }
    // Resolved in this process, since within the shell command the link would name another
    // program.
    auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto child = [&](const std::string& env) {
        // The order of redirections matters: standard error first takes over the captured output,
        // then standard output, with the test runner's report, is dropped.
        return run(env + " " + shellQuote(self) +
                   " --gtest_filter=VXQuicTrace.EnvironmentSwitch 2>&1 >/dev/null")
            .out;
    };
    // Set but empty still turns the trace on.
    auto on = child("VX_QUIC_TRACE_CHILD=set VX_QUIC_DEBUG=");
    EXPECT_TRUE(traceLineAt(on, on.find("[quic "), "child trace line")) << on;
    // `env -u` removes the variable even when this process inherited it, so the child's first log
    // call finds it unset.
    auto off = child("VX_QUIC_TRACE_CHILD=unset env -u VX_QUIC_DEBUG");
    EXPECT_EQ(off.find("[quic"), std::string::npos) << off;
}

} // namespace
} // namespace vx::test
