// vx-rendezvous-server [--port N] [--any]: a rendezvous and relay service for tests and for
// trying the rendezvous path by hand. Loopback only unless --any. Prints the port, then runs
// until standard input closes.

#include <charconv>
#include <iostream>
#include <string>
#include <string_view>

#include "rendezvous/RendezvousServer.h"

int main(int argc, char** argv) {
    uint16_t port = 0;
    bool loopback = true;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--any") {
            loopback = false;
        } else if (arg == "--port" && i + 1 < argc) {
            std::string_view text = argv[++i];
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
            if (ec != std::errc() || end != text.data() + text.size()) {
                std::cerr << "vx-rendezvous-server: bad port " << text << "\n";
                return 2;
            }
        } else {
            std::cerr << "usage: vx-rendezvous-server [--port N] [--any]\n";
            return 2;
        }
    }
    auto server = vx::tools::RendezvousServer::make(port, loopback);
    if (!server) {
        std::cerr << "vx-rendezvous-server: " << server.error() << "\n";
        return 1;
    }
    std::cout << (*server)->port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
