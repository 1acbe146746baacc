#pragma once
// The menu app's notifications on the freedesktop notification service. Each identifier keeps
// the id the server gave its last notification, so a newer one replaces it; a click (the
// "default" action) on an approval notification opens its window. An approval notification is
// critical and resident: it stays until its request ends and it is withdrawn. Without a bus or a
// server the notification goes to a fallback (the app shows it itself), and standard error says
// so once.

#include <cstdint>
#include <functional>

#include <QDBusConnection>
#include <QHash>
#include <QObject>
#include <QString>

#include "apps/vx-host-menu/model/HostNotifier.h"

namespace vx {

class DbusNotifier final : public QObject, public HostNotifier {
    Q_OBJECT

public:
    /// On the session bus.
    DbusNotifier();
    /// On the bus at `address` (for tests with a private bus).
    explicit DbusNotifier(const QString& address);
    ~DbusNotifier() override;

    void prepare() override;
    void post(const HostNotification& notification) override;
    void withdraw(const std::string& identifier) override;

    /// Whether a notification server answers on the bus.
    bool available() const;

    /// Every notification as it is posted, whether a server shows it or not.
    std::function<void(const HostNotification&)> onPost;
    /// Shows a notification that no server would: without one, nothing else reaches the owner.
    std::function<void(const HostNotification&)> fallback;
    /// Takes down what the fallback shows for `identifier` (a request answered elsewhere).
    std::function<void(const std::string& identifier)> withdrawFallback;
    /// No notification is waiting for the server's id.
    bool idle() const { return waiting_ == 0; }

private slots:
    void actionInvoked(uint id, const QString& action);
    void notificationClosed(uint id, uint reason);

private:
    void close(uint id);

    QDBusConnection bus_;
    /// The name of a connection of our own; empty on the shared session bus.
    QString ownConnection_;
    int waiting_ = 0;
    bool prepared_ = false;
    bool markup_ = false;
    bool toldFallback_ = false;
    QHash<QString, uint> lastID_;
    QHash<uint, QString> kinds_;
    /// Per identifier: notifications posted so far, and how many of them were withdrawn.
    QHash<QString, uint64_t> posted_;
    QHash<QString, uint64_t> withdrawn_;
};

} // namespace vx
