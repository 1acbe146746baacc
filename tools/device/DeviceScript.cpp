// How vx-device carries out its commands: the --do script in order once the first picture is
// shown (a wait holds the script, a file or clipboard command holds it until the host answered),
// and single commands given in code beside it. Requests whose answer the run waits for are
// remembered with what they asked, for the refusal or the timeout that names them.

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "VXWire/frame/VXRpcRequest.h"
#include "VXWire/records/VXWake.h"
#include "device/Device.h"
#include "device/HostMessageText.h"

namespace vx::device {

void Device::selectDisplay(uint32_t displayID) {
    const uint64_t id = nextRequestID_++;
    // A newer request replaces the one still waiting: only the last display asked for counts.
    if (displayAsked_) awaitedReplies_.erase(displayAsked_->first);
    displayAsked_ = {id, displayID};
    awaitedReplies_.emplace(id, fmt::format("display {}", displayID));
    link_->send(VXChannel::rpc, VXRpc::selectDisplay(id, displayID), VXFrameFlags::protobuf);
}

void Device::displayListed(uint64_t requestID, const std::vector<VXDisplay>& displays) {
    if (!displayAsked_) return;
    const uint64_t asked = displayAsked_->first;
    const uint32_t displayID = displayAsked_->second;
    const bool streamed = std::any_of(displays.begin(), displays.end(), [&](const VXDisplay& d) {
        return d.active && d.id == displayID;
    });
    // The host switches without answering and lists its displays once the new one streams; it
    // answers the request itself with the list when it stays where it is: the display asked for
    // already streams, or is not among its displays.
    if (!streamed && requestID != asked) return;
    if (!streamed) {
        std::string refused = fmt::format("display {} recusado pelo host: não há tela {} ligada",
                                          displayID, displayID);
        out_("❌ " + refused);
        if (!refusal_) refusal_ = std::move(refused);
    }
    displayAsked_.reset();
    replied(asked);
}

void Device::runCommands() {
    while (!finished_ && !scriptOnTransfer_ && nextCommand_ < commands_.size()) {
        const InputCommand& c = commands_[nextCommand_++];
        if (c.kind == InputCommand::Kind::transfer) {
            scriptOnTransfer_ = true;
            transfers_->start(c.transfer, nextRequestID_++);
            return;
        }
        if (c.kind == InputCommand::Kind::wait) {
            waiting_ = true;
            waitTimer_ = queue_.after(std::chrono::milliseconds(c.waitMs), [this] {
                waiting_ = false;
                runCommands();
                checkDone();
            });
            return;
        }
        execute(c);
    }
}

void Device::transferDone(std::optional<std::string> failure) {
    if (failure) return finish(false, std::move(*failure));
    if (!scriptOnTransfer_) return checkDone();
    // Later, so that the next command does not start inside the handling of this one's answer.
    queue_.async([this] {
        scriptOnTransfer_ = false;
        if (finished_) return;
        runCommands();
        checkDone();
    });
}

DeviceTransfers::Stats Device::transferStats() {
    return queue_.sync([this] { return transfers_->stats(); });
}

void Device::command(InputCommand c) {
    queue_.async([this, c = std::move(c)] {
        if (!finished_ && connected_ && c.kind != InputCommand::Kind::wait) execute(c);
    });
}

void Device::execute(const InputCommand& c) {
    switch (c.kind) {
    case InputCommand::Kind::move:
        input_.moveTo(c.x, c.y);
        break;
    case InputCommand::Kind::moveBy:
        input_.moveBy(c.dx, c.dy);
        break;
    case InputCommand::Kind::display:
        selectDisplay(c.displayID);
        break;
    case InputCommand::Kind::tap:
        input_.tap(c.x, c.y, c.line.empty() ? fmt::format("tap {} {}", c.x, c.y) : c.line);
        break;
    case InputCommand::Kind::key:
        input_.key(c.hidUsage, c.modifiers,
                   c.line.empty() ? fmt::format("key {}", c.hidUsage) : c.line);
        break;
    case InputCommand::Kind::text:
        input_.text(c.text, c.line.empty() ? "text " + c.text : c.line);
        break;
    case InputCommand::Kind::announce:
        announce(c.capabilities);
        break;
    case InputCommand::Kind::report:
        link_->send(VXChannel::rpc, Bytes(c.text.begin(), c.text.end()), 0);
        break;
    case InputCommand::Kind::wake: {
        // The run waits for the host's answer: whether the packet went out, or why not.
        const uint64_t id = nextRequestID_++;
        awaitedReplies_.emplace(id, "wake " + macText(c.mac));
        link_->send(VXChannel::rpc, VXWake::relayRequest(id, c.mac), VXFrameFlags::protobuf);
        break;
    }
    case InputCommand::Kind::hint:
        sendFocusHint(c.reason, VXUnitRect::fromFractions(c.x, c.y, c.w, c.h));
        break;
    case InputCommand::Kind::transfer:
        transfers_->start(c.transfer, nextRequestID_++);
        break;
    case InputCommand::Kind::gesture:
    case InputCommand::Kind::press:
    case InputCommand::Kind::focus:
    case InputCommand::Kind::pressAt:
        executeSemantic(c);
        break;
    case InputCommand::Kind::wait:
        break;
    }
}

} // namespace vx::device
