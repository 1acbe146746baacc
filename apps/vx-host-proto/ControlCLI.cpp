/*
 * Holds the subcommand names in one set, built on the first call and shared by reference
 * afterwards.
 */
#include "apps/vx-host-proto/ControlCLI.h"

namespace vx::ControlCLI {

const std::set<std::string, std::less<>>& commands() {
    static const std::set<std::string, std::less<>> names{
        "pair", "invite", "devices", "profile", "revoke", "disconnect", "status"};
    return names;
}

int run(std::span<const std::string>) {
    return 2;
}

} // namespace vx::ControlCLI
