#pragma once
// A switch whose text wraps onto more lines when the row is narrower than the text, instead of
// being cut at the edge. The whole row, text included, toggles it.

#include <QCheckBox>

namespace vx {

class WrappingCheckBox final : public QCheckBox {
    Q_OBJECT

public:
    explicit WrappingCheckBox(const QString& text, QWidget* parent = nullptr);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }

private:
    /// Where the text goes at `width`.
    QRect textRect(int width) const;
    int indicatorWidth() const;
    /// A one-line switch's height.
    int firstLineHeight() const;
};

} // namespace vx
