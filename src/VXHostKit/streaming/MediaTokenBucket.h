#pragma once
// The media pacer's token bucket. It holds at most 1.5 ms of sending at the rate in force (never
// less than four full datagrams), so a frame leaves as a smooth train rather than a burst that
// the device's Wi-Fi queue would have to absorb. The caller passes the time; nothing here reads a
// clock.

#include <algorithm>
#include <cstdint>

namespace vx {

struct MediaTokenBucket {
    /// Bytes charged per datagram on top of its length, for the headers the network adds.
    static constexpr int perPacketOverhead = 48;
    /// How much sending the bucket holds, in µs of the rate.
    static constexpr double burstUs = 1'500;
    /// The bucket never holds less than this at the base rate: four full datagrams.
    static constexpr double minBurstBytes = 4'800;

    /// Bytes that may go now; may fall below zero by up to one datagram.
    double tokens = 0;
    /// Time of the last refill; 0 makes the next refill fill the bucket.
    uint64_t lastRefillUs = 0;
    /// The base rate in bytes per µs.
    double bytesPerUs = 0;
    /// The bucket's size at the base rate.
    double burstBytes = 0;
    /// The highest rate a queued frame may be sent at, in bytes per µs.
    double maxBytesPerUs = 0;

    explicit MediaTokenBucket(double maxPaceMbps = 0) : maxBytesPerUs(maxPaceMbps / 8) {}

    /// A new base rate in Mbit/s; what the bucket holds beyond the new size is lost.
    void setPace(double mbps) {
        bytesPerUs = mbps * 1'000'000 / 8 / 1'000'000;
        burstBytes = std::max(burstUs * bytesPerUs, minBurstBytes);
        tokens = std::min(tokens, burstBytes);
    }

    /// Adds what `rateBytesPerUs` earned since the last refill, up to 1.5 ms of that rate (or
    /// the base bucket when larger). The first refill after `restart()` fills the bucket.
    void refill(uint64_t nowUs, double rateBytesPerUs) {
        if (lastRefillUs == 0) {
            lastRefillUs = nowUs;
            tokens = burstBytes;
        }
        const double capacity = std::max(burstBytes, burstUs * rateBytesPerUs);
        const double elapsed = nowUs > lastRefillUs ? double(nowUs - lastRefillUs) : 0.0;
        tokens = std::min(capacity, tokens + elapsed * rateBytesPerUs);
        lastRefillUs = nowUs;
    }

    /// The next refill starts from a full bucket.
    void restart() { lastRefillUs = 0; }

    void charge(size_t datagramBytes) { tokens -= double(datagramBytes + perPacketOverhead); }

    /// The rate while a frame of `bytes` (overhead included) is queued: fast enough for it to
    /// leave within half a frame interval, never slower than the base rate and never faster
    /// than the larger of the base and the maximum rate.
    static double jobRate(double bytes, double baseBytesPerUs, double maxBytesPerUs,
                          double frameIntervalUs) {
        return std::min(std::max(baseBytesPerUs, maxBytesPerUs),
                        std::max(baseBytesPerUs, bytes / (2 * frameIntervalUs)));
    }
};

} // namespace vx
