/*
 * Keeps a small state machine for each path and turns clock ticks and path reports into lists of
 * actions. A path goes from idle to opening in openPath, then to up or failed, and keeps its epoch
 * so that the later commit names the one it was opened with. With no active path, the first one up
 * is committed at once; otherwise the session moves stage by stage, with progress releasing the
 * next stage. Timeouts are checked only in tick, which failed also calls to look for a replacement
 * without waiting.
 */
#include "VXProtocol/VXRouteManager.h"

namespace vx {

namespace {

// A time at or before the start counts as 0; the unsigned subtraction would otherwise wrap to a
// huge age and trip a timeout at once.
uint64_t elapsed(uint64_t nowUs, uint64_t sinceUs) {
    return nowUs > sinceUs ? nowUs - sinceUs : 0;
}

} // namespace

std::string_view name(VXRouteStage s) {
    switch (s) {
    case VXRouteStage::critical:
        return "critical";
    case VXRouteStage::control:
        return "control";
    case VXRouteStage::video:
        return "video";
    }
    return "?";
}

// The sets are function statics, so the returned reference stays valid after the call. A value
// outside the three stages gets the video set.
const std::set<VXLogicalChannel>& channels(VXRouteStage s) {
    using C = VXLogicalChannel;
    static const std::set<C> critical{C::inputCritical, C::pointer};
    static const std::set<C> control{C::control, C::feedback, C::agents, C::diagnostics};
    static const std::set<C> video{C::video, C::bulk};
    switch (s) {
    case VXRouteStage::critical:
        return critical;
    case VXRouteStage::control:
        return control;
    case VXRouteStage::video:
        break;
    }
    return video;
}

std::string VXRouteAction::description() const {
    std::string text;
    switch (kind) {
    case Kind::open:
        text = "open " + std::to_string(path) + " epoch " + std::to_string(epoch);
        break;
    case Kind::switchStage:
        text = "switch ";
        text += name(stage);
        text += ' ';
        text += std::to_string(path);
        break;
    case Kind::commit:
        text = "commit " + std::to_string(path) + " epoch " + std::to_string(epoch);
        if (closePath) text += " close " + std::to_string(*closePath);
        break;
    case Kind::close:
        text = "close " + std::to_string(path);
        break;
    }
    return text;
}

VXRouteManager::VXRouteManager() : VXRouteManager(Config{}, 0) {}

std::optional<uint32_t> VXRouteManager::migratingTo() const {
    if (!migration_) return std::nullopt;
    return migration_->to;
}

void VXRouteManager::add(uint32_t path, VXPathKind kind) {
    auto it = paths_.find(path);
    // Replacing an opening or up path would lose the epoch and start time that tick and up rely
    // on. Adding a failed id again makes it a candidate without waiting for networkChanged.
    if (it != paths_.end() && it->second.state != State::idle &&
        it->second.state != State::failed) {
        return;
    }
    paths_[path] = Path{kind, State::idle, 0, 0};
}

std::optional<VXPathKind> VXRouteManager::kind(uint32_t path) const {
    auto it = paths_.find(path);
    if (it == paths_.end()) return std::nullopt;
    return it->second.kind;
}

bool VXRouteManager::allowed(VXPathKind kind) const {
    switch (kind) {
    case VXPathKind::iroh:
        return config_.irohEnabled;
    case VXPathKind::webrtc:
        return config_.webrtcEnabled;
    default:
        return true;
    }
}

bool VXRouteManager::anyOpening() const {
    for (const auto& [id, path] : paths_) {
        if (path.state == State::opening) return true;
    }
    return false;
}

std::optional<uint32_t> VXRouteManager::bestIdle() const {
    std::optional<uint32_t> best;
    VXPathKind bestKind = VXPathKind::lan;
    // Ascending ids, so the first of equally preferred kinds wins.
    for (const auto& [id, path] : paths_) {
        if (path.state != State::idle || !allowed(path.kind)) continue;
        // A smaller VXPathKind value is preferred, and the strict comparison keeps the earlier id
        // on a tie: of ids 2 and 5 with the same kind, 2 is chosen.
        if (!best || path.kind < bestKind) {
            best = id;
            bestKind = path.kind;
        }
    }
    return best;
}

VXRouteAction VXRouteManager::openPath(uint32_t id, Path& path, uint64_t nowUs) {
    // Raised before use, so a manager built with epoch 0 opens its first path with epoch 1.
    ++epoch_;
    path.state = State::opening;
    path.sinceUs = nowUs;
    path.epoch = epoch_;
    ++stats_.opens;
    return VXRouteAction::open(id, epoch_);
}

void VXRouteManager::abortMigration(std::vector<VXRouteAction>& out) {
    // Needs a running migration, and works on a copy because the reset ends the original. The
    // target becomes failed, so bestIdle passes over it until networkChanged or add. Closing it is
    // left to the caller: tick does so, while failed deals with a path that is already gone.
    const Migration m = *migration_;
    migration_.reset();
    paths_[m.to].state = State::failed;
    ++stats_.aborted;
    // Stages already moved would otherwise stay on a path that is going away, and the owner
    // would keep sending input into it: hand them back to the active path, in stage order.
    if (m.stage && active_) {
        // The recorded stage is the last one announced and is included: at control, raw values 0
        // and 1 are handed back.
        for (uint8_t s = 0; s <= rawValue(*m.stage); ++s) {
            out.push_back(VXRouteAction::switchStage(static_cast<VXRouteStage>(s), *active_));
        }
    }
}

std::optional<VXRouteAction> VXRouteManager::openNow(uint32_t id, uint64_t nowUs) {
    if (active_ || migration_ || anyOpening()) return std::nullopt;
    auto it = paths_.find(id);
    if (it == paths_.end() || it->second.state != State::idle || !allowed(it->second.kind)) {
        return std::nullopt;
    }
    return openPath(id, it->second, nowUs);
}

std::vector<VXRouteAction> VXRouteManager::tick(uint64_t nowUs) {
    std::vector<VXRouteAction> out;

    // Stalled paths expire first, so that the search below can open a replacement in the same
    // tick. The migration target is skipped because the migration timeout covers it.
    for (auto& [id, path] : paths_) {
        if (path.state != State::opening) continue;
        if (migration_ && migration_->to == id) continue;
        if (elapsed(nowUs, path.sinceUs) >= config_.openTimeoutUs) {
            path.state = State::failed;
            out.push_back(VXRouteAction::close(id));
        }
    }

    if (!migration_ && !anyOpening()) {
        if (auto best = bestIdle()) {
            Path& candidate = paths_[*best];
            if (!active_) {
                out.push_back(openPath(*best, candidate, nowUs));
            } else if (candidate.kind < paths_[*active_].kind) {
                // The active path keeps the session while the target opens. Only a strictly better
                // kind gets here, so two paths of the same kind do not trade places.
                out.push_back(openPath(*best, candidate, nowUs));
                migration_ = Migration{*best, std::nullopt, nowUs};
            }
        }
    }

    // The limit runs from the start of opening through the last stage, not per stage. The search
    // above has already run, so another target is tried on a later tick.
    if (migration_ && elapsed(nowUs, migration_->startedUs) >= config_.migrateTimeoutUs) {
        const uint32_t target = migration_->to;
        abortMigration(out);
        out.push_back(VXRouteAction::close(target));
    }
    return out;
}

std::vector<VXRouteAction> VXRouteManager::up(uint32_t id, uint64_t /*nowUs*/) {
    auto it = paths_.find(id);
    // A report that arrives after the open timed out finds the path failed and is ignored.
    if (it == paths_.end() || it->second.state != State::opening) return {};
    Path& path = it->second;
    path.state = State::up;
    if (!active_) {
        active_ = id;
        return {VXRouteAction::commit(id, path.epoch, std::nullopt)};
    }
    if (migration_ && migration_->to == id && !migration_->stage) {
        migration_->stage = VXRouteStage::critical;
        return {VXRouteAction::switchStage(VXRouteStage::critical, id)};
    }
    return {};
}

std::vector<VXRouteAction> VXRouteManager::progress(uint32_t id, uint64_t /*nowUs*/) {
    if (!migration_ || migration_->to != id || !migration_->stage) return {};
    // Each report confirms the stage recorded here: critical done releases control, control done
    // releases video, and video done leads to the commit below.
    switch (*migration_->stage) {
    case VXRouteStage::critical:
        migration_->stage = VXRouteStage::control;
        return {VXRouteAction::switchStage(VXRouteStage::control, id)};
    case VXRouteStage::control:
        migration_->stage = VXRouteStage::video;
        return {VXRouteAction::switchStage(VXRouteStage::video, id)};
    case VXRouteStage::video:
        break;
    }
    const std::optional<uint32_t> old = active_ != id ? active_ : std::nullopt;
    migration_.reset();
    active_ = id;
    ++stats_.migrations;
    // Back to idle, the replaced path can be opened again should the new one be lost.
    if (old) paths_[*old].state = State::idle;
    return {VXRouteAction::commit(id, paths_[id].epoch, old)};
}

std::vector<VXRouteAction> VXRouteManager::failed(uint32_t id, uint64_t nowUs) {
    auto it = paths_.find(id);
    if (it == paths_.end()) return {};
    it->second.state = State::failed;

    if (migration_ && migration_->to == id) {
        std::vector<VXRouteAction> out;
        abortMigration(out);
        return out;
    }
    if (active_ == id) {
        active_.reset();
        ++stats_.failovers;
        if (migration_ && migration_->stage) {
            // The target already carries part of the session: finish onto it rather than start
            // over on a path that is not even open.
            const uint32_t target = migration_->to;
            migration_.reset();
            active_ = target;
            ++stats_.migrations;
            return {VXRouteAction::commit(target, paths_[target].epoch, std::nullopt)};
        }
        // A target that is still opening keeps that state and now counts as an ordinary opening
        // path: unless its open time has run out, tick opens nothing beside it, and up commits it
        // directly.
        migration_.reset();
        return tick(nowUs);
    }
    // Losing a spare path changes nothing while another is active; with none active, the next
    // candidate is tried at once.
    if (active_) return {};
    return tick(nowUs);
}

void VXRouteManager::networkChanged() {
    // Only states change here; a later tick or openNow does the opening.
    for (auto& [id, path] : paths_) {
        if (path.state == State::failed) path.state = State::idle;
    }
}

} // namespace vx
