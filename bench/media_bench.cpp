// What sending video costs the media server, on a 1080p x264 keyframe and P-frame:
// - CPU time to cut each frame into datagrams and add its parity;
// - from sendMedia to onSent for the keyframe at 35 and 200 Mbit/s over QUIC on loopback, beside
//   the time the token bucket allows it (what exceeds a full bucket, at the pace);
// - the highest paced rate the server sustains: for rising paces, a backlog of large frames for a
//   while, and the rate that reached the client; and the same over 200 ms windows, where a
//   scheduling hiccup shows (the bucket never holds more than 1.5 ms).
// Compare the last with quic_bench's raw DATAGRAM rate taken in the same session.
// - the same keyframe and P-frame through the lab TCP server beside QUIC: from sendMedia to the
//   whole frame at the client, and the rate of a backlog kept at two frames in flight.
//
// A plain program: media_bench [seconds per paced run, default 1.5].

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "VXHostKit/streaming/FecPolicy.h"
#include "VXHostKit/streaming/H264Encoder.h"
#include "VXHostKit/streaming/LabServer.h"
#include "VXHostKit/streaming/MediaTokenBucket.h"
#include "VXHostKit/streaming/QuicMediaServer.h"
#include "VXLink/VXQuicClient.h"
#include "VXWire/media/VXMediaFEC.h"
#include "VXWire/media/VXMediaHeader.h"
#include "VXWire/media/VXMediaPacketizer.h"
#include "base/DispatchQueue.h"
#include "base/MonoClock.h"

namespace vx {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// CPU time charged to the calling thread, in microseconds, so time spent preempted or asleep is
// left out. Only the difference of two readings taken on the same thread means anything.
double threadCpuUs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

// A desktop-like 1080p picture that moves: gradients, a travelling block, some grain.
std::shared_ptr<NV12Image> picture(int i) {
    const int w = 1920, h = 1080;
    auto img = std::make_shared<NV12Image>(w, h);
    // Seeding with the picture number gives the same grain on every run, so the encoder gets
    // identical input and frame sizes can be compared between runs.
    std::mt19937 rng{uint32_t(i)};
    for (int y = 0; y < h; ++y) {
        uint8_t* row = img->y() + size_t(y) * img->yStride();
        for (int x = 0; x < w; ++x) {
            // The gradient gains 6 per picture and 1 per three columns, so it travels 18 pixels to
            // the left each time. The mask wraps it at 256, which leaves sharp edges in the
            // picture.
            int v = (x / 3 + y / 2 + i * 6) & 0xFF;
            // The block is one of 30 columns of 64 pixels, in the upper half only. It steps one
            // column per picture and starts again on the left: picture 31 has it in column 31 % 30
            // = 1.
            if (x / 64 == (i % (w / 64)) && y < h / 2) v = 235;
            // Noise of 0 to 47 goes on one in seven 16x16 tiles, laid out along diagonals. It
            // comes after the block and may wrap: 235 + 30 = 265 becomes 9.
            if ((x / 16 + y / 16) % 7 == 0) v = (v + int(rng() % 48)) & 0xFF;
            // Squeezes 0..255 into video-range luma, 16..235: 0 gives 16, 255 gives 235, and the
            // block's 235 gives 16 + 201 = 217.
            row[x] = uint8_t(16 + v * 219 / 255);
        }
    }
    // Chroma is one interleaved plane, two bytes per sample pair, hence the x * 2. Both values
    // stay within 64..191, and only the first one moves from picture to picture.
    for (int y = 0; y < img->chromaHeight(); ++y)
        for (int x = 0; x < img->chromaWidth(); ++x) {
            uint8_t* uv = img->uv() + size_t(y) * img->uvStride() + size_t(x) * 2;
            uv[0] = uint8_t(64 + (x + i) % 128);
            uv[1] = uint8_t(64 + y % 128);
        }
    return img;
}

// Two encoded frames in Annex B form, made once and then only read by the measurements.
struct Frames {
    Bytes keyframe;
    Bytes pframe;
};

// Encodes 12 moving pictures and keeps the first output as the keyframe and the last as the
// P-frame, by which time the encoder has had several pictures to predict from. Any failure ends
// the program, as no measurement makes sense without real frames.
Frames encode1080p() {
    H264Encoder::Config config(1920, 1080);
    config.fps = 60;
    config.bitrateKbps = 20'000;
    config.enableLTR = false;
    auto encoder = H264Encoder::create(config);
    if (!encoder) {
        std::fprintf(stderr, "x264: %s\n", encoder.error().description.c_str());
        std::exit(1);
    }
    // The outputs may arrive on another thread, so outs is touched only while m is held, both in
    // the callback and in the wait below.
    std::mutex m;
    std::condition_variable cv;
    std::vector<H264Encoder::Output> outs;
    (*encoder)->onOutput = [&](H264Encoder::Output o) {
        std::lock_guard l(m);
        outs.push_back(std::move(o));
        cv.notify_all();
    };
    const int count = 12;
    for (int i = 0; i < count; ++i)
        (*encoder)->encode(picture(i), MediaTime::microseconds(i * 16'667));
    std::unique_lock l(m);
    cv.wait_for(l, 60s, [&] { return outs.size() == size_t(count); });
    // Reached on success and on timeout alike, so the count is checked again. The first output
    // must be a keyframe, because it is used as one.
    if (outs.size() != size_t(count) || !outs.front().keyframe) {
        std::fprintf(stderr, "x264 gave %zu frames\n", outs.size());
        std::exit(1);
    }
    return {Bytes(outs.front().annexB.begin(), outs.front().annexB.end()),
            Bytes(outs.back().annexB.begin(), outs.back().annexB.end())};
}

// Builds a whole frame as a single message, header first and payload after it. packetCount is 1
// because nothing is cut yet: the QUIC server splits the message into datagrams itself. The
// capture time is the moment of the call.
Bytes mediaMessage(uint32_t frameID, ByteSpan payload, uint8_t flags) {
    VXMediaHeader h;
    h.flags = flags;
    h.packetCount = 1;
    h.frameID = frameID;
    h.captureTsUs = MonoClock::nowUs();
    Bytes out = h.encode();
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// ---- Packetising and parity ----

void packetising(const Frames& frames) {
    // Parity as the policy gives it once the device reports 5 % loss.
    FecPolicy fec(true, 0.01, 32, 0.01);
    // Taken as running totals, the two reports differ by 950 packets received and 50 lost. That is
    // 50 of 1,000, the 5 % wanted, over 100 ms.
    VXReceiverReport r;
    r.packetsReceived = 1'000;
    fec.observe(r, 1'000'000);
    r.packetsReceived = 1'950;
    r.packetsLost = 50;
    fec.observe(r, 1'100'000);

    std::printf("packetise and protect (1,200-byte datagrams)\n");
    std::printf("  %-9s %9s %6s %6s %12s %12s %10s\n", "frame", "bytes", "data", "parity",
                "packetise µs", "+ parity µs", "MB/s");
    VXMediaPackets packets;
    for (auto [name, frame, resync] : {std::tuple{"keyframe", &frames.keyframe, true},
                                       std::tuple{"P-frame", &frames.pframe, false}}) {
        const int64_t perPacket = 1'200 - 1 - int64_t(VXMediaHeader::length);
        // Division rounded up, so that a partly filled last datagram counts. With 1,000 bytes per
        // packet, a frame of 2,001 bytes would give (2,001 + 999) / 1,000 = 3.
        const int64_t estimated = int64_t(frame->size() + perPacket - 1) / perPacket;
        const int64_t parity = fec.parity(estimated, resync);
        // Parity needs room of its own in a datagram, so the data packets are cut smaller when
        // there is any. The real packet count can therefore exceed the estimate, which is why it
        // is read from the packets further down.
        const int64_t maxDatagram =
            parity == 0 ? 1'199 : 1'199 - int64_t(VXMediaFEC::parityOverhead);
        // Mean CPU time of one pass over the frame, in µs. It goes on until both 300 ms of CPU
        // time and 50 passes are reached, so a small frame is averaged over many passes and a slow
        // one still gets enough. The same packets object serves every pass.
        auto measure = [&](bool protect) {
            int64_t n = 0;
            const double start = threadCpuUs();
            double now = start;
            while (now - start < 300'000 || n < 50) {
                VXMediaPacketizer::packetize(1, uint32_t(n), 0,
                                             resync ? VXMediaHeader::keyframe : 0, *frame,
                                             maxDatagram, packets);
                // With no parity to add this step is skipped, and both columns then measure the
                // same work.
                if (protect && parity > 0) VXMediaFEC::protect(packets, int(parity));
                ++n;
                now = threadCpuUs();
            }
            return (now - start) / double(n);
        };
        const double cut = measure(false);
        // This includes the cutting, so the cost of parity alone is the difference between the two
        // columns.
        const double both = measure(true);
        // The last measured pass may have left parity among the packets. Cutting once more without
        // it makes the size below count data packets only.
        VXMediaPacketizer::packetize(1, 0, 0, 0, *frame, maxDatagram, packets);
        const size_t data = packets.size();
        // Bytes per microsecond equal megabytes per second, so no factor is needed: 300,000 bytes
        // in 150 µs are 2,000 MB/s.
        std::printf("  %-9s %9zu %6zu %6lld %12.1f %12.1f %10.0f\n", name, frame->size(), data,
                    (long long)parity, cut, both, double(frame->size()) / both);
    }
}

// ---- The server and a client over loopback ----

struct Link {
    // Server and client live in one process. The counters are atomic because client callbacks
    // write them while the measuring thread reads them. They also count the small frames sent
    // during set-up, so a measurement must work from the difference to a reading of its own.
    std::shared_ptr<QuicMediaServer> server;
    DispatchQueue clientQueue{"vx.bench.device"};
    std::shared_ptr<VXQuicClient> client;
    std::atomic<int64_t> receivedBytes{0};
    std::atomic<int64_t> receivedDatagrams{0};
    std::atomic<bool> connected{false};

    // Returns only when the client is connected and the warm-up is over, so a caller can start
    // timing at once. Failing to create the server or to connect within 10 s ends the program.
    explicit Link(double paceMbps, bool fec) {
        QuicMediaServer::Settings media;
        media.paceMbps = paceMbps;
        media.fps = 60;
        media.maxBitrateKbps = 100'000;
        media.rateControl = false;
        media.fec = fec;
        auto made = QuicMediaServer::create(0, "tok", std::nullopt, std::nullopt, media, true);
        if (!made) {
            std::fprintf(stderr, "server: %s\n", made.error().description().c_str());
            std::exit(1);
        }
        server = *made;
        // Set before start, so that the connection cannot come in ahead of the handler.
        server->onClientConnected = [this](const QuicMediaServer::Peer&) { connected = true; };
        server->start();
        // The server is created with port 0, so the real port is known only once it is bound, and
        // the client needs it.
        while (!server->boundPort())
            std::this_thread::sleep_for(1ms);
        // The client accepts the server by comparing the fingerprint it sees with the server's
        // own, which the lambda holds as a copy.
        client = VXQuicClient::make(NetEndpoint::hostPort("127.0.0.1", *server->boundPort()), "tok",
                                    clientQueue, [fp = server->fingerprint()](ByteSpan seen) {
                                        return Bytes(seen.begin(), seen.end()) == fp;
                                    });
        client->onDatagram = [this](VXChannel, ByteSpan bytes, uint64_t) {
            receivedBytes += int64_t(bytes.size());
            ++receivedDatagrams;
        };
        client->start();
        const auto end = Clock::now() + 10s;
        while (!connected && Clock::now() < end)
            std::this_thread::sleep_for(1ms);
        if (!connected) {
            std::fprintf(stderr, "the client did not connect\n");
            std::exit(1);
        }
        // Small frames until path discovery allows full datagrams.
        for (uint32_t id = 0; server->datagramSize() < 1'200 && id < 2'000; ++id) {
            sendAndWait(mediaMessage(id, Bytes(10, 1), VXMediaHeader::keyframe));
            std::this_thread::sleep_for(2ms);
        }
    }
    ~Link() {
        // Cancelling and releasing the client both happen on its own queue, and sync waits for
        // each. The queue must still be running for this, so it is stopped last, after the server.
        clientQueue.sync([this] { client->cancel(); });
        clientQueue.sync([this] { client.reset(); });
        server->stop();
        clientQueue.stop();
    }

    /// µs from sendMedia to onSent.
    double sendAndWait(Bytes message) {
        // The callbacks refer to these locals, so the function must not return before one of them
        // has run; the wait below sees to that.
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        Clock::time_point sentAt;
        const auto start = Clock::now();
        server->sendMedia(
            std::move(message), false,
            [&] {
                std::lock_guard l(m);
                done = true;
                cv.notify_all();
            },
            [&] {
                // Notifying under the lock keeps the waiter from returning and destroying cv
                // before notify_all is through.
                std::lock_guard l(m);
                // The time is taken in the callback itself, so the delay in waking the waiting
                // thread is not part of the result.
                sentAt = Clock::now();
                done = true;
                cv.notify_all();
            });
        std::unique_lock l(m);
        cv.wait(l, [&] { return done; });
        return double(
                   std::chrono::duration_cast<std::chrono::nanoseconds>(sentAt - start).count()) /
               1e3;
    }
};

// Takes its own copy because it sorts. The list must not be empty. The index is p times the size,
// held to the last element: of 40 values, 0.5 picks index 20 and 0.9 picks index 36.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Sends the keyframe 40 times at each pace and prints the measured times beside the time the
// bucket's own figures would allow. The second part repeats the server's cutting locally, to learn
// how many bytes the pacer is charged.
void keyframeSendTime(const Frames& frames) {
    std::printf("\nsendMedia → onSent of the keyframe (%zu B), fec on\n", frames.keyframe.size());
    std::printf("  %8s %10s %10s %10s %14s\n", "Mbit/s", "median µs", "p90 µs", "best µs",
                "bucket allows");
    for (double mbps : {35.0, 200.0}) {
        Link link(mbps, true);
        std::vector<double> times;
        uint32_t id = 10'000;
        for (int i = 0; i < 40; ++i) {
            times.push_back(
                link.sendAndWait(mediaMessage(id++, frames.keyframe, VXMediaHeader::keyframe)));
            std::this_thread::sleep_for(20ms); // the bucket fills again
        }
        // What the pacer charges: every datagram and its parity, each with its overhead; a full
        // bucket goes at once, the rest at the pace.
        FecPolicy fec(true, 0.01, 32, 0.01);
        const int64_t perPacket = 1'200 - 1 - int64_t(VXMediaHeader::length);
        const int64_t n = int64_t(frames.keyframe.size() + perPacket - 1) / perPacket;
        const int64_t parity = fec.parity(n, true);
        const int64_t maxDatagram =
            parity == 0 ? 1'199 : 1'199 - int64_t(VXMediaFEC::parityOverhead);
        VXMediaPackets packets;
        VXMediaPacketizer::packetize(1, 0, 0, VXMediaHeader::keyframe, frames.keyframe, maxDatagram,
                                     packets);
        if (parity > 0) VXMediaFEC::protect(packets, int(parity));
        // The charge covers all packets, parity included, plus a fixed overhead for each. Many
        // small packets therefore cost more than the same bytes in a few large ones.
        const double charged = double(packets.byteCount() +
                                      packets.size() * size_t(MediaTokenBucket::perPacketOverhead));
        MediaTokenBucket bucket(mbps);
        bucket.setPace(mbps);
        // A full bucket holds the larger of a fixed number of bytes and what the pace delivers in
        // burstUs, so the second takes over at high paces.
        const double capacity =
            std::max(bucket.burstBytes, MediaTokenBucket::burstUs * bucket.bytesPerUs);
        // Only what exceeds the bucket has to wait, and a keyframe that fits is allowed no time at
        // all. At 200 Mbit/s, which is 25 bytes per µs, an excess of 100,000 bytes takes 4,000 µs.
        const double allowed = std::max(0.0, charged - capacity) / bucket.bytesPerUs;
        std::printf("  %8.0f %10.0f %10.0f %10.0f %11.0f µs  (%zu datagrams, %.0f B charged)\n",
                    mbps, percentile(times, 0.5), percentile(times, 0.9),
                    *std::min_element(times.begin(), times.end()), allowed, packets.size(),
                    charged);
    }
}

// Keeps three frames queued at the server so that the pacer never lacks work, and compares what
// was sent with what arrived. Each pace gets a new link, so no backlog carries over from the one
// before.
void sustainedRate(double seconds) {
    std::printf("\nbacklogged paced sending, fec off, 200 kB frames, %.1f s each\n", seconds);
    std::printf("  %8s %10s %10s %12s %12s %10s\n", "pace", "sent", "received", "200 ms min",
                "200 ms max", "refused");
    for (double mbps : {100.0, 200.0, 400.0, 800.0, 1'600.0, 3'200.0}) {
        Link link(mbps, false);
        std::atomic<int> inFlight{0};
        std::atomic<int64_t> sentBytes{0};
        const Bytes payload(200'000, 0x5a);
        const int64_t errorsBefore = link.server->datagramErrors();
        const int64_t receivedBefore = link.receivedBytes.load();
        const auto start = Clock::now();
        std::vector<double> windows;
        auto windowStart = start;
        int64_t windowBytes = link.receivedBytes.load();
        uint32_t id = 20'000;
        while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
            while (inFlight.load() < 3) {
                // Counted before the call, because a callback may run before sendMedia returns.
                // Either callback frees the place, but only the second, on sending, adds to
                // sentBytes.
                ++inFlight;
                link.server->sendMedia(
                    mediaMessage(id++, payload, 0), false, [&] { --inFlight; },
                    [&] {
                        sentBytes += int64_t(payload.size());
                        --inFlight;
                    });
            }
            std::this_thread::sleep_for(500us);
            const auto now = Clock::now();
            if (now - windowStart >= 200ms) {
                const int64_t bytes = link.receivedBytes.load();
                // Divides by the real length of the window, which the polling makes a little
                // longer than 200 ms. 2,500,000 bytes in 0.2 s are 100 Mbit/s. A window still open
                // when the run ends is dropped.
                windows.push_back(double(bytes - windowBytes) * 8 /
                                  std::chrono::duration<double>(now - windowStart).count() / 1e6);
                windowStart = now;
                windowBytes = bytes;
            }
        }
        // Elapsed time and both counts are read before the backlog drains, so frames finishing
        // after the run do not raise the rate.
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const double sent = double(sentBytes.load()) * 8 / elapsed / 1e6;
        const double received =
            double(link.receivedBytes.load() - receivedBefore) * 8 / elapsed / 1e6;
        // The callbacks refer to inFlight and sentBytes, which end with this pass of the loop, so
        // every frame must be finished first.
        while (inFlight.load() > 0)
            std::this_thread::sleep_for(1ms);
        std::printf("  %8.0f %10.1f %10.1f %12.1f %12.1f %10lld\n", mbps, sent, received,
                    windows.empty() ? 0.0 : *std::min_element(windows.begin(), windows.end()),
                    windows.empty() ? 0.0 : *std::max_element(windows.begin(), windows.end()),
                    (long long)(link.server->datagramErrors() - errorsBefore));
    }
    std::printf(
        "  (Mbit/s of frame payload; \"refused\": datagrams the QUIC layer would not take)\n");
}

// ---- The lab TCP server beside QUIC ----

/// A lab client on loopback that counts whole media frames.
struct LabLink {
    std::shared_ptr<LabServer> server;
    int fd = -1;
    std::thread reader;
    std::atomic<int64_t> frames{0};
    std::atomic<int64_t> bytes{0};
    std::atomic<bool> connected{false};

    LabLink() {
        LabServer::Options options;
        options.tokens = VXTokenPolicy::any("tok");
        auto made = LabServer::create(std::move(options));
        if (!made) {
            std::fprintf(stderr, "lab server: %s\n", made.error().c_str());
            std::exit(1);
        }
        server = *made;
        server->onClientConnected = [this] { connected = true; };
        server->start();
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // Turns off Nagle's algorithm on the client's socket, so small writes go out without
        // waiting to be merged.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(server->port());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::exit(1);
        // The token goes first, as a frame on the rpc channel. The constructor then waits until
        // the server reports the client connected.
        const Bytes token = VXFrame(VXChannel::rpc, 0, bytesOf("tok")).encode();
        if (::send(fd, token.data(), token.size(), 0) != ssize_t(token.size())) std::exit(1);
        reader = std::thread([this] {
            VXFrameDecoder decoder(64 * 1024 * 1024);
            Bytes buffer(256 * 1024);
            for (;;) {
                const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (n <= 0) return;
                decoder.append(ByteSpan(buffer.data(), size_t(n)));
                // TCP keeps no frame borders, so one read may hold part of a frame or several. The
                // loop takes out each complete frame; an empty result means more bytes are needed,
                // and an error also ends the loop.
                while (auto frame = decoder.next()) {
                    if (!*frame) break;
                    bytes += int64_t((*frame)->payload.size());
                    ++frames;
                }
            }
        });
        while (!connected)
            std::this_thread::sleep_for(1ms);
    }
    ~LabLink() {
        ::shutdown(fd, SHUT_RDWR);
        // The shutdown above makes a blocked recv return, which lets the reader end. The
        // descriptor is closed only after the join, so the reader cannot use a number that has
        // been given to something else.
        reader.join();
        ::close(fd);
        server->stop();
    }
};

// Times single frames over each link, then measures the rate of a steady backlog. Each link lives
// in its own block, so one is torn down before the next starts and they do not compete for the
// CPU.
void labBesideQuic(const Frames& frames, double seconds) {
    std::printf(
        "\nlab TCP beside QUIC (QUIC paced at 200 Mbit/s, fec off): sendMedia → whole frame "
        "at the client, one at a time\n");
    std::printf("  %-6s %-9s %10s %10s\n", "link", "frame", "median µs", "p90 µs");
    const int64_t perPacket = 1'200 - 1 - int64_t(VXMediaHeader::length);
    // How many datagrams a frame arrives in. This holds because the link is made with fec off,
    // which leaves no parity datagrams to count and no room set aside for parity.
    auto datagramsOf = [&](const Bytes& frame) {
        return int64_t(frame.size() + perPacket - 1) / perPacket;
    };
    struct Row {
        const char* name;
        const Bytes* frame;
        uint8_t flags;
    };
    const Row rows[] = {{"keyframe", &frames.keyframe, VXMediaHeader::keyframe},
                        {"P-frame", &frames.pframe, 0}};
    // Yields instead of sleeping, so that no timer delay is added to the times measured. It gives
    // up after 5 s, and such a sample is recorded with that length.
    auto wait = [](auto&& done) {
        const auto end = Clock::now() + 5s;
        while (!done() && Clock::now() < end)
            std::this_thread::yield();
    };
    {
        LabLink lab;
        for (const auto& row : rows) {
            std::vector<double> times;
            for (int i = 0; i < 40; ++i) {
                const int64_t before = lab.frames.load();
                const auto start = Clock::now();
                lab.server->sendMedia(
                    mediaMessage(uint32_t(i), *row.frame, row.flags), row.flags != 0, [] {}, [] {});
                wait([&] { return lab.frames.load() > before; });
                times.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                std::this_thread::sleep_for(5ms);
            }
            std::printf("  %-6s %-9s %10.0f %10.0f\n", "lab", row.name, percentile(times, 0.5),
                        percentile(times, 0.9));
        }
    }
    {
        Link link(200, false);
        uint32_t id = 30'000;
        for (const auto& row : rows) {
            std::vector<double> times;
            for (int i = 0; i < 40; ++i) {
                const int64_t before = link.receivedDatagrams.load();
                const auto start = Clock::now();
                link.server->sendMedia(
                    mediaMessage(id++, *row.frame, row.flags), false, [] {}, [] {});
                // The QUIC client sees datagrams rather than frames, so a frame counts as whole
                // once its number of datagrams has come in. That works because frames are sent one
                // at a time.
                wait([&] {
                    return link.receivedDatagrams.load() >= before + datagramsOf(*row.frame);
                });
                times.push_back(
                    std::chrono::duration<double, std::micro>(Clock::now() - start).count());
                std::this_thread::sleep_for(5ms);
            }
            std::printf("  %-6s %-9s %10.0f %10.0f\n", "quic", row.name, percentile(times, 0.5),
                        percentile(times, 0.9));
        }
    }

    std::printf("\nbacklog of 200 kB frames, two in flight, %.1f s: Mbit/s of frame bytes "
                "arriving\n",
                seconds);
    const Bytes payload(200'000, 0x5a);
    // Shared by both links: sendMedia takes a message and one callback for either outcome, and
    // received gives a running byte count. The rate comes from bytes that arrived, so a frame that
    // was not sent frees its place without counting.
    auto backlog = [&](auto& sendMedia, auto& received) {
        std::atomic<int> inFlight{0};
        const int64_t before = received();
        const auto start = Clock::now();
        uint32_t id = 40'000;
        while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
            while (inFlight.load() < 2) {
                ++inFlight;
                sendMedia(mediaMessage(id++, payload, 0), [&] { --inFlight; });
            }
            std::this_thread::sleep_for(200us);
        }
        const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        const double mbps = double(received() - before) * 8 / elapsed / 1e6;
        // The callbacks refer to inFlight, so the function stays until the last frame is done. The
        // rate was worked out before this wait.
        while (inFlight.load() > 0)
            std::this_thread::sleep_for(1ms);
        return mbps;
    };
    {
        LabLink lab;
        auto send = [&](Bytes m, std::function<void()> done) {
            lab.server->sendMedia(std::move(m), false, done, done);
        };
        auto received = [&] { return lab.bytes.load(); };
        std::printf("  lab   %10.1f\n", backlog(send, received));
    }
    {
        Link link(400, false);
        auto send = [&](Bytes m, std::function<void()> done) {
            link.server->sendMedia(std::move(m), false, done, done);
        };
        auto received = [&] { return link.receivedBytes.load(); };
        std::printf("  quic  %10.1f  (paced at 400 Mbit/s)\n", backlog(send, received));
    }
}

} // namespace
} // namespace vx

int main(int argc, char** argv) {
    // A missing argument gives 1.5. Text that is not a number makes atof return 0, and the checks
    // below turn that or a negative value into 1.5 too.
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.5;
    const auto frames = vx::encode1080p();
    vx::packetising(frames);
    vx::keyframeSendTime(frames);
    vx::sustainedRate(seconds > 0 ? seconds : 1.5);
    vx::labBesideQuic(frames, seconds > 0 ? seconds : 1.5);
    return 0;
}
