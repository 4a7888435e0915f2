#pragma once
// The setup step: runs once on the main thread when the event loop is ready and the configured
// windows exist. It publishes the application handle, registers the remaining managed state and
// starts the long-lived services of the features, in a fixed order.
#include "core/result.h"
#include "platform/app_handle.h"

#include <memory>

namespace corvane::bridge {
struct BridgeState;
}

namespace corvane::app {

Result<void> run_setup(const AppHandle& app, std::shared_ptr<bridge::BridgeState> bridge_state);

}  // namespace corvane::app
