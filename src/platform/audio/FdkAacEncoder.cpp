/*
 * Encodes interleaved floats into raw AAC-ELD access units. open() checks the settings, sets the
 * library's parameters, has it apply them and only then reads back the values it settled on.
 * encode() converts one packet to 16 bits in input_ and lets the library write straight into the
 * caller's buffer. input_ and the handle are reused by each call, so calls on one encoder must not
 * overlap.
 */
#include "platform/audio/FdkAacEncoder.h"

#include <fdk-aac/aacenc_lib.h>

#include <algorithm>
#include <array>

#include "platform/audio/PcmConvert.h"

namespace vx {

bool isAacSampleRate(uint32_t sampleRate) {
    static constexpr std::array<uint32_t, 12> rates = {8000,  11025, 12000, 16000, 22050, 24000,
                                                       32000, 44100, 48000, 64000, 88200, 96000};
    return std::find(rates.begin(), rates.end(), sampleRate) != rates.end();
}

std::unique_ptr<FdkAacEncoder> FdkAacEncoder::open(const Settings& settings) {
    if (settings.channels < 1 || settings.channels > 2 || !isAacSampleRate(settings.sampleRate))
        return nullptr;
    std::unique_ptr<FdkAacEncoder> encoder(new FdkAacEncoder);
    // The handle goes straight into the object, so that each later failure closes it through the
    // destructor.
    if (aacEncOpen(&encoder->handle_, 0, settings.channels) != AACENC_OK) return nullptr;
    HANDLE_AACENCODER h = encoder->handle_;
    const std::pair<AACENC_PARAM, UINT> params[] = {
        {AACENC_AOT, AOT_ER_AAC_ELD},
        {AACENC_SAMPLERATE, settings.sampleRate},
        {AACENC_CHANNELMODE, settings.channels == 1 ? MODE_1 : MODE_2},
        {AACENC_CHANNELORDER, 1},
        {AACENC_GRANULE_LENGTH, framesPerPacket},
        {AACENC_BITRATEMODE, 0},
        // Left alone, the library switches SBR on at this rate, which doubles the frames of an
        // access unit.
        {AACENC_SBR_MODE, 0},
        {AACENC_TRANSMUX, TT_MP4_RAW},
        {AACENC_AFTERBURNER, settings.afterburner ? 1u : 0u},
    };
    for (const auto& [key, value] : params)
        if (aacEncoder_SetParam(h, key, value) != AACENC_OK) return nullptr;
    // A rate the library cannot keep is not fatal: it picks the nearest it can.
    aacEncoder_SetParam(h, AACENC_BITRATE, settings.bitrate);
    // Without buffers this call encodes nothing and makes the library apply the parameters set
    // above; it has to come before the info and the values read back below.
    if (aacEncEncode(h, nullptr, nullptr, nullptr, nullptr) != AACENC_OK) return nullptr;
    AACENC_InfoStruct info{};
    // Another frame length would break encode(), which feeds exactly framesPerPacket frames per
    // call.
    if (aacEncInfo(h, &info) != AACENC_OK || info.frameLength != framesPerPacket ||
        info.confSize == 0 || info.confSize > sizeof info.confBuf)
        return nullptr;
    encoder->channels_ = settings.channels;
    encoder->delayFrames_ = info.nDelay;
    encoder->bandwidthHz_ = aacEncoder_GetParam(h, AACENC_BANDWIDTH);
    encoder->bitrate_ = aacEncoder_GetParam(h, AACENC_BITRATE);
    encoder->config_.assign(info.confBuf, info.confBuf + info.confSize);
    encoder->input_.resize(size_t(framesPerPacket) * settings.channels);
    return encoder;
}

FdkAacEncoder::~FdkAacEncoder() {
    if (handle_) aacEncClose(&handle_);
}

std::optional<size_t> FdkAacEncoder::encode(std::span<const float> pcm, std::span<uint8_t> out) {
    if (pcm.size() != input_.size() || out.size() < maxPacketBytes) return std::nullopt;
    std::transform(pcm.begin(), pcm.end(), input_.begin(), pcm16FromFloat);

    void* inPtr = input_.data();
    // Buffer sizes are in bytes, while numInSamples below counts samples over all channels: a
    // stereo packet is 960 samples and 1920 bytes.
    INT inId = IN_AUDIO_DATA, inSize = INT(input_.size() * sizeof(int16_t)),
        inElem = sizeof(int16_t);
    AACENC_BufDesc inDesc{};
    inDesc.numBufs = 1;
    inDesc.bufs = &inPtr;
    inDesc.bufferIdentifiers = &inId;
    inDesc.bufSizes = &inSize;
    inDesc.bufElSizes = &inElem;

    void* outPtr = out.data();
    // The library is told of maxPacketBytes even when `out` is larger; a smaller one was refused
    // above.
    INT outId = OUT_BITSTREAM_DATA, outSize = INT(maxPacketBytes), outElem = 1;
    AACENC_BufDesc outDesc{};
    outDesc.numBufs = 1;
    outDesc.bufs = &outPtr;
    outDesc.bufferIdentifiers = &outId;
    outDesc.bufSizes = &outSize;
    outDesc.bufElSizes = &outElem;

    AACENC_InArgs inArgs{};
    inArgs.numInSamples = INT(input_.size());
    AACENC_OutArgs outArgs{};
    if (aacEncEncode(handle_, &inDesc, &outDesc, &inArgs, &outArgs) != AACENC_OK)
        return std::nullopt;
    return size_t(outArgs.numOutBytes);
}

} // namespace vx
