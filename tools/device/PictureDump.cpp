/*
 * Converts between a Picture's three separate planes and one packed NV12 buffer, and moves that
 * buffer to and from disk. Writing checks the planes against the picture's own dimensions, while
 * reading checks the file's length against the caller's before filling any plane. Both derive
 * their byte counts the same way, so what one writes the other accepts for the same width and
 * height.
 */
#include "device/PictureDump.h"

#include <fstream>
#include <iterator>

#include "base/PrivateFiles.h"

namespace vx::device {

std::expected<void, std::string> writeNV12(const Picture& picture,
                                           const std::filesystem::path& path) {
    const size_t lumaBytes = size_t(picture.width) * size_t(picture.height);
    const size_t chromaBytes = size_t(picture.chromaWidth()) * size_t(picture.chromaHeight());
    // A negative side wraps the products above to huge values, so the sign tests refuse it before
    // they size a buffer. The plane tests keep the loop below inside cb and cr.
    if (picture.width <= 0 || picture.height <= 0 || picture.y.size() != lumaBytes ||
        picture.cb.size() != chromaBytes || picture.cr.size() != chromaBytes)
        return std::unexpected("quadro sem imagem para gravar");
    Bytes out(lumaBytes + chromaBytes * 2);
    std::copy(picture.y.begin(), picture.y.end(), out.begin());
    uint8_t* uv = out.data() + lumaBytes;
    // Two chroma samples come out as cb0 cr0 cb1 cr1.
    for (size_t i = 0; i < chromaBytes; ++i) {
        *uv++ = picture.cb[i];
        *uv++ = picture.cr[i];
    }
    if (auto written = writeFileAtomically(path, out); !written)
        return std::unexpected("não consegui gravar " + path.string() + ": " + written.error());
    return {};
}

std::expected<Picture, std::string> readNV12(const std::filesystem::path& path, int width,
                                             int height) {
    Picture p;
    p.width = width;
    p.height = height;
    if (width <= 0 || height <= 0) return std::unexpected("tamanho inválido");
    const size_t lumaBytes = size_t(width) * size_t(height);
    const size_t chromaBytes = size_t(p.chromaWidth()) * size_t(p.chromaHeight());
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected("não consegui ler " + path.string());
    in.seekg(0, std::ios::end);
    const auto size = in.tellg();
    // tellg() gives -1 on failure, hence the sign test before the cast. A 4x2 picture with 2x1
    // chroma needs 8 + 2 * 2 = 12 bytes.
    if (size < 0 || size_t(size) != lumaBytes + chromaBytes * 2)
        return std::unexpected(path.string() + " não é um NV12 de " + std::to_string(width) + "x" +
                               std::to_string(height));
    in.seekg(0);
    Bytes bytes(static_cast<size_t>(size));
    if (!in.read(reinterpret_cast<char*>(bytes.data()), size))
        return std::unexpected("não consegui ler " + path.string());
    p.y.assign(bytes.begin(), bytes.begin() + std::ptrdiff_t(lumaBytes));
    p.cb.resize(chromaBytes);
    p.cr.resize(chromaBytes);
    const uint8_t* uv = bytes.data() + lumaBytes;
    for (size_t i = 0; i < chromaBytes; ++i) {
        p.cb[i] = *uv++;
        p.cr[i] = *uv++;
    }
    return p;
}

} // namespace vx::device
