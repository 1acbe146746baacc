#pragma once
// Device-side choice of the transport path that carries the session. The manager knows paths
// only by id and kind and performs nothing itself: every call returns the actions the owner must
// carry out on its path objects, and the owner reports back what the paths did. Moving to a
// better path goes in stages (input first, then control, then video) so that the most
// latency-sensitive channels leave the worse path first.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "VXProtocol/VXPathKind.h"
#include "VXWire/session/VXChannelPolicy.h"

namespace vx {

/// The stages of a migration, in the order they are moved.
enum class VXRouteStage : uint8_t {
    critical = 0,
    control = 1,
    video = 2,
};

constexpr uint8_t rawValue(VXRouteStage s) {
    return static_cast<uint8_t>(s);
}

/// The stage of a raw value; nothing outside 0...2.
constexpr std::optional<VXRouteStage> vxRouteStage(uint8_t raw) {
    if (raw > 2) return std::nullopt;
    return static_cast<VXRouteStage>(raw);
}

/// "critical", "control", "video".
std::string_view name(VXRouteStage s);

/// The logical channels a stage moves: critical input and pointer; control, feedback, agents and
/// diagnostics; video and bulk.
const std::set<VXLogicalChannel>& channels(VXRouteStage s);

/// What the owner must do on its paths.
struct VXRouteAction {
    enum class Kind : uint8_t {
        open,        ///< open `path` for the session with `epoch`
        switchStage, ///< move the channels of `stage` to `path`
        commit,      ///< `path` carries everything now; close `closePath` when present
        close,       ///< close `path`
    };

    Kind kind = Kind::open;
    uint32_t path = 0;
    uint32_t epoch = 0;                          ///< open and commit only
    VXRouteStage stage = VXRouteStage::critical; ///< switchStage only
    std::optional<uint32_t> closePath;           ///< commit only

    static VXRouteAction open(uint32_t path, uint32_t epoch) {
        return {Kind::open, path, epoch, VXRouteStage::critical, std::nullopt};
    }
    static VXRouteAction switchStage(VXRouteStage stage, uint32_t path) {
        return {Kind::switchStage, path, 0, stage, std::nullopt};
    }
    static VXRouteAction commit(uint32_t path, uint32_t epoch, std::optional<uint32_t> close) {
        return {Kind::commit, path, epoch, VXRouteStage::critical, close};
    }
    static VXRouteAction close(uint32_t path) {
        return {Kind::close, path, 0, VXRouteStage::critical, std::nullopt};
    }

    /// "open 2 epoch 1", "switch control 2", "commit 3 epoch 7 close 1", "close 4".
    std::string description() const;

    bool operator==(const VXRouteAction&) const = default;
};

class VXRouteManager {
public:
    struct Config {
        uint64_t openTimeoutUs = 3'000'000;
        uint64_t migrateTimeoutUs = 2'000'000;
        bool irohEnabled = false;
        bool webrtcEnabled = false;

        bool operator==(const Config&) const = default;
    };

    struct Stats {
        int64_t opens = 0;
        int64_t migrations = 0; ///< completed moves to another path
        int64_t aborted = 0;    ///< migrations given up
        int64_t failovers = 0;  ///< active path lost

        bool operator==(const Stats&) const = default;
    };

    /// Default configuration, epoch 0.
    VXRouteManager();
    VXRouteManager(Config config, uint32_t epoch) : config_(config), epoch_(epoch) {}

    const Config& config() const { return config_; }
    std::optional<uint32_t> active() const { return active_; }
    /// The epoch of the last path opened.
    uint32_t epoch() const { return epoch_; }
    const Stats& stats() const { return stats_; }
    /// The target of the running migration, if any.
    std::optional<uint32_t> migratingTo() const;

    /// Registers an idle path. A path with that id is replaced only while it is idle or failed.
    void add(uint32_t path, VXPathKind kind);
    std::optional<VXPathKind> kind(uint32_t path) const;

    /// Opens that path at once, when nothing is active, nothing migrates or opens, and the path
    /// is idle and of an allowed kind.
    std::optional<VXRouteAction> openNow(uint32_t path, uint64_t nowUs);

    /// Open and migration timeouts; opens the best path when nothing is active, or a better one
    /// than the active path.
    std::vector<VXRouteAction> tick(uint64_t nowUs);
    /// The path is open.
    std::vector<VXRouteAction> up(uint32_t path, uint64_t nowUs);
    /// The owner finished moving the current stage to the migration target.
    std::vector<VXRouteAction> progress(uint32_t path, uint64_t nowUs);
    /// The path failed or was closed by the peer.
    std::vector<VXRouteAction> failed(uint32_t path, uint64_t nowUs);

    /// Failed paths become candidates again.
    void networkChanged();

private:
    enum class State : uint8_t { opening, idle, up, failed };

    struct Path {
        VXPathKind kind = VXPathKind::lan;
        State state = State::idle;
        uint64_t sinceUs = 0; ///< when it started opening
        uint32_t epoch = 0;   ///< the epoch it was last opened with
    };

    struct Migration {
        uint32_t to = 0;
        std::optional<VXRouteStage> stage; ///< nothing while the target is still opening
        uint64_t startedUs = 0;
    };

    bool allowed(VXPathKind kind) const;
    bool anyOpening() const;
    std::optional<uint32_t> bestIdle() const;
    VXRouteAction openPath(uint32_t id, Path& path, uint64_t nowUs);
    void abortMigration(std::vector<VXRouteAction>& out);

    Config config_;
    std::map<uint32_t, Path> paths_;
    std::optional<uint32_t> active_;
    std::optional<Migration> migration_;
    uint32_t epoch_ = 0;
    Stats stats_;
};

} // namespace vx
