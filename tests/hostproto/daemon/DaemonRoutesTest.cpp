// Where devices can reach the daemon, as it tells the operator and the control socket: the daemon
// runs in a network namespace of the test's own, with a local-network link, maybe a tailnet link,
// and maybe a tailnet tool that a private mount puts where the daemon looks for it.

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "VXHostKit/services/TailnetInfo.h"
#include "support/DaemonProcess.h"
#include "support/NetNamespace.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

namespace vx::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = VX_BINARY_DIR "/apps/vx-host-proto/vx-host-proto";

/// Puts `tool` where the daemon looks for the tailnet tool, in a mount namespace of this process
/// alone; empty on success, otherwise why not.
std::string installTailnetTool(const fs::path& tool) {
    if (::unshare(CLONE_NEWNS) != 0)
        return std::string("no mount namespace: ") + std::strerror(errno);
    // Nothing mounted here may reach the machine's own mounts.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("mounts not private: ") + std::strerror(errno);
    // The first path that holds a tool is the one run: cover an installed one, or be the first.
    for (const std::string& path : TailnetInfo::cliPaths()) {
        if (!fs::exists(path)) continue;
        if (::mount(tool.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return "cannot cover " + path + ": " + std::strerror(errno);
        return {};
    }
    // None installed: a folder of the tool alone over the one folder of the list that nothing
    // else here needs.
    for (const std::string& path : TailnetInfo::cliPaths()) {
        if (!path.starts_with("/usr/local/")) continue;
        const fs::path folder = tool.parent_path();
        if (::mount(folder.c_str(), fs::path(path).parent_path().c_str(), nullptr, MS_BIND,
                    nullptr) != 0)
            return "cannot mount over " + path + ": " + std::strerror(errno);
        return fs::exists(path) ? "" : path + " is not the tool";
    }
    return "no place for the tool";
}

TEST(DaemonRoutes, TheBannerStatusAndQRCodeOfferTheAddressesAndTheTailnetName) {
    XvfbServer screen(320, 240);
    if (!screen.ok()) GTEST_SKIP() << "Xvfb did not start";
    TempDir dir;
    fs::create_directories(dir / "bin");
    const fs::path tool = dir / "bin" / "tailscale";
    // A tool slower than the start-up, which the banner waits for.
    std::ofstream(tool)
        << "#!/bin/sh\nsleep 1\nprintf '%s' '{\"BackendState\":\"Running\",\"Self\":"
           "{\"DNSName\":\"estudio.tail1234.ts.net.\",\"TailscaleIPs\":"
           "[\"100.101.102.103\"]}}'\n";
    fs::permissions(tool, fs::perms::owner_all | fs::perms::others_exec | fs::perms::others_read);

    // Links without automatic IPv6 addresses, so that only the given ones exist.
    const std::string lan = "ip link add enp3s0 type dummy 2>/dev/null ||"
                            " ip link add enp3s0 type bridge\n"
                            "ip link set enp3s0 addrgenmode none\n"
                            "ip addr add 192.168.77.10/24 dev enp3s0\nip link set enp3s0 up\n";
    const std::string tailnet = "ip link add tailscale0 type dummy 2>/dev/null ||"
                                " ip link add tailscale0 type bridge\n"
                                "ip link set tailscale0 addrgenmode none\n"
                                "ip addr add 100.101.102.103/32 dev tailscale0\n"
                                "ip link set tailscale0 up\n";
    struct Case {
        std::string name;
        std::string links;
        bool tool;
        std::string row;
        nlohmann::json routes;
        std::vector<std::string> qrAfterName;
    };
    const Case cases[] = {
        {"on the tailnet with its tool",
         lan + tailnet,
         true,
         "   rotas: Rede local 192.168.77.10 · Tailnet estudio.tail1234.ts.net",
         {{"lan", {"192.168.77.10"}},
          {"tailnet", {"100.101.102.103"}},
          {"magic_dns", "estudio.tail1234.ts.net"},
          {"tailscale", "Running"}},
         {"192.168.77.10", "estudio.tail1234.ts.net", "100.101.102.103"}},
        {"off the tailnet without a tool",
         lan,
         false,
         "   rotas: Rede local 192.168.77.10 · fora da tailnet",
         {{"lan", {"192.168.77.10"}}, {"tailnet", nlohmann::json::array()}},
         {"192.168.77.10"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = runInNetworkNamespace(
            c.links,
            [&]() -> std::string {
                if (c.tool)
                    if (std::string why = installTailnetTool(tool); !why.empty())
                        return "skip " + why;
                DaemonProcess::Options options;
                options.display = screen.display();
                DaemonProcess d(kProgram, options);
                if (!d.waitForOutput("\n   métricas: ")) return "no banner: " + d.out() + d.err();
                const std::string out = d.out();
                const size_t begin = out.find("\n   rotas: ");
                const size_t end = out.find('\n', begin + 1);
                nlohmann::json seen;
                seen["row"] =
                    begin == std::string::npos ? "" : out.substr(begin + 1, end - begin - 1);
                seen["status"] =
                    nlohmann::json::parse(d.request(R"({"cmd":"status"})"), nullptr, false);
                seen["qr"] =
                    nlohmann::json::parse(d.request(R"({"cmd":"pair.qr"})"), nullptr, false);
                return seen.dump();
            },
            60);
        if (run.skipped) GTEST_SKIP() << *run.skipped;
        ASSERT_TRUE(run.completed) << run.report;
        if (run.report.starts_with("skip ")) GTEST_SKIP() << run.report.substr(5);
        const auto seen = nlohmann::json::parse(run.report, nullptr, false);
        ASSERT_TRUE(seen.is_object()) << run.report;
        EXPECT_EQ(seen["row"], c.row);
        EXPECT_EQ(seen["status"]["routes"], c.routes) << seen["status"].dump();
        const std::string host = seen["status"].value("host", "");
        std::vector<std::string> qr{"bonjour:" + host};
        qr.insert(qr.end(), c.qrAfterName.begin(), c.qrAfterName.end());
        EXPECT_EQ(seen["qr"]["routes"], nlohmann::json(qr)) << seen["qr"].dump();
    }
}

} // namespace
} // namespace vx::test
