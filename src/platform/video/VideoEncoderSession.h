#pragma once
// What the H.264 stage needs of a video encoder: properties set one by one, each answering with
// a status (0 accepted), a preparation step, and pictures encoded with per-frame options into
// length-prefixed NAL units.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/NV12Image.h"

namespace vx {

namespace EncoderProperty {
inline constexpr std::string_view realTime = "real-time";                        // bool
inline constexpr std::string_view profile = "profile";                           // text, "high"
inline constexpr std::string_view frameReordering = "frame-reordering";          // bool
inline constexpr std::string_view averageBitRate = "average-bitrate";            // integer, bit/s
inline constexpr std::string_view dataRateLimit = "data-rate-limit";             // (bytes, seconds)
inline constexpr std::string_view expectedFrameRate = "expected-frame-rate";     // integer
inline constexpr std::string_view speedOverQuality = "speed-over-quality";       // bool
inline constexpr std::string_view maxKeyframeInterval = "max-keyframe-interval"; // seconds
inline constexpr std::string_view longTermReferences = "long-term-references";   // bool
inline constexpr std::string_view minQP = "min-qp"; // integer, 1 = none
// bool, on unless told: a stream's first picture coded finer than the rest, paid for by the
// pictures of its second
inline constexpr std::string_view sharpFirstPicture = "sharp-first-picture";
} // namespace EncoderProperty

using EncoderPropertyValue = std::variant<bool, int64_t, std::string, std::pair<double, double>>;

/// Statuses other than 0.
namespace EncoderStatus {
inline constexpr int32_t unsupported = -1; // property unknown, of the wrong type, or fixed now
inline constexpr int32_t invalid = -2;     // value out of range, or picture of the wrong size
inline constexpr int32_t failed = -3;      // the encoder library refused
} // namespace EncoderStatus

struct EncodeOptions {
    bool forceKeyframe = false;
    /// The stream starts afresh for a new receiver: a keyframe, coded with rate control and
    /// references as a newly prepared session has them, owing nothing to earlier pictures.
    bool newStream = false;
    /// Refer only to an acknowledged picture; a keyframe when none can be reached.
    bool forceLTRRefresh = false;
    std::vector<int64_t> acknowledgedLTRTokens;
};

/// One coded picture, valid until the next call on the session.
struct EncodedPicture {
    /// Parameter sets carried beside the picture rather than in it (empty when they are in
    /// `units`).
    std::vector<std::span<const uint8_t>> parameterSets;
    /// The picture's NAL units, each preceded by its big-endian length of `lengthSize` bytes.
    std::span<const uint8_t> units;
    int lengthSize = 4;
    bool keyframe = false;
    std::optional<int64_t> ltrToken;
    /// The quantiser the picture was coded with (before adaptive offsets); 0 when unknown.
    int32_t qp = 0;
};

class VideoEncoderSession {
public:
    virtual ~VideoEncoderSession() = default;
    virtual int32_t setProperty(std::string_view key, const EncoderPropertyValue& value) = 0;
    /// Applies the properties set so far; pictures may be encoded afterwards.
    virtual int32_t prepare() = 0;
    /// Encodes one picture presented at `ptsUs`. Nothing when the encoder produced no output for
    /// it; a status when it failed.
    virtual std::expected<std::optional<EncodedPicture>, int32_t>
    encode(const NV12Image& picture, uint64_t ptsUs, const EncodeOptions& options) = 0;
    /// With long-term references: how many of the newest pictures a refresh can still refer
    /// to (the acknowledged one and every picture coded after it, up to the refresh, must fit).
    /// 0 without long-term references.
    virtual int32_t referenceWindow() const = 0;
    /// Does one step of the work a stream's first pictures would otherwise pay for (memory for
    /// the pictures a stream keeps) by coding a blank picture that no stream carries. Whether it
    /// coded one; false once nothing remains to warm, or once a real picture was given.
    virtual bool warm() { return false; }
};

} // namespace vx
