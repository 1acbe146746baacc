// The device registry's two costs: a change that rewrites the file (with its fsyncs), set beside
// the bare write, fsync and rename of the same bytes on the same disk; and the lookup the QUIC
// server makes at every device authentication.
//
// The files go to $VX_BENCH_DIR when set, else to the system's temporary folder: point it at the
// disk the registry lives on (~/.vextor) for figures that mean something.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "VXHostKit/access/DeviceRegistry.h"
#include "VXHostKit/access/DeviceRegistryFile.h"
#include "base/Hex.h"
#include "platform/crypto/Sha256.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
constexpr int records = 50;
constexpr double T = 1'700'000'000;

Bytes keyOf(int n) {
    Bytes key{0x04};
    for (const char* half : {"x", "y"}) {
        Sha256Digest d = sha256(bytesOf(std::to_string(n) + half));
        key.insert(key.end(), d.begin(), d.end());
    }
    return key;
}

/// A fresh folder for one benchmark, removed at the end of its scope.
struct BenchDir {
    fs::path path;
    BenchDir() {
        const char* env = std::getenv("VX_BENCH_DIR");
        fs::path base = env && *env ? fs::path(env) : fs::temp_directory_path();
        std::string tmpl = (base / "vx-access-bench-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        path = tmpl;
    }
    ~BenchDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::shared_ptr<DeviceRegistry> filled(std::optional<fs::path> file) {
    auto registry = DeviceRegistry::load(std::move(file), 120);
    if (!registry) std::abort();
    for (int n = 0; n < records; ++n)
        (*registry)->add(
            keyOf(n), "Aparelho " + std::to_string(n),
            {HostCapability::viewScreen, HostCapability::controlInput, HostCapability::clipboard},
            AccessProfile::full, 86'400, std::nullopt, T + n);
    return *registry;
}

void BM_RegistryAddWith50Records(benchmark::State& state) {
    BenchDir dir;
    auto registry = filled(dir.path / "devices.json");
    int n = 0;
    for (auto _ : state) {
        // Pairs one of the 50 again: the record is replaced and the whole file rewritten.
        auto d = registry->add(keyOf(n % records), "Aparelho", {HostCapability::viewScreen},
                               AccessProfile::full, std::nullopt, std::nullopt, T + 100 + n);
        benchmark::DoNotOptimize(d.id.data());
        ++n;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegistryAddWith50Records)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareWriteFsyncRenameOfTheSameBytes(benchmark::State& state) {
    BenchDir dir;
    auto registry = filled(std::nullopt);
    const std::string text = DeviceRegistryFile::encode(registry->all());
    const fs::path temp = dir.path / ".devices.json.tmp", target = dir.path / "devices.json";
    for (auto _ : state) {
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != ssize_t(text.size()) ||
            ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0)
            state.SkipWithError("file system error");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    state.counters["file_bytes"] = double(text.size());
}
BENCHMARK(BM_BareWriteFsyncRenameOfTheSameBytes)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RegistryEncode50Records(benchmark::State& state) {
    auto registry = filled(std::nullopt);
    const auto all = registry->all();
    for (auto _ : state) {
        std::string text = DeviceRegistryFile::encode(all);
        benchmark::DoNotOptimize(text.data());
    }
}
BENCHMARK(BM_RegistryEncode50Records)->Unit(benchmark::kMicrosecond);

void BM_RegistryLookup(benchmark::State& state) {
    auto registry = filled(std::nullopt);
    Sha256Digest d = sha256(keyOf(records / 2));
    const Bytes fingerprint(d.begin(), d.end());
    for (auto _ : state) {
        auto found = registry->lookup(fingerprint, T + 1000);
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_RegistryLookup);

} // namespace
} // namespace vx
