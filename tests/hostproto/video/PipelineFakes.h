#pragma once
// The video pipeline's link and encoder as tests drive them: a link that keeps every media
// frame until the test completes or drops it, and an encoder that only notes what it was given.

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "VXWire/media/VXMediaHeader.h"
#include "apps/vx-host-proto/video/VideoPipeline.h"

namespace vx::test {

class FakeLink final : public VideoPipeline::Link {
public:
    struct Sent {
        Bytes message;
        bool keyframe = false;
        std::function<void()> onDrop, onSent;
        bool done = false;
    };

    int64_t mediaInFlight() const override {
        if (!scriptedInFlight.empty()) {
            const int64_t value = scriptedInFlight.front();
            scriptedInFlight.pop_front();
            return value;
        }
        int64_t n = 0;
        for (const Sent& s : sent)
            n += s.done ? 0 : 1;
        return n;
    }
    std::optional<HostLink::Transport> active() const override { return transport; }
    void sendMedia(Bytes message, bool keyframe, std::function<void()> onDrop,
                   std::function<void()> onSent) override {
        sent.push_back({std::move(message), keyframe, std::move(onDrop), std::move(onSent)});
    }

    void complete(size_t index, bool delivered) {
        Sent& s = sent.at(index);
        ASSERT_FALSE(s.done);
        s.done = true;
        (delivered ? s.onSent : s.onDrop)();
    }
    VXMediaHeader header(size_t index) const {
        return *VXMediaHeader::parse(sent.at(index).message);
    }

    std::optional<HostLink::Transport> transport = HostLink::Transport::quic;
    /// Answers given before the real count, one per question.
    mutable std::deque<int64_t> scriptedInFlight;
    std::vector<Sent> sent;
};

class ScriptedEncoder final : public VideoPipeline::Encoder {
public:
    void encode(std::shared_ptr<const NV12Image> picture, MediaTime, uint64_t captureUs) override {
        encoded.push_back(captureUs);
        pictures.push_back(std::move(picture));
        if (onEncode) onEncode();
    }
    void requestKeyframe() override { ++keyframeRequests; }
    void requestThumbnailKeyframe(int64_t floorQP) override { thumbnailQPs.push_back(floorQP); }

    std::vector<uint64_t> encoded;
    std::vector<std::shared_ptr<const NV12Image>> pictures;
    int keyframeRequests = 0;
    std::vector<int64_t> thumbnailQPs;
    /// Called on the thread that hands a picture over, once it has it.
    std::function<void()> onEncode;
};

} // namespace vx::test
