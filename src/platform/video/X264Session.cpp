#include "platform/video/X264Session.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include <x264.h>

namespace vx {

namespace {

template <typename T> const T* as(const EncoderPropertyValue& v) {
    return std::get_if<T>(&v);
}

// The average rate and the burst cap: the cap "at most `bytes` in any `seconds`" is a leaky bucket
// draining at the average rate whose size is what the window allows beyond it.
struct Rate {
    int kbps;
    int bufferKbit;
};

Rate rateOf(int64_t averageBitRate, const std::optional<std::pair<double, double>>& limit,
            int64_t fps) {
    const int kbps = int(std::clamp<int64_t>(averageBitRate / 1000, 1, 2'000'000));
    double bufferKbit = kbps; // one second unless told otherwise
    if (limit) bufferKbit = limit->first * 8 / 1000 - double(kbps) * limit->second;
    const double oneFrame = double(kbps) / double(std::max<int64_t>(fps, 1));
    return {kbps, int(std::clamp(bufferKbit, std::max(oneFrame, 1.0), 4e6))};
}

// The bucket as x264's VBV. Keeping the drain rate equal to the average keeps x264 in the one
// mode where the average can be changed while encoding.
void applyRate(x264_param_t& p, int64_t averageBitRate,
               const std::optional<std::pair<double, double>>& limit, int64_t fps) {
    const Rate r = rateOf(averageBitRate, limit, fps);
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = r.kbps;
    p.rc.i_vbv_max_bitrate = r.kbps;
    p.rc.i_vbv_buffer_size = r.bufferKbit;
}

void applyRate(PictureRateControl& rc, int64_t averageBitRate,
               const std::optional<std::pair<double, double>>& limit, int64_t fps) {
    const Rate r = rateOf(averageBitRate, limit, fps);
    rc.configure(double(r.kbps) * 125, double(r.bufferKbit) * 125,
                 double(std::max<int64_t>(fps, 1)));
}

// The share of the picture `changes` covers, 1 when they are not known.
double changedShare(const NV12Image::Changes& changes, int32_t width, int32_t height) {
    double area = 0;
    for (const NV12Image::Changes::Area& a : changes.areas) {
        const int64_t x0 = std::max(a.x, 0), y0 = std::max(a.y, 0);
        const int64_t x1 = std::min<int64_t>(int64_t(a.x) + a.width, width);
        const int64_t y1 = std::min<int64_t>(int64_t(a.y) + a.height, height);
        if (x1 > x0 && y1 > y0) area += double(x1 - x0) * double(y1 - y0);
    }
    return std::min(area / (double(width) * double(height)), 1.0);
}

// Reads and writes the RBSP of a NAL unit: emulation prevention removed, exp-Golomb fields.
struct BitReader {
    const std::vector<uint8_t>& bytes;
    size_t bit = 0;
    bool ok = true;
    uint32_t u1() {
        if (bit >= bytes.size() * 8) {
            ok = false;
            return 0;
        }
        const uint32_t v = (bytes[bit / 8] >> (7 - bit % 8)) & 1;
        ++bit;
        return v;
    }
    uint32_t ue() {
        int zeros = 0;
        while (ok && u1() == 0)
            if (++zeros > 31) ok = false;
        uint32_t v = 0;
        for (int i = 0; i < zeros && ok; ++i)
            v = v << 1 | u1();
        return ok ? (1u << zeros) - 1 + v : 0;
    }
};

std::vector<uint8_t> unescape(std::span<const uint8_t> nal) {
    std::vector<uint8_t> rbsp;
    rbsp.reserve(nal.size());
    for (size_t i = 0; i < nal.size(); ++i) {
        if (i >= 2 && nal[i] == 3 && nal[i - 1] == 0 && nal[i - 2] == 0 && rbsp.size() >= 2 &&
            rbsp[rbsp.size() - 1] == 0 && rbsp[rbsp.size() - 2] == 0)
            continue;
        rbsp.push_back(nal[i]);
    }
    return rbsp;
}

std::vector<uint8_t> escape(const std::vector<uint8_t>& rbsp) {
    std::vector<uint8_t> nal;
    nal.reserve(rbsp.size() + 8);
    int zeros = 0;
    for (uint8_t b : rbsp) {
        if (zeros >= 2 && b <= 3) {
            nal.push_back(3);
            zeros = 0;
        }
        nal.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return nal;
}

// Marks the sequence as one whose frame numbers may have gaps. A device that lost frames sees
// exactly that before a refresh, and the refresh refers to nothing in the gap. Decoders that
// treat an unannounced gap as damage may otherwise hold pictures back: libavcodec, when the gap
// spans a wrap of the frame number, withholds every picture until the order count catches up
// (about a second at 30 fps). Nothing when the parameter set is not the plain kind x264 writes.
bool allowFrameNumberGaps(std::vector<uint8_t>& sps) {
    std::vector<uint8_t> rbsp = unescape(sps);
    BitReader r{rbsp, 8}; // after the NAL header
    const uint32_t profile = rbsp.size() > 1 ? rbsp[1] : 0;
    r.bit += 24; // profile, constraints, level
    r.ue();      // sps id
    if (profile == 100 || profile == 110 || profile == 122 || profile == 244 || profile == 44 ||
        profile == 83 || profile == 86 || profile == 118 || profile == 128 || profile == 138 ||
        profile == 139 || profile == 134 || profile == 135) {
        if (r.ue() == 3) r.u1(); // chroma format, separate planes
        r.ue();                  // bit depths
        r.ue();
        r.u1();                   // transform bypass
        if (r.u1()) return false; // scaling lists
    }
    r.ue(); // log2 of the frame number's range
    const uint32_t pocType = r.ue();
    if (pocType == 0)
        r.ue();
    else if (pocType == 1)
        return false;
    r.ue(); // reference frames
    if (!r.ok || r.bit >= rbsp.size() * 8) return false;
    rbsp[r.bit / 8] |= uint8_t(0x80 >> (r.bit % 8));
    sps = escape(rbsp);
    return true;
}

} // namespace

X264Session::X264Session(int32_t width, int32_t height, int32_t threads)
    : width_(width), height_(height), threads_(threads) {
    if (threads_ <= 0) {
        // About one slice thread per half megapixel: 1080p gets 4, as most larger desktops;
        // never more than the machine has cores.
        const double megapixels = double(width) * double(height) / 1e6;
        const long cores = std::max(1L, long(std::thread::hardware_concurrency()));
        threads_ = int32_t(std::clamp(std::lround(megapixels * 2), 1L, std::min(4L, cores)));
    }
}

X264Session::~X264Session() {
    if (encoder_) x264_encoder_close(encoder_);
}

int32_t X264Session::setProperty(std::string_view key, const EncoderPropertyValue& value) {
    namespace P = EncoderProperty;
    // While encoding only the rate and the quantiser floor can change.
    if (encoder_ && key != P::averageBitRate && key != P::dataRateLimit && key != P::minQP)
        return EncoderStatus::unsupported;
    if (key == P::realTime || key == P::frameReordering || key == P::speedOverQuality) {
        const bool* on = as<bool>(value);
        if (!on) return EncoderStatus::unsupported;
        (key == P::realTime          ? realTime_
         : key == P::frameReordering ? frameReordering_
                                     : speedOverQuality_) = *on;
        return 0;
    }
    if (key == P::profile) {
        const std::string* name = as<std::string>(value);
        if (!name) return EncoderStatus::unsupported;
        return *name == "high" ? 0 : EncoderStatus::invalid;
    }
    if (key == P::averageBitRate) {
        const int64_t* bps = as<int64_t>(value);
        if (!bps) return EncoderStatus::unsupported;
        if (*bps < 1000) return EncoderStatus::invalid;
        averageBitRate_ = *bps;
        return encoder_ ? reconfigureRate() : 0;
    }
    if (key == P::dataRateLimit) {
        const auto* limit = as<std::pair<double, double>>(value);
        if (!limit) return EncoderStatus::unsupported;
        if (!(limit->first > 0) || !(limit->second > 0)) return EncoderStatus::invalid;
        dataRateLimit_ = *limit;
        return encoder_ ? reconfigureRate() : 0;
    }
    if (key == P::expectedFrameRate) {
        const int64_t* fps = as<int64_t>(value);
        if (!fps) return EncoderStatus::unsupported;
        if (*fps < 1 || *fps > 1000) return EncoderStatus::invalid;
        expectedFrameRate_ = *fps;
        return 0;
    }
    if (key == P::maxKeyframeInterval) {
        const int64_t* seconds = as<int64_t>(value);
        if (!seconds) return EncoderStatus::unsupported;
        if (*seconds < 0) return EncoderStatus::invalid;
        keyframeIntervalSeconds_ = double(*seconds);
        return 0;
    }
    if (key == P::minQP) {
        const int64_t* qp = as<int64_t>(value);
        if (!qp) return EncoderStatus::unsupported;
        if (*qp < 0 || *qp > 51) return EncoderStatus::invalid;
        minQP_ = *qp;
        return 0;
    }
    if (key == P::longTermReferences) {
        const bool* on = as<bool>(value);
        if (!on) return EncoderStatus::unsupported;
        ltr_ = *on;
        return 0;
    }
    if (key == P::sharpFirstPicture) {
        const bool* on = as<bool>(value);
        if (!on) return EncoderStatus::unsupported;
        sharpFirstPicture_ = *on;
        return 0;
    }
    return EncoderStatus::unsupported;
}

int32_t X264Session::prepare() {
    if (encoder_) return 0;
    // 4:2:0 needs even sizes; x264 would refuse them too, but leak on the way out.
    if (width_ < 2 || height_ < 2 || width_ % 2 || height_ % 2 || width_ > 16384 || height_ > 16384)
        return EncoderStatus::invalid;
    return open();
}

int32_t X264Session::open() {
    x264_param_t p;
    // The fastest preset, with the two tools of High profile that pay for themselves on screen
    // content (CABAC and 8x8 transforms) put back.
    const char* preset = speedOverQuality_ ? "ultrafast" : "veryfast";
    if (x264_param_default_preset(&p, preset, realTime_ ? "zerolatency" : nullptr) < 0)
        return EncoderStatus::failed;
    p.i_log_level = X264_LOG_WARNING;
    p.i_csp = X264_CSP_NV12;
    p.i_width = width_;
    p.i_height = height_;
    p.i_threads = threads_;
    p.b_sliced_threads = realTime_ ? 1 : 0;
    p.i_fps_num = uint32_t(expectedFrameRate_);
    p.i_fps_den = 1;
    // Rate control counts frames at the expected rate: with variable-rate input x264 holds each
    // frame back until the next one gives its duration. Frames that come less often (an idle
    // screen sends none) then only spend less than the average.
    p.b_vfr_input = 0;
    p.i_timebase_num = 1;
    p.i_timebase_den = 1'000'000;
    if (!frameReordering_ || ltr_) p.i_bframe = 0;
    if (ltr_) {
        // Forgetting references needs P-frames only. A deeper buffer costs memory (and a higher
        // level in the SPS), not speed: motion search still looks at the newest reference alone.
        p.b_intra_refresh = 0;
        p.i_dpb_size = kReferenceWindow;
    }
    p.b_cabac = 1;
    p.analyse.b_transform_8x8 = 1;
    p.analyse.b_mb_info = realTime_ ? 1 : 0;
    // Keyframes only on request or by time (below), never on scene cuts.
    p.i_keyint_max = X264_KEYINT_MAX_INFINITE;
    p.i_scenecut_threshold = 0;
    p.b_annexb = 0; // 4-byte lengths
    p.b_repeat_headers = 1;
    p.b_aud = 0;
    p.vui.i_colorprim = 1; // BT.709
    p.vui.i_transfer = 1;
    p.vui.i_colmatrix = 1;
    p.vui.b_fullrange = 0;
    // x264's own rate control gives a stream's first second more than the cap allows (its
    // first picture is sized with nothing to go by), and cannot be told to spend a sharper
    // first picture within that second: real-time sessions use ours.
    ownRate_ = realTime_ && speedOverQuality_;
    if (!ownRate_) {
        applyRate(p, averageBitRate_, dataRateLimit_, expectedFrameRate_);
    } else {
        // Every picture's quantiser is given; the range spans x264's whole scale (the I and B
        // offsets widen it to 0..69, and no picture is left to them).
        p.rc.i_rc_method = X264_RC_CQP;
        p.rc.i_qp_constant = 30;
        p.rc.f_ip_factor = 0.01f;
        p.rc.f_pb_factor = 0.01f;
        // Without x264's half-size motion search ahead of each picture, the search from the
        // picture's own neighbours must find a scroll by itself: a diamond misses one of more
        // than a few rows after each keyframe, a hexagon does not, for no measurable time.
        p.analyse.i_me_method = X264_ME_HEX;
        // A picture coded again is first forgotten: the one before it must still be there,
        // behind up to two forgotten codings (else x264 codes an IDR).
        p.i_dpb_size = std::max(p.i_dpb_size, 4);
        // A new stream starts where a new session does (the same keyframe for the same screen).
        // Rate control sizes a first picture from the rate per frame, as if more frames were
        // coming to improve on it, but on a still screen it is the only picture the receiver
        // gets, and every picture after a coarse one spends its bytes coding the whole screen
        // again, finer: the first picture is sharper, paid for by the pictures of its second.
        startRate();
    }
    pictureSinceOpen_ = false;
    if (x264_param_apply_profile(&p, "high") < 0) {
        x264_param_cleanup(&p);
        return EncoderStatus::failed;
    }
    // With long-term references the parameter sets go beside each keyframe, amended (below).
    if (ltr_) p.b_repeat_headers = 0;
    pictureSlots_ = std::max(p.i_dpb_size, p.i_frame_reference) + 1;
    // The encoder takes over what the parameters allocated.
    encoder_ = x264_encoder_open(&p);
    if (!encoder_) return EncoderStatus::failed;
    // The hints live in a buffer of ours that the next picture overwrites.
    hints_ = realTime_ && x264_encoder_maximum_delayed_frames(encoder_) == 0;
    if (hints_) unchanged_.assign(size_t((width_ + 15) / 16) * size_t((height_ + 15) / 16), 0);
    if (ltr_) {
        sps_.clear();
        pps_.clear();
        x264_nal_t* nals = nullptr;
        int count = 0;
        if (x264_encoder_headers(encoder_, &nals, &count) < 0) return EncoderStatus::failed;
        for (int i = 0; i < count; ++i) {
            // Each unit behind its 4-byte length.
            std::span<const uint8_t> unit(nals[i].p_payload + 4, size_t(nals[i].i_payload - 4));
            if (nals[i].i_type == NAL_SPS) sps_.assign(unit.begin(), unit.end());
            if (nals[i].i_type == NAL_PPS) pps_.assign(unit.begin(), unit.end());
        }
        if (sps_.empty() || pps_.empty()) return EncoderStatus::failed;
        allowFrameNumberGaps(sps_);
    }
    return 0;
}

bool X264Session::warm() {
    // Only where a new stream keeps the encoder (our own rate control): a new x264 would take
    // fresh memory again.
    // Nor once a stream has begun: enough blank pictures after its last real one would push every
    // real picture out of the reference buffer, and the next one, with nothing left to refer to,
    // came out as a keyframe at the coarsest quantiser.
    if (!encoder_ || !ownRate_ || warmed_ >= pictureSlots_ || pictureGiven_) {
        blank_ = {};
        return false;
    }
    // x264 takes a picture of its own for each one coded until its reference buffer is full, and
    // on first touch each page of one costs a fault (on a virtual machine's shadowed page tables,
    // some 15 µs: 10 ms and more for a 1080p picture). Blank pictures take those faults before a
    // stream's first pictures would.
    const size_t luma = size_t(width_) * size_t(height_);
    if (blank_.empty()) blank_.assign(luma + luma / 2, uint8_t(128));
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.plane[0] = blank_.data();
    in.img.plane[1] = blank_.data() + luma;
    in.img.i_stride[0] = in.img.i_stride[1] = width_;
    in.i_pts = ++lastPts_;
    if (!blankCoded_) firstBlankPts_ = in.i_pts;
    in.i_qpplus1 = 51 + 1;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const bool failed = x264_encoder_encode(encoder_, &nals, &count, &in, &out) < 0;
    warmed_ = failed ? pictureSlots_ : warmed_ + 1;
    blankCoded_ = blankCoded_ || !failed;
    lastCapture_ = 0;
    return !failed;
}

void X264Session::startRate() {
    rate_ = PictureRateControl(double(width_) * double(height_), sharpFirstPicture_);
    applyRate(rate_, averageBitRate_, dataRateLimit_, expectedFrameRate_);
}

int32_t X264Session::reconfigureRate() {
    if (ownRate_) {
        applyRate(rate_, averageBitRate_, dataRateLimit_, expectedFrameRate_);
        return 0;
    }
    x264_param_t p;
    x264_encoder_parameters(encoder_, &p);
    applyRate(p, averageBitRate_, dataRateLimit_, expectedFrameRate_);
    return x264_encoder_reconfig(encoder_, &p) < 0 ? EncoderStatus::failed : 0;
}

std::expected<std::optional<EncodedPicture>, int32_t>
X264Session::encode(const NV12Image& picture, uint64_t ptsUs, const EncodeOptions& options) {
    if (!encoder_) return std::unexpected(EncoderStatus::unsupported);
    if (picture.width() != width_ || picture.height() != height_)
        return std::unexpected(EncoderStatus::invalid);
    pictureGiven_ = true;
    // Blank pictures never reach a receiver. After a real picture they are forgotten and the
    // stream goes on from that one; before any, the stream starts here.
    const bool afterBlank = std::exchange(blankCoded_, false);
    bool startsHere = afterBlank && !pictureSinceOpen_;
    if (afterBlank && !startsHere &&
        x264_encoder_invalidate_reference(encoder_, firstBlankPts_) < 0)
        startsHere = true;
    if (options.newStream || startsHere) {
        lastKeyframeUs_.reset();
        ackedPts_.reset();
        lastCapture_ = 0;
    }
    if ((options.newStream || startsHere) && ownRate_) {
        // x264 keeps nothing of a stream past its IDR when it is told each picture's quantiser,
        // and its pictures stay allocated and touched for the next stream: a new encoder would
        // take fresh memory for each of the first pictures, its reference window filling up.
        startRate();
        pictureSinceOpen_ = false;
    } else if (options.newStream) {
        // Rate control remembers every picture it coded, and a still screen between two receivers
        // gives it none to earn its budget back with: each receiver's first picture would come
        // coarser than the last one's. A stream for a new receiver starts where a new session
        // does.
        x264_encoder_close(encoder_);
        encoder_ = nullptr;
        if (int32_t status = open(); status != 0) {
            if (encoder_) x264_encoder_close(encoder_);
            encoder_ = nullptr;
            return std::unexpected(status);
        }
    }
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    // x264 reads the planes only.
    in.img.plane[0] = const_cast<uint8_t*>(picture.y());
    in.img.plane[1] = const_cast<uint8_t*>(picture.uv());
    in.img.i_stride[0] = int(picture.yStride());
    in.img.i_stride[1] = int(picture.uvStride());
    // x264 wants strictly increasing time stamps.
    int64_t pts = int64_t(std::min<uint64_t>(ptsUs, INT64_MAX / 2));
    if (pts <= lastPts_) pts = lastPts_ + 1;
    lastPts_ = pts;
    in.i_pts = pts;
    bool keyframe = options.forceKeyframe || options.newStream || startsHere;
    if (keyframeIntervalSeconds_ > 0 && lastKeyframeUs_ && ptsUs >= *lastKeyframeUs_ &&
        double(ptsUs - *lastKeyframeUs_) >= keyframeIntervalSeconds_ * 1e6)
        keyframe = true;
    if (ltr_) {
        // Only pictures of this encoder since its last IDR can be referred to.
        for (int64_t token : options.acknowledgedLTRTokens)
            if (token >= lastIdrPts_ && token < pts && (!ackedPts_ || token > *ackedPts_))
                ackedPts_ = token;
        if (options.forceLTRRefresh && !keyframe) {
            // Everything after the acknowledged picture may be missing at the device. x264 codes
            // an IDR by itself when that picture has already left the buffer.
            if (!ackedPts_ || x264_encoder_invalidate_reference(encoder_, *ackedPts_ + 1) < 0)
                keyframe = true;
        }
    }
    in.i_type = keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
    // Macroblocks outside the picture's changes may be skipped without looking. x264 does so only
    // while its newest reference is the picture coded just before (not after a refresh), and only
    // where that one was coded at least as finely as this one will be.
    const NV12Image::Changes& changes = picture.changes();
    const bool follows = changes.capture != 0 && changes.capture == lastCapture_ &&
                         changes.sequence == lastSequence_ + 1;
    if (hints_ && !keyframe && follows) {
        const int32_t mbWidth = (width_ + 15) / 16, mbHeight = (height_ + 15) / 16;
        std::fill(unchanged_.begin(), unchanged_.end(), uint8_t(X264_MBINFO_CONSTANT));
        for (const NV12Image::Changes::Area& a : changes.areas) {
            const int32_t x0 = std::max(a.x, 0) / 16, y0 = std::max(a.y, 0) / 16;
            const int64_t right = std::min<int64_t>(int64_t(a.x) + a.width, width_);
            const int64_t bottom = std::min<int64_t>(int64_t(a.y) + a.height, height_);
            if (a.width <= 0 || a.height <= 0 || right <= 0 || bottom <= 0) continue;
            const int32_t x1 = std::min(int32_t((right + 15) / 16), mbWidth);
            const int32_t y1 = std::min(int32_t((bottom + 15) / 16), mbHeight);
            for (int32_t y = y0; y < y1; ++y)
                std::fill_n(unchanged_.begin() + ptrdiff_t(y) * mbWidth + x0, std::max(x1 - x0, 0),
                            uint8_t(0));
        }
        in.prop.mb_info = unchanged_.data();
    }
    lastCapture_ = changes.capture;
    lastSequence_ = changes.sequence;

    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    // x264 codes an encoder's first picture as an IDR, asked or not.
    const bool intra = keyframe || !pictureSinceOpen_;
    // Only our own rate control learns from how much of the picture changed.
    const double changed =
        !ownRate_ || intra || !follows ? 1.0 : changedShare(changes, width_, height_);
    if (ownRate_) in.i_qpplus1 = rate_.plan(intra, intra ? int32_t(minQP_) : 0) + 1;
    int bytes = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
    if (bytes < 0) {
        lastCapture_ = 0; // x264's newest picture is unknown now
        return std::unexpected(EncoderStatus::failed);
    }
    if (ownRate_ && bytes > 0 && count > 0) {
        pictureSinceOpen_ = true;
        for (int32_t attempt = 1;; ++attempt) {
            const int32_t qp = out.i_qpplus1 - 1;
            const bool isKey = out.b_keyframe != 0;
            const std::optional<int32_t> again = rate_.judge(isKey, qp, size_t(bytes), attempt);
            // A predicted picture dropped is to x264 one the device lost: the next is predicted
            // from the picture before it.
            if (!again || (!isKey && x264_encoder_invalidate_reference(encoder_, out.i_pts) < 0)) {
                rate_.commit(isKey, qp, size_t(bytes), changed);
                break;
            }
            in.i_pts = ++lastPts_;
            in.i_type = isKey ? X264_TYPE_IDR : X264_TYPE_AUTO;
            in.i_qpplus1 = *again + 1;
            in.prop.mb_info = nullptr;
            bytes = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
            if (bytes < 0) {
                lastCapture_ = 0;
                return std::unexpected(EncoderStatus::failed);
            }
            if (bytes == 0 || count == 0) break;
        }
    }
    // The quantiser floor is a minimum for keyframes: rate control chooses, and only a keyframe
    // it gave a finer quantiser is coded again, as the next IDR, at the floor. Forcing the floor
    // as the starting quantiser instead made keyframes larger wherever rate control wanted a
    // coarser one. P-frames keep rate control's choice: coding one again would leave the
    // discarded attempt in the reference buffer, a slot the refresh window counts on.
    if (!ownRate_ && bytes > 0 && count > 0 && out.b_keyframe && minQP_ > 1 &&
        out.i_qpplus1 - 1 < minQP_) {
        in.i_pts = ++lastPts_;
        in.i_type = X264_TYPE_IDR;
        in.i_qpplus1 = int(minQP_) + 1;
        in.prop.mb_info = nullptr;
        bytes = x264_encoder_encode(encoder_, &nals, &count, &in, &out);
        if (bytes < 0) {
            lastCapture_ = 0;
            return std::unexpected(EncoderStatus::failed);
        }
    }
    if (bytes == 0 || count == 0) return std::optional<EncodedPicture>{};
    EncodedPicture coded;
    // x264 lays a picture's NAL units out back to back.
    coded.units = std::span<const uint8_t>(nals[0].p_payload, size_t(bytes));
    coded.keyframe = out.b_keyframe != 0;
    coded.qp = out.i_qpplus1 - 1;
    if (coded.keyframe && ltr_) coded.parameterSets = {sps_, pps_};
    if (coded.keyframe) {
        lastKeyframeUs_ = uint64_t(out.i_pts);
        lastIdrPts_ = out.i_pts;
        ackedPts_.reset();
    }
    if (ltr_) coded.ltrToken = out.i_pts;
    return std::optional<EncodedPicture>(coded);
}

} // namespace vx
