#include "platform/capture/PulseMonitorCapture.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/rtclock.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

#include <cstring>

#include <fmt/format.h>

#include "base/MonoClock.h"

namespace vx {

namespace {
constexpr uint32_t kRate = 48000;
constexpr uint32_t kChannels = 2;
constexpr uint32_t kChunkFrames = kRate / 100; // 10 ms
} // namespace

PulseMonitorCapture::~PulseMonitorCapture() {
    stop();
}

void PulseMonitorCapture::contextState(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseMonitorCapture*>(self)->loop_, 0);
}

void PulseMonitorCapture::streamState(pa_stream*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseMonitorCapture*>(self)->loop_, 0);
}

void PulseMonitorCapture::readable(pa_stream* s, size_t, void* self) {
    auto* me = static_cast<PulseMonitorCapture*>(self);
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_readable_size(s) > 0) {
        if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
        // A hole (no data for a stretch) comes as a null pointer with a size: it is skipped.
        if (data && me->onSamples_) {
            AudioSamples chunk;
            chunk.capturedAtUs = MonoClock::nowUs();
            chunk.sampleType = AudioSampleType::float32;
            chunk.channels = kChannels;
            chunk.interleaved = true;
            chunk.sampleRate = kRate;
            chunk.frames = uint32_t(bytes / (sizeof(float) * kChannels));
            const auto* from = static_cast<const uint8_t*>(data);
            chunk.buffers.emplace_back(from,
                                       from + size_t(chunk.frames) * sizeof(float) * kChannels);
            me->onSamples_(std::move(chunk));
        }
        pa_stream_drop(s);
    }
}

void PulseMonitorCapture::timedOut(void* self) {
    auto* me = static_cast<PulseMonitorCapture*>(self);
    me->late_ = true;
    pa_threaded_mainloop_signal(me->loop_, 0);
}

std::expected<void, std::string>
PulseMonitorCapture::start(std::function<void(AudioSamples)> onSamples, const Options& options) {
    stop();
    onSamples_ = std::move(onSamples);
    late_ = false;
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return std::unexpected(std::string("cliente de som indisponível"));
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "vx-host-proto");
    if (!context_) {
        stop();
        return std::unexpected(std::string("cliente de som indisponível"));
    }
    pa_context_set_state_callback(context_, &contextState, this);
    pa_time_event* deadline = nullptr;
    auto fail = [this, &deadline](const std::string& what) {
        std::string reason =
            late_ ? fmt::format("{}: sem resposta a tempo", what)
                  : fmt::format("{}: {}", what,
                                pa_strerror(context_ ? pa_context_errno(context_) : 0));
        if (deadline) pa_threaded_mainloop_get_api(loop_)->time_free(deadline);
        pa_threaded_mainloop_unlock(loop_);
        stop();
        return std::unexpected(reason);
    };
    if (pa_threaded_mainloop_start(loop_) < 0) {
        stop();
        return std::unexpected(std::string("cliente de som indisponível"));
    }
    pa_threaded_mainloop_lock(loop_);
    // A server that accepted and went silent would otherwise hold the caller's queue for good.
    const auto limitUs =
        std::chrono::duration_cast<std::chrono::microseconds>(options.connectTimeout);
    deadline = pa_context_rttime_new(
        context_, pa_rtclock_now() + pa_usec_t(limitUs.count()),
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* self) { timedOut(self); }, this);
    if (!deadline) return fail("cliente de som indisponível");
    const char* server = options.server.empty() ? nullptr : options.server.c_str();
    if (pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return fail("servidor de som indisponível");
    for (;;) {
        pa_context_state_t state = pa_context_get_state(context_);
        if (state == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(state) || late_) return fail("servidor de som indisponível");
        pa_threaded_mainloop_wait(loop_);
    }
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, kChannels};
    stream_ = pa_stream_new(context_, "som do sistema", &spec, nullptr);
    if (!stream_) return fail("gravação do som recusada");
    pa_stream_set_state_callback(stream_, &streamState, this);
    pa_stream_set_read_callback(stream_, &readable, this);
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    attr.fragsize = kChunkFrames * kChannels * sizeof(float);
    if (pa_stream_connect_record(stream_, "@DEFAULT_MONITOR@", &attr, PA_STREAM_ADJUST_LATENCY) < 0)
        return fail("gravação do monitor recusada");
    for (;;) {
        pa_stream_state_t state = pa_stream_get_state(stream_);
        if (state == PA_STREAM_READY) break;
        if (!PA_STREAM_IS_GOOD(state) || late_) return fail("gravação do monitor recusada");
        pa_threaded_mainloop_wait(loop_);
    }
    pa_threaded_mainloop_get_api(loop_)->time_free(deadline);
    pa_threaded_mainloop_unlock(loop_);
    return {};
}

void PulseMonitorCapture::stop() {
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    if (stream_) {
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
    }
    if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
    }
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
    onSamples_ = nullptr;
}

} // namespace vx
