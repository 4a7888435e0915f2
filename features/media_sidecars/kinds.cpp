/*
 * Answers bridge requests about media files. register_kind_handlers installs serve for eight
 * request kinds, and serve sends the two player kinds to player_sidecar and everything else to
 * media_sidecar_with_scope. The latter confines the path first, then runs one operation and turns
 * its Result into a response through answer. The only state kept here is the scene-detection
 * options, shared between set_scene_options and the detection arm under a mutex.
 */
#include "features/media_sidecars/kinds.h"

#include "core/json_strict.h"
#include "features/bridge/dispatch.h"
#include "features/bridge/state.h"
#include "features/confine/confine.h"
#include "features/media_sidecars/media_sidecars.h"
#include "features/sidecars/sidecars.h"

#include <mutex>

namespace corvane::media_sidecars {

namespace {

using bridge::BridgeRequest;
using bridge::BridgeResponse;
using bridge::RequestKind;
using Label = std::optional<std::string>;

// Guards the static inside scene_options(). That function hands out a bare reference and takes no
// lock, so a caller must hold this mutex for as long as it reads or assigns through it.
std::mutex g_scene_mutex;
scene_detect::Options& scene_options() {
    static scene_detect::Options options;
    return options;
}

// Keeps "not given" apart from an empty string, so that an omitted label or note can be stored as
// null.
std::optional<std::string> optional_text(const BridgeRequest& request, std::string_view key) {
    if (const auto* value = request.get<std::string>(key)) return *value;
    return std::nullopt;
}

// Dereferences the lookup without a test, so it is meant for keys that a request of the given kind
// must carry as a double.
double number(const BridgeRequest& request, std::string_view key) { return *request.get<double>(key); }

BridgeResponse answer(Result<json> result) {
    if (!result) return BridgeResponse::err(std::move(result).error());
    return BridgeResponse::ok_with(std::move(*result));
}

// The media operations: the path passes the guard, the operation gets the resolved path.
BridgeResponse media_sidecar_with_scope(const BridgeRequest& request, bridge::BridgeState& state) {
    // Scene detection alone needs the app handle. It is fetched before the path is examined, so a
    // missing handle is reported ahead of a bad path, and the other kinds work without one.
    std::optional<AppHandle> app;
    if (request.kind() == RequestKind::VideoSceneDetect) {
        app = state.app();
        if (!app) return BridgeResponse::err("internal: app handle not initialised");
    }
    auto path = confine::confine_path(state, *request.get<std::string>("file_path"));
    if (!path) return BridgeResponse::err(path.error());

    switch (request.kind()) {
        case RequestKind::AudioSegmentCreate:
            return answer(audio_segment_create(*path, optional_text(request, "label"), optional_text(request, "reason"),
                                               number(request, "start_sec"), number(request, "end_sec")));
        case RequestKind::VideoChapterCreate:
            return answer(video_chapter_create(*path, *request.get<std::string>("title"), optional_text(request, "summary"),
                                               number(request, "start_sec"), number(request, "end_sec")));
        case RequestKind::VideoReviewMarkerAdd:
            return answer(video_review_marker_add(*path, number(request, "t_sec"), optional_text(request, "label"),
                                                  optional_text(request, "note"), optional_text(request, "marker_kind")));
        case RequestKind::VideoSubtitleAlign:
            return answer(video_subtitle_align(*path, number(request, "offset_sec")));
        case RequestKind::AudioQuoteExtract:
            return answer(audio_quote_extract(*path, *request.get<std::string>("query"),
                                              *request.get<std::uint64_t>("limit")));
        case RequestKind::VideoSceneDetect: {
            scene_detect::Options options;
            {
                // The options are copied under the lock, which is released before detection
                // starts. A long run therefore does not block set_scene_options and keeps the
                // settings it began with.
                std::lock_guard lock(g_scene_mutex);
                options = scene_options();
            }
            return answer(scene_detect::video_scene_detect(*app, *path, *request.get<std::uint64_t>("limit"),
                                                           number(request, "threshold"), options));
        }
        // serve routes every kind but the player's two here, so a kind without a case above ends
        // as an error carrying its name.
        default:
            return BridgeResponse::err(fmt::format("{}: not available in this build", request.name()));
    }
}

// The player's own sidecars of a video: its bookmarks, or its A-B clip range.
BridgeResponse player_sidecar(const BridgeRequest& request, bridge::BridgeState& state, const Label& label) {
    const bool clips = request.kind() == RequestKind::VideoClipRange;
    std::string path;
    // A path in the request wins; the active video for `label` is looked up only when none was
    // given.
    if (const auto* given = request.get<std::string>("path")) {
        // An agent's path is held to the workspace like every other agent path.
        auto resolved = confine::confine_path(state, *given);
        if (!resolved) return BridgeResponse::err(resolved.error());
        path = confine::path_text(*resolved);
    } else if (auto video = state.video.lookup(label)) {
        path = video->path;
    } else {
        return BridgeResponse::err("no path supplied and no active video tab");
    }

    auto text = sidecars::read_sidecar_stem(path, clips ? sidecars::Kind::clips : sidecars::Kind::bookmarks,
                                            clips ? ".clips.json" : ".bookmarks.json");
    if (!text) return BridgeResponse::err(fmt::format("read sidecar: {}", text.error()));
    // Empty text, or text that does not parse, leaves this empty array in place and the request
    // still succeeds. Only a failed read is an error.
    json value = json::array();
    if (!text->empty())
        if (auto parsed = parse_strict(*text)) value = std::move(*parsed);
    if (clips) {
        // Clips may be stored bare or wrapped: {"items": [a, b]} is answered as [a, b], while an
        // object without "items" is passed on whole. The inner value is copied before `value` is
        // overwritten, because json assignment takes its argument by value.
        if (value.is_object())
            if (auto items = value.find("items"); items != value.end()) value = *items;
        return BridgeResponse::ok_with(json{{"clips", std::move(value)}, {"path", path}});
    }
    return BridgeResponse::ok_with(json{{"bookmarks", std::move(value)}, {"path", path}});
}

}  // namespace

// `label` matters to the player kinds alone, as the fallback when no path is given.
BridgeResponse serve(const BridgeRequest& request, bridge::BridgeState& state, const Label& label) {
    switch (request.kind()) {
        case RequestKind::VideoBookmarks:
        case RequestKind::VideoClipRange:
            return player_sidecar(request, state, label);
        default:
            return media_sidecar_with_scope(request, state);
    }
}

// Affects detections that copy the options afterwards; one already running is not changed.
void set_scene_options(scene_detect::Options options) {
    std::lock_guard lock(g_scene_mutex);
    scene_options() = std::move(options);
}

// A new kind needs an entry here as well as a case in the function that serves it.
void register_kind_handlers() {
    for (auto kind : {RequestKind::AudioSegmentCreate, RequestKind::VideoChapterCreate, RequestKind::VideoReviewMarkerAdd,
                      RequestKind::VideoSubtitleAlign, RequestKind::AudioQuoteExtract, RequestKind::VideoSceneDetect,
                      RequestKind::VideoBookmarks, RequestKind::VideoClipRange})
        bridge::set_kind_handler(kind, serve);
}

}  // namespace corvane::media_sidecars
