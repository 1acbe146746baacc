/*
 * Decodes raw AAC access units into interleaved floats. open() hands the library the stream's
 * configuration before any unit, because raw units carry none. decode() then fills the library
 * with one unit, decodes it into the 16-bit buffer output_ and converts that into the caller's
 * span. The handle carries decoder state from unit to unit, so the units of one stream belong to
 * one decoder, in order.
 */
#include "platform/audio/FdkAacDecoder.h"

#include <fdk-aac/aacdecoder_lib.h>

#include <algorithm>
#include <limits>

#include "platform/audio/PcmConvert.h"

namespace vx {

namespace {
// The library asks for room for its largest frame on every channel it may output, whatever the
// stream's own frame size.
constexpr size_t kOutputRoom = 2048 * 8;
} // namespace

std::unique_ptr<FdkAacDecoder> FdkAacDecoder::open(std::span<const uint8_t> audioSpecificConfig) {
    if (audioSpecificConfig.empty() || audioSpecificConfig.size() > 64) return nullptr;
    std::unique_ptr<FdkAacDecoder> decoder(new FdkAacDecoder);
    // From here on an early return closes the handle through the destructor.
    decoder->handle_ = aacDecoder_Open(TT_MP4_RAW, 1);
    if (!decoder->handle_) return nullptr;
    std::vector<UCHAR> config(audioSpecificConfig.begin(), audioSpecificConfig.end());
    UCHAR* configs[] = {config.data()};
    UINT sizes[] = {UINT(config.size())};
    if (aacDecoder_ConfigRaw(decoder->handle_, configs, sizes) != AAC_DEC_OK) return nullptr;
    decoder->output_.resize(kOutputRoom);
    return decoder;
}

FdkAacDecoder::~FdkAacDecoder() {
    if (handle_) aacDecoder_Close(handle_);
}

// Drops the bytes still buffered in the library, so that the rest of a failed unit is not read as
// the start of the next one.
void FdkAacDecoder::discardInput() {
    aacDecoder_SetParam(handle_, AAC_TPDEC_CLEAR_BUFFER, 1);
}

std::optional<FdkAacDecoder::Decoded> FdkAacDecoder::decode(std::span<const uint8_t> accessUnit,
                                                            std::span<float> out) {
    if (accessUnit.empty() || accessUnit.size() > std::numeric_limits<UINT>::max() / 2)
        return std::nullopt;
    // The library reads the unit without writing to it, but takes it through a non-const
    // pointer.
    UCHAR* in = const_cast<UCHAR*>(accessUnit.data());
    const UINT size = UINT(accessUnit.size());
    // `left` goes in as the bytes offered and comes back as the bytes not taken; a remainder means
    // the unit did not fit whole, and it is given up.
    UINT left = size;
    if (aacDecoder_Fill(handle_, &in, &size, &left) != AAC_DEC_OK || left != 0) {
        discardInput();
        return std::nullopt;
    }
    const AAC_DECODER_ERROR status =
        aacDecoder_DecodeFrame(handle_, output_.data(), INT(output_.size()), 0);
    const CStreamInfo* info = aacDecoder_GetStreamInfo(handle_);
    if (status != AAC_DEC_OK || !info || info->frameSize <= 0 || info->numChannels <= 0) {
        discardInput();
        return std::nullopt;
    }
    Decoded decoded;
    decoded.frames = uint32_t(info->frameSize);
    decoded.channels = uint32_t(info->numChannels);
    const size_t produced = std::min(size_t(decoded.frames) * decoded.channels, output_.size());
    // A short `out` cuts the samples but not the frame count: 480 frames of 2 channels make 960
    // samples, and an `out` of 600 gets the first 600 while `frames` still says 480.
    decoded.samples = std::min(produced, out.size());
    std::transform(output_.begin(), output_.begin() + ptrdiff_t(decoded.samples), out.begin(),
                   floatFromPcm16);
    return decoded;
}

} // namespace vx
