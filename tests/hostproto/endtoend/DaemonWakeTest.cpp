// Wake-on-LAN and the route list through the daemon, for a paired device (vx-device's library
// with a key the registry lists): the host's wakeable interface and its routes arrive when the
// device announces it wants them, a relay reaches the local network once and a second within
// 3 s is refused as retryable, a malformed address is refused. The daemon sends to broadcast
// addresses, so everything runs inside a network namespace of the test's own.

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "VXHostKit/access/DeviceRegistry.h"
#include "VXLink/VXDeviceKey.h"
#include "device/Device.h"
#include "device/DeviceOptions.h"
#include "device/DeviceState.h"
#include "support/ChildProcess.h"
#include "support/DaemonProcess.h"
#include "support/DatagramCatcher.h"
#include "support/NetNamespace.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = VX_BINARY_DIR "/apps/vx-host-proto/vx-host-proto";

// A local-network link with a MAC of the test's choice, the default route on it. A dummy link,
// or one end of a veth pair where dummy links are not available (its peer is not a target).
constexpr const char* kNetwork =
    "ip link add eth0 type dummy 2>/dev/null ||"
    " { ip link add eth0 type veth peer name xeth0 && ip link set xeth0 up; }\n"
    "ip link set eth0 addrgenmode none\n"
    "ip link set eth0 address 02:aa:bb:cc:dd:01\n"
    "ip addr add 192.168.77.10/24 dev eth0\n"
    "ip link set eth0 up\n"
    "ip route add default dev eth0\n";

TEST(DaemonWake, APairedDeviceGetsTheWakeTargetsAndRoutesAndARelayReachesTheNetwork) {
    XvfbServer screen(320, 240);
    if (!screen.ok()) GTEST_SKIP() << "Xvfb did not start";
    if (!haveProgram("jq")) GTEST_SKIP() << "jq is not installed";
    TempDir dir;
    const fs::path home = dir / "home";
    const fs::path state = dir / "device";
    {
        const VXDeviceKey key = device::DeviceState(state).deviceKey(true).value();
        auto registry = DeviceRegistry::load(home / ".vextor" / "devices.json", 120).value();
        registry->add(key.publicKey, "iPad", {HostCapability::viewScreen}, AccessProfile::full,
                      std::nullopt, std::nullopt, double(std::time(nullptr)));
        registry->flush();
    }

    const NamespaceRun ns = runInNetworkNamespace(
        kNetwork,
        [&]() -> std::string {
            DatagramCatcher catcher({9, 7});
            if (!catcher.ok()) return "no listener on ports 9 and 7";
            DaemonProcess::Options options;
            options.display = screen.display();
            options.home = home;
            DaemonProcess d(kProgram, options);
            if (!d.waitForOutput("\n   métricas: ")) return "no banner: " + d.out() + d.err();
            const std::string status = d.request(R"({"cmd":"status"})");
            const auto parsed = nlohmann::json::parse(status, nullptr, false);

            device::DeviceOptions o;
            o.host = "127.0.0.1";
            o.port = d.port();
            o.hostKey = parsed.value("fingerprint", "");
            o.stateDir = state;
            o.frames = 0;
            o.timeoutSeconds = 40;
            o.capabilities = {"wake.v1", "routes.v1"};
            // A group address is no machine's; the first relay goes out, the second comes too
            // soon. The wait holds the run for the answers.
            o.commands = {"wake 01:00:5e:00:00:01", "wake 02:11:22:33:44:55",
                          "wake 02:11:22:33:44:55", "wait 40000"};
            std::mutex m;
            std::vector<std::string> lines;
            auto line = [&](const std::string& s) {
                std::lock_guard l(m);
                lines.push_back(s);
            };
            device::Device device(o, line, line);
            device::Device::Outcome outcome;
            std::thread runner([&] { outcome = device.run(); });
            auto count = [&](const std::string& prefix) {
                std::lock_guard l(m);
                size_t n = 0;
                for (const std::string& s : lines)
                    n += s.starts_with(prefix);
                return n;
            };
            waitUntil(
                [&] {
                    return count("💤 ") + count("🧭 ") + count("❌ wake ") + count("rpc 3 ") == 5;
                },
                30s);
            nlohmann::json report;
            report["packets"] = catcher.receive(4);
            device.stop();
            runner.join();
            {
                std::lock_guard l(m);
                report["lines"] = lines;
            }
            report["host"] = parsed.value("host", "");
            report["port"] = d.port();
            report["routes"] = run("jq -c .routes", status).out;
            report["relays"] = nlohmann::json::array();
            for (const std::string& l : d.metricsLines()) {
                auto record = nlohmann::json::parse(l, nullptr, false);
                if (record.value("event", "") == "wake_relay") report["relays"].push_back(record);
            }
            return report.dump();
        },
        90);
    if (ns.skipped) GTEST_SKIP() << *ns.skipped;
    ASSERT_TRUE(ns.completed) << ns.report;
    const auto seen = nlohmann::json::parse(ns.report, nullptr, false);
    ASSERT_TRUE(seen.is_object()) << ns.report;
    SCOPED_TRACE(seen.dump(1));

    std::vector<std::string> lines;
    for (const auto& l : seen["lines"])
        lines.push_back(l.get<std::string>());
    auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("💤 acordáveis no host: eth0 02:aa:bb:cc:dd:01 192.168.77.10/24 · acordar "
                    "pela rede desligado"));
    const std::string host = seen["host"];
    EXPECT_TRUE(has("🧭 rotas do host: bonjour:" + host + ", 192.168.77.10 · porta " +
                    std::to_string(seen["port"].get<int>())));
    EXPECT_EQ(seen["routes"], R"({"lan":["192.168.77.10"],"tailnet":[]})"
                              "\n");
    EXPECT_TRUE(has("❌ wake 01:00:5e:00:00:01 recusado pelo host: endereço inválido"));
    EXPECT_TRUE(has("rpc 3 ok"));
    EXPECT_TRUE(has("❌ wake 02:11:22:33:44:55 recusado pelo host: espere alguns segundos (pode "
                    "tentar de novo)"));

    // The one relay that went ahead: the limited broadcast, then the link's own, port 9 first.
    const std::string packet = "ffffffffffff" + repeat("021122334455", 16);
    EXPECT_EQ(seen["packets"], "9 255.255.255.255 " + packet + "\n7 255.255.255.255 " + packet +
                                   "\n9 192.168.77.255 " + packet + "\n7 192.168.77.255 " + packet +
                                   "\n");
    ASSERT_EQ(seen["relays"].size(), 1u);
    EXPECT_EQ(seen["relays"][0]["sent"], 4);
}

} // namespace
} // namespace vx::test
