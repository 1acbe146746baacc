// vx-device: a device for tests and for trying the host by hand. See --help.

#include <iostream>
#include <string>
#include <vector>

#include "device/Device.h"
#include "device/DeviceOptions.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto options = vx::device::parseDeviceOptions(args);
    if (!options) {
        std::cerr << options.error() << "\n";
        return 2;
    }
    if (options->help) {
        std::cout << vx::device::deviceUsage();
        return 0;
    }
    vx::device::Device device(
        *options, [](const std::string& line) { std::cout << line << std::endl; },
        [](const std::string& line) { std::cerr << line << std::endl; });
    auto outcome = device.run();
    if (options->frames > 0) {
        const auto c = device.counters();
        std::cout << "📊 " << c.framesDecoded << " quadros decodificados, " << c.keyframesDecoded
                  << " keyframes, " << c.recoveriesDecoded << " recuperações, " << c.ltrAcked
                  << " referências confirmadas, " << c.framesGivenUp << " quadros abandonados";
        if (options->hideStaleMs) std::cout << ", " << c.framesHidden << " escondidos pelo atraso";
        std::cout << std::endl;
    }
    if (!outcome.ok) {
        std::cerr << "❌ " << outcome.reason << std::endl;
        return 1;
    }
    return 0;
}
