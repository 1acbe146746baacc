#pragma once
// The device's bookkeeping of its pointer against the host's echo: where the pointer is now (the
// last position the host confirmed plus the moves it has not yet acknowledged), and how far each
// confirmed position was from what the device had predicted for it.

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace vx {

class VXPointerEcho {
public:
    /// Corrections below this many points are not counted.
    static constexpr double noticeablePt = 2.0;
    static constexpr size_t maxPending = 512;
    static constexpr size_t maxRecentCorrections = 512;

    struct Relative {
        double dx = 0, dy = 0; // points
    };
    struct Absolute {
        double x = 0, y = 0; // fractions of the display
    };
    using Move = std::variant<Relative, Absolute>;

    struct Point {
        double x = 0, y = 0;
        bool operator==(const Point&) const = default;
    };
    struct Size {
        double w = 0, h = 0;
        bool operator==(const Size&) const = default;
    };

    struct Stats {
        int64_t acks = 0;
        int64_t corrections = 0;
        double correctionSumPt = 0;
        double correctionMaxPt = 0;
        bool operator==(const Stats&) const = default;
    };

    VXPointerEcho() = default;
    void reset() { *this = VXPointerEcho(); }

    void sent(uint32_t seq, double dxPt, double dyPt) { push(seq, Relative{dxPt, dyPt}); }
    void sentAbsolute(uint32_t seq, double x, double y) { push(seq, Absolute{x, y}); }

    /// The pending moves applied to the confirmed position; nothing without a confirmed position
    /// or an absolute move among them.
    std::optional<Point> predicted() const;
    void sync(double x, double y, double displayWidthPt, double displayHeightPt);
    /// Takes in the host's echo for `seq` and returns the correction in points.
    double acked(uint32_t seq, double x, double y, double displayWidthPt, double displayHeightPt);
    std::vector<double> drainCorrections();

    const std::optional<Point>& confirmed() const { return confirmed_; }
    Size displayPt() const { return displayPt_; }
    const Stats& stats() const { return stats_; }
    const std::deque<double>& recentCorrectionsPt() const { return recent_; }
    size_t pendingCount() const { return pending_.size(); }

private:
    struct Sent {
        uint32_t seq;
        Move move;
    };
    void push(uint32_t seq, Move move);
    void apply(std::optional<Point>& position, const Move& move) const;

    std::optional<Point> confirmed_;
    Size displayPt_;
    std::deque<Sent> pending_;
    Stats stats_;
    std::deque<double> recent_;
};

} // namespace vx
