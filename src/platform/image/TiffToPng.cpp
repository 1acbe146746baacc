/*
 * Turns TIFF bytes in memory into PNG bytes in memory by joining two C libraries through
 * callbacks. libtiff reads the input through the mem functions, which share one MemoryFile cursor,
 * and libpng hands its output to pngWrite, which appends to the result. convert checks the size,
 * opens the decoder and allocates the buffers; encode then alternates between decoding a band and
 * writing its rows. libpng errors leave by a long jump back into encode, so everything with a
 * destructor lives in convert, and flags in Encoder carry the reason out.
 */
#include "platform/image/TiffToPng.h"

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <mutex>
#include <png.h>
#include <tiffio.h>

namespace vx {

namespace {

/// The TIFF bytes as a read-only file for libtiff.
struct MemoryFile {
    ByteSpan bytes;
    toff_t pos = 0;
};

tsize_t memRead(thandle_t h, tdata_t buf, tsize_t size) {
    auto* f = static_cast<MemoryFile*>(h);
    if (size <= 0 || f->pos >= f->bytes.size()) return 0;
    // A read running past the end is cut short: with 10 bytes left and 64 asked for, 10 are copied
    // and returned.
    const size_t n = std::min<size_t>(size_t(size), f->bytes.size() - size_t(f->pos));
    std::memcpy(buf, f->bytes.data() + f->pos, n);
    f->pos += n;
    return tsize_t(n);
}

tsize_t memWrite(thandle_t, tdata_t, tsize_t) {
    return 0;
}

toff_t memSeek(thandle_t h, toff_t off, int whence) {
    auto* f = static_cast<MemoryFile*>(h);
    uint64_t base = 0;
    if (whence == SEEK_CUR)
        base = f->pos;
    else if (whence == SEEK_END)
        base = f->bytes.size();
    // toff_t is unsigned: a negative offset arrives wrapped, and the sum wraps back.
    const uint64_t next = base + uint64_t(off);
    // The very end is a valid position, where memRead returns 0. From position 100, an offset of
    // -120 wraps to a huge value and is refused here, leaving the position unchanged.
    if (next > f->bytes.size()) return toff_t(-1);
    f->pos = next;
    return f->pos;
}

// The bytes belong to the caller of convert, so closing frees nothing.
int memClose(thandle_t) {
    return 0;
}

toff_t memSize(thandle_t h) {
    return static_cast<MemoryFile*>(h)->bytes.size();
}

// Zero tells libtiff that mapping is unavailable, so it goes through memRead and memSeek.
int memMap(thandle_t, tdata_t*, toff_t*) {
    return 0;
}

void memUnmap(thandle_t, tdata_t, toff_t) {}

// These handlers are global to libtiff, so the silence applies to the whole process.
void quietLibtiff() {
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
    });
}

/// What the encoder needs across libpng's callbacks. Every member is made before setjmp, so
/// a jump back skips no constructor or destructor.
struct Encoder {
    TIFFRGBAImage* img = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    bool alpha = false;
    size_t limit = 0;
    Bytes* out = nullptr;
    std::vector<uint32_t>* raster = nullptr;
    std::vector<uint8_t>* row = nullptr;
    bool overLimit = false;
    bool decodeFailed = false;
};

void pngWrite(png_structp png, png_bytep data, png_size_t size) {
    auto* enc = static_cast<Encoder*>(png_get_io_ptr(png));
    // Checked before appending, so the output never exceeds the limit: with a limit of 1000 and
    // 990 bytes held, a 16-byte piece stops the encoding, while a 10-byte one fits.
    if (enc->out->size() + size > enc->limit) {
        enc->overLimit = true;
        png_error(png, "limit");
    }
    enc->out->insert(enc->out->end(), data, data + size);
}

void pngFlush(png_structp) {}

// libpng requires that an error handler not return; this one resumes at the setjmp in encode.
void pngError(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}

void pngWarning(png_structp, png_const_charp) {}

/// Decodes band after band into `enc.raster` and writes each as PNG rows. False on any failure
/// (the flags in `enc` tell which).
bool encode(png_structp png, png_infop info, Encoder& enc) {
    // After a jump no local of this function is read, since their values could be indeterminate.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, &enc, pngWrite, pngFlush);
    png_set_IHDR(png, info, enc.width, enc.height, 8,
                 enc.alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Must match the formula in convert, which sizes the raster. A band holds at most 4 MiB of
    // pixels: 546 rows at width 1920, 64 at width 16384.
    const uint32_t bandRows =
        std::max<uint32_t>(1, std::min<uint32_t>(enc.height, (4u << 20) / (enc.width * 4u)));
    const size_t channels = enc.alpha ? 4 : 3;
    for (uint32_t y = 0; y < enc.height; y += bandRows) {
        const uint32_t rows = std::min(bandRows, enc.height - y);
        enc.img->row_offset = int(y);
        enc.img->col_offset = 0;
        // The last band may be shorter, so the row count passed is what remains, not bandRows.
        if (!TIFFRGBAImageGet(enc.img, enc.raster->data(), enc.width, rows)) {
            enc.decodeFailed = true;
            return false;
        }
        for (uint32_t r = 0; r < rows; ++r) {
            const uint32_t* src = enc.raster->data() + size_t(r) * enc.width;
            uint8_t* dst = enc.row->data();
            for (uint32_t x = 0; x < enc.width; ++x, dst += channels) {
                dst[0] = uint8_t(TIFFGetR(src[x]));
                dst[1] = uint8_t(TIFFGetG(src[x]));
                dst[2] = uint8_t(TIFFGetB(src[x]));
                if (enc.alpha) dst[3] = uint8_t(TIFFGetA(src[x]));
            }
            png_write_row(png, enc.row->data());
        }
    }
    png_write_end(png, info);
    return true;
}

} // namespace

std::expected<Bytes, TiffToPng::Error> TiffToPng::convert(ByteSpan tiffBytes, size_t maxPngBytes) {
    quietLibtiff();
    // Declared before the closer, so it outlives the TIFF handle that points to it.
    MemoryFile file{tiffBytes, 0};
    TIFF* tif = TIFFClientOpen("clipboard.tiff", "rm", &file, memRead, memWrite, memSeek, memClose,
                               memSize, memMap, memUnmap);
    if (!tif) return std::unexpected(Error::unreadable);
    struct TiffCloser {
        TIFF* t;
        ~TiffCloser() { TIFFClose(t); }
    } closeTiff{tif};

    uint32_t width = 0, height = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) || width == 0 || height == 0)
        return std::unexpected(Error::unreadable);
    // Bounding the sides here also keeps the 32-bit width * 4 below from overflowing.
    if (width > maxSide || height > maxSide) return std::unexpected(Error::tooManyPixels);

    char emsg[1024] = {};
    if (!TIFFRGBAImageOK(tif, emsg)) return std::unexpected(Error::unreadable);
    TIFFRGBAImage img{};
    if (!TIFFRGBAImageBegin(&img, tif, 0, emsg)) return std::unexpected(Error::unreadable);
    // Destroyed before closeTiff, in reverse order of declaration, so the image state is released
    // while its TIFF is still open.
    struct ImageEnder {
        TIFFRGBAImage* i;
        ~ImageEnder() { TIFFRGBAImageEnd(i); }
    } endImage{&img};
    // Set after TIFFRGBAImageBegin, which fills in its own default of bottom-left; without it the
    // rows would come out bottom first.
    img.req_orientation = ORIENTATION_TOPLEFT;

    const uint32_t bandRows =
        std::max<uint32_t>(1, std::min<uint32_t>(height, (4u << 20) / (width * 4u)));
    std::vector<uint32_t> raster(size_t(width) * bandRows);
    const bool alpha = img.alpha != 0;
    std::vector<uint8_t> row(size_t(width) * (alpha ? 4 : 3));
    Bytes out;
    out.reserve(std::min<size_t>(maxPngBytes, 1 << 20));
    Encoder enc{&img, width, height, alpha, maxPngBytes, &out, &raster, &row, false, false};

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
    if (!png) return std::unexpected(Error::unreadable);
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return std::unexpected(Error::unreadable);
    }
    const bool ok = encode(png, info, enc);
    png_destroy_write_struct(&png, &info);
    if (!ok) return std::unexpected(enc.overLimit ? Error::tooLarge : Error::unreadable);
    return out;
}

} // namespace vx
