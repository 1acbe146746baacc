#pragma once
// Something remembered per sent frame, for the last few frame identifiers: the host keeps the
// cell grid of each frame it sends here, so that a device asking to refresh a few rectangles of
// the frame it still shows can be answered from that frame's grid.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace vx {

template <typename Item> class VXFrameHistory {
public:
    static constexpr size_t capacity = 8;

    VXFrameHistory() { items_.reserve(capacity + 1); }

    /// Replaces any entry of the same identifier; the oldest entries beyond the capacity go.
    void push(uint32_t frameID, Item item) {
        std::erase_if(items_, [frameID](const auto& e) { return e.first == frameID; });
        items_.emplace_back(frameID, std::move(item));
        if (items_.size() > capacity)
            items_.erase(items_.begin(), items_.begin() + ptrdiff_t(items_.size() - capacity));
    }

    /// The newest item pushed under this identifier, if it is still held.
    std::optional<Item> get(uint32_t frameID) const {
        for (auto it = items_.rbegin(); it != items_.rend(); ++it)
            if (it->first == frameID) return it->second;
        return std::nullopt;
    }

    void clear() { items_.clear(); }
    size_t count() const { return items_.size(); }
    /// Oldest first.
    const std::vector<std::pair<uint32_t, Item>>& items() const { return items_; }

private:
    std::vector<std::pair<uint32_t, Item>> items_;
};

} // namespace vx
