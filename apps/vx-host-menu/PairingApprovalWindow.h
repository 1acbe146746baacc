#pragma once
// "Parear um aparelho": the owner's side of pairing by code. It shows the first of three states
// (a request waits; the pairing window is open; otherwise the outcome) from the model, and sends
// every action through the model. Widgets are made once and updated in place, so a refresh with
// nothing new changes nothing and sends nothing.

#include <functional>
#include <memory>
#include <vector>

#include <QDialog>

#include "apps/vx-host-menu/model/HostMenuModel.h"

class QLayout;
class QCheckBox;
class QLabel;
class QPushButton;
class QWidget;

namespace vx {

class PairingApprovalWindow final : public QDialog {
public:
    /// The capabilities offered as switches, in their order.
    static const std::vector<HostCapability>& choices();
    /// A switch per choice in `layout` (in reading order over the columns of a grid), each
    /// changing the model's grant, then running `changed`. Viewing the screen is always granted:
    /// its switch is shown and cannot be turned off.
    static std::vector<QCheckBox*> grantSwitches(QWidget* parent, QLayout* layout,
                                                 HostMenuModel* model,
                                                 std::function<void()> changed = {});
    /// Sets the switches of `grantSwitches` to `grant`.
    static void showGrant(const std::vector<QCheckBox*>& switches, const HostCapabilitySet& grant);
    /// "Código " and the code's digits, one blank between each.
    static QString codeAccessibleName(const std::string& code);

    explicit PairingApprovalWindow(std::shared_ptr<HostMenuModel> model, QWidget* parent = nullptr);

    /// Shows what the model holds now.
    void sync();

private:
    std::shared_ptr<HostMenuModel> model_;

    QWidget* requestPage_;
    QLabel* requestTitle_;
    QLabel* deviceLabel_;
    QWidget* exchanging_;
    QLabel* code_;
    QLabel* codeHint_;
    QLabel* waiting_;
    QWidget* form_;
    std::vector<QCheckBox*> switches_;
    QPushButton* reject_;
    QPushButton* approve_;

    QWidget* openPage_;
    QLabel* countdown_;
    QPushButton* cancel_;

    QWidget* closedPage_;
    QLabel* result_;
    QPushButton* another_;
    QPushButton* close_;
    QLabel* startFirst_;
};

} // namespace vx
