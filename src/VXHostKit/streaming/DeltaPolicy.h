#pragma once
// Frame by frame: may the host send a region delta (only the changed rectangles, applied on top
// of a frame the device shows), must it send a full H.264 frame, or is there nothing to send. It
// guards the delta chain against what degrades it: no base on the device, a forced refresh, an
// H.264 frame still in flight, whole-screen change, motion (where H.264 is cheaper), deltas the
// device has not confirmed and chains grown too long or too old; and it holds a built delta to a
// byte budget beside the typical H.264 frame.
//
// A plain value: the delta session owns it and serialises the calls; every call takes the host
// time (MonoClock µs).

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "VXHostKit/streaming/DirtyRegionPlanner.h"
#include "VXWire/session/VXPixelRect.h"

namespace vx {

class DeltaPolicy {
public:
    enum class Mode : uint8_t { off, shadow, on };
    static constexpr std::array<Mode, 3> allModes{Mode::off, Mode::shadow, Mode::on};
    /// "off", "shadow" (deltas planned and measured, H.264 sent all the same), "on".
    static std::string_view rawValue(Mode mode);
    /// Exactly one of the three texts.
    static std::optional<Mode> modeFromRawValue(std::string_view text);

    /// Why a full frame is needed; the order is that of the per-reason counters.
    enum class Reason : uint8_t {
        off,
        noClientSupport,
        noBase,
        forced,
        inFlight,
        large,
        bytes,
        motion,
        unconfirmed,
        chainFrames,
        chainAge,
    };
    static constexpr std::array<Reason, 11> allReasons{
        Reason::off,         Reason::noClientSupport, Reason::noBase,  Reason::forced,
        Reason::inFlight,    Reason::large,           Reason::bytes,   Reason::motion,
        Reason::unconfirmed, Reason::chainFrames,     Reason::chainAge};
    /// "off", "no_client_support", "no_base", "forced", "in_flight", "large", "bytes", "motion",
    /// "unconfirmed", "chain_frames", "chain_age".
    static std::string_view rawValue(Reason reason);

    struct Decision {
        enum class Kind : uint8_t { delta, fullFrame, skip };

        Kind kind = Kind::skip;
        /// For delta: the rectangles to send.
        std::vector<VXPixelRect> regions;
        /// For fullFrame.
        Reason reason = Reason::off;

        static Decision delta(std::vector<VXPixelRect> regions) {
            return {Kind::delta, std::move(regions), Reason::off};
        }
        static Decision fullFrame(Reason reason) { return {Kind::fullFrame, {}, reason}; }
        static Decision skip() { return {}; }

        bool isDelta() const { return kind == Kind::delta; }
        bool operator==(const Decision&) const = default;
    };

    struct Config {
        int64_t maxUnconfirmedFrames = 30;
        uint64_t maxUnconfirmedUs = 500'000;
        int64_t maxChainFrames = 600;
        uint64_t maxChainUs = 10'000'000;
        /// Hard limit of one delta, media header included.
        int64_t maxDeltaBytes = 16384;
        /// Deltas up to this size skip the comparison with H.264.
        int64_t smallDeltaBytes = 1024;
        /// A delta may be at most this multiple of the typical H.264 frame.
        double h264Ratio = 1.25;
        /// Recent plans remembered for the large-plan motion test, and how many large ones
        /// among them mean motion.
        int64_t motionWindow = 4;
        int64_t motionThreshold = 2;
        /// This many changed frames within motionRunSpanUs mean motion.
        int64_t motionRun = 3;
        uint64_t motionRunSpanUs = 60'000;
        /// How long motion lasts once detected.
        uint64_t motionHoldUs = 1'000'000;

        bool operator==(const Config&) const = default;
    };

    struct Counters {
        int64_t deltas = 0;
        int64_t skips = 0;
        std::map<Reason, int64_t> fullFrames;
        /// Full frames forced while none was pending.
        int64_t forcedRefreshes = 0;
        int64_t motionEntries = 0;

        bool operator==(const Counters&) const = default;
    };

    DeltaPolicy() : DeltaPolicy(Config{}) {}
    explicit DeltaPolicy(Config config);

    Decision decide(const DirtyRegionPlanner::Plan& plan, uint64_t nowUs, Mode mode,
                    bool clientSupportsDelta, bool h264InFlight);
    /// Whether a built delta of `bytes` (the delta frame and the media header) may go. A refusal
    /// feeds the motion test; the caller then sends a full frame recorded as fullFrame(bytes).
    bool budget(int64_t bytes, uint64_t nowUs);
    /// What was actually sent, with the frame identifier a delta got (none in shadow mode).
    void sent(const Decision& decision, uint64_t nowUs, std::optional<uint32_t> frameID);
    /// The device has applied the deltas up to this frame.
    void confirmed(uint32_t upTo);
    /// Size of an H.264 frame that was sent.
    void observeH264(int64_t bytes, bool keyframe);
    /// The next decision is a full frame.
    void forceFullFrame();
    /// Back to no base, with a full frame forced: a new client or a restart of the stream.
    void reset();
    /// Forgets unconfirmed deltas: shadow deltas never reach the device.
    void unconfirmedReset() { unconfirmedFrames_ = 0; }

    bool inMotion() const { return motionUntilUs_ != 0; }
    const Config& config() const { return config_; }
    int64_t chainFrames() const { return chainFrames_; }
    uint64_t chainStartUs() const { return chainStartUs_; }
    int64_t unconfirmedFrames() const { return unconfirmedFrames_; }
    uint64_t unconfirmedSinceUs() const { return unconfirmedSinceUs_; }
    bool hasBase() const { return hasBase_; }
    const Counters& counters() const { return counters_; }
    std::optional<double> typicalH264Bytes() const { return typicalH264Bytes_; }

private:
    void startMotion(uint64_t nowUs);

    Config config_;
    int64_t chainFrames_ = 0;
    uint64_t chainStartUs_ = 0;
    int64_t unconfirmedFrames_ = 0;
    uint64_t unconfirmedSinceUs_ = 0;
    bool hasBase_ = false;
    Counters counters_;
    bool forced_ = false;
    /// Oldest first, at most motionWindow entries: was each recent plan large (or over budget).
    std::vector<bool> recentLarge_;
    /// Oldest first, at most motionRun entries: times of recent frames with changes.
    std::vector<uint64_t> recentChangeUs_;
    /// End of the motion hold; 0 when not in motion.
    uint64_t motionUntilUs_ = 0;
    std::optional<uint32_t> lastDeltaFrameID_;
    std::optional<double> typicalH264Bytes_;
};

} // namespace vx
