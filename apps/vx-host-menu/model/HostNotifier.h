#pragma once
// The menu app's two kinds of desktop notification: a device has connected, and a device waits
// for the owner's approval. The model decides when; a notifier of the desktop shows them, and a
// click on an approval notification opens the matching window.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vx {

struct HostNotification {
    /// "connected" or "pairing": a newer notification with the same identifier replaces the
    /// one shown before.
    std::string identifier;
    std::string title;
    std::string body;
    bool sound = false;
    /// "pairing" or "invite" for approval notifications; what a click opens.
    std::optional<std::string> kind;
    /// Someone waits for the owner: the notice stays, above others, until it is withdrawn.
    bool urgent = false;

    friend bool operator==(const HostNotification&, const HostNotification&) = default;
};

class HostNotifier {
public:
    virtual ~HostNotifier() = default;

    /// Once per run: whatever the desktop needs before the first notification. Main thread.
    virtual void prepare() = 0;
    /// Shows `notification`; without a notification service nothing happens. Main thread.
    virtual void post(const HostNotification& notification) = 0;
    /// Takes down what the notification of `identifier` announced, once it is over. Main thread.
    virtual void withdraw(const std::string& identifier) { (void)identifier; }

    /// `device` is the connected device as the daemon describes it, transport included.
    void connected(std::string_view device) { post(connectedNotification(device)); }
    void pairingRequest(std::string_view name, const std::optional<std::string>& code,
                        bool invite) {
        post(pairingNotification(name, code, invite));
    }

    /// The owner clicked a notification of this kind. Main thread.
    void clicked(const std::optional<std::string>& kind) const;
    /// Opens the invitation window (true) or the approval window (false); installed by the
    /// menu-bar icon.
    std::function<void(bool invite)> openPairing;

    static HostNotification connectedNotification(std::string_view device);
    static HostNotification
    pairingNotification(std::string_view name, const std::optional<std::string>& code, bool invite);
    /// The daemon's description of a client without its " por QUIC" or " por TCP" ending.
    static std::string deviceText(std::string_view client);
    /// `text` for a notification server that reads bodies as markup: &, < and > as entities.
    static std::string escapeMarkup(std::string_view text);
};

} // namespace vx
