#pragma once
// One AAC-ELD packet of the host's sound: a 12-byte little-endian header and the encoded bytes,
// sent as a single media datagram that is never split and never protected by parity.

#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/Bytes.h"

namespace vx {

struct VXAudioPacket {
    enum class Codec : uint8_t { aacELD = 1 };

    static constexpr uint8_t streamID = 2;
    static constexpr size_t headerLength = 12;
    static constexpr size_t maxPayload = 1024;
    static constexpr uint16_t maxFramesPerPacket = 2048;
    static constexpr uint8_t formatVersion = 1;

    Codec codec = Codec::aacELD;
    /// 1 or 2.
    uint8_t channels = 2;
    /// 48000 or 44100 Hz.
    uint32_t sampleRate = 48000;
    /// Sample frames the packet decodes to, 1 ... 2048.
    uint16_t frames = 0;
    /// The AAC-ELD access unit, 1 ... 1024 bytes.
    Bytes payload;

    /// Header and payload as the fields hold them, unchecked; nothing when the payload is longer
    /// than its 16-bit length field can say.
    std::optional<Bytes> encode() const;

    /// The bytes after the media header; nothing unless every field is in range and the length
    /// is exactly the header plus the announced payload.
    static std::optional<VXAudioPacket> parse(ByteSpan bytes);

    /// The whole media datagram: stream 2, flag audio, one data packet numbered `seq`, then the
    /// encoded packet; nothing when `encode` refuses.
    std::optional<Bytes> datagram(uint32_t seq, uint64_t captureTsUs) const;

    bool operator==(const VXAudioPacket&) const = default;

private:
    void writeTo(uint8_t* out) const;
};

} // namespace vx
