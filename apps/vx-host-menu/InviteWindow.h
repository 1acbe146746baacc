#pragma once
// "Convidar": a guest invitation for one session. It shows the invitation QR code the daemon
// made, the owner's choice of watching only or also controlling and for how long, and, once the
// guest's device has read the code, who waits and what it asks for, to permit or refuse. After
// the daemon closed the invitation it shows the outcome. All state is the model's; every action
// goes through the model.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDialog>
#include <QPixmap>

#include "apps/vx-host-menu/PairingPages.h"
#include "apps/vx-host-menu/model/HostMenuModel.h"

class QComboBox;
class QLabel;
class QPushButton;
class QWidget;

namespace vx {

class InviteWindow final : public QDialog {
public:
    /// "Acesso" choices: label and whether the guest may control.
    static const std::vector<std::pair<QString, bool>>& accessChoices();
    /// "Vale por" choices: label and seconds.
    static const std::vector<std::pair<QString, int>>& validities();
    /// The labels of the capabilities named by these raw values, in their order, joined with
    /// ", "; names this build does not know are left out.
    static QString labels(const std::vector<std::string>& capabilities);

    explicit InviteWindow(std::shared_ptr<HostMenuModel> model, QWidget* parent = nullptr);

    void sync();
    /// The invitation code as drawn, 240 points square; null when none is shown.
    QPixmap qrPixmap() const;
    /// Esc and the frame's close button: a code nobody sees any more must not stay valid, so
    /// closing the window over it ends it in the daemon.
    void reject() override;

private:
    std::shared_ptr<HostMenuModel> model_;

    QWidget* guestPage_;
    QLabel* guestTitle_;
    QLabel* guestDevice_;
    QLabel* guestAccess_;
    QLabel* guestValidity_;
    QPushButton* refuse_;
    QPushButton* permit_;
    QWidget* qrPage_;
    QLabel* qr_;
    QLabel* countdown_;
    QComboBox* access_;
    QComboBox* validity_;
    QLabel* fingerprint_;
    QWidget* generatingPage_;
    PairingPages::Code code_;
    std::optional<PairingPages::Closed> closed_;
};

} // namespace vx
