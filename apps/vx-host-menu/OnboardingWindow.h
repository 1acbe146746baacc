#pragma once
// "Configurar o Suvo Host": one page with what the host needs of the desktop, each with its
// state, and the start of the host once nothing is missing and the daemon is there. It follows the model and holds no
// state of its own. Nothing here can be asked of the desktop, so the rows only show.

#include <memory>
#include <vector>

#include <QDialog>

#include "apps/vx-host-menu/model/HostMenuModel.h"

class QCloseEvent;
class QLabel;
class QPushButton;
class QWidget;

namespace vx {

class OnboardingWindow final : public QDialog {
public:
    explicit OnboardingWindow(std::shared_ptr<HostMenuModel> model, QWidget* parent = nullptr);

    void sync();

protected:
    /// Closing only hides: the next showing is the same window, not a new one (Qt would
    /// otherwise let the desktop's window go with the close).
    void closeEvent(QCloseEvent* event) override;

private:
    struct Row {
        HostPermission::Kind kind;
        QLabel* status;
    };

    std::shared_ptr<HostMenuModel> model_;
    std::vector<Row> rows_;
    QWidget* allSet_;
    /// Why the host cannot start here at all, in the panel's words: no daemon beside the app.
    QLabel* noHost_;
    QPushButton* start_;
    QPushButton* done_;
};

} // namespace vx
