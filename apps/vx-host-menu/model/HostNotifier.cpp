/*
 * Turns device events into the texts of desktop notices and decides which click opens a window.
 * The two builders are pure: each fills a fresh value and touches no desktop. The kind that the
 * approval builder writes comes back through the click handler, so both must use the same strings.
 */
#include "apps/vx-host-menu/model/HostNotifier.h"

namespace vx {

// Leaves kind empty, so clicked() ignores a click on this notice.
HostNotification HostNotifier::connectedNotification(std::string_view device) {
    HostNotification n;
    n.identifier = "connected";
    n.title = "Aparelho conectado";
    n.body = std::string(device) +
             " está usando este computador. Para encerrar, use Desconectar no Suvo Host.";
    return n;
}

HostNotification HostNotifier::pairingNotification(std::string_view name,
                                                   const std::optional<std::string>& code,
                                                   bool invite) {
    HostNotification n;
    // Both approval forms share one identifier, so an invite notice replaces a pairing notice
    // still on show.
    n.identifier = "pairing";
    n.sound = true;
    n.urgent = true;
    if (invite) {
        n.title = std::string(name) + " leu o convite";
        n.body = "Confira o aparelho e permita no Suvo Host.";
        n.kind = "invite";
    } else {
        n.title = std::string(name) + " quer parear";
        n.body = code ? "Código " + *code +
                            ". Confira se o aparelho mostra o mesmo e aprove no Suvo Host."
                      : std::string("Confira o código e aprove no Suvo Host.");
        n.kind = "pairing";
    }
    return n;
}

std::string HostNotifier::deviceText(std::string_view client) {
    // Stops at the first match, so one ending at most is cut: "Tablet por QUIC" gives "Tablet".
    for (std::string_view ending : {" por QUIC", " por TCP"})
        if (client.ends_with(ending))
            return std::string(client.substr(0, client.size() - ending.size()));
    return std::string(client);
}

std::string HostNotifier::escapeMarkup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // One pass over the input keeps the & of an inserted entity from being escaped again.
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

void HostNotifier::clicked(const std::optional<std::string>& kind) const {
    if (!kind || (*kind != "pairing" && *kind != "invite")) return;
    if (openPairing) openPairing(*kind == "invite");
}

} // namespace vx
