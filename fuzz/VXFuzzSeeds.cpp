// vx_fuzz_seeds DIR: writes the seeds of every target to DIR/<name>/seed-<n>, the starting corpus
// of each fuzz_<name> program; other corpus files are left alone. vx_fuzz_seeds --list: the
// target names, one a line.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/VXFuzzTargets.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: vx_fuzz_seeds DIR | --list\n");
        return 2;
    }
    if (std::string_view(argv[1]) == "--list") {
        for (const vx::fuzz::Target& t : vx::fuzz::targets())
            std::printf("%.*s\n", int(t.name.size()), t.name.data());
        return 0;
    }
    namespace fs = std::filesystem;
    for (const vx::fuzz::Target& t : vx::fuzz::targets()) {
        const fs::path dir = fs::path(argv[1]) / std::string(t.name);
        fs::create_directories(dir);
        int n = 0;
        for (const vx::Bytes& seed : t.seeds()) {
            std::ofstream out(dir / ("seed-" + std::to_string(n++)), std::ios::binary);
            out.write(reinterpret_cast<const char*>(seed.data()), std::streamsize(seed.size()));
            if (!out) {
                std::fprintf(stderr, "vx_fuzz_seeds: cannot write %s\n", dir.c_str());
                return 1;
            }
        }
    }
    return 0;
}
