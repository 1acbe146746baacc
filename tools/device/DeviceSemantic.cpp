// What vx-device does with the host's accessibility snapshots and system gestures: prints each
// snapshot and keeps it in the device's semantic model, prints the gestures the host offers, and
// sends gestures, presses and focus requests on command, waiting for their replies.

#include <utility>

#include <fmt/format.h>

#include "VXWire/records/VXSemanticSnapshot.h"
#include "device/Device.h"
#include "device/NumberText.h"

namespace vx::device {

namespace {

// Joins the names of the set bits with commas in a fixed order, so enabled plus selected gives
// "enabled,selected". Bits outside these three are dropped, and "-" stands for none, which keeps
// the field present in the space-separated line.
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

// Tries the payload as a snapshot first, then as a gesture announcement; false means it parsed as
// neither. An announcement without gestures still counts as handled and prints "nenhum".
bool Device::semanticMessage(const VXFrame& f) {
    if (auto snapshot = VXSemanticSnapshot::parse(f.payload)) {
        out_(fmt::format("🧭 semântica {}: {}", snapshot->generation,
                         counted(int64_t(snapshot->elements.size()), "elemento", "elementos")));
        // The label goes last, so spaces inside it shift no other field.
        for (const VXSemanticElement& e : snapshot->elements)
            out_(fmt::format("semantic {} {} {} {} {} {} {} {} {}", snapshot->generation, e.id,
                             e.role, stateText(e.state), e.rect.x, e.rect.y, e.rect.w, e.rect.h,
                             e.label));
        // The move empties the local snapshot, so the printing has to come before it.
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

// Builds one request, records it as awaited under its id and sends it; replied() later clears that
// entry.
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
        // A generation given in the command wins. Otherwise the held snapshot's is used, so with
        // generation 7 held a plain press sends 7, and 0 goes out when no snapshot is held.
        action.generation = c.generation.value_or(held ? held->generation : 0);
        action.elementID = c.element;
        if (c.kind == InputCommand::Kind::pressAt) {
            const auto element = semantic_.element(c.x, c.y);
            if (!element) {
                // Nothing was asked of the host, and nothing was pressed.
                std::string refused =
                    fmt::format("press-at {} {}: nenhum elemento acionável ali", c.x, c.y);
                warn_("❌ " + refused);
                // Only the first refusal is kept. Returning here leaves no awaited entry, which no
                // answer would ever clear.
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
    // Erasing an id that is unknown, already answered or replaced by a newer display request
    // removes nothing, so such a reply does not trigger checkDone().
    if (awaitedReplies_.erase(requestID)) checkDone();
}

} // namespace vx::device
