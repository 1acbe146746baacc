#pragma once
// The capability strings a device lists in its capabilities request. The host turns a feature on
// only when its string is listed (and the device's grants allow it).

#include <array>
#include <string_view>

namespace vx::VXCapabilities {

inline constexpr std::string_view mediaDeltaV1 = "media.delta.v1";
inline constexpr std::string_view mediaRegionRefreshV1 = "media.region_refresh.v1";
inline constexpr std::string_view mediaTileCacheV1 = "media.tile_cache.v1";
inline constexpr std::string_view mediaCopyRectV1 = "media.copy_rect.v1";
inline constexpr std::string_view cursorOverlayV1 = "cursor.overlay.v1";
inline constexpr std::string_view mediaFocusV1 = "media.focus.v1";
inline constexpr std::string_view mediaAudioV1 = "media.audio.v1";
inline constexpr std::string_view semanticV1 = "semantic.v1";
inline constexpr std::string_view clipboardV1 = "clipboard.v1";
inline constexpr std::string_view filesV1 = "files.v1";
inline constexpr std::string_view wakeV1 = "wake.v1";
inline constexpr std::string_view routesV1 = "routes.v1";
inline constexpr std::string_view gesturesV1 = "gestures.v1";
inline constexpr std::string_view inputAckV2 = "input.ack.v2";
/// Session envelope on message transports; nothing on the host acts on it.
inline constexpr std::string_view sessionEnvelopeV1 = "session.envelope.v1";

inline constexpr std::array<std::string_view, 15> all{
    mediaDeltaV1,
    mediaRegionRefreshV1,
    mediaTileCacheV1,
    mediaCopyRectV1,
    cursorOverlayV1,
    mediaFocusV1,
    mediaAudioV1,
    semanticV1,
    clipboardV1,
    filesV1,
    wakeV1,
    routesV1,
    gesturesV1,
    inputAckV2,
    sessionEnvelopeV1,
};

} // namespace vx::VXCapabilities
