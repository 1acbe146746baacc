/*
 * Turns packed RGB rows into a JPEG or HEIC picture in memory, and NV12 pictures into such rows.
 * encode checks the input and picks the path: TurboJPEG, libheif in this process, or a helper
 * program reached over a socket pair. The helper receives a header, the preset name and the
 * pixels, and its answer counts only if the stream ends properly and it exits with 0. A picture
 * the helper cannot take is encoded in this process, but a helper that fails makes encode return
 * false. The JPEG handle and request buffer are reused, so one object serves one call at a time.
 */
#include "platform/image/StillImageEncoder.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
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
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace vx {

// The rectangle must lie inside the picture, as nothing here checks it. Chroma has half the rows
// and one two-byte pair for two pixels: x = 10, y = 6 starts at chroma row 3, byte 10. x = 11
// rounds down to the same pair while luma starts one pixel later, so even origins keep the two
// aligned.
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
// Both ends keep these limits: encodeHEICInChild does not send what ChildRequest::decode would
// refuse.
constexpr uint32_t kMaxChildSide = 16384;
constexpr uint32_t kMaxPresetLength = 64;

// libheif keeps a registry of its plugins that must be set up once per process before use.
void heifOnce() {
    static const bool ready = [] {
        heif_init(nullptr);
        return true;
    }();
    (void)ready;
}

// Owns the libheif objects of one encodeHEIC call. Members start as null and are released only if
// set, so that call can return after any step.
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

// Appends, so the result is whole however many pieces libheif writes it in; encode has emptied the
// target beforehand.
heif_error appendTo(heif_context*, const void* data, size_t size, void* userdata) {
    auto* out = static_cast<Bytes*>(userdata);
    const auto* bytes = static_cast<const uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, ""};
}

} // namespace

// HEIC depends on whether libheif has an HEVC encoder at run time, so the registry must be ready
// before it is asked.
bool StillImageEncoder::canWrite(Format format) {
    if (format == Format::jpeg) return true;
    heifOnce();
    return heif_have_encoder_for_format(heif_compression_HEVC) != 0;
}

StillImageEncoder::StillImageEncoder(Format format, std::string heicPreset, HEICWriter writer)
    : format_(format), heicPreset_(std::move(heicPreset)), heicWriter_(writer) {
    // A failed tjInitCompress leaves a null handle, which encodeJPEG turns into a failed encode.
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
    // Cleared before any check, so a refused call does not leave the previous picture behind, and
    // the HEIC paths, which append, start from nothing.
    out.clear();
    // A row 640 pixels wide needs a stride of at least 1920 bytes; a larger one means padding,
    // which the encoders skip.
    if (width <= 0 || height <= 0 || stride < size_t(width) * 3) return false;
    quality = std::clamp(quality, 0, 100);
    if (format_ == Format::jpeg) return encodeJPEG(rgb, stride, width, height, quality, out);
    if (heicWriter_ == HEICWriter::inProcess)
        return encodeHEIC(rgb, stride, width, height, quality, out);
    return encodeHEICInChild(rgb, stride, width, height, quality, out);
}

// After the four-byte mark come width at offset 4, height at 8, quality at 12 and preset length at
// 16, so kChildHeaderSize must be at least 20. The numbers are in native byte order, which
// suffices because both processes run on the same machine.
std::array<uint8_t, StillImageEncoder::kChildHeaderSize> StillImageEncoder::ChildRequest::encode()
    const {
    std::array<uint8_t, kChildHeaderSize> out{'V', 'X', 'H', 'W'};
    const uint32_t fields[4] = {uint32_t(width), uint32_t(height), uint32_t(quality),
                                presetLength};
    std::memcpy(out.data() + 4, fields, sizeof fields);
    return out;
}

std::optional<StillImageEncoder::ChildRequest>
StillImageEncoder::ChildRequest::decode(std::span<const uint8_t, kChildHeaderSize> header) {
    if (std::memcmp(header.data(), "VXHW", 4) != 0) return std::nullopt;
    uint32_t fields[4];
    std::memcpy(fields, header.data() + 4, sizeof fields);
    // Compared while still unsigned, so a width of -1 arrives as 4294967295 and is refused. The
    // limits also bound the pixel data, to 16384 * 16384 * 3 = 805306368 bytes.
    if (fields[0] < 1 || fields[0] > kMaxChildSide || fields[1] < 1 ||
        fields[1] > kMaxChildSide || fields[2] > 100 || fields[3] > kMaxPresetLength)
        return std::nullopt;
    return ChildRequest{int32_t(fields[0]), int32_t(fields[1]), int32_t(fields[2]), fields[3]};
}

std::string StillImageEncoder::childWriterPath() {
    // Worked out once per process, so later changes to the environment or the disk go unnoticed.
    // An empty result means there is no helper.
    static const std::string path = [] {
        // A non-empty variable is final: if it names nothing executable, the neighbouring program
        // is not tried. An empty variable counts as unset.
        if (const char* named = std::getenv("VX_HEIC_WRITER"); named && *named)
            return ::access(named, X_OK) == 0 ? std::string(named) : std::string();
        std::error_code error;
        const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) return std::string();
        const std::filesystem::path beside = self.parent_path() / "vx-heic-writer";
        return ::access(beside.c_str(), X_OK) == 0 ? beside.string() : std::string();
    }();
    return path;
}

bool StillImageEncoder::encodeHEICInChild(const uint8_t* rgb, size_t stride, int32_t width,
                                          int32_t height, int quality, Bytes& out) {
    const std::string program = childWriterPath();
    if (program.empty() || width > int32_t(kMaxChildSide) || height > int32_t(kMaxChildSide) ||
        heicPreset_.size() > kMaxPresetLength)
        return encodeHEIC(rgb, stride, width, height, quality, out);

    // The request whole: the rows packed, so the writer needs no stride.
    const size_t rowBytes = size_t(width) * 3;
    const auto header =
        ChildRequest{width, height, quality, uint32_t(heicPreset_.size())}.encode();
    // The buffer is a member so that its capacity carries over to the next picture. A 640x480
    // picture takes 921600 bytes beyond the header and preset.
    request_.resize(kChildHeaderSize + heicPreset_.size() + rowBytes * size_t(height));
    uint8_t* at = request_.data();
    std::memcpy(at, header.data(), header.size());
    at += header.size();
    std::memcpy(at, heicPreset_.data(), heicPreset_.size());
    at += heicPreset_.size();
    for (int32_t row = 0; row < height; ++row, at += rowBytes)
        std::memcpy(at, rgb + size_t(row) * stride, rowBytes);

    int fds[2];
    // One socket carries both directions. Close-on-exec keeps other programs started meanwhile
    // from inheriting an end and holding the stream open; the dup2 copies on the helper's standard
    // input and output do not carry the flag.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    char* const argv[] = {const_cast<char*>("vx-heic-writer"), nullptr};
    pid_t child = -1;
    // posix_spawn returns its error instead of setting errno. The parent then closes its copy of
    // the helper's end, or recv would never see the end of the stream.
    const int spawned = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return false;
    }
    // A blocking send of a large picture could stall both sides, with the helper waiting for its
    // own output to be read.
    const int flags = ::fcntl(fds[0], F_GETFL);
    ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);

    // Nothing the writer returns can be much larger than the raw picture; a writer that hangs
    // is ended once the picture is long overdue.
    const size_t limit = rowBytes * size_t(height) + (1u << 20);
    const auto deadline = std::chrono::steady_clock::now() + kHEICChildDeadline;
    size_t sent = 0;
    bool complete = false, failed = false;
    std::array<uint8_t, 65536> chunk;
    while (!complete && !failed) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // POLLOUT is requested only while something remains to send; otherwise a writable socket
        // would wake the loop constantly.
        pollfd fd{fds[0], short(POLLIN | (sent < request_.size() ? POLLOUT : 0)), 0};
        const int ready = ::poll(&fd, 1, int(std::min<int64_t>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) break;
        // A timeout or an interrupting signal just leads back to the deadline check.
        if (ready <= 0) continue;
        if ((fd.revents & POLLOUT) && sent < request_.size()) {
            const ssize_t n = ::send(fds[0], request_.data() + sent, request_.size() - sent,
                                     MSG_NOSIGNAL);
            if (n > 0) {
                sent += size_t(n);
                // Closing only the sending half tells the helper that the request is over, while
                // its answer can still arrive.
                if (sent == request_.size()) ::shutdown(fds[0], SHUT_WR);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                failed = true;
            }
        }
        // Hang-ups and errors go through recv too, which reports them as an end or an errno value;
        // ignored, they would make poll return at once each time.
        if (fd.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(fds[0], chunk.data(), chunk.size(), 0);
            if (n == 0) {
                // An end of stream before the whole request was sent means that the helper gave up
                // early.
                complete = sent == request_.size();
                failed = !complete;
            } else if (n > 0) {
                if (out.size() + size_t(n) > limit) failed = true;
                else out.insert(out.end(), chunk.data(), chunk.data() + n);
            } else if (errno != EAGAIN && errno != EINTR) {
                failed = true;
            }
        }
    }
    ::close(fds[0]);
    // The kill must come before the wait, which could otherwise block on a hung helper. The wait
    // happens on failure too, so no zombie process remains.
    if (!complete) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Output that ended properly is still dropped if the helper was killed by a signal or returned
    // an error code.
    const bool ok = complete && WIFEXITED(status) && WEXITSTATUS(status) == 0;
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
    // Holds the buffer's capacity going in and the JPEG's real length coming out, to which `out`
    // is then cut.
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
    // The results of these settings are not checked, so one that the encoder refuses does not stop
    // the picture.
    heif_encoder_set_lossy_quality(h.encoder, quality);
    if (!heicPreset_.empty())
        heif_encoder_set_parameter_string(h.encoder, "preset", heicPreset_.c_str());
    // x265 starts a pool of one thread per core for every picture: for a picture of a few
    // hundred thousand pixels the threads cost more than they give, and on a busy machine they
    // wait their turn (a 256x144 picture took 0.5 s with the pool against 0.1 s without, with
    // every core busy). Larger pictures keep a small pool.
    const bool small = int64_t(width) * height <= int64_t(640) * 480;
    // The threshold is 307200 pixels: 256x144 has 36864 and runs without a pool, 1280x720 has
    // 921600 and gets two threads. The product is taken in 64 bits so that large sides cannot
    // overflow it.
    heif_encoder_set_parameter(h.encoder, "x265:pools", small ? "none" : "2");
    heif_encoder_set_parameter(h.encoder, "x265:frame-threads", "1");
    if (heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &h.image)
            .code != heif_error_Ok)
        return false;
    if (heif_image_add_plane(h.image, heif_channel_interleaved, width, height, 8).code !=
        heif_error_Ok)
        return false;
    int planeStride = 0;
    uint8_t* plane = heif_image_get_plane(h.image, heif_channel_interleaved, &planeStride);
    if (!plane) return false;
    // Copied row by row because libheif chooses its own stride, which may exceed width * 3.
    for (int32_t row = 0; row < height; ++row)
        std::memcpy(plane + size_t(row) * size_t(planeStride), rgb + size_t(row) * stride,
                    size_t(width) * 3);
    // The encoded picture becomes part of the context, which is what gets written below; the
    // handle is kept only to be released.
    if (heif_context_encode_image(h.ctx, h.image, h.encoder, nullptr, &h.handle).code !=
        heif_error_Ok)
        return false;
    heif_writer writer{};
    writer.writer_api_version = 1;
    writer.write = &appendTo;
    // The callback may have appended some bytes before the failure, so they are dropped.
    if (heif_context_write(h.ctx, &writer, &out).code != heif_error_Ok) {
        out.clear();
        return false;
    }
    return !out.empty();
}

} // namespace vx
