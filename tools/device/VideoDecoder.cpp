#include "device/VideoDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/PrivateFiles.h"

namespace vx::device {

namespace {

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

} // namespace

struct VideoDecoder::Impl {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    std::vector<uint8_t> padded;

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
        context->thread_count = 1;
        context->flags |= AV_CODEC_FLAG_LOW_DELAY;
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
