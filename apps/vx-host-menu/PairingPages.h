#pragma once
// What the two windows that show a pairing code ("Parear por QR" and "Convidar") share: their
// states as pages of one column, the code drawn once per text, and the page shown once the
// pairing closed.

#include <string>

#include <QPixmap>
#include <QString>

#include "apps/vx-host-menu/model/HostMenuModel.h"

class QLabel;
class QPushButton;
class QWidget;

namespace vx::PairingPages {

/// One state of `window`: a column of `width` points without margins, shown or hidden whole.
QWidget* page(QWidget* window, int width);

/// The pairing's code in `label`, drawn `side` points square only when its text changed.
class Code {
public:
    /// Whether a picture is shown.
    bool show(QLabel* label, const std::string& text, int side);
    const QPixmap& pixmap() const { return pixmap_; }

private:
    std::string text_;
    QPixmap pixmap_;
};

/// The state after the pairing closed: how it ended or the error, `another` (which needs the
/// host running, said under it otherwise) and "Fechar".
class Closed {
public:
    Closed(QWidget* window, int width, const QString& anotherText);

    QWidget* page() const { return page_; }
    QPushButton* another() const { return another_; }
    QPushButton* close() const { return close_; }
    /// The model's result, else `closedText` and the model's error.
    void sync(const HostMenuModel& model, const QString& closedText);

private:
    QWidget* page_;
    int width_;
    QLabel* result_;
    QLabel* error_;
    QPushButton* another_;
    QPushButton* close_;
    QLabel* startFirst_;
};

} // namespace vx::PairingPages
