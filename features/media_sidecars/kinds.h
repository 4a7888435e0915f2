#pragma once
// The bridge kinds that annotate and analyse media files of the workspace (segments, chapters,
// review markers, subtitle shifts, transcript quotes, scene changes) and read what the video
// player stored (bookmarks, the A-B clip range).
#include "features/bridge/request.h"
#include "features/scene_detect/scene_detect.h"

#include <optional>
#include <string>

namespace corvane::bridge {
struct BridgeState;
}

namespace corvane::media_sidecars {

// One arm per kind, for the dispatcher and for tests.
bridge::BridgeResponse serve(const bridge::BridgeRequest& request, bridge::BridgeState& state,
                             const std::optional<std::string>& label);

// How the scene-detection arm runs ffmpeg; tests point it elsewhere.
void set_scene_options(scene_detect::Options options);

// Plugs the eight kinds into the bridge dispatcher; called once at start-up.
void register_kind_handlers();

}  // namespace corvane::media_sidecars
