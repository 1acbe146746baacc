#pragma once
// The tray icon's panel: the owner's control surface for the daemon. It shows whether a daemon
// runs and answers, the connected device, the pairing state, the known devices and the settings,
// and it starts, stops and quits. It keeps nothing about the daemon: every value comes from the
// model and every action goes through it or opens one of the app's windows.
//
// A panel is made fresh each time it opens (groups collapsed, nothing waiting for confirmation)
// and follows the model in place through `sync()` while it is shown.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QWidget>

#include "apps/vx-host-menu/model/HostMenuModel.h"

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;

class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace vx {

class RowDisclosureLabel;

class MenuContent final : public QWidget {
    Q_OBJECT

public:
    /// What the panel reaches outside the model; empty members take the desktop's own.
    struct Seams {
        /// Opens one of the app's windows by identifier ("onboarding", "pairing", "pairing-qr",
        /// "invite").
        std::function<void(const std::string&)> openWindow;
        /// "Baixar" and "Abrir log": the desktop's default application (xdg-open).
        std::function<void(const QUrl&)> openUrl;
        /// "Escolher…": the folder chosen, nothing when the owner cancels. Qt's own dialog.
        std::function<std::optional<QString>()> chooseFolder;
        /// Height of the primary screen's available area; nothing without a screen.
        std::function<std::optional<int>()> availableHeight;
    };

    static constexpr int width = 340;
    static constexpr int inset = 14;

    MenuContent(std::shared_ptr<HostMenuModel> model, Seams seams, QWidget* parent = nullptr);
    ~MenuContent() override;

    /// Shows the model as it is now.
    void sync();
    /// A confirmation or the folder chooser is open: whoever shows the panel keeps it shown.
    bool asking() const { return asking_ > 0; }

    /// The label of a feature's switch.
    static QString label(HostLaunchConfig::Feature feature);
    /// Runs the folder chooser and keeps the folder the owner confirms.
    void chooseFilesFolder();

    /// What the panel measured last: the fixed top block, the scrolled content and the height
    /// given to the scroll area.
    int topHeight() const { return topHeight_; }
    int restHeight() const { return restHeight_; }
    int scrollHeight() const { return scrollHeight_; }
    /// The confirmations, while shown (tests drive them).
    QMessageBox* quitConfirmation() const { return confirmQuit_.data(); }
    QMessageBox* revokeConfirmation() const { return confirmRevoke_.data(); }

signals:
    void askingChanged(bool asking);

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* buildTop();
    QWidget* buildRest();
    QWidget* buildPairingRow(QWidget* parent);
    QWidget* buildOptions(QWidget* parent);
    void syncHeader();
    void syncHostControls();
    void syncPairingRow();
    void syncDevices();
    void syncOptions();
    void syncBottom();
    void updateHeights();
    void open(const std::string& identifier);
    void openUrl(const QUrl& url);
    void askToQuit();
    void askToRevoke(const HostMenuModel::Device& device);
    void beginAsking();
    void endAsking();

    std::shared_ptr<HostMenuModel> model_;
    Seams seams_;

    int topHeight_ = 0;
    int restHeight_ = 0;
    int scrollHeight_ = 0;
    int asking_ = 0;
    QPointer<QMessageBox> confirmQuit_;
    QPointer<QMessageBox> confirmRevoke_;
    std::optional<HostMenuModel::Device> revoking_;

    QWidget* top_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* rest_ = nullptr;

    // Header.
    QLabel* dot_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* routes_ = nullptr;
    QWidget* connectedRow_ = nullptr;
    QLabel* connected_ = nullptr;
    QLabel* noDevice_ = nullptr;
    QLabel* missing_ = nullptr;
    QLabel* missingWhy_ = nullptr;
    // Host controls.
    QPushButton* stop_ = nullptr;
    QLabel* terminalHost_ = nullptr;
    QPushButton* start_ = nullptr;
    QLabel* grantFirst_ = nullptr;
    QLabel* noHost_ = nullptr;
    QLabel* lastExit_ = nullptr;

    // Pairing row and devices.
    QWidget* reachableBlock_ = nullptr;
    QWidget* inviteRequest_ = nullptr;
    QLabel* inviteTitle_ = nullptr;
    QWidget* pairRequest_ = nullptr;
    QLabel* pairTitle_ = nullptr;
    QLabel* pairCode_ = nullptr;
    QLabel* exchanging_ = nullptr;
    QWidget* windowOpen_ = nullptr;
    QLabel* windowSymbol_ = nullptr;
    QLabel* windowText_ = nullptr;
    QPushButton* show_ = nullptr;
    QWidget* pairButtons_ = nullptr;
    QWidget* devicesBox_ = nullptr;
    QVBoxLayout* deviceRows_ = nullptr;
    std::optional<std::vector<HostMenuModel::Device>> shownDevices_;

    // Options.
    QCheckBox* openAtLogin_ = nullptr;
    QCheckBox* startOnLaunch_ = nullptr;
    QCheckBox* notifyOnConnect_ = nullptr;
    QLabel* wakeSymbol_ = nullptr;
    QLabel* wakeLabel_ = nullptr;
    QLabel* wakeCaption_ = nullptr;
    RowDisclosureLabel* advancedLabel_ = nullptr;
    QWidget* advanced_ = nullptr;
    QCheckBox* requirePairing_ = nullptr;
    QCheckBox* acceptRemoteToken_ = nullptr;
    QCheckBox* peerToPeer_ = nullptr;
    QComboBox* delta_ = nullptr;
    QLabel* folder_ = nullptr;
    QPushButton* defaultFolder_ = nullptr;
    QPushButton* openLog_ = nullptr;
    QLabel* tail_ = nullptr;
    RowDisclosureLabel* experimentalLabel_ = nullptr;
    QWidget* experimental_ = nullptr;
    std::vector<QCheckBox*> features_;
    QLabel* needsDelta_ = nullptr;

    // Error, update and bottom lines.
    QLabel* error_ = nullptr;
    QWidget* updateRow_ = nullptr;
    QLabel* updateText_ = nullptr;
};

} // namespace vx
