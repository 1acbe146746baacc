#include "platform/image/StillImageEncoder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libheif/heif.h>
#include <libyuv.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <vector>

namespace vx {

void convertNV12ToRGB(const NV12Image& src, int32_t x, int32_t y, int32_t width, int32_t height,
                      uint8_t* dst, size_t dstStride) {
    const uint8_t* srcY = src.y() + size_t(y) * src.yStride() + size_t(x);
    const uint8_t* srcUV = src.uv() + size_t(y / 2) * src.uvStride() + size_t(x / 2) * 2;
    // libyuv's "RAW" is R,G,B in memory; its "RGB24" would be B,G,R.
    libyuv::NV12ToRAWMatrix(srcY, int(src.yStride()), srcUV, int(src.uvStride()), dst,
                            int(dstStride), &libyuv::kYuvH709Constants, width, height);
}

namespace {

// Far beyond what one picture takes (about half a second at 1280x720 with the default preset,
// several seconds on a machine loaded many times over).
constexpr std::chrono::seconds kHEICChildDeadline{60};
constexpr int32_t kWarmSide = 64;

// libheif keeps a registry of its plugins that must be set up once per process before use.
void heifOnce() {
    static const bool ready = [] {
        heif_init(nullptr);
        return true;
    }();
    (void)ready;
}

struct HeifContext {
    heif_context* ctx = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    heif_image* image = nullptr;
    heif_image_handle* handle = nullptr;
    ~HeifContext() {
        if (handle) heif_image_handle_release(handle);
        if (image) heif_image_release(image);
        if (encoder) heif_encoder_release(encoder);
        if (ctx) heif_context_free(ctx);
    }
};

heif_error appendTo(heif_context*, const void* data, size_t size, void* userdata) {
    auto* out = static_cast<Bytes*>(userdata);
    const auto* bytes = static_cast<const uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
}

} // namespace

bool StillImageEncoder::canWrite(Format format) {
    if (format == Format::jpeg) return true;
    heifOnce();
    return heif_have_encoder_for_format(heif_compression_HEVC) != 0;
}

StillImageEncoder::StillImageEncoder(Format format, std::string heicPreset, HEICWriter writer)
    : format_(format), heicPreset_(std::move(heicPreset)), heicWriter_(writer) {
    if (format_ == Format::jpeg)
        jpeg_ = tjInitCompress();
    else
        heifOnce();
}

StillImageEncoder::~StillImageEncoder() {
    if (jpeg_) tjDestroy(static_cast<tjhandle>(jpeg_));
}

bool StillImageEncoder::encode(const uint8_t* rgb, size_t stride, int32_t width, int32_t height,
                               int quality, Bytes& out) {
    out.clear();
    if (width <= 0 || height <= 0 || stride < size_t(width) * 3) return false;
    quality = std::clamp(quality, 0, 100);
    if (format_ == Format::jpeg) return encodeJPEG(rgb, stride, width, height, quality, out);
    if (heicWriter_ == HEICWriter::inProcess)
        return encodeHEIC(rgb, stride, width, height, quality, out);
    return encodeHEICInChild(rgb, stride, width, height, quality, out);
}

bool StillImageEncoder::encodeHEICInChild(const uint8_t* rgb, size_t stride, int32_t width,
                                          int32_t height, int quality, Bytes& out) {
    // x265 sets up its tables of functions and costs once per process. Set up here, before the
    // first child, every child finds them made instead of making them again for its one
    // picture; what this one small picture leaves behind stays a one-time cost.
    static std::once_flag warm;
    std::call_once(warm, [this] {
        const std::vector<uint8_t> grey(size_t(kWarmSide) * kWarmSide * 3, 128);
        Bytes ignored;
        encodeHEIC(grey.data(), size_t(kWarmSide) * 3, kWarmSide, kWarmSide, 50, ignored);
    });
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return false;
    }
    if (child == 0) {
        // Only this thread lives on here, and no other thread of the host writes HEIC, so
        // libheif's state is whole. _exit: the host's exit handlers and buffers are not ours.
        ::close(pipeFds[0]);
        Bytes picture;
        const bool ok = encodeHEIC(rgb, stride, width, height, quality, picture);
        const uint8_t* p = picture.data();
        size_t left = ok ? picture.size() : 0;
        while (left > 0) {
            const ssize_t n = ::write(pipeFds[1], p, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ::_exit(2);
            p += n;
            left -= size_t(n);
        }
        ::_exit(ok ? 0 : 1);
    }
    ::close(pipeFds[1]);
    // Nothing the child writes can be much larger than the raw picture; a child that hangs is
    // ended once the picture is long overdue.
    const size_t limit = size_t(width) * size_t(height) * 3 + (1u << 20);
    const auto deadline = std::chrono::steady_clock::now() + kHEICChildDeadline;
    bool complete = false, tooLarge = false;
    std::array<uint8_t, 65536> chunk;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd fd{pipeFds[0], POLLIN, 0};
        const int ready = ::poll(&fd, 1, int(std::min<int64_t>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        const ssize_t n = ::read(pipeFds[0], chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            complete = n == 0;
            break;
        }
        if (out.size() + size_t(n) > limit) {
            tooLarge = true;
            break;
        }
        out.insert(out.end(), chunk.data(), chunk.data() + n);
    }
    ::close(pipeFds[0]);
    if (!complete) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const bool ok = complete && !tooLarge && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!ok) out.clear();
    return ok && !out.empty();
}

bool StillImageEncoder::encodeJPEG(const uint8_t* rgb, size_t stride, int32_t width, int32_t height,
                                   int quality, Bytes& out) {
    if (!jpeg_) return false;
    // Written straight into `out`, sized for the worst case, so that the library never
    // allocates a buffer of its own.
    const unsigned long bound = tjBufSize(width, height, TJSAMP_420);
    if (bound == static_cast<unsigned long>(-1)) return false;
    out.resize(bound);
    unsigned char* dst = out.data();
    unsigned long size = bound;
    // libjpeg's quality scale starts at 1.
    if (tjCompress2(static_cast<tjhandle>(jpeg_), rgb, width, int(stride), height, TJPF_RGB, &dst,
                    &size, TJSAMP_420, std::max(quality, 1), TJFLAG_NOREALLOC) != 0) {
        out.clear();
        return false;
    }
    out.resize(size);
    return true;
}

bool StillImageEncoder::encodeHEIC(const uint8_t* rgb, size_t stride, int32_t width, int32_t height,
                                   int quality, Bytes& out) {
    HeifContext h;
    if (!h.ctx) return false;
    if (heif_context_get_encoder_for_format(h.ctx, heif_compression_HEVC, &h.encoder).code !=
        heif_error_Ok)
        return false;
    heif_encoder_set_lossy_quality(h.encoder, quality);
    if (!heicPreset_.empty())
        heif_encoder_set_parameter_string(h.encoder, "preset", heicPreset_.c_str());
    if (heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &h.image)
            .code != heif_error_Ok)
        return false;
    if (heif_image_add_plane(h.image, heif_channel_interleaved, width, height, 8).code !=
        heif_error_Ok)
        return false;
    int planeStride = 0;
    uint8_t* plane = heif_image_get_plane(h.image, heif_channel_interleaved, &planeStride);
    if (!plane) return false;
    for (int32_t row = 0; row < height; ++row)
        std::memcpy(plane + size_t(row) * size_t(planeStride), rgb + size_t(row) * stride,
                    size_t(width) * 3);
    if (heif_context_encode_image(h.ctx, h.image, h.encoder, nullptr, &h.handle).code !=
        heif_error_Ok)
        return false;
    heif_writer writer{};
    writer.writer_api_version = 1;
    writer.write = &appendTo;
    if (heif_context_write(h.ctx, &writer, &out).code != heif_error_Ok) {
        out.clear();
        return false;
    }
    return !out.empty();
}

} // namespace vx
