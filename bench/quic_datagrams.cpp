// 1200-byte DATAGRAMs from our server to our client over loopback, one thread per side: as fast
// as the congestion controller lets them go, and paced at 100 Mbit/s. Reports datagrams per second,
// payload Mbit/s, loss and CPU time per datagram on each side, for CUBIC and BBR.
//
// quic_datagrams/cubic/max-vs-ngtcp2 runs ours unpaced and plain ngtcp2 (ngtcp2_pair: two
// processes, one connection, the same datagrams) three times in turn, and reports each run's
// Mbit/s and the ratio ours / plain.
//
// VX_QUIC_BENCH_SECONDS sets the length of each run (default 2).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/DispatchQueue.h"
#include "platform/crypto/TlsIdentity.h"
#include "platform/quic/QuicConnection.h"
#include "platform/quic/QuicServerEndpoint.h"

namespace vx {
namespace {

using namespace std::chrono_literals;

// Measures DATAGRAM throughput, loss, delay and CPU cost between a server and a client in one
// process, and compares the unpaced result with a separate ngtcp2_pair process. runOnce does the
// measuring: it connects the two ends, optionally through the ImpairedPath relay, waits until the
// path carries full-size datagrams, and drives a Sender on the server queue until a deadline. The
// state of each side belongs to its own dispatch queue, so other threads reach it through sync.
// The benchmark functions turn the Result into counters, and a static initializer registers the
// cases.
constexpr size_t kDatagram = 1200;

constexpr const char* kBenchAlpn = "vx-bench/1";

// Makes a new key and self-signed certificate on each call. The client in runOnce accepts it
// because its verification callback returns true for whatever it gets.
TlsIdentity benchIdentity() {
    auto key = P256PrivateKey::generate().value();
    auto der = X509Certificate::makeSelfSigned(key, key.publicKeyX963(), "vx bench",
                                               int64_t(time(nullptr)), Bytes(8, 0x01))
                   .value();
    return TlsIdentity::create(X509Certificate::fromDER(der).value(), key).value();
}

// Reads the calling thread's clock, so runOnce calls it inside each queue's sync to get that
// side's CPU time. Only differences between two readings on the same thread mean anything.
double threadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Text that is not a number makes atof return 0, which falls back to 2 seconds, as do zero and
// negative values.
double benchSeconds() {
    const char* s = std::getenv("VX_QUIC_BENCH_SECONDS");
    double v = s ? std::atof(s) : 2.0;
    return v > 0 ? v : 2.0;
}

struct Result {
    // Length of the sending period, without the wait for late datagrams that follows it.
    double seconds = 0;
    // Sends whose completion reported no error. Those that failed are in refused, so the two do
    // not overlap.
    uint64_t sent = 0;
    uint64_t received = 0;
    uint64_t refused = 0;
    double serverCpu = 0;
    double clientCpu = 0;
    double meanDelayUs = 0; // one way, send call to receive callback
    double p99DelayUs = 0;
    double srttUs = 0;        // the server's smoothed round trip at the end
    uint64_t pathDropped = 0; // thrown away by the impaired path
};

// Both sides share this process and its steady clock, so a stamp written on the server's thread
// can be subtracted on the client's to give a one-way delay.
uint64_t nowNs() {
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// The sender: keeps the connection's queue topped up (unpaced), or sends what the target rate
// allows every millisecond (paced), until the deadline.
struct Sender {
    std::shared_ptr<QuicFlow> flow;
    std::chrono::steady_clock::time_point deadline;
    double targetMbps = 0;
    size_t outstanding = 0;
    size_t window = 48; // below the layer's queue of 64: refusals would be our own doing
    uint64_t sent = 0;
    uint64_t refused = 0;
    // Datagrams the target rate allows but which are not sent yet, fractions included.
    double credit = 0;
    std::chrono::steady_clock::time_point lastTick;
    DispatchTimer pacer;

    // outstanding goes up before the send, so the count is right whenever the completion runs. The
    // first 8 bytes carry the send time, which the client's receive callback reads back for the
    // delay.
    void sendOne() {
        ++outstanding;
        Bytes datagram(kDatagram, 0x5a);
        storeLE64(datagram.data(), nowNs());
        flow->send(std::move(datagram), [this](const std::optional<QuicError>& e) {
            --outstanding;
            e ? ++refused : ++sent;
            // Without a target rate, each completion refills the window, so sending follows the
            // connection's own speed. With one, tick alone decides when to send.
            if (targetMbps == 0) pump();
        });
    }
    // Once the deadline has passed nothing new is queued, so the remaining completions bring
    // outstanding down to zero, which runOnce waits for.
    void pump() {
        if (std::chrono::steady_clock::now() >= deadline) return;
        while (outstanding < window)
            sendOne();
    }
    void tick() {
        if (std::chrono::steady_clock::now() >= deadline) {
            pacer.cancel();
            return;
        }
        // What the target rate allows for the time that really passed since the last tick.
        auto now = std::chrono::steady_clock::now();
        // At 100 Mbit/s this is 100e6 / 8 / 1200, about 10417 datagrams per second or 10.4 per 1
        // ms tick. Using the measured interval keeps the average rate right when the timer fires
        // late.
        credit += targetMbps * 1e6 / 8 / kDatagram *
                  std::chrono::duration<double>(now - lastTick).count();
        lastTick = now;
        // After the thread was held up, catch up no faster than the sender's window.
        credit = std::min(credit, double(window));
        // Sends whole datagrams and carries the fraction over: a credit of 10.4 sends 10 and
        // leaves 0.4 for the next tick.
        while (credit >= 1) {
            credit -= 1;
            sendOne();
        }
    }
};

// A path like a home Wi-Fi hop between the two: a fixed one-way delay and random loss in both
// directions, applied by a UDP relay on a thread of its own.
class ImpairedPath {
public:
    ImpairedPath(uint16_t serverPort, std::chrono::microseconds oneWay, double loss)
        : front_(queue_.context()), back_(queue_.context()), timer_(queue_.context()),
          oneWay_(oneWay), loss_(loss) {
        auto loopback = asio::ip::make_address("127.0.0.1");
        front_.open(asio::ip::udp::v4());
        front_.bind({loopback, 0});
        back_.open(asio::ip::udp::v4());
        back_.connect({loopback, serverPort});
        for (auto* s : {&front_, &back_}) {
            s->set_option(asio::socket_base::receive_buffer_size(4 << 20));
        }
        port_ = front_.local_endpoint().port();
        // Starts one receive per direction on the queue where the handlers run. port_ is set
        // before this and does not change, so port() needs no sync.
        queue_.sync([this] {
            read(true);
            read(false);
        });
    }
    // The handlers hold this. Cancelling and closing on the queue makes pending operations end
    // with an error, so that they do not start again, and the queue stops after that.
    ~ImpairedPath() {
        queue_.sync([this] {
            timer_.cancel();
            front_.close();
            back_.close();
        });
        queue_.stop();
    }
    uint16_t port() const { return port_; }
    uint64_t dropped() {
        return queue_.sync([this] { return dropped_; });
    }

private:
    struct Packet {
        std::chrono::steady_clock::time_point due;
        bool toClient;
        Bytes data;
    };
    // Keeps one receive pending per direction, and the handler starts the next one itself. An
    // aborted operation ends the chain; other errors skip the packet and go on reading.
    void read(bool fromClient) {
        auto& socket = fromClient ? front_ : back_;
        auto& buffer = fromClient ? frontBuffer_ : backBuffer_;
        auto handler = [this, fromClient, &buffer](const std::error_code& ec, size_t n) {
            if (ec == asio::error::operation_aborted) return;
            if (!ec) {
                // Replies go to whoever sent last on the front socket, so the relay serves one
                // client at a time.
                if (fromClient) client_ = from_;
                if (std::uniform_real_distribution<double>(0, 1)(rng_) < loss_) {
                    ++dropped_;
                } else {
                    // A non-empty line already has a timer set for its front packet, so arming
                    // again is needed only for the first one.
                    bool wasEmpty = line_.empty();
                    // The delay is constant, so appending keeps the line sorted by due time. The
                    // bytes are copied because the next receive reuses the buffer.
                    line_.push_back({std::chrono::steady_clock::now() + oneWay_, !fromClient,
                                     Bytes(buffer.begin(), buffer.begin() + std::ptrdiff_t(n))});
                    if (wasEmpty) arm();
                }
            }
            read(fromClient);
        };
        if (fromClient) {
            socket.async_receive_from(asio::buffer(buffer), from_, handler);
        } else {
            socket.async_receive(asio::buffer(buffer), handler);
        }
    }
    // Waits for the oldest packet, then sends everything due by now in one go, so a late wake-up
    // does not push later packets back further. It arms itself again while packets remain.
    void arm() {
        timer_.expires_at(line_.front().due);
        timer_.async_wait([this](const std::error_code& ec) {
            if (ec) return;
            auto now = std::chrono::steady_clock::now();
            // Send errors are ignored: such a packet is lost as on a real network, but it does not
            // count in dropped_.
            std::error_code ignored;
            while (!line_.empty() && line_.front().due <= now) {
                auto& p = line_.front();
                if (p.toClient) {
                    front_.send_to(asio::buffer(p.data), client_, 0, ignored);
                } else {
                    back_.send(asio::buffer(p.data), 0, ignored);
                }
                line_.pop_front();
            }
            if (!line_.empty()) arm();
        });
    }

    // Declared before the sockets and the timer, which are built on its context: members are
    // constructed in this order and destroyed in reverse.
    DispatchQueue queue_{"vx.bench.path"};
    asio::ip::udp::socket front_;
    asio::ip::udp::socket back_;
    asio::steady_timer timer_;
    asio::ip::udp::endpoint client_;
    // Filled in by the pending receive on the front socket, so it has to live as long as that
    // operation; the handler copies it to client_.
    asio::ip::udp::endpoint from_;
    std::array<uint8_t, 65536> frontBuffer_{};
    std::array<uint8_t, 65536> backBuffer_{};
    std::deque<Packet> line_;
    std::chrono::microseconds oneWay_;
    double loss_;
    // The fixed seed gives the same series of random draws in each run, although which packet gets
    // which draw depends on arrival order.
    std::mt19937 rng_{12345};
    uint64_t dropped_ = 0;
    uint16_t port_ = 0;
};

struct PathSpec {
    std::chrono::microseconds oneWay{0};
    double loss = 0;
    // With no delay and no loss, runOnce leaves the relay out and connects the client directly to
    // the server.
    bool impaired() const { return oneWay.count() > 0 || loss > 0; }
};

// Performs one complete measurement with new queues, endpoints and identity, so runs share no
// connection state. Setup failures such as a missing flow or a path that stays small are thrown as
// exceptions, which the benchmark functions turn into an error result. A targetMbps of 0 means
// unpaced.
Result runOnce(QuicCongestionControl cc, double targetMbps, PathSpec pathSpec) {
    DispatchQueue serverQueue("vx.quic.server");
    DispatchQueue clientQueue("vx.quic.client");
    auto identity = benchIdentity();
    QuicServerParameters params;
    params.identity = identity;
    params.transport.alpn = kBenchAlpn;
    params.loopbackOnly = true;
    params.transport.congestion = cc;

    std::shared_ptr<QuicServerEndpoint> server;
    std::shared_ptr<QuicFlow> serverFlow;
    std::promise<void> flowReady;
    serverQueue.sync([&] {
        server = QuicServerEndpoint::create(serverQueue, 0, params).value();
        server->onFlow = [&](const std::shared_ptr<QuicFlow>& flow) {
            flow->setAuthenticated();
            // Only the first datagram flow is kept. The check also protects the promise, since
            // setting its value twice would throw.
            if (flow->isDatagram() && !serverFlow) {
                serverFlow = flow;
                flowReady.set_value();
            }
        };
        server->start();
    });

    std::unique_ptr<ImpairedPath> path;
    uint16_t clientPort = server->port();
    if (pathSpec.impaired()) {
        path = std::make_unique<ImpairedPath>(server->port(), pathSpec.oneWay, pathSpec.loss);
        clientPort = path->port();
    }

    std::atomic<uint64_t> received{0};
    std::vector<uint32_t> delaysUs; // client queue only
    // Room for 1048576 samples. The receive callback stops recording when the capacity is reached,
    // so the vector does not reallocate during the measurement; later datagrams still count in
    // received.
    delaysUs.reserve(1 << 20);
    std::shared_ptr<QuicConnection> client;
    QuicClientParameters clientParams;
    clientParams.transport.alpn = kBenchAlpn;
    clientParams.transport.congestion = cc;
    clientQueue.sync([&] {
        client = QuicConnection::connect(clientQueue, "127.0.0.1", clientPort, clientParams,
                                         [](const QuicPeerCertificate&) { return true; });
        auto flow = client->datagrams();
        flow->onReceive = [&](ByteSpan bytes, bool) {
            // Other sizes, which may be too short to hold a timestamp, are left out of both the
            // count and the delays.
            if (bytes.size() != kDatagram) return;
            received.fetch_add(1, std::memory_order_relaxed);
            if (delaysUs.size() < delaysUs.capacity()) {
                delaysUs.push_back(uint32_t((nowNs() - loadLE64(bytes.data())) / 1000));
            }
        };
        // The single byte sent on ready makes the datagram flow appear at the server, where onFlow
        // fulfils flowReady. Without it the wait below would time out, as the server has nothing
        // to send on yet.
        client->onStateChange = [flow](QuicConnection::State s, const QuicError&) {
            if (s == QuicConnection::State::ready) flow->send(Bytes{1});
        };
        client->start();
    });
    if (flowReady.get_future().wait_for(5s) != std::future_status::ready) {
        throw std::runtime_error("no DATAGRAM flow at the server");
    }
    // Path MTU discovery must have raised the path above QUIC's 1200 bytes first.
    auto until = std::chrono::steady_clock::now() + 5s;
    // A size that is not known yet counts as 0, so the loop keeps waiting for it, for up to 5
    // seconds.
    while (serverQueue.sync([&] { return serverFlow->usableDatagramSize().value_or(0); }) <
           kDatagram) {
        if (std::chrono::steady_clock::now() > until) throw std::runtime_error("path stays small");
        std::this_thread::sleep_for(5ms);
    }

    Result r;
    Sender sender;
    // The baselines are taken after the handshake and MTU discovery, so their CPU time stays out
    // of the result.
    double serverCpu0 = serverQueue.sync(threadCpuSeconds);
    double clientCpu0 = clientQueue.sync(threadCpuSeconds);
    uint64_t received0 = received.load();
    // clear keeps the capacity, which the receive callback relies on as its limit.
    clientQueue.sync([&] { delaysUs.clear(); });
    auto start = std::chrono::steady_clock::now();
    serverQueue.sync([&] {
        sender.flow = serverFlow;
        sender.deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(benchSeconds()));
        sender.targetMbps = targetMbps;
        if (targetMbps > 0) {
            sender.lastTick = start;
            sender.pacer = serverQueue.every(1ms, [&sender] { sender.tick(); });
        } else {
            sender.pump();
        }
    });
    std::this_thread::sleep_until(sender.deadline);
    // Whatever is still in flight lands, or is lost, within a few round trips.
    while (serverQueue.sync([&] { return sender.outstanding; }) > 0)
        std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
    // Datagrams that arrive during the drain are counted, but the time is not extended for them.
    // The CPU readings below do include the drain.
    r.seconds = std::chrono::duration<double>(sender.deadline - start).count();
    r.serverCpu = serverQueue.sync(threadCpuSeconds) - serverCpu0;
    r.clientCpu = clientQueue.sync(threadCpuSeconds) - clientCpu0;
    serverQueue.sync([&] {
        sender.pacer.cancel();
        r.sent = sender.sent;
        r.refused = sender.refused;
    });
    r.received = received.load() - received0;
    clientQueue.sync([&] {
        if (delaysUs.empty()) return;
        double sum = 0;
        for (auto d : delaysUs)
            sum += d;
        r.meanDelayUs = sum / double(delaysUs.size());
        std::sort(delaysUs.begin(), delaysUs.end());
        // The index stays in range for any non-empty vector: 1000 samples give 990, and one sample
        // gives 0.
        r.p99DelayUs = delaysUs[delaysUs.size() * 99 / 100];
    });
    r.srttUs = double(
        serverQueue.sync([&] { return serverFlow->connection()->stats().smoothedRtt; }).count());

    if (path) r.pathDropped = path->dropped();
    // Each side is released on its own queue, where its callbacks run, with the client going
    // first.
    clientQueue.sync([&] { client.reset(); });
    serverQueue.sync([&] {
        server->stop();
        server.reset();
        serverFlow.reset();
        sender.flow.reset();
    });
    return r;
}

// Reports the Result of the last iteration as counters; the cases below run one iteration. Manual
// time is the sending period alone, so setup and teardown do not count.
void datagramsServerToClient(benchmark::State& state, QuicCongestionControl cc, double mbps,
                             PathSpec path) {
    Result r;
    for (auto _ : state) {
        try {
            r = runOnce(cc, mbps, path);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            return;
        }
        state.SetIterationTime(r.seconds);
    }
    double mbit = double(r.received) * kDatagram * 8 / r.seconds / 1e6;
    state.counters["datagrams/s"] = double(r.received) / r.seconds;
    state.counters["Mbit/s"] = mbit;
    state.counters["sent"] = double(r.sent);
    // Compared before subtracting, because both are unsigned and a larger received would wrap
    // around. Refused datagrams are not in sent, so they do not show up as lost.
    state.counters["lost"] = double(r.sent > r.received ? r.sent - r.received : 0);
    state.counters["loss%"] =
        r.sent ? 100.0 * double(r.sent - std::min(r.sent, r.received)) / double(r.sent) : 0;
    state.counters["refused"] = double(r.refused);
    if (path.impaired()) state.counters["path_dropped"] = double(r.pathDropped);
    // CPU seconds per datagram, in microseconds: 1.2 s for 200000 sent gives 6. Nothing sent gives
    // 0 and avoids a division by zero.
    state.counters["server_us/dgram"] = r.sent ? r.serverCpu * 1e6 / double(r.sent) : 0;
    state.counters["client_us/dgram"] = r.received ? r.clientCpu * 1e6 / double(r.received) : 0;
    state.counters["delay_us"] = r.meanDelayUs;
    state.counters["delay_p99_us"] = r.p99DelayUs;
    state.counters["srtt_us"] = r.srttUs;
    state.counters["server_cpu%"] = 100.0 * r.serverCpu / r.seconds;
    state.counters["client_cpu%"] = 100.0 * r.clientCpu / r.seconds;
}

// Plain ngtcp2's payload Mbit/s for the same datagrams, or nothing when the pair did not run.
std::optional<double> ngtcp2PairMbps(double seconds) {
    const std::string pair = VX_NGTCP2_PAIR;
    FILE* server = popen(("exec " + pair + " --serve " + std::to_string(seconds)).c_str(), "r");
    if (!server) return std::nullopt;
    unsigned port = 0;
    char line[128] = {};
    const bool listening = std::fgets(line, sizeof line, server) &&
                           std::sscanf(line, "port %u", &port) == 1 && port > 0 && port < 65536;
    std::optional<double> mbps;
    if (listening) {
        FILE* client = popen(
            (pair + " --receive " + std::to_string(port) + " " + std::to_string(seconds)).c_str(),
            "r");
        unsigned long long received = 0;
        double elapsed = 0;
        // The elapsed time is 0 when fewer than two datagrams arrived; that case gives no value,
        // as do a failed start or an unreadable line.
        if (client && std::fgets(line, sizeof line, client) &&
            std::sscanf(line, "received %llu datagrams in %lf s", &received, &elapsed) == 2 &&
            elapsed > 0)
            mbps = double(received) * kDatagram * 8 / elapsed / 1e6;
        if (client) pclose(client);
    }
    // Waits for the server process to exit. It sends for a second longer than the client measures,
    // and without a client it gives up about 10 seconds after its period.
    pclose(server);
    return mbps;
}

// Alternates our run with a plain one, so a change in the machine's load tends to affect both
// halves of a pair. If either fails, the whole benchmark is reported as an error.
void versusPlainNgtcp2(benchmark::State& state) {
    constexpr int kRuns = 3;
    double ours[kRuns] = {}, plain[kRuns] = {};
    for (auto _ : state) {
        double total = 0;
        for (int i = 0; i < kRuns; ++i) {
            try {
                const Result r = runOnce(QuicCongestionControl::cubic, 0, {});
                ours[i] = double(r.received) * kDatagram * 8 / r.seconds / 1e6;
                total += r.seconds;
            } catch (const std::exception& e) {
                state.SkipWithError(e.what());
                return;
            }
            const auto theirs = ngtcp2PairMbps(benchSeconds());
            if (!theirs) {
                state.SkipWithError("ngtcp2_pair did not run");
                return;
            }
            plain[i] = *theirs;
            // Adds the nominal length of the plain run, leaving out its process start and exit,
            // just as r.seconds leaves out our setup.
            total += benchSeconds();
        }
        state.SetIterationTime(total);
    }
    // Starts above any realistic ratio so that the first pair replaces it. Pairs of 900 against
    // 1000 and 950 against 1000 give 0.9. A plain rate of 0 counts as ratio 0.
    double worst = 1e9;
    for (int i = 0; i < kRuns; ++i) {
        const std::string n = std::to_string(i + 1);
        state.counters["ours" + n + "_Mbit/s"] = ours[i];
        state.counters["plain" + n + "_Mbit/s"] = plain[i];
        state.counters["ratio" + n] = plain[i] > 0 ? ours[i] / plain[i] : 0;
        worst = std::min(worst, plain[i] > 0 ? ours[i] / plain[i] : 0);
    }
    state.counters["ratio_min"] = worst;
}

// Initializing this constant registers the benchmarks as a side effect during static
// initialization; its value is not used.
const bool registered = [] {
    benchmark::RegisterBenchmark("quic_datagrams/cubic/max-vs-ngtcp2", versusPlainNgtcp2)
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    struct Case {
        const char* name;
        QuicCongestionControl cc;
        double mbps;
        PathSpec path;
    };
    // A Wi-Fi-like hop: 10 ms each way, 1 % of packets lost at random in each direction.
    const PathSpec wifi{std::chrono::milliseconds(10), 0.01};
    // The 20 ms in the names is the round trip, twice the 10 ms one-way delay of wifi. A rate of 0
    // means unpaced, and an empty path means no relay.
    for (auto c : {
             Case{"quic_datagrams/cubic/max", QuicCongestionControl::cubic, 0, {}},
             Case{"quic_datagrams/bbr/max", QuicCongestionControl::bbr, 0, {}},
             Case{"quic_datagrams/cubic/100Mbit", QuicCongestionControl::cubic, 100, {}},
             Case{"quic_datagrams/bbr/100Mbit", QuicCongestionControl::bbr, 100, {}},
             Case{"quic_datagrams/cubic/max/20ms-1%loss", QuicCongestionControl::cubic, 0, wifi},
             Case{"quic_datagrams/bbr/max/20ms-1%loss", QuicCongestionControl::bbr, 0, wifi},
             Case{"quic_datagrams/cubic/30Mbit/20ms-1%loss", QuicCongestionControl::cubic, 30,
                  wifi},
             Case{"quic_datagrams/bbr/30Mbit/20ms-1%loss", QuicCongestionControl::bbr, 30, wifi},
         }) {
        benchmark::RegisterBenchmark(c.name, datagramsServerToClient, c.cc, c.mbps, c.path)
            ->Iterations(1)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

} // namespace
} // namespace vx
