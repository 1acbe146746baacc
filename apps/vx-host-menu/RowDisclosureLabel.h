#pragma once
// The label of a collapsible group in the panel: the whole row is the button (not only its
// text), with an arrow that tells whether the group is open.

#include <QAbstractButton>

namespace vx {

class RowDisclosureLabel final : public QAbstractButton {
    Q_OBJECT

public:
    explicit RowDisclosureLabel(const QString& title, QWidget* parent = nullptr);

    bool isExpanded() const { return isChecked(); }
    void setExpanded(bool expanded) { setChecked(expanded); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace vx
