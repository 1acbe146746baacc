// vx-device: a device for tests and for trying the host by hand. See --help.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <ctime>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "device/Device.h"
#include "device/DeviceOptions.h"
#include "device/NumberText.h"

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
    // Ctrl-C and SIGTERM end the run the way its own end does: the connections close, which
    // tells the host at once, and the reason is said. Blocked before any thread exists, so that
    // only the watcher below takes them.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    vx::device::Device device(
        *options, [](const std::string& line) { std::cout << line << std::endl; },
        [](const std::string& line) { std::cerr << line << std::endl; });
    std::atomic<bool> over{false};
    std::thread watcher([&] {
        const timespec tick{0, 100'000'000};
        while (!over) {
            const int signal = sigtimedwait(&stops, nullptr, &tick);
            if (signal == SIGINT || signal == SIGTERM)
                device.interrupt(signal == SIGINT ? "interrompido (Ctrl-C)"
                                                  : "interrompido (SIGTERM)");
        }
    });
    auto outcome = device.run();
    over = true;
    watcher.join();
    // A pairing run decodes nothing: no counts to show.
    if (options->frames > 0 && options->pairing == vx::device::DeviceOptions::Pairing::none) {
        const auto c = device.counters();
        using vx::device::counted;
        std::cout << "📊 "
                  << counted(c.framesDecoded, "quadro decodificado", "quadros decodificados")
                  << ", " << counted(c.keyframesDecoded, "keyframe", "keyframes") << ", "
                  << counted(c.recoveriesDecoded, "recuperação", "recuperações") << ", "
                  << counted(c.ltrAcked, "referência confirmada", "referências confirmadas") << ", "
                  << counted(c.framesGivenUp, "quadro abandonado", "quadros abandonados");
        if (options->hideStaleMs)
            std::cout << ", "
                      << counted(c.framesHidden, "escondido pelo atraso", "escondidos pelo atraso");
        std::cout << std::endl;
    }
    if (!outcome.ok) {
        if (!outcome.told) std::cerr << "❌ " << outcome.reason << std::endl;
        return 1;
    }
    return 0;
}
