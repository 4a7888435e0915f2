#include "app/wiring.h"

#include "app/hooks.h"
#include "features/bridge/listener.h"

namespace corvane::app {

void install_feature_hooks() {
    Hooks& h = hooks();
    h.start_bridge = [](std::shared_ptr<bridge::BridgeState> state) { return bridge::start(std::move(state)); };
}

}  // namespace corvane::app
