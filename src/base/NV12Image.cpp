/*
 * Lays out both planes of a picture in one aligned allocation and lends pictures from a fixed
 * pool. The free list and its mutex live in a block that each lent picture's deleter also holds,
 * so a late return still has somewhere to go.
 */
#include "base/NV12Image.h"

#include <new>
#include <stdexcept>

namespace vx {

namespace {
// Rows start on cache-line boundaries, which the SIMD paths of the converters and encoders like.
constexpr size_t kAlign = 64;
size_t alignUp(size_t n) {
    return (n + kAlign - 1) / kAlign * kAlign;
}
} // namespace

// The alignment must match the one the constructor passes to operator new[].
void NV12Image::Free::operator()(uint8_t* p) const {
    ::operator delete[](p, std::align_val_t(kAlign));
}

NV12Image::NV12Image(int32_t width, int32_t height, uint32_t slot)
    : width_(width), height_(height), slot_(slot) {
    if (width <= 0 || height <= 0) throw std::invalid_argument("NV12Image: empty picture");
    // For 1366 x 768 both strides become 1408, the chroma plane starts at byte 1081344 and the
    // total is 1622016 bytes.
    yStride_ = alignUp(size_t(width));
    uvStride_ = alignUp(size_t(chromaWidth()) * 2);
    uvOffset_ = yStride_ * size_t(height);
    size_t total = uvOffset_ + uvStride_ * size_t(chromaHeight());
    data_.reset(static_cast<uint8_t*>(::operator new[](total, std::align_val_t(kAlign))));
}

NV12Pool::NV12Pool(int32_t width, int32_t height, uint32_t capacity)
    : width_(width), height_(height), capacity_(capacity), shared_(std::make_shared<Shared>()) {
    // No more than `capacity` pictures exist, so returning one never has to grow the list inside
    // the deleter.
    shared_->free.reserve(capacity);
    // Handed out from the back: slot 0 goes first.
    for (uint32_t i = capacity; i > 0; --i)
        shared_->free.push_back(std::make_unique<NV12Image>(width, height, i - 1));
}

NV12Pool::~NV12Pool() = default;

std::shared_ptr<NV12Image> NV12Pool::acquire() {
    std::unique_ptr<NV12Image> image;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->free.empty()) return nullptr;
        image = std::move(shared_->free.back());
        shared_->free.pop_back();
    }
    return std::shared_ptr<NV12Image>(image.release(), [shared = shared_](NV12Image* p) {
        std::lock_guard lock(shared->mutex);
        // The picture goes back with its old pixels and changes, and as the last entry it is the
        // next one lent.
        shared->free.emplace_back(p);
    });
}

uint32_t NV12Pool::available() const {
    std::lock_guard lock(shared_->mutex);
    return uint32_t(shared_->free.size());
}

} // namespace vx
