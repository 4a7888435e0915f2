#include "app/tray/activity.h"

#include "app/tray/icons.h"
#include "app/tray/tray.h"
#include "core/log.h"
#include "core/runtime.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace corvane::app::activity {

std::atomic<bool> BUSY{false};
std::atomic<bool> RECORDING{false};

namespace {

using namespace std::chrono_literals;

std::optional<shell::TrayModel> find_tray(const AppHandle& app) {
    auto model = app.shell->tray();
    if (!model || model->id != tray::kTrayId) return std::nullopt;
    return model;
}

struct Animation {
    AppHandle app;
    uint64_t frame = 0;
};

// One frame, then the next one scheduled on the runtime's timer (a sleeping worker would keep a
// thread of the runtime for as long as the activity lasts).
void step(std::shared_ptr<Animation> animation) {
    const AppHandle& app = animation->app;
    if (!BUSY.load()) {
        if (auto model = find_tray(app)) {
            model->title.clear();
            model->icon = tray::idle_icon();
            app.shell->set_tray(std::move(*model));
        }
        return;
    }
    bool recording = RECORDING.load();
    if (auto model = find_tray(app)) {
        if (recording) {
            model->icon = tray::recording_frame(animation->frame % tray::kRecordingFrames);
            model->title.clear();
        } else {
            model->title = std::string(kSpinnerFrames[animation->frame % kSpinnerFrames.size()]);
        }
        app.shell->set_tray(std::move(*model));
    }
    ++animation->frame;
    runtime().spawn_after(recording ? 250ms : 120ms, [animation] { step(animation); });
}

}  // namespace

bool spin(const AppHandle& app) {
    if (BUSY.exchange(true)) return false;
    auto animation = std::make_shared<Animation>(Animation{app, 0});
    runtime().spawn([animation] {
        if (!find_tray(animation->app))
            diag("tray", "no tray with id `{}` — activity indicator disabled", tray::kTrayId);
        step(animation);
    });
    return true;
}

}  // namespace corvane::app::activity
