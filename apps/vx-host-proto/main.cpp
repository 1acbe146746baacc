// vx-host-proto: the host daemon, or, started with a subcommand, the client of its control socket.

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
    auto settings = DaemonCommandLine::parse(args, Console::line);
    if (!settings) return settings.error();
    HostDaemon daemon(std::move(*settings));
    daemon.run();
}
