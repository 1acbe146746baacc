#pragma once
// The computer's sound output, recorded from the monitor source of the sound server's default
// sink (PulseAudio, or PipeWire's PulseAudio service): 48 kHz stereo, 32-bit float.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "platform/capture/AudioSamples.h"

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace vx {

class PulseMonitorCapture {
public:
    PulseMonitorCapture() = default;
    ~PulseMonitorCapture();
    PulseMonitorCapture(const PulseMonitorCapture&) = delete;
    PulseMonitorCapture& operator=(const PulseMonitorCapture&) = delete;

    struct Options {
        /// The sound server's address ("unix:/run/user/1000/pulse/native"); empty: the
        /// session's own.
        std::string server;
        /// How long the server may take to accept the client and its recording.
        std::chrono::milliseconds connectTimeout{3000};
    };

    /// Connects to the sound server (never starting one) and begins recording. `onSamples` runs
    /// on the sound client's own thread, one chunk of about 10 ms at a time, always interleaved
    /// 32-bit float. Fails with a
    /// readable reason when no server answers in time or the monitor cannot be recorded.
    std::expected<void, std::string> start(std::function<void(AudioSamples)> onSamples,
                                           const Options& options);
    std::expected<void, std::string> start(std::function<void(AudioSamples)> onSamples) {
        return start(std::move(onSamples), Options{});
    }

    /// Ends the recording; no chunk is delivered after it returns. Idempotent.
    void stop();

private:
    static void contextState(pa_context* c, void* self);
    static void streamState(pa_stream* s, void* self);
    static void readable(pa_stream* s, size_t bytes, void* self);
    static void timedOut(void* self);

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    std::function<void(AudioSamples)> onSamples_;
    bool late_ = false; // the connect time limit passed; under the loop's lock
};

} // namespace vx
