#pragma once
// Text that always fits the width it is given: wrapped over at most `maxLines` lines, or each of
// its own lines kept on one, and whatever does not fit ends in "…". The label keeps its whole
// text (for accessibility, tests and the tooltip); only the drawing is shortened, so a long name,
// path or log line never widens the panel nor shows cut through a letter.

#include <QLabel>
#include <QStringList>

namespace vx {

class FittedLabel final : public QLabel {
    Q_OBJECT

public:
    enum class Lines {
        /// Words wrap onto the next line; the last line that fits ends in "…".
        wrap,
        /// Each line of the text stays one line and ends in "…" when too long.
        keep,
    };

    FittedLabel(Lines lines, int maxLines, QWidget* parent = nullptr);

    /// What is drawn at `width`: at most `maxLines` lines.
    QStringList shownLines(int width) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Lines lines_;
    int maxLines_;
};

} // namespace vx
