#pragma once
// What each cell of the screen has been doing lately, for lossless refinement: a cell that keeps
// changing is in motion (video, a dragged window) and not worth sharpening; one that changed now
// and then is text being typed or edited; one unchanged for a while is still. One bit per frame
// over the last 32 captured frames, and a count of frames since the last change.
//
// A plain value; the refinement layer owns it, locks it and feeds it one change mask per
// captured frame.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "VXHostKit/streaming/CellGrid.h"

namespace vx {

class RegionClassifier {
public:
    enum class Kind : uint8_t { motion, text, still, idle };

    /// "motion", "text", "still", "idle".
    static std::string_view rawValue(Kind kind);
    /// Exactly one of the four texts; nothing otherwise.
    static std::optional<Kind> kindFromRaw(std::string_view raw);

    /// X window classes of programs in which text sharpness matters: terminals and editors.
    static constexpr std::array<std::string_view, 12> textApps{
        "XTerm",     "UXTerm", "URxvt", "Gnome-terminal", "konsole", "Xfce4-terminal",
        "Alacritty", "kitty",  "Code",  "Emacs",          "Gvim",    "Gedit"};
    /// Whether a window class is one of textApps, ignoring case.
    static bool isTextApp(std::string_view windowClass);

    RegionClassifier() = default;

    /// One captured frame's changed cells; a mask of another shape starts the history over.
    void observe(const CellMask& mask);
    /// `idle` for an index at or beyond the cell count.
    Kind kind(int64_t index) const;
    /// Frames since the cell last changed; 0 for an index at or beyond the cell count.
    int64_t stableFrames(int64_t index) const;
    /// The share of cells of each kind; kinds without cells are left out, and nothing is there
    /// before the first mask.
    std::map<Kind, double> summary() const;

    /// Changes within the last 32 frames from which a cell is in motion.
    int64_t motionChanges = 12;
    /// Unchanged frames from which a cell is still.
    int64_t stillFrames = 30;
    /// The frontmost application is one of textApps.
    bool textApp = false;

    int64_t cols() const { return cols_; }
    int64_t rows() const { return rows_; }
    int64_t cell() const { return cell_; }
    /// Per cell, one bit per recent frame (newest in bit 0), and frames since the last change.
    const std::vector<uint32_t>& history() const { return history_; }
    const std::vector<int64_t>& stable() const { return stable_; }

private:
    std::vector<uint32_t> history_;
    std::vector<int64_t> stable_;
    int64_t cols_ = 0;
    int64_t rows_ = 0;
    int64_t cell_ = 16;
};

} // namespace vx
