#include "device/VideoDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixfmt.h>
}

#include <malloc.h>
#include <png.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/PrivateFiles.h"
#include "base/SystemErrorText.h"

namespace vx::device {

namespace {

// libavcodec says its errors in English: the two a stream meets in words, the rest by number.
std::string avError(int code) {
    if (code == AVERROR_INVALIDDATA) return "dados inválidos";
    if (code < 0 && code > -4096) return systemErrorText(-code);
    return "erro do decodificador " + std::to_string(code);
}

// The pictures the decoder writes into, made for its whole reference window at once. Left to
// itself libavcodec takes fresh zeroed memory for each picture until the window is full (16
// pictures with long-term references), and on a virtual machine the page faults of those
// 3 MB (1080p) cost ten times the decoding of a small change: the first changes after a start
// were each a frame interval late. Here the first picture of a size makes the window's buffers
// in one mapping, on transparent huge pages where the kernel gives them, and a thread of the pool
// touches their pages beside the decoder: touching them all before the first picture had cost
// that picture a few hundred milliseconds. Later pictures reuse them.
class PicturePool : public std::enable_shared_from_this<PicturePool> {
public:
    struct Layout {
        int format = AV_PIX_FMT_NONE;
        int width = 0, height = 0;
        int linesize[3] = {};
        size_t offset[3] = {};
        size_t bytes = 0;
        bool operator==(const Layout& o) const {
            return format == o.format && width == o.width && height == o.height &&
                   std::equal(linesize, linesize + 3, o.linesize);
        }
    };

    // The layout of a frame as `context` wants it; nothing for formats other than 8-bit 4:2:0.
    static std::optional<Layout> layoutOf(AVCodecContext* context, const AVFrame* frame) {
        if (frame->format != AV_PIX_FMT_YUV420P && frame->format != AV_PIX_FMT_YUVJ420P)
            return std::nullopt;
        Layout l;
        l.format = frame->format;
        l.width = frame->width;
        l.height = frame->height;
        int w = frame->width, h = frame->height;
        int align[AV_NUM_DATA_POINTERS] = {};
        avcodec_align_dimensions2(context, &w, &h, align);
        int sizes[4] = {};
        if (av_image_fill_linesizes(sizes, AVPixelFormat(frame->format), w) < 0)
            return std::nullopt;
        size_t at = 0;
        for (int i = 0; i < 3; ++i) {
            l.linesize[i] = FFALIGN(sizes[i], kAlign);
            l.offset[i] = at;
            const int rows = i == 0 ? h : (h + 1) / 2;
            // The decoder's own buffers have this much slack behind each plane.
            at += FFALIGN(size_t(l.linesize[i]) * size_t(rows) + 16 + kAlign, size_t(kAlign));
        }
        l.bytes = FFALIGN(at, size_t(kAlign));
        return l;
    }

    PicturePool(const Layout& layout, int count) : layout_(layout) {
        if (count <= 0) return;
        const size_t total = layout.bytes * size_t(count);
        void* p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return;
        madvise(p, total, MADV_HUGEPAGE);
        regions_.push_back({static_cast<uint8_t*>(p), total});
        for (int i = count - 1; i >= 0; --i)
            cold_.push_back(static_cast<uint8_t*>(p) + layout.bytes * size_t(i));
        // The picture being decoded faults its own pages in; the others are warmed meanwhile.
        if (count > 1) warmer_ = std::thread([this] { warm(); });
    }
    ~PicturePool() {
        {
            std::lock_guard g(lock_);
            stop_ = true;
        }
        if (warmer_.joinable()) warmer_.join();
        for (auto [p, n] : regions_)
            munmap(p, n);
    }
    PicturePool(const PicturePool&) = delete;
    PicturePool& operator=(const PicturePool&) = delete;

    const Layout& layout() const { return layout_; }

    // Fills the frame's planes from a free buffer (a new one when all are taken).
    bool fill(AVFrame* frame) {
        uint8_t* block = nullptr;
        {
            std::lock_guard g(lock_);
            if (free_.empty() && !cold_.empty()) {
                // Not warmed yet: its pages fault in as the decoder writes.
                free_.push_back(cold_.back());
                cold_.pop_back();
            }
            if (free_.empty()) {
                void* p = mmap(nullptr, layout_.bytes, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
                if (p == MAP_FAILED) return false;
                regions_.push_back({static_cast<uint8_t*>(p), layout_.bytes});
                free_.push_back(static_cast<uint8_t*>(p));
            }
            block = free_.back();
            free_.pop_back();
        }
        // Each buffer keeps the pool alive until the decoder lets go of it.
        auto* owner = new std::shared_ptr<PicturePool>(shared_from_this());
        frame->buf[0] = av_buffer_create(block, layout_.bytes, &PicturePool::release, owner, 0);
        if (!frame->buf[0]) {
            delete owner;
            std::lock_guard g(lock_);
            free_.push_back(block);
            return false;
        }
        for (int i = 0; i < 3; ++i) {
            frame->data[i] = block + layout_.offset[i];
            frame->linesize[i] = layout_.linesize[i];
        }
        frame->extended_data = frame->data;
        return true;
    }

private:
    static constexpr int kAlign = 64;

    // Takes the cold buffers one at a time from the front (the decoder takes from the back), so
    // that no buffer is written by both.
    void warm() {
        for (;;) {
            uint8_t* block = nullptr;
            {
                std::lock_guard g(lock_);
                if (stop_ || cold_.empty()) return;
                block = cold_.front();
                cold_.erase(cold_.begin());
            }
            std::memset(block, 0, layout_.bytes);
            std::lock_guard g(lock_);
            free_.insert(free_.begin(), block);
        }
    }

    static void release(void* opaque, uint8_t* data) {
        auto* owner = static_cast<std::shared_ptr<PicturePool>*>(opaque);
        {
            std::lock_guard g((*owner)->lock_);
            (*owner)->free_.push_back(data);
        }
        delete owner;
    }

    const Layout layout_;
    std::mutex lock_;
    std::vector<std::pair<uint8_t*, size_t>> regions_;
    std::vector<uint8_t*> free_;
    std::vector<uint8_t*> cold_; // not handed out yet, pages not touched
    bool stop_ = false;
    std::thread warmer_;
};

// Threads for work done side by side on the decoding side: a few, as a phone has.
unsigned sideBySide() {
    return std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
}

} // namespace

// Beside each reference picture (made by the pool above) libavcodec keeps its motion vectors,
// macroblock types and quantisers, about 0.6 bytes a pixel, in buffers it zeroes when it takes
// them: 1.1 MB a 1080p picture, each of the first 16 pictures paying its page faults (4 ms at
// 1080p on a virtual machine's shadowed page tables). Those buffers come from the decoding
// thread's heap once allocations of their size are no longer mapped one by one and freed memory
// is kept: touched and freed here, they are ready.
DecoderHeapWarmer::DecoderHeapWarmer(int width, int height) {
    constexpr int kLargest = 16384;
    constexpr double kPerPixel = 0.6 * 18 + 2; // the window, the picture decoded, tables
    const bool sized = width > 0 && height > 0 && width <= kLargest && height <= kLargest;
    left_ = sized ? size_t(double(width) * double(height) * kPerPixel) : 0;
    static std::once_flag once;
    if (left_)
        std::call_once(once, [] {
            mallopt(M_MMAP_THRESHOLD, 32 << 20); // the largest glibc takes
            mallopt(M_TRIM_THRESHOLD, 1 << 30);
        });
}

DecoderHeapWarmer::~DecoderHeapWarmer() {
    release();
}

void DecoderHeapWarmer::release() {
    for (void* block : held_)
        std::free(block);
    held_.clear();
}

bool DecoderHeapWarmer::step() {
    // A megabyte's faults take a few milliseconds there, and faults taken side by side by a few
    // threads go almost as many times faster: a picture arriving meanwhile waits no longer than
    // one megabyte's, and the whole is ready before a stream's first keyframe has arrived.
    constexpr size_t kPerThread = 1 << 20;
    if (left_ > 0) {
        const unsigned threads = sideBySide();
        const size_t bytes = std::min(left_, kPerThread * threads);
        left_ -= bytes;
        if (auto* block = static_cast<uint8_t*>(std::malloc(bytes))) {
            const size_t page = size_t(sysconf(_SC_PAGESIZE));
            const size_t share = (bytes / threads + page - 1) / page * page;
            auto touch = [block, bytes, page](size_t from, size_t to) {
                for (size_t at = from; at < std::min(to, bytes); at += page)
                    block[at] = 0;
            };
            std::vector<std::thread> helpers;
            for (unsigned t = 1; t < threads; ++t)
                helpers.emplace_back(touch, share * t, share * (t + 1));
            touch(0, share);
            for (std::thread& helper : helpers)
                helper.join();
            held_.push_back(block);
        }
        if (left_ > 0) return true;
    }
    // Held until every step is taken, so that each came from the top of the heap; freed
    // together they make one free stretch there.
    release();
    return false;
}

struct VideoDecoder::Impl {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    std::vector<uint8_t> padded;
    std::shared_ptr<PicturePool> pool;

    static int getBuffer(AVCodecContext* context, AVFrame* frame, int flags) {
        auto* self = static_cast<Impl*>(context->opaque);
        const auto layout = PicturePool::layoutOf(context, frame);
        if (!layout) return avcodec_default_get_buffer2(context, frame, flags);
        if (!self->pool || !(self->pool->layout() == *layout)) {
            // The window the stream announces, the picture being decoded and the one shown; a
            // stream that announces pictures too large for that gets its buffers one by one.
            constexpr size_t kMostAtOnce = size_t(256) << 20;
            int count = std::clamp(context->refs, 1, 16) + 2;
            if (layout->bytes > kMostAtOnce / size_t(count)) count = 0;
            self->pool = std::make_shared<PicturePool>(*layout, count);
        }
        return self->pool->fill(frame) ? 0 : AVERROR(ENOMEM);
    }

    ~Impl() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }

    std::string open() {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        if (!codec) return "libavcodec não tem decodificador H.264";
        context = avcodec_alloc_context3(codec);
        packet = av_packet_alloc();
        frame = av_frame_alloc();
        if (!context || !packet || !frame) return "sem memória para o decodificador";
        // Never frame threading, which hands each picture out a frame late. The host's slices
        // are decoded side by side (libavcodec deblocks across their edges afterwards): a 1080p
        // keyframe of text took 40-60 ms on one thread, 25-40 on four.
        context->thread_count = int(sideBySide());
        context->thread_type = FF_THREAD_SLICE;
        context->flags |= AV_CODEC_FLAG_LOW_DELAY;
        context->opaque = this;
        context->get_buffer2 = &Impl::getBuffer;
        if (int rc = avcodec_open2(context, codec, nullptr); rc < 0) return avError(rc);
        return {};
    }
};

VideoDecoder::VideoDecoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
VideoDecoder::~VideoDecoder() = default;

std::expected<std::unique_ptr<VideoDecoder>, std::string> VideoDecoder::create() {
    auto impl = std::make_unique<Impl>();
    if (std::string error = impl->open(); !error.empty()) return std::unexpected(error);
    return std::unique_ptr<VideoDecoder>(new VideoDecoder(std::move(impl)));
}

void VideoDecoder::reset() {
    avcodec_flush_buffers(impl_->context);
}

std::expected<bool, std::string> VideoDecoder::decode(ByteSpan accessUnit, Picture& out) {
    if (accessUnit.empty()) return false;
    // The parser may read a few bytes past the end: the padding must be there, and zero.
    auto& buf = impl_->padded;
    buf.resize(accessUnit.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    std::memcpy(buf.data(), accessUnit.data(), accessUnit.size());
    std::memset(buf.data() + accessUnit.size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);
    AVPacket* p = impl_->packet;
    p->data = buf.data();
    p->size = int(accessUnit.size());
    int rc = avcodec_send_packet(impl_->context, p);
    av_packet_unref(p);
    if (rc < 0 && rc != AVERROR(EAGAIN)) return std::unexpected(avError(rc));
    AVFrame* f = impl_->frame;
    rc = avcodec_receive_frame(impl_->context, f);
    if (rc == AVERROR(EAGAIN)) return false;
    if (rc < 0) return std::unexpected(avError(rc));
    if ((f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) || f->width <= 0 ||
        f->height <= 0) {
        av_frame_unref(f);
        return std::unexpected("formato de imagem inesperado");
    }
    out.width = f->width;
    out.height = f->height;
    auto copy = [](std::vector<uint8_t>& dst, const uint8_t* src, int stride, int w, int h) {
        dst.resize(size_t(w) * size_t(h));
        for (int row = 0; row < h; ++row)
            std::memcpy(dst.data() + size_t(row) * size_t(w), src + ptrdiff_t(row) * stride,
                        size_t(w));
    };
    copy(out.y, f->data[0], f->linesize[0], out.width, out.height);
    copy(out.cb, f->data[1], f->linesize[1], out.chromaWidth(), out.chromaHeight());
    copy(out.cr, f->data[2], f->linesize[2], out.chromaWidth(), out.chromaHeight());
    av_frame_unref(f);
    return true;
}

std::vector<uint8_t> toRGB(const Picture& picture) {
    const int w = picture.width, h = picture.height, cw = picture.chromaWidth();
    std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
    auto clamp = [](double v) { return uint8_t(std::clamp(std::lround(v), 0L, 255L)); };
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const size_t c = size_t(y / 2) * size_t(cw) + size_t(x / 2);
            const double Y = (picture.y[size_t(y) * size_t(w) + size_t(x)] - 16) * (255.0 / 219.0);
            const double Cb = (picture.cb[c] - 128) * (255.0 / 224.0);
            const double Cr = (picture.cr[c] - 128) * (255.0 / 224.0);
            // BT.709: Kr 0.2126, Kb 0.0722.
            uint8_t* px = &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3];
            px[0] = clamp(Y + 1.5748 * Cr);
            px[1] = clamp(Y - 0.187324 * Cb - 0.468124 * Cr);
            px[2] = clamp(Y + 1.8556 * Cb);
        }
    }
    return rgb;
}

namespace {

void appendPNG(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}

} // namespace

std::expected<void, std::string> writePNG(const Picture& picture,
                                          const std::filesystem::path& path) {
    const std::vector<uint8_t> rgb = toRGB(picture);
    Bytes encoded;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_write_struct(&png, &info);
        return std::unexpected("libpng sem memória");
    }
    std::vector<png_bytep> rows(size_t(picture.height));
    for (int y = 0; y < picture.height; ++y)
        rows[size_t(y)] = const_cast<png_bytep>(&rgb[size_t(y) * size_t(picture.width) * 3]);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return std::unexpected("libpng falhou ao codificar");
    }
    png_set_write_fn(png, &encoded, appendPNG, nullptr);
    png_set_IHDR(png, info, png_uint_32(picture.width), png_uint_32(picture.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 1);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    if (auto written = writeFileAtomically(path, encoded); !written)
        return std::unexpected("não consegui gravar " + path.string() + ": " + written.error());
    return {};
}

std::expected<std::vector<uint8_t>, std::string> readPNG(const std::filesystem::path& path,
                                                         int& width, int& height) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return std::unexpected(std::string("PNG ilegível: ") + image.message);
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::unexpected(std::string("PNG ilegível: ") + image.message);
    }
    width = int(image.width);
    height = int(image.height);
    return rgb;
}

} // namespace vx::device
