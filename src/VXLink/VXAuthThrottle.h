#pragma once
// Slows down the guessing of shared tokens. Wrong tokens are counted per peer address: the
// first few pass free, then the address is blocked for a delay that doubles with every further
// failure up to a ceiling, and too many failures across all addresses in a short window lock
// everybody out for a while. A token already refused for an address is not counted again, so a
// device that keeps retrying one stale token does not lock itself out. The table is bounded.
//
// Callers: key(for:) the peer; without a key there is no throttling. With one, refuse at once
// when check() answers wait, without comparing the token; on a match recordSuccess(), on a
// mismatch recordFailure() with the token text.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/Bytes.h"
#include "base/NetEndpoint.h"

namespace vx {

class VXAuthThrottle {
public:
    /// Times in seconds of the throttle's clock.
    struct Config {
        /// Counted failures of one key that cause no block.
        int freeFailures = 3;
        /// The block after the first failure beyond the free ones; doubles with each further one.
        double baseDelay = 1;
        /// Ceiling of the per-key block.
        double maxDelay = 300;
        /// A key idle longer than this since its last failure is forgotten.
        double forgetAfter = 900;
        /// Distinct wrong tokens remembered per key (at least one is always kept).
        int rememberedTokens = 8;
        /// Counted failures within the window that are still tolerated.
        int globalFailures = 30;
        /// The sliding window of the global count.
        double globalWindow = 60;
        /// How long the global lockout lasts.
        double globalLockout = 60;
        /// Most keys in the table.
        int maxTrackedKeys = 1024;
    };

    struct Verdict {
        enum class Kind : uint8_t { allowed, wait };
        Kind kind = Kind::allowed;
        /// For wait: the time until the block ends.
        double seconds = 0;

        static Verdict allowed() { return {}; }
        static Verdict wait(double seconds) { return {Kind::wait, seconds}; }
        bool isWait() const { return kind == Kind::wait; }
        bool operator==(const Verdict&) const = default;
    };

    using Clock = std::function<double()>;

    /// `now` answers seconds and may be called from any thread; the default is the uptime clock.
    explicit VXAuthThrottle(Config config, Clock now = {});
    /// The default configuration on the uptime clock.
    VXAuthThrottle();

    const Config& config() const { return config_; }

    Verdict check(ByteSpan key);
    void recordFailure(ByteSpan key, std::string_view credential);
    /// Forgets the key's failures, block and remembered tokens; a running global lockout stays.
    void recordSuccess(ByteSpan key);
    size_t trackedKeys() const;

    /// The key of a peer address: an IPv4-mapped address is reduced to its IPv4 bytes; an IPv6
    /// address gives its /64 prefix (8 bytes), any other address all its bytes.
    static Bytes key(ByteSpan address);
    /// The key of a peer endpoint: its address's key for a numeric host, "name:" + the name for
    /// a host name, nothing for services and socket paths. The port never takes part.
    static std::optional<Bytes> key(const NetEndpoint& endpoint);

private:
    using TokenHash = std::array<uint8_t, 16>;

    struct Entry {
        int64_t failures = 0;
        double lastFailure = 0;
        /// 0: never blocked.
        double blockedUntil = 0;
        /// Oldest first.
        std::deque<TokenHash> tokens;
    };

    struct KeyHash {
        size_t operator()(const Bytes& key) const;
    };

    void evictOldest(const Bytes& keep);

    const Config config_;
    const Clock now_;
    mutable std::mutex lock_;
    std::unordered_map<Bytes, Entry, KeyHash> entries_;
    std::vector<double> globalHits_;
    double globalBlockedUntil_ = 0;
};

} // namespace vx
