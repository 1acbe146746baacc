// vx-host-proto: the host daemon, or, started with a subcommand, the client of its control socket.

#include <sys/prctl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "apps/vx-host-proto/cli/ControlCLI.h"
#include "apps/vx-host-proto/console/Console.h"
#include "apps/vx-host-proto/daemon/DaemonSettings.h"
#include "apps/vx-host-proto/daemon/HostDaemon.h"

int main(int argc, char** argv) {
    using namespace vx;
    Console::setUp();
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    if (!args.empty() && ControlCLI::commands().contains(args.front()))
        return ControlCLI::run(args);

    // Before any thread exists, so that every thread inherits the mask and only the main loop
    // reads the exit signals.
    HostDaemon::blockExitSignals();
    // x264 puts its pictures on transparent huge pages, and takes each one's memory the first
    // time it needs it: a new stream's 16 reference pictures (some 4 MB each at 1080p) are first
    // touched one by one, each while a picture is being encoded. On a virtual machine that hands
    // freed memory back to its host, a fresh huge page costs about four times what the same
    // memory costs in small pages (about 10 ms a picture against 2.5), and every change shown in
    // a stream's first quarter of a second was that much later. Encoding later pictures is no
    // slower on small pages.
    prctl(PR_SET_THP_DISABLE, 1, 0, 0, 0);
    auto settings = DaemonCommandLine::parse(
        args, Console::line, DaemonCommandLine::randomLanToken(),
        [](std::string_view usage) { std::fwrite(usage.data(), 1, usage.size(), stderr); });
    if (!settings) return settings.error();
    HostDaemon daemon(std::move(*settings));
    daemon.run();
}
