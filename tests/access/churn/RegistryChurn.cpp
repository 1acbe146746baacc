// The program the registry's crash-safety tests run.
//
// registry_churn PATH COUNT
//     Opens the device registry at PATH, prints "ready N" (N records found), adds the devices
//     N, N+1, ... COUNT-1 (each add saves the file before the next one starts), printing
//     "saved n" after each, and prints "done".
// registry_churn --fork PATH COUNT
//     For each line read on standard input, forks a process that does the above and prints
//     "child PID" first; once that process has ended (the test kills it), prints "ended". Forking
//     from one started program keeps each of the test's few hundred kills cheap.
//
// Device n has the test key n, the name "Aparelho n" and was paired at 1700000000 + n.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "VXHostKit/access/DeviceRegistry.h"
#include "access/TestDevices.h"

namespace {

void add(vx::DeviceRegistry& registry, int n) {
    registry.add(vx::test::deviceKey(n), "Aparelho " + std::to_string(n),
                 vx::HostCapabilities::approvalDefault, vx::AccessProfile::full, std::nullopt,
                 std::nullopt, 1'700'000'000.0 + n);
}

int churn(const char* path, int count) {
    auto registry = vx::DeviceRegistry::load(std::filesystem::path(path), 120);
    if (!registry) {
        std::fprintf(stderr, "%s\n", registry.error().description().c_str());
        return 2;
    }
    const int start = int((*registry)->all().size());
    std::printf("ready %d\n", start);
    std::fflush(stdout);
    for (int n = start; n < count; ++n) {
        add(**registry, n);
        std::printf("saved %d\n", n);
        std::fflush(stdout);
    }
    std::printf("done\n");
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3) return churn(argv[1], std::atoi(argv[2]));
    if (argc != 4 || std::strcmp(argv[1], "--fork") != 0) {
        std::fprintf(stderr, "uso: registry_churn [--fork] ARQUIVO QUANTOS\n");
        return 2;
    }
    // What every add does once per process (time zone, text tables) is done here, before the
    // forks, so that each child's first save comes as quickly as the others. A registry without a
    // file starts no thread, and the process stays single-threaded for fork.
    if (auto warm = vx::DeviceRegistry::load(std::nullopt, 120)) add(**warm, 0);
    for (std::string line; std::getline(std::cin, line);) {
        std::fflush(stdout);
        pid_t child = ::fork();
        if (child < 0) return 1;
        if (child == 0) ::_exit(churn(argv[2], std::atoi(argv[3])));
        std::printf("child %d\n", int(child));
        std::fflush(stdout);
        int status = 0;
        ::waitpid(child, &status, 0);
        std::printf("ended %d\n", status);
        std::fflush(stdout);
    }
    return 0;
}
