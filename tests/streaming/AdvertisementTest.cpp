// Announcing the lab and QUIC listeners: the wiring on a recording advertiser, the Avahi client
// without a bus, and a real avahi-daemon on a private bus in a namespace of the test's own,
// read back with avahi-browse.

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "VXHostKit/streaming/LabServer.h"
#include "VXLink/VXQuicServer.h"
#include "VXLink/VXSelfSignedIdentity.h"
#include "platform/discovery/ServiceAdvertiser.h"
#include "streaming/LabClient.h"
#include "streaming/RecordingAdvertiser.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"

namespace vx::test {
namespace {

using namespace std::chrono_literals;

// Returns a server that is created but not started. A failure is recorded here and gives null, so
// callers assert on the result. gtest evaluates the streamed error only when the expectation
// fails.
std::shared_ptr<LabServer> labServer(std::shared_ptr<ServiceAdvertiser> advertiser) {
    LabServer::Options options;
    options.tokens = VXTokenPolicy::any("tok");
    options.advertiser = std::move(advertiser);
    auto made = LabServer::create(std::move(options));
    EXPECT_TRUE(made) << made.error();
    return made ? *made : nullptr;
}

std::unique_ptr<VXQuicServer> quicServer(std::shared_ptr<ServiceAdvertiser> advertiser,
                                         std::optional<std::string> name) {
    // Loaded by the first call and shared by the later ones, so all QUIC servers of one test
    // process present the same identity.
    static const VXSelfSignedIdentity identity =
        VXSelfSignedIdentity::load(std::nullopt, "vx test host").value();
    VXQuicServer::Options options;
    options.tokens = VXTokenPolicy::any("tok");
    options.localOnly = true;
    // Without a name the server runs but announces nothing, which the first test relies on.
    options.bonjourName = std::move(name);
    options.advertiser = std::move(advertiser);
    auto made = VXQuicServer::create(identity, std::move(options));
    EXPECT_TRUE(made) << made.error();
    return made ? std::move(*made) : nullptr;
}

TEST(Advertisement, ListenersPublishWhenStartedAndWithdrawWhenStopped) {
    auto advertiser = std::make_shared<RecordingAdvertiser>();
    auto lab = labServer(advertiser);
    ASSERT_TRUE(lab);
    EXPECT_TRUE(advertiser->published().empty());
    lab->start();
    // Waits for an empty task on the server's queue, so that work start() put there earlier is
    // done before the QUIC servers start. The checks below expect the lab entry at index 0.
    lab->queue().sync([] {});
    auto quic = quicServer(advertiser, "Estúdio da Ana");
    auto unnamed = quicServer(advertiser, std::nullopt);
    ASSERT_TRUE(quic && unnamed);
    quic->start();
    unnamed->start();

    // A copy taken while both services are up; its ids are used to ask about each one after the
    // stops.
    auto published = advertiser->published();
    // Three listeners were started, but the one without a name leaves no entry.
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[0].name, localHostName());
    EXPECT_EQ(published[0].type, "_vxlab._tcp");
    EXPECT_EQ(published[0].port, lab->port());
    EXPECT_EQ(published[1].name, "Estúdio da Ana");
    EXPECT_EQ(published[1].type, "_vxlab._udp");
    EXPECT_EQ(published[1].port, quic->port());

    lab->stop();
    EXPECT_TRUE(advertiser->withdrawn(published[0].id));
    // Both listeners share one advertiser, so stopping one must leave the other's entry alone.
    EXPECT_FALSE(advertiser->withdrawn(published[1].id));
    // Destroying the server without calling stop() has to withdraw its service too.
    quic.reset();
    EXPECT_TRUE(advertiser->withdrawn(published[1].id));
}

TEST(Advertisement, HostNameIsItsFirstLabel) {
    const std::string name = localHostName();
    EXPECT_FALSE(name.empty());
    EXPECT_EQ(name.find('.'), std::string::npos);
    auto shown = run("hostname");
    if (shown.status == 0 && !shown.out.empty()) {
        // Cuts at the first dot or at the newline the program prints: "studio.example.org\n" gives
        // "studio". A name starting with a dot leaves nothing, and then the fallback name is
        // expected.
        std::string expected = shown.out.substr(0, shown.out.find_first_of(".\n"));
        EXPECT_EQ(name, expected.empty() ? "computador" : expected);
    }
}

TEST(Advertisement, HostNameUpToItsFirstDotOrComputerWithoutOne) {
    // On a thread of its own in a UTS namespace of its own: the host name changes for it alone.
    struct Case {
        std::string system;
        std::string advertised;
    };
    // An empty name and ".local" both have nothing before the first dot and get the fallback;
    // bytes outside ASCII pass through unchanged.
    const std::vector<Case> cases{{"", "computador"},
                                  {"studio.example.org", "studio"},
                                  {".local", "computador"},
                                  {"estúdio", "estúdio"}};
    // The thread only notes why it could not go on. FAIL and GTEST_SKIP return from the function
    // they stand in, so they have to be used in the test body, after the join.
    std::string refused;
    std::vector<std::string> seen;
    std::thread([&] {
        // Applies to the calling thread alone and needs privileges, so a refusal is an expected
        // outcome on a developer's machine.
        if (unshare(CLONE_NEWUTS) != 0) {
            refused = fmt::format("unshare(CLONE_NEWUTS): {}", std::strerror(errno));
            return;
        }
        for (const auto& c : cases) {
            if (sethostname(c.system.data(), c.system.size()) != 0) {
                refused = fmt::format("sethostname: {}", std::strerror(errno));
                return;
            }
            seen.push_back(localHostName());
        }
    }).join();
    if (!refused.empty()) {
        const char* ci = std::getenv("CI");
        // In CI a refusal is a failure, so the cases cannot drop out unnoticed; elsewhere the test
        // is skipped.
        if (ci && std::string(ci) == "true") FAIL() << refused;
        GTEST_SKIP() << refused;
    }
    ASSERT_EQ(seen.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(seen[i], cases[i].advertised) << "host name \"" << cases[i].system << '"';
}

/// Sets an environment variable for the scope of a test that runs no other threads yet.
class ScopedEnv {
public:
    // Keeps the pointer to the name, not a copy, so the name must outlive the object; a string
    // literal does.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        // The old value is copied because setenv may invalidate what getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        // A variable that was not set before is removed again rather than left behind as an empty
        // string.
        if (old_) {
            setenv(name_, old_->c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(Advertisement, WithoutABusOneWarningPerServiceAndClientsStillConnect) {
    TempDir dir;
    std::shared_ptr<ServiceAdvertiser> advertiser;
    {
        // Points the system bus at a socket path that does not exist in the fresh directory. The
        // variable is changed only while the advertiser is created and is restored before any
        // server starts.
        ScopedEnv bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
        advertiser = ServiceAdvertiser::avahi();
    }
    testing::internal::CaptureStderr();
    auto lab = labServer(advertiser);
    ASSERT_TRUE(lab);
    std::atomic<int> connected{0};
    lab->onClientConnected = [&] { ++connected; };
    lab->start();
    // Lets the lab server's start finish first, since the expected text has the TCP warning before
    // the UDP one.
    lab->queue().sync([] {});
    auto quic = quicServer(advertiser, "vx-quic");
    quic->start();
    const std::string err = testing::internal::GetCapturedStderr();
    // Comparing the whole output also catches a repeated warning or any other message.
    EXPECT_EQ(err, "aviso: sem anúncio _vxlab._tcp (Daemon not running)\n"
                   "aviso: sem anúncio _vxlab._udp (Daemon not running)\n");

    LabClient client(lab->port());
    ASSERT_TRUE(client.sendToken("tok"));
    EXPECT_TRUE(waitUntil([&] { return connected == 1; }));
    // The counter is declared after the server and therefore destroyed before it; stopping here
    // ends the service while the counter its callback refers to still exists.
    lab->stop();
}

// ---------------------------------------------------------------------------------------------
// A real daemon

/// One resolved service as avahi-browse reports it.
struct Browsed {
    std::string name;
    std::string address;
    uint16_t port = 0;
};

/// avahi-browse writes bytes outside letters and digits as "\DDD" (decimal).
std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // Needs three digits after the backslash and reads them as decimal despite a leading zero:
        // "vx\032quic" gives 32, a space. Skipping three characters here and one in the loop
        // passes the whole escape. A letter such as "ú" arrives as two escapes, "\195\186", one
        // for each UTF-8 byte.
        if (text[i] == '\\' && i + 3 < text.size() + 0 && std::isdigit(uint8_t(text[i + 1])) &&
            std::isdigit(uint8_t(text[i + 2])) && std::isdigit(uint8_t(text[i + 3]))) {
            out.push_back(char(std::stoi(text.substr(i + 1, 3))));
            i += 3;
        } else if (text[i] == '\\' && i + 1 < text.size()) {
            // Any other escaped character stands for itself, so "\." gives "."; a lone backslash
            // at the end is kept by the last branch.
            out.push_back(text[++i]);
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

/// The resolved services of `type` on loopback over IPv4, by name.
std::map<std::string, Browsed> browse(const std::string& type) {
    std::map<std::string, Browsed> found;
    // -r resolves address and port, -t exits after the current entries instead of watching, and -p
    // prints fields separated by semicolons. If the command fails, the map is empty, which polling
    // callers treat as "not found yet".
    auto result = run("avahi-browse -r -t -p " + type + " 2>/dev/null");
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> fields;
        std::stringstream parts(line);
        std::string field;
        while (std::getline(parts, field, ';'))
            fields.push_back(field);
        // Only lines starting with "=" are resolved and carry an address and a port. Name, address
        // and port are fields 3, 7 and 8. Splitting before unescaping works because a semicolon
        // inside a name is written as "\059".
        if (fields.size() < 9 || fields[0] != "=" || fields[2] != "IPv4") continue;
        Browsed b{unescape(fields[3]), fields[7], uint16_t(std::stoi(fields[8]))};
        // Entries with the same name overwrite each other, so the last one printed counts.
        found[b.name] = b;
    }
    return found;
}

bool inLab() {
    // Only the variable's presence matters; an empty value counts as being inside the lab.
    return std::getenv("VX_AVAHI_LAB") != nullptr;
}

// A macro because GTEST_SKIP returns from the enclosing function; inside a helper function the
// test itself would carry on.
#define SKIP_OUTSIDE_LAB()                                                                         \
    if (!inLab()) GTEST_SKIP() << "runs inside the Avahi lab (Advertisement.OnARealDaemon)"

TEST(AvahiLab, BothListenersAreFoundWithTheirPorts) {
    SKIP_OUTSIDE_LAB();
    auto advertiser = ServiceAdvertiser::avahi();
    auto lab = labServer(advertiser);
    auto quic = quicServer(advertiser, "vx quic lab");
    lab->start();
    quic->start();
    std::map<std::string, Browsed> tcp, udp;
    EXPECT_TRUE(waitUntil(
        [&] {
            // Each poll replaces the map, so the checks after the wait look at the listing that
            // satisfied it.
            tcp = browse("_vxlab._tcp");
            return tcp.contains(localHostName());
        },
        15s));
    // If the wait failed, operator[] adds an entry with an empty address and port 0, and the
    // checks report a mismatch.
    EXPECT_EQ(tcp[localHostName()].address, "127.0.0.1");
    EXPECT_EQ(tcp[localHostName()].port, lab->port());
    EXPECT_TRUE(waitUntil(
        [&] {
            udp = browse("_vxlab._udp");
            return udp.contains("vx quic lab");
        },
        15s));
    EXPECT_EQ(udp["vx quic lab"].port, quic->port());

    // Withdrawn on stop.
    lab->stop();
    quic->stop();
    EXPECT_TRUE(waitUntil([&] { return !browse("_vxlab._tcp").contains(localHostName()); }, 15s));
    EXPECT_TRUE(waitUntil([&] { return !browse("_vxlab._udp").contains("vx quic lab"); }, 15s));
}

TEST(AvahiLab, ANameUsedTwiceGetsTheAlternative) {
    SKIP_OUTSIDE_LAB();
    // Two programs, each with a client of its own.
    auto first = labServer(ServiceAdvertiser::avahi());
    first->start();
    const std::string name = localHostName();
    // The first service must be visible before the second starts, so it is settled which of them
    // keeps the plain name.
    ASSERT_TRUE(waitUntil([&] { return browse("_vxlab._tcp").contains(name); }, 15s));
    auto second = labServer(ServiceAdvertiser::avahi());
    second->start();
    std::map<std::string, Browsed> found;
    EXPECT_TRUE(waitUntil(
        [&] {
            found = browse("_vxlab._tcp");
            return found.contains(name + " #2");
        },
        15s));
    // The ports tell the two apart: the earlier server keeps its name and the later one moves to "
    // #2".
    EXPECT_EQ(found[name].port, first->port());
    EXPECT_EQ(found[name + " #2"].port, second->port());
}

TEST(AvahiLab, ANameAnotherHostHoldsGetsTheAlternative) {
    SKIP_OUTSIDE_LAB();
    // Another host on the network already announces the name: only probing finds that out, and
    // the daemon reports the collision afterwards.
    const std::string name = localHostName();
    // The services of the tests before are gone first.
    ASSERT_TRUE(waitUntil([&] { return browse("_vxlab._tcp").empty(); }, 15s));
    const std::string script = std::string(VX_SOURCE_DIR) + "/tests/support/avahi-peer.sh";
    // Port 9 marks the peer's entry, so the checks below can tell it from the lab server's. Host
    // and service name are quoted since they end up in a shell command.
    ChildProcess peer(fmt::format("exec sh {} {} {} _vxlab._tcp 9", shellQuote(script),
                                  shellQuote(name + ".local"), shellQuote(name)));
    ASSERT_TRUE(peer.ok());
    std::map<std::string, Browsed> found;
    ASSERT_TRUE(waitUntil(
        [&] {
            found = browse("_vxlab._tcp");
            return found.contains(name);
        },
        15s));
    // Makes sure the name belongs to the peer before the lab server tries to claim it.
    ASSERT_EQ(found[name].port, 9);

    auto lab = labServer(ServiceAdvertiser::avahi());
    lab->start();
    EXPECT_TRUE(waitUntil(
        [&] {
            found = browse("_vxlab._tcp");
            return found.contains(name + " #2");
        },
        15s));
    EXPECT_EQ(found[name + " #2"].port, lab->port());
    EXPECT_EQ(found[name].port, 9);
    lab->stop();
}

TEST(AvahiLab, ADaemonThatComesLaterOrRestartsFindsTheHost) {
    SKIP_OUTSIDE_LAB();
    // Shell commands from the lab's environment. Both variables must be set, because a std::string
    // cannot be built from the null pointer getenv returns otherwise.
    const std::string start = std::getenv("VX_AVAHI_START");
    const std::string stop = std::getenv("VX_AVAHI_STOP");
    ASSERT_EQ(run(stop).status, 0);
    // avahi-browse fails once no daemon answers. Waiting for that makes sure the server below
    // really starts without one.
    ASSERT_TRUE(waitUntil([] { return run("avahi-browse -a -t -p >/dev/null 2>&1").status != 0; }));

    testing::internal::CaptureStderr();
    auto lab = labServer(ServiceAdvertiser::avahi());
    lab->start();
    lab->queue().sync([] {});
    ASSERT_EQ(run(start).status, 0);
    const std::string name = localHostName();
    EXPECT_TRUE(waitUntil([&] { return browse("_vxlab._tcp").contains(name); }, 15s));

    ASSERT_EQ(run(stop).status, 0);
    // Without this wait the next check could find the entry published before the restart and prove
    // nothing.
    ASSERT_TRUE(waitUntil([] { return run("avahi-browse -a -t -p >/dev/null 2>&1").status != 0; }));
    ASSERT_EQ(run(start).status, 0);
    EXPECT_TRUE(waitUntil([&] { return browse("_vxlab._tcp").contains(name); }, 15s));
    // Only the daemon's absence at the start is reported; losing it later and finding it again
    // adds no line.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "aviso: sem anúncio _vxlab._tcp (Daemon not running)\n");
}

// The cases above, inside a mount and network namespace with a private bus and daemon.
TEST(Advertisement, OnARealDaemon) {
    const bool ci = std::getenv("CI") && std::string(std::getenv("CI")) == "true";
    // The macros act inside this lambda only, so callers write "return unavailable(...)" to leave
    // the test as well.
    auto unavailable = [&](const std::string& why) {
        if (ci) {
            ADD_FAILURE() << why;
        } else {
            GTEST_SKIP() << why;
        }
    };
    // The lab runs this same binary again, so a run that is already inside must not start another.
    if (inLab()) GTEST_SKIP() << "already inside the lab";
    if (geteuid() != 0) return unavailable("needs root for a mount and network namespace");
    for (const char* program : {"unshare", "ip", "dbus-daemon", "avahi-daemon", "avahi-browse"})
        if (!haveProgram(program)) return unavailable(std::string(program) + " is missing");
    // readlink writes no terminator; the zeroed array and the byte held back supply it.
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    const std::string script = std::string(VX_SOURCE_DIR) + "/tests/support/avahi-lab.sh";
    auto result = run(fmt::format("unshare --mount --net sh {} {} --gtest_filter='AvahiLab.*' 2>&1",
                                  shellQuote(script), shellQuote(self)));
    std::printf("inside the lab:\n%s", gtestResults(result.out).c_str());
    EXPECT_EQ(result.status, 0) << result.out;
    // Skipped tests do not make gtest's exit status fail, hence these two checks on the text. The
    // number has to follow the count of AvahiLab tests.
    EXPECT_NE(result.out.find("[  PASSED  ] 4 tests."), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("SKIPPED"), std::string::npos) << result.out;
}

} // namespace
} // namespace vx::test
