#include "device/AudioSink.h"

#include <chrono>

#include <fmt/format.h>

#include "VXMedia/AACELD.h"
#include "VXWire/media/VXAudioPacket.h"
#include "base/MonoClock.h"

namespace vx::device {

namespace {

// The sound's playout: start once 3 packets are held, at most 12, none older than 200 ms.
constexpr int kAudioTarget = 3;
constexpr int kAudioMax = 12;
constexpr uint64_t kAudioMaxAgeUs = 200'000;
constexpr uint64_t kAudioUnitUs = 10'000;

} // namespace

AudioSink::AudioSink(std::optional<std::filesystem::path> samples,
                     std::optional<std::filesystem::path> units, DispatchQueue& queue, Line warn,
                     OutputFile::Failed failed)
    : samplesPath_(samples), queue_(queue), warn_(std::move(warn)),
      samples_(std::move(samples), std::ios::binary, failed),
      units_(std::move(units), std::ios::out, failed) {}

std::optional<std::string> AudioSink::open() {
    if (!samplesPath_) return std::nullopt;
    decoder_ = AACELDDecoder::make(AACELD::channels, AACELD::sampleRate);
    if (!decoder_) return "o decodificador AAC-ELD não abriu";
    buffer_ =
        std::make_unique<AudioJitterBuffer>(int(AACELD::channels), int(AACELD::framesPerPacket),
                                            kAudioTarget, kAudioMax, kAudioMaxAgeUs);
    return std::nullopt;
}

void AudioSink::packet(const VXMediaHeader& header, ByteSpan datagram,
                       std::optional<uint64_t> captureUs, uint64_t atUs) {
    ++packets_;
    auto packet = VXAudioPacket::parse(datagram.subspan(VXMediaHeader::length));
    if (std::ofstream* units = units_.open()) {
        *units
            << fmt::format(
                   R"({{"stream":{},"flags":{},"seq":{},"capture_us":{},"arrival_us":{},"bytes":{},)"
                   R"("payload":{},"frames":{}}})",
                   header.streamID, header.flags, header.frameID, header.captureTsUs, atUs,
                   datagram.size(), packet ? packet->payload.size() : 0,
                   packet ? packet->frames : 0)
            << '\n';
        units->flush();
    }
    if (!buffer_) return;
    std::optional<std::vector<float>> pcm;
    if (packet && packet->channels == AACELD::channels &&
        packet->sampleRate == uint32_t(AACELD::sampleRate))
        pcm = decoder_->decode(packet->payload);
    if (!pcm) {
        ++undecodable_;
        return;
    }
    // The age limit needs the host's capture time on this clock; before the first clock sample
    // only the positions count.
    buffer_->push(header.frameID, std::move(*pcm), captureUs, atUs);
    if (!startUs_) {
        startUs_ = MonoClock::nowUs();
        timer_ = queue_.every(std::chrono::milliseconds(5), [this] { play(); });
    }
}

void AudioSink::play() {
    // As many 10 ms units as this clock says are due, so that a late tick does not slow the
    // playback down.
    const uint64_t due = (MonoClock::nowUs() - startUs_) / kAudioUnitUs;
    scratch_.resize(size_t(AACELD::framesPerPacket) * AACELD::channels);
    std::ofstream* out = pulled_ < due ? samples_.open() : nullptr;
    if (pulled_ < due && !out) return;
    for (; pulled_ < due; ++pulled_) {
        buffer_->pull(scratch_);
        out->write(reinterpret_cast<const char*>(scratch_.data()),
                   std::streamsize(scratch_.size() * sizeof(float)));
    }
    samples_.flush();
}

std::optional<std::string> AudioSink::close(bool connected) {
    timer_.cancel();
    // The sound file is made at the first sound played: when none played, there is none (and a
    // file of that name the user had is left as it was).
    const bool nothingPlayed = samplesPath_ && pulled_ == 0;
    samples_.close();
    // The host sends no word when it has no sound to send: silence from the device would read
    // as a recording of silence.
    if (samplesPath_ && connected && packets_ == 0) {
        warn_("🔇 nenhum som chegou do host: " + samplesPath_->string() + " não foi gravado");
        return "nenhum som chegou (o host manda som com --audio on e um servidor de som)";
    }
    if (nothingPlayed)
        warn_("🔇 o som chegou no fim da execução, antes de tocar: " + samplesPath_->string() +
              " não foi gravado");
    return std::nullopt;
}

} // namespace vx::device
