/*
 * Answers four bridge requests about the video open in a window. Three of them only read what the
 * bridge state holds for a label, the video facts or the last still, and turn an absent entry into
 * an error text. The seek reads no stored video: it checks the time, takes a tick and emits an
 * event, so its answer says that the move was queued, not that it happened. The registration at
 * the end ties each function to its request kind.
 */
#include "features/bridge/dispatch.h"
#include "features/bridge/state.h"
#include "features/video_tab/video_tab.h"

#include <atomic>
#include <cmath>

namespace corvane::video_tab {
namespace {

using bridge::BridgeRequest;
using bridge::BridgeResponse;
using bridge::BridgeState;
using bridge::RequestKind;
using Label = std::optional<std::string>;

// Strictly increasing per seek that passed the time check, so the front-end can tell seeks apart.
std::atomic<std::uint64_t> g_seek_tick{0};

constexpr std::string_view no_video = "no active video tab";

BridgeResponse video_info(BridgeState& state, const Label& label) {
    auto video = state.video.lookup(label);
    if (!video) return BridgeResponse::err(std::string(no_video));
    return BridgeResponse::ok_with(json{{"path", video->path},
                                        {"duration", video->duration},
                                        {"width", video->width},
                                        {"height", video->height},
                                        {"mime", video->mime},
                                        {"current_time", video->current_time},
                                        {"has_subtitles", !video->subtitle_langs.empty()},
                                        {"subtitle_langs", video->subtitle_langs}});
}

// Uses the same lookup as video_info but puts the unit in the keys: current_time_seconds here is
// the value video_info sends as current_time.
BridgeResponse video_position(BridgeState& state, const Label& label) {
    auto video = state.video.lookup(label);
    if (!video) return BridgeResponse::err(std::string(no_video));
    return BridgeResponse::ok_with(json{{"path", video->path},
                                        {"current_time_seconds", video->current_time},
                                        {"duration_seconds", video->duration}});
}

// The hints at_seconds and max_width are accepted and not used: the answer is always the frame the
// front-end drew last (an agent that needs another frame seeks first).
BridgeResponse video_thumbnail(BridgeState& state, const Label& label) {
    // Stills are kept apart from the video facts, so this can fail for a label that video_info
    // answers; hence the different error text.
    auto thumb = state.video_thumb.lookup(label);
    if (!thumb) return BridgeResponse::err("no thumbnail captured yet (pause / seek the video to refresh)");
    return BridgeResponse::ok_with(json{{"png_base64", thumb->png_base64},
                                        {"width", thumb->width},
                                        {"height", thumb->height},
                                        {"captured_at", thumb->captured_at}});
}

BridgeResponse video_seek(const BridgeRequest& request, BridgeState& state, const Label& label) {
    double t = *request.get<double>("t");
    // A NaN compares false with 0, so t < 0 alone would let it through. Zero is accepted; there is
    // no upper check against the duration.
    if (!std::isfinite(t) || t < 0) return BridgeResponse::err("seek time must be a non-negative finite number");
    // fetch_add returns the old value, so the first tick is 1. Relaxed order is enough because no
    // other data is published through the counter. The tick is taken before the app check, so a
    // seek refused below leaves a gap in the numbers.
    std::uint64_t tick = g_seek_tick.fetch_add(1, std::memory_order_relaxed) + 1;
    auto app = state.app();
    if (!app || !app->shell) return BridgeResponse::err("frontend not ready to receive seek events");
    const std::string* path = request.get<std::string>("path");
    json payload{{"path", path ? json(*path) : json(nullptr)}, {"t", t}, {"tick", tick}};
    // Only the window the request is for moves its playhead; another window's video stays put.
    bool to_target = label && app->shell->window(*label).has_value();
    // With no label, or a label no window has, the event goes out under kAllWindows.
    app->emit("corvane:video-seek", payload, to_target ? std::string_view(*label) : shell::kAllWindows);
    return BridgeResponse::ok_with(json{{"queued", true}, {"t", t}});
}

}  // namespace

void register_kind_handlers() {
    bridge::set_kind_handler(RequestKind::VideoInfo,
                             [](const BridgeRequest&, BridgeState& state, const Label& label) { return video_info(state, label); });
    bridge::set_kind_handler(RequestKind::VideoPosition, [](const BridgeRequest&, BridgeState& state, const Label& label) {
        return video_position(state, label);
    });
    bridge::set_kind_handler(RequestKind::VideoThumbnail, [](const BridgeRequest&, BridgeState& state, const Label& label) {
        return video_thumbnail(state, label);
    });
    bridge::set_kind_handler(RequestKind::VideoSeek, video_seek);
}

}  // namespace corvane::video_tab
