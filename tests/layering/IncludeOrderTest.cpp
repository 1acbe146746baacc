// The modules depend on each other in one order: base < platform < VXWire < VXProtocol, VXMedia
// < VXLink < VXHostKit < apps, and the daemon's parts in theirs: console < video, modes, cli <
// layers < daemon < main.cpp. Every module compiles against the same include root, so the
// compiler cannot refuse an include against that order; this check reads the #include lines of
// src/ and apps/ and does.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace vx {
namespace {

namespace fs = std::filesystem;

struct Layer {
    std::string prefix; // the first path component below src/ (or "apps")
    int rank;
};

// Modules of one rank are siblings: neither may include the other.
const std::vector<Layer> kLayers = {
    {"base", 0},    {"platform", 1}, {"VXWire", 2},    {"VXProtocol", 3},
    {"VXMedia", 3}, {"VXLink", 4},   {"VXHostKit", 5}, {"apps", 6},
};

std::optional<Layer> layerOf(const std::string& path) {
    const std::string first = path.substr(0, path.find('/'));
    for (const Layer& layer : kLayers)
        if (layer.prefix == first) return layer;
    return std::nullopt;
}

// A program whose code is filed in sub-folders, one per part, in the same kind of order; the
// files at its root (main.cpp) stand above every part.
struct Program {
    std::string root; // "apps/vx-host-proto/"
    std::vector<Layer> parts;
};

const std::vector<Program> kPrograms = {
    {"apps/vx-host-proto/",
     {{"console", 0}, {"video", 1}, {"modes", 1}, {"cli", 1}, {"layers", 2}, {"daemon", 3}}},
};

constexpr int kProgramRoot = 1000;

// Why `from` may not include `included` when both are files of `program`; nothing when it may.
std::optional<std::string> partViolation(const Program& program, const std::string& from,
                                         const std::string& included) {
    // The part of a file below the program's root: its sub-folder, or the root itself.
    auto partOf = [&program](const std::string& path) -> std::optional<Layer> {
        const std::string rest = path.substr(program.root.size());
        const size_t slash = rest.find('/');
        if (slash == std::string::npos) return Layer{"the program's root", kProgramRoot};
        const std::string first = rest.substr(0, slash);
        for (const Layer& part : program.parts)
            if (part.prefix == first) return part;
        return std::nullopt;
    };
    auto mine = partOf(from);
    auto theirs = partOf(included);
    if (!mine || !theirs) {
        const std::string& stray = !mine ? from : included;
        return from + " includes \"" + included + "\" (" + stray + " is in none of " +
               program.root + "'s parts)";
    }
    if (mine->prefix == theirs->prefix || theirs->rank < mine->rank) return std::nullopt;
    return from + " includes \"" + included + "\" (" + theirs->prefix + " is not below " +
           mine->prefix + ")";
}

// Why `from` (a file's path from the root, "src/VXLink/VXQuicServer.cpp") may not include
// `included` (as written: "VXHostKit/streaming/ScreenCapturer.h"); nothing when it may.
std::optional<std::string> violation(const std::string& from, const std::string& included) {
    const std::string own = from.starts_with("src/") ? from.substr(4) : from;
    for (const Program& program : kPrograms)
        if (own.starts_with(program.root) && included.starts_with(program.root))
            return partViolation(program, own, included);
    auto mine = layerOf(own);
    auto theirs = layerOf(included);
    if (!mine || !theirs || mine->prefix == theirs->prefix) return std::nullopt;
    if (theirs->rank < mine->rank) return std::nullopt;
    return from + " includes \"" + included + "\" (" + theirs->prefix + " is not below " +
           mine->prefix + ")";
}

// The path of `#include "..."` on this line; nothing for any other line.
std::optional<std::string> quotedInclude(const std::string& line) {
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] != '#') return std::nullopt;
    i = line.find_first_not_of(" \t", i + 1);
    if (i == std::string::npos || line.compare(i, 7, "include") != 0) return std::nullopt;
    i = line.find_first_not_of(" \t", i + 7);
    if (i == std::string::npos || line[i] != '"') return std::nullopt;
    const size_t end = line.find('"', i + 1);
    if (end == std::string::npos) return std::nullopt;
    return line.substr(i + 1, end - i - 1);
}

std::vector<std::string> violationsIn(const fs::path& root) {
    std::vector<std::string> found;
    for (const char* top : {"src", "apps"}) {
        if (!fs::exists(root / top)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(root / top)) {
            const auto ext = entry.path().extension();
            if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
            const std::string from = fs::relative(entry.path(), root).generic_string();
            std::ifstream in(entry.path());
            std::string line;
            while (std::getline(in, line)) {
                if (auto included = quotedInclude(line))
                    if (auto why = violation(from, *included)) found.push_back(*why);
            }
        }
    }
    return found;
}

TEST(IncludeOrder, NoModuleIncludesOneAboveOrBesideIt) {
    const auto found = violationsIn(VX_SOURCE_DIR);
    std::string list;
    for (const auto& v : found)
        list += v + "\n";
    EXPECT_TRUE(found.empty()) << list;
}

// The check itself: what it must catch and what it must let through.
TEST(IncludeOrder, TheRuleCatchesUpwardAndSiblingIncludes) {
    struct Case {
        const char* from;
        const char* included;
        bool refused;
    } cases[] = {
        {"src/base/Bytes.h", "platform/crypto/Random.h", true},
        {"src/platform/quic/QuicTls.cpp", "VXLink/VXQuic.h", true},
        {"src/VXWire/frame/VXFrame.cpp", "VXProtocol/VXRouteManager.h", true},
        {"src/VXProtocol/VXRouteManager.h", "VXMedia/Any.h", true},
        {"src/VXLink/VXQuicServer.cpp", "VXHostKit/streaming/ScreenCapturer.h", true},
        {"src/VXHostKit/access/DeviceRegistry.cpp", "apps/vx-host-proto/Main.h", true},
        {"src/VXLink/VXQuicServer.cpp", "platform/quic/QuicFlow.h", false},
        {"src/VXHostKit/streaming/A.cpp", "VXHostKit/access/B.h", false},
        {"apps/vx-host-proto/main.cpp", "VXHostKit/services/ControlServer.h", false},
        {"src/VXLink/VXQuic.h", "VXWire/frame/VXFrame.h", false},
        {"src/base/Bytes.h", "asio/io_context.hpp", false},
        // The daemon's parts.
        {"apps/vx-host-proto/video/VideoPipeline.cpp",
         "apps/vx-host-proto/layers/RefinementLayer.h", true},
        {"apps/vx-host-proto/video/KeyframeControl.h", "apps/vx-host-proto/daemon/HostDaemon.h",
         true},
        {"apps/vx-host-proto/modes/ThermalMode.cpp", "apps/vx-host-proto/video/VideoPipeline.h",
         true},
        {"apps/vx-host-proto/cli/ControlCLI.cpp", "apps/vx-host-proto/modes/FeatureMode.h", true},
        {"apps/vx-host-proto/console/Console.cpp", "apps/vx-host-proto/cli/ControlCLI.h", true},
        {"apps/vx-host-proto/daemon/HostDaemon.cpp", "apps/vx-host-proto/Main.h", true},
        {"apps/vx-host-proto/daemon/HostDaemon.cpp", "apps/vx-host-proto/extras/Extra.h", true},
        {"apps/vx-host-proto/daemon/MessageDispatch.h", "apps/vx-host-proto/layers/FocusLayer.h",
         false},
        {"apps/vx-host-proto/layers/RefinementLayer.h", "apps/vx-host-proto/video/VideoPipeline.h",
         false},
        {"apps/vx-host-proto/video/VideoPipelineDelta.cpp",
         "apps/vx-host-proto/video/ScrollCopyLayer.h", false},
        {"apps/vx-host-proto/cli/ControlCLI.cpp", "apps/vx-host-proto/console/Console.h", false},
        {"apps/vx-host-proto/main.cpp", "apps/vx-host-proto/daemon/HostDaemon.h", false},
        {"apps/vx-host-proto/daemon/DeviceSession.cpp", "VXHostKit/streaming/HostDisplays.h",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.included);
        EXPECT_EQ(violation(c.from, c.included).has_value(), c.refused);
    }
}

} // namespace
} // namespace vx
