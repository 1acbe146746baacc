/*
 * Serialises audio packets, alone or behind a media header as a complete datagram, and parses the
 * form without the media header. Parsing is stricter than writing: it also checks codec, channels,
 * sample rate and frame count.
 */
#include "VXWire/media/VXAudioPacket.h"

#include <cstring>

#include "VXWire/media/VXMediaHeader.h"

namespace vx {

// Does no bounds checks: the caller provides room for header and payload and has made sure that
// the payload size fits the 16-bit length field, as encode and datagram do.
void VXAudioPacket::writeTo(uint8_t* out) const {
    out[0] = formatVersion;
    out[1] = uint8_t(codec);
    out[2] = channels;
    out[3] = 0;
    storeLE32(out + 4, sampleRate);
    storeLE16(out + 8, frames);
    storeLE16(out + 10, uint16_t(payload.size()));
    if (!payload.empty()) std::memcpy(out + headerLength, payload.data(), payload.size());
}

std::optional<Bytes> VXAudioPacket::encode() const {
    if (payload.size() > 65535) return std::nullopt;
    Bytes out(headerLength + payload.size());
    writeTo(out.data());
    return out;
}

std::optional<VXAudioPacket> VXAudioPacket::parse(ByteSpan bytes) {
    if (bytes.size() < headerLength) return std::nullopt;
    const uint8_t* p = bytes.data();
    if (p[0] != formatVersion || p[1] != uint8_t(Codec::aacELD) || p[3] != 0) return std::nullopt;
    VXAudioPacket packet;
    packet.channels = p[2];
    packet.sampleRate = loadLE32(p + 4);
    packet.frames = loadLE16(p + 8);
    const size_t length = loadLE16(p + 10);
    if (packet.channels != 1 && packet.channels != 2) return std::nullopt;
    if (packet.sampleRate != 48000 && packet.sampleRate != 44100) return std::nullopt;
    if (packet.frames < 1 || packet.frames > maxFramesPerPacket) return std::nullopt;
    // The stated length must match the rest exactly, so both truncated packets and trailing bytes
    // are refused.
    if (length < 1 || length > maxPayload || bytes.size() != headerLength + length)
        return std::nullopt;
    packet.payload.assign(p + headerLength, p + headerLength + length);
    return packet;
}

std::optional<Bytes> VXAudioPacket::datagram(uint32_t seq, uint64_t captureTsUs) const {
    if (payload.size() > 65535) return std::nullopt;
    Bytes out(VXMediaHeader::length + headerLength + payload.size());
    // A packet is never split, hence index 0 of 1, and the audio sequence number travels as the
    // frame identifier.
    VXMediaHeader{.streamID = streamID,
                  .flags = VXMediaHeader::audio,
                  .packetIndex = 0,
                  .packetCount = 1,
                  .frameID = seq,
                  .captureTsUs = captureTsUs}
        .write(out.data());
    writeTo(out.data() + VXMediaHeader::length);
    return out;
}

} // namespace vx
