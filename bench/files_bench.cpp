// What moving a file through the shared folder costs, on loopback QUIC:
// - up: our device's upload of a file into the daemon's shared folder (the chunks on the bulk
//   channel, written through the folder with their SHA-256 checked), and down: its download back
//   (the daemon reading it out at most four chunks in flight); wall time, MB/s, and CPU per MiB
//   of the daemon and of the device;
// - beside them, the same bytes as 64 KiB frames on one plain QUIC stream between two bare
//   endpoints, at most four frames unacknowledged and then unbounded, with the CPU of each side;
// - and `sha256sum` of the file, the floor of what one pass of hashing costs.
// The daemon runs on its own Xvfb with the device already allowed to use the folder.
//
// A plain program: files_bench [MiB, default 256].

#include <fmt/format.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "VXHostKit/access/DeviceRegistry.h"
#include "base/DispatchQueue.h"
#include "device/Device.h"
#include "device/DeviceState.h"
#include "platform/crypto/TlsIdentity.h"
#include "platform/quic/QuicConnection.h"
#include "platform/quic/QuicServerEndpoint.h"
#include "support/DaemonProcess.h"
#include "support/TestSupport.h"
#include "support/XvfbServer.h"

namespace vx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 65536;

double processCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

/// User and system time of another process, from /proc.
double cpuSecondsOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> fields;
    std::string field;
    for (char c : stat.substr(close + 2)) {
        if (c == ' ') {
            fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    // After the name: state is field 3 of the whole line, utime 14 and stime 15.
    if (fields.size() < 13) return 0;
    return double(std::stoull(fields[11]) + std::stoull(fields[12])) / double(sysconf(_SC_CLK_TCK));
}

double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Row {
    std::string name;
    double seconds = 0;
    double mib = 0;
    /// CPU seconds of the sending and the receiving side.
    double senderCpu = 0;
    double receiverCpu = 0;
    std::string senderName, receiverName;
};

void print(const Row& r) {
    fmt::print("  {:<34} {:7.2f} s  {:8.1f} MB/s   {} {:6.2f} ms/MiB   {} {:6.2f} ms/MiB\n", r.name,
               r.seconds, r.mib * 1.048576 / r.seconds, r.senderName, r.senderCpu * 1000 / r.mib,
               r.receiverName, r.receiverCpu * 1000 / r.mib);
}

std::string sha256sum(const fs::path& file) {
    const std::string out = test::run("sha256sum " + test::shellQuote(file.string())).out;
    return out.substr(0, out.find(' '));
}

// The same bytes on one plain stream: the client sends 64 KiB frames, at most `window`
// unacknowledged, to a server that only counts them.
Row plainStream(const fs::path& file, size_t window) {
    DispatchQueue serverQueue("vx.bench.server");
    DispatchQueue clientQueue("vx.bench.client");
    auto key = P256PrivateKey::generate().value();
    auto der = X509Certificate::makeSelfSigned(key, key.publicKeyX963(), "vx bench",
                                               int64_t(std::time(nullptr)), Bytes(8, 0x01))
                   .value();
    QuicServerParameters params;
    params.identity = TlsIdentity::create(X509Certificate::fromDER(der).value(), key).value();
    params.transport.alpn = "vx-bench/1";
    params.loopbackOnly = true;

    const uint64_t size = fs::file_size(file);
    std::promise<void> allIn;
    uint64_t received = 0; // the server queue's
    std::shared_ptr<QuicServerEndpoint> server;
    std::shared_ptr<QuicFlow> serverFlow;
    serverQueue.sync([&] {
        server = QuicServerEndpoint::create(serverQueue, 0, params).value();
        server->onFlow = [&](const std::shared_ptr<QuicFlow>& flow) {
            flow->setAuthenticated();
            if (flow->isDatagram()) return;
            serverFlow = flow;
            flow->onReceive = [&](ByteSpan bytes, bool) {
                received += bytes.size();
                if (received == size) allIn.set_value();
            };
        };
        server->start();
    });

    std::ifstream in(file, std::ios::binary);
    std::shared_ptr<QuicConnection> client;
    std::shared_ptr<QuicFlow> stream;
    std::promise<void> ready;
    QuicClientParameters clientParams;
    clientParams.transport.alpn = "vx-bench/1";
    clientQueue.sync([&] {
        client = QuicConnection::connect(clientQueue, "127.0.0.1", server->port(), clientParams,
                                         [](const QuicPeerCertificate&) { return true; });
        client->onStateChange = [&](QuicConnection::State s, const QuicError&) {
            if (s == QuicConnection::State::ready) ready.set_value();
        };
        client->start();
    });
    ready.get_future().wait();

    // The sender reads the file as the upload does, a frame at a time.
    size_t inFlight = 0;
    uint64_t offset = 0;
    std::function<void()> pump = [&] {
        while (offset < size && inFlight < window) {
            const size_t n = size_t(std::min<uint64_t>(kChunk, size - offset));
            Bytes data(n);
            in.read(reinterpret_cast<char*>(data.data()), std::streamsize(n));
            offset += n;
            ++inFlight;
            stream->send(std::move(data), [&](const std::optional<QuicError>&) {
                --inFlight;
                pump();
            });
        }
    };
    const double serverCpu0 = serverQueue.sync(threadCpuSeconds);
    const double clientCpu0 = clientQueue.sync(threadCpuSeconds);
    const auto start = Clock::now();
    clientQueue.sync([&] {
        stream = client->openStream();
        pump();
    });
    allIn.get_future().wait();
    Row r;
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Every completion has run before anything it refers to goes.
    while (clientQueue.sync([&] { return inFlight; }) > 0)
        std::this_thread::sleep_for(1ms);
    r.mib = double(size) / 1048576.0;
    r.senderCpu = clientQueue.sync(threadCpuSeconds) - clientCpu0;
    r.receiverCpu = serverQueue.sync(threadCpuSeconds) - serverCpu0;
    r.senderName = "sender";
    r.receiverName = "receiver";
    r.name = window == SIZE_MAX ? "plain stream, unbounded"
                                : fmt::format("plain stream, {} in flight", window);
    clientQueue.sync([&] {
        stream.reset();
        client.reset();
    });
    serverQueue.sync([&] {
        serverFlow.reset();
        server->stop();
        server.reset();
    });
    return r;
}

} // namespace
} // namespace vx

int main(int argc, char** argv) {
    using namespace vx;
    const uint64_t mib = argc > 1 ? std::max(1, std::atoi(argv[1])) : 256;
    test::TempDir home, work;
    const fs::path folder = home / "Partilha";
    fs::create_directories(folder);
    const fs::path original = work / "grande.bin";
    {
        std::mt19937_64 random(42);
        std::ofstream out(original, std::ios::binary);
        std::vector<uint64_t> block(kChunk / 8);
        for (uint64_t i = 0; i < mib * 16; ++i) {
            for (uint64_t& v : block)
                v = random();
            out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(kChunk));
        }
    }
    const auto hashStart = Clock::now();
    const std::string digest = sha256sum(original);
    const double hashSeconds = std::chrono::duration<double>(Clock::now() - hashStart).count();

    test::XvfbServer x(320, 240);
    if (!x.ok()) {
        fmt::print(stderr, "Xvfb did not start\n");
        return 1;
    }
    // The device, allowed to use the folder before the daemon starts.
    const fs::path state = home / "device-state";
    auto key = device::DeviceState(state).deviceKey(true);
    if (!key) {
        fmt::print(stderr, "{}\n", key.error());
        return 1;
    }
    {
        auto registry = DeviceRegistry::load(home / ".vextor" / "devices.json", 120).value();
        const auto record = registry->add(
            key->publicKey, "bench", {HostCapability::viewScreen, HostCapability::fileTransfer},
            AccessProfile::full, std::nullopt, std::nullopt, double(std::time(nullptr)));
        registry->approveFiles(record.id, double(std::time(nullptr)));
        registry->flush();
    }
    test::DaemonProcess::Options options;
    options.display = x.display();
    options.home = home.path();
    options.args = {"--fps", "5", "--files-folder", folder.string()};
    test::DaemonProcess daemon(VX_DAEMON, options);
    const auto hostKey = daemon.ok() ? test::bannerHostKey(daemon) : std::nullopt;
    if (!hostKey) {
        fmt::print(stderr, "the daemon did not start: {}\n", daemon.err());
        return 1;
    }

    // One device run of one command; its CPU is this process's, the daemon's from /proc.
    auto transfer = [&](const std::string& name, const std::string& command, bool up) {
        device::DeviceOptions o;
        o.port = daemon.port();
        o.hostKey = *hostKey;
        o.stateDir = state;
        o.frames = 0;
        o.timeoutSeconds = 600;
        o.commands = {command};
        device::Device dev(
            o, [](const std::string&) {},
            [](const std::string& line) { fmt::print(stderr, "device: {}\n", line); });
        const double daemonCpu0 = cpuSecondsOf(daemon.pid());
        const double deviceCpu0 = processCpuSeconds();
        const auto start = Clock::now();
        const auto outcome = dev.run();
        Row r;
        r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const double daemonCpu = cpuSecondsOf(daemon.pid()) - daemonCpu0;
        const double deviceCpu = processCpuSeconds() - deviceCpu0;
        if (!outcome.ok) fmt::print(stderr, "{}: {}\n", name, outcome.reason);
        r.name = name;
        r.mib = double(mib);
        r.senderCpu = up ? deviceCpu : daemonCpu;
        r.receiverCpu = up ? daemonCpu : deviceCpu;
        r.senderName = up ? "device" : "daemon";
        r.receiverName = up ? "daemon" : "device";
        return r;
    };

    fmt::print("files_bench: {} MiB, loopback QUIC (the times include connecting)\n", mib);
    fmt::print("  {:<34} {:7.2f} s  {:8.1f} MB/s\n", "sha256sum", hashSeconds,
               double(mib) * 1.048576 / hashSeconds);
    const Row up = transfer("upload through the shared folder",
                            "upload " + original.string() + " grande.bin", true);
    print(up);
    const fs::path back = work / "baixado.bin";
    const Row down = transfer("download through the shared folder",
                              "download grande.bin " + back.string(), false);
    print(down);
    print(plainStream(original, 4));
    print(plainStream(original, SIZE_MAX));
    const bool same = sha256sum(folder / "grande.bin") == digest && sha256sum(back) == digest;
    fmt::print("  sha256 {} · saved and downloaded copies {}\n", digest,
               same ? "identical" : "DIFFERENT");
    return same ? 0 : 1;
}
