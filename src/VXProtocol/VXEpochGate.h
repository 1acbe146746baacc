#pragma once
// Sorts incoming epoch numbers of a session: the epoch in force, the one it replaced (accepted for
// a grace time so that messages in flight during a path change are not lost), a newer one, or a
// stale one. Epochs wrap, so "newer" is the signed 32-bit wrapping difference.

#include <cstdint>
#include <optional>

namespace vx {

class VXEpochGate {
public:
    enum class Verdict : uint8_t { current, previous, future, stale };

    explicit VXEpochGate(uint32_t epoch = 0) : current_(epoch) {}

    uint32_t current() const { return current_; }
    /// Stale verdicts given so far.
    int64_t staleRejected() const { return staleRejected_; }

    Verdict check(uint32_t epoch, uint64_t nowUs);

    /// Moves to a newer epoch; the old one stays acceptable until nowUs + graceUs. False, and no
    /// change, for an epoch that is not newer.
    bool advance(uint32_t epoch, uint64_t nowUs, uint64_t graceUs);

    /// Only the current epoch is accepted from now on.
    void commit() { previous_.reset(); }

    bool operator==(const VXEpochGate&) const = default;

private:
    struct Previous {
        uint32_t epoch = 0;
        uint64_t untilUs = 0;
        bool operator==(const Previous&) const = default;
    };

    uint32_t current_ = 0;
    std::optional<Previous> previous_;
    int64_t staleRejected_ = 0;
};

} // namespace vx
