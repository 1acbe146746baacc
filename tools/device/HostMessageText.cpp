/*
 * Turns messages and states from the host into Portuguese text for the user, and reads from an
 * error whether a retry makes sense. The functions keep no state and depend only on their
 * arguments. Payloads that can't be read give an empty result or false, so a caller can try
 * another reader.
 */
#include "device/HostMessageText.h"

#include <fmt/format.h>

#include "VXWire/frame/Proto.h"
#include "VXWire/records/VXHostRouteList.h"
#include "VXWire/records/VXWake.h"

namespace vx::device {

std::string macText(ByteSpan mac) {
    std::string text;
    // Two lowercase digits per byte with colons between, so the bytes 10 and 27 give 0a:1b. No
    // bytes give an empty text.
    for (uint8_t b : mac)
        text += fmt::format("{}{:02x}", text.empty() ? "" : ":", b);
    return text;
}

std::optional<std::string> hostOfferText(ByteSpan payload) {
    // The payload's kind isn't passed in, so each parser is tried in turn and the first that
    // accepts it decides the text.
    if (auto info = VXWakeInfo::parse(payload)) {
        std::string targets;
        for (const VXWakeTarget& t : info->targets) {
            targets +=
                fmt::format("{}{} {}", targets.empty() ? "" : ", ", t.interface, macText(t.mac));
            if (t.ipv4.size() == 4)
                targets += fmt::format(" {}.{}.{}.{}/{}", t.ipv4[0], t.ipv4[1], t.ipv4[2],
                                       t.ipv4[3], t.prefixLen);
        }
        return "💤 acordáveis no host: " + (targets.empty() ? std::string("nenhum") : targets) +
               " · acordar pela rede " + (info->wakeOnNetwork ? "ligado" : "desligado");
    }
    if (auto list = VXHostRouteList::parse(payload)) {
        std::string routes;
        for (const std::string& r : list->routes)
            routes += (routes.empty() ? "" : ", ") + r;
        return fmt::format("🧭 rotas do host: {} · porta {}", routes, list->port);
    }
    return std::nullopt;
}

std::string displaysText(const std::vector<VXDisplay>& displays) {
    std::string listed;
    // The separator depends on whether anything is listed yet, so the first display gets none.
    for (const VXDisplay& d : displays)
        listed += fmt::format("{}{} ({}, {}x{}){}", listed.empty() ? "" : ", ", d.name, d.id,
                              d.widthPx, d.heightPx, d.active ? " transmitindo" : "");
    return "🖥  telas: " + (listed.empty() ? std::string("nenhuma") : listed);
}

std::string inputRefusalText(VXInputAckStatus status) {
    // There is no default case, so compilers can warn when a new status lacks a text. The applied
    // status leaves the switch for the return below.
    switch (status) {
    case VXInputAckStatus::expired:
        return "não foi aplicado: chegou depois do prazo, ou nenhuma janela com o foco o leu a "
               "tempo";
    case VXInputAckStatus::denied:
        return "este aparelho não tem permissão de controlar o computador";
    case VXInputAckStatus::duplicate:
        return "o host já tinha recebido este evento";
    case VXInputAckStatus::applied:
        break;
    }
    return "aplicado";
}

bool retryable(ByteSpan errorPayload) {
    // The error's own reader leaves the flag out.
    auto message = ProtoMessage::parse(errorPayload);
    if (!message) return false;
    // The flag is field 3 inside the submessage in field 2. Both the result and the submessage in
    // it must be present before the flag is read; otherwise the error counts as not retryable.
    auto body = message->sub(2);
    return body && *body && (*body)->boolean(3);
}

} // namespace vx::device
