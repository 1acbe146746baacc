#pragma once
// A value shared between threads behind its own mutex.

#include <mutex>
#include <utility>

namespace vx {

template <typename T> class VXLockedBox {
public:
    VXLockedBox() = default;
    explicit VXLockedBox(T v) : v_(std::move(v)) {}

    T get() const {
        std::lock_guard lock(lock_);
        return v_;
    }
    void set(T v) {
        std::lock_guard lock(lock_);
        v_ = std::move(v);
    }

private:
    mutable std::mutex lock_;
    T v_{};
};

} // namespace vx
