#include "apps/vx-host-menu/DbusNotifier.h"

#include <iostream>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusReply>
#include <QStringList>
#include <QVariantMap>

namespace vx {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

/// How long a call may take before the notification is given up; the menu must not wait.
constexpr int kCallTimeoutMs = 2000;

/// Each notifier on a bus of its own gets a connection of its own.
QString connectionName() {
    static int n = 0;
    return QStringLiteral("vx-notifier-%1").arg(++n);
}

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

} // namespace

DbusNotifier::DbusNotifier() : bus_(QDBusConnection::sessionBus()) {}

DbusNotifier::DbusNotifier(const QString& address)
    : bus_(QDBusConnection::connectToBus(address, connectionName())), ownConnection_(bus_.name()) {}

DbusNotifier::~DbusNotifier() {
    if (prepared_) {
        bus_.disconnect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                        SLOT(actionInvoked(uint, QString)));
        bus_.disconnect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                        SLOT(notificationClosed(uint, uint)));
    }
    if (!ownConnection_.isEmpty()) {
        bus_ = QDBusConnection(QString());
        QDBusConnection::disconnectFromBus(ownConnection_);
    }
}

bool DbusNotifier::available() const {
    if (!bus_.isConnected()) return false;
    const auto* iface = bus_.interface();
    return iface && iface->isServiceRegistered(kService).value();
}

void DbusNotifier::prepare() {
    if (prepared_ || !available()) return;
    prepared_ = true;
    bus_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                 SLOT(actionInvoked(uint, QString)));
    bus_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
                 SLOT(notificationClosed(uint, uint)));
    // A plain message: an interface object would introspect the server and keep what it learnt.
    const QDBusReply<QStringList> caps =
        bus_.call(QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                 QStringLiteral("GetCapabilities")),
                  QDBus::Block, kCallTimeoutMs);
    // Device names are chosen by the devices: a server reading markup must get them as text.
    markup_ = caps.isValid() && caps.value().contains(QStringLiteral("body-markup"));
}

void DbusNotifier::post(const HostNotification& n) {
    if (onPost) onPost(n);
    if (!available()) {
        if (!fallback) return;
        if (!toldFallback_) {
            toldFallback_ = true;
            std::cerr << "aviso: não há servidor de notificações (org.freedesktop.Notifications) "
                         "na sessão; os avisos aparecem como mensagem do ícone da bandeja, e um "
                         "pedido abre a sua janela"
                      << std::endl;
        }
        fallback(n);
        return;
    }
    prepare();
    QStringList actions;
    if (n.kind) actions << QStringLiteral("default") << QStringLiteral("Abrir");
    QVariantMap hints;
    if (n.sound)
        hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
    else
        hints.insert(QStringLiteral("suppress-sound"), true);
    // A request waits for the owner: critical, so that the server keeps it and shows it first,
    // and resident, so that a click leaves it until the request ends and it is withdrawn.
    int timeout = -1;
    if (n.urgent) {
        hints.insert(QStringLiteral("urgency"), QVariant::fromValue(uchar(2)));
        hints.insert(QStringLiteral("resident"), true);
        timeout = 0;
    }
    const QString identifier = q(n.identifier);
    const uint replaces = lastID_.value(identifier, 0);
    const uint64_t generation = ++posted_[identifier];
    const QString body = q(markup_ ? escapeMarkup(n.body) : n.body);
    const QString summary = q(n.title);
    QDBusMessage call =
        QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    call << QStringLiteral("Suvo Host") << replaces << QString() << summary << body << actions
         << hints << timeout;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kCallTimeoutMs), this);
    ++waiting_;
    const QString kind = n.kind ? q(*n.kind) : QString();
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, identifier, kind, generation](QDBusPendingCallWatcher* w) {
                const QDBusPendingReply<uint> reply = *w;
                w->deleteLater();
                --waiting_;
                if (reply.isError()) return;
                const uint id = reply.value();
                // Withdrawn while the server was still answering: it goes as soon as it came.
                if (generation <= withdrawn_.value(identifier, 0)) {
                    close(id);
                    return;
                }
                if (const uint old = lastID_.value(identifier, 0); old && old != id)
                    kinds_.remove(old);
                lastID_.insert(identifier, id);
                if (kind.isEmpty())
                    kinds_.remove(id);
                else
                    kinds_.insert(id, kind);
            });
}

void DbusNotifier::withdraw(const std::string& identifier) {
    if (withdrawFallback) withdrawFallback(identifier);
    const QString key = q(identifier);
    withdrawn_.insert(key, posted_.value(key, 0));
    const uint id = lastID_.take(key);
    if (!id) return;
    kinds_.remove(id);
    close(id);
}

void DbusNotifier::close(uint id) {
    if (!bus_.isConnected()) return;
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                       QStringLiteral("CloseNotification"));
    call << id;
    bus_.asyncCall(call, kCallTimeoutMs);
}

void DbusNotifier::actionInvoked(uint id, const QString& action) {
    if (action != QStringLiteral("default")) return;
    const auto it = kinds_.constFind(id);
    if (it == kinds_.constEnd()) return;
    clicked(it->toStdString());
}

void DbusNotifier::notificationClosed(uint id, uint) {
    // The id may be handed out again; a closed notification is not replaced.
    kinds_.remove(id);
    for (auto it = lastID_.begin(); it != lastID_.end();) {
        if (it.value() == id)
            it = lastID_.erase(it);
        else
            ++it;
    }
}

} // namespace vx
