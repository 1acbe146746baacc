// What vx-device does with the host's accessibility snapshots and system gestures: prints each
// snapshot and keeps it in the device's semantic model, prints the gestures the host offers, and
// sends gestures, presses and focus requests on command, waiting for their replies.

#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "VXWire/records/VXSemanticSnapshot.h"
#include "device/Device.h"
#include "device/NumberText.h"

namespace vx::device {

namespace {

constexpr std::array<std::pair<VXSystemGesture, std::string_view>, 6> kGestureNames{{
    {VXSystemGesture::missionControl, "missionControl"},
    {VXSystemGesture::appWindows, "appWindows"},
    {VXSystemGesture::showDesktop, "showDesktop"},
    {VXSystemGesture::apps, "apps"},
    {VXSystemGesture::spaceLeft, "spaceLeft"},
    {VXSystemGesture::spaceRight, "spaceRight"},
}};

std::string stateText(uint32_t state) {
    std::string text;
    for (auto [bit, name] : {std::pair{VXSemanticElement::enabled, "enabled"},
                             std::pair{VXSemanticElement::focused, "focused"},
                             std::pair{VXSemanticElement::selected, "selected"}})
        if (state & bit) {
            if (!text.empty()) text += ',';
            text += name;
        }
    return text.empty() ? "-" : text;
}

} // namespace

std::string_view gestureName(VXSystemGesture gesture) {
    for (const auto& [g, name] : kGestureNames)
        if (g == gesture) return name;
    return "?";
}

std::optional<VXSystemGesture> gestureNamed(std::string_view name) {
    for (const auto& [g, n] : kGestureNames)
        if (n == name) return g;
    return std::nullopt;
}

std::optional<std::expected<InputCommand, std::string>>
InputCommand::parseSemantic(std::span<const std::string_view> w) {
    if (w.empty()) return std::nullopt;
    const std::string_view verb = w[0];
    InputCommand c;
    if (verb == "gesture") {
        const auto gesture = w.size() == 2 ? gestureNamed(w[1]) : std::nullopt;
        if (!gesture)
            return std::unexpected("gesture precisa de missionControl, appWindows, showDesktop, "
                                   "apps, spaceLeft ou spaceRight");
        c.kind = Kind::gesture;
        c.gesture = *gesture;
    } else if (verb == "press" || verb == "focus") {
        const auto element =
            w.size() >= 2 && w.size() <= 3 ? numberText<uint32_t>(w[1]) : std::nullopt;
        if (!element)
            return std::unexpected(std::string(verb) + " precisa do número do elemento e, se " +
                                   "quiser, da geração");
        c.kind = verb == "press" ? Kind::press : Kind::focus;
        c.element = *element;
        if (w.size() == 3) {
            c.generation = numberText<uint32_t>(w[2]);
            if (!c.generation) return std::unexpected("geração inválida: " + std::string(w[2]));
        }
    } else if (verb == "press-at") {
        const auto x = w.size() == 3 ? fractionText(w[1]) : std::nullopt;
        const auto y = w.size() == 3 ? fractionText(w[2]) : std::nullopt;
        if (!x || !y) return std::unexpected("press-at precisa de X e Y, de 0 a 1");
        c.kind = Kind::pressAt;
        c.x = *x;
        c.y = *y;
    } else {
        return std::nullopt;
    }
    return c;
}

bool Device::semanticMessage(const VXFrame& f) {
    if (auto snapshot = VXSemanticSnapshot::parse(f.payload)) {
        out_(fmt::format("🧭 semântica {}: {}", snapshot->generation,
                         counted(int64_t(snapshot->elements.size()), "elemento", "elementos")));
        for (const VXSemanticElement& e : snapshot->elements)
            out_(fmt::format("semantic {} {} {} {} {} {} {} {} {}", snapshot->generation, e.id,
                             e.role, stateText(e.state), e.rect.x, e.rect.y, e.rect.w, e.rect.h,
                             e.label));
        semantic_.received(std::move(*snapshot));
        return true;
    }
    if (auto gestures = parseAnnounce(f.payload)) {
        std::string names;
        for (VXSystemGesture g : *gestures)
            names += (names.empty() ? "" : ", ") + std::string(gestureName(g));
        out_("👆 gestos: " + (names.empty() ? std::string("nenhum") : names));
        return true;
    }
    return false;
}

void Device::executeSemantic(const InputCommand& c) {
    const uint64_t id = nextRequestID_++;
    Bytes request;
    std::string asked;
    if (c.kind == InputCommand::Kind::gesture) {
        request = vx::request(c.gesture, id);
        asked = "gesture " + std::string(gestureName(c.gesture));
    } else {
        const auto& held = semantic_.snapshot();
        VXSemanticAction action;
        action.kind = c.kind == InputCommand::Kind::focus ? VXSemanticAction::Kind::focus
                                                          : VXSemanticAction::Kind::press;
        action.generation = c.generation.value_or(held ? held->generation : 0);
        action.elementID = c.element;
        if (c.kind == InputCommand::Kind::pressAt) {
            const auto element = semantic_.element(c.x, c.y);
            if (!element) {
                // Nothing was asked of the host, and nothing was pressed.
                std::string refused =
                    fmt::format("press-at {} {}: nenhum elemento acionável ali", c.x, c.y);
                warn_("❌ " + refused);
                if (!refusal_) refusal_ = std::move(refused);
                return;
            }
            action.elementID = element->id;
        }
        request = action.rpcRequest(id);
        asked = fmt::format("{} {}", c.kind == InputCommand::Kind::focus ? "focus" : "press",
                            action.elementID);
    }
    awaitedReplies_.emplace(id, std::move(asked));
    link_->send(VXChannel::rpc, std::move(request), VXFrameFlags::protobuf);
}

void Device::replied(uint64_t requestID) {
    if (awaitedReplies_.erase(requestID)) checkDone();
}

} // namespace vx::device
