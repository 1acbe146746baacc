#pragma once
// "Parear por QR": the pairing QR code the daemon signed, with its countdown, the routes and the
// host's identifier, and the owner's choices of what a device pairing with it may do and for
// how long (each change asks the daemon for a new code). It redirects to the approval window
// when a device chose the code, and to the invitation while one occupies the QR window.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDialog>
#include <QPixmap>

#include "apps/vx-host-menu/PairingPages.h"
#include "apps/vx-host-menu/model/HostMenuModel.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QToolButton;
class QWidget;

namespace vx {

class PairingQRWindow final : public QDialog {
public:
    /// Validity choices: label and seconds.
    static const std::vector<std::pair<QString, int>>& validities();

    /// `openWindow` opens another window by identifier.
    PairingQRWindow(std::shared_ptr<HostMenuModel> model,
                    std::function<void(const std::string&)> openWindow, QWidget* parent = nullptr);

    void sync();
    /// The QR code as drawn, 260 points square; null when none is shown.
    QPixmap qrPixmap() const;
    /// Esc and the frame's close button: a code nobody sees any more must not stay valid, so
    /// closing the window over it ends it in the daemon.
    void reject() override;

private:
    std::shared_ptr<HostMenuModel> model_;
    std::function<void(const std::string&)> openWindow_;

    QWidget* codePage_;
    QLabel* codeTitle_;
    QPushButton* review_;
    QWidget* invitePage_;
    QWidget* qrPage_;
    QLabel* qr_;
    QLabel* countdown_;
    QLabel* routes_;
    QLabel* fingerprint_;
    QComboBox* validity_;
    QToolButton* disclosure_;
    QWidget* grantGroup_;
    std::vector<QCheckBox*> switches_;
    QWidget* generatingPage_;
    PairingPages::Code code_;
    std::optional<PairingPages::Closed> closed_;
};

} // namespace vx
