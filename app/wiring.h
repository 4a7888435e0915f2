#pragma once
// Fills the start-up hooks with the features this build has.

namespace corvane::app {

// Called once at the start of `run`, before any hook is read.
void install_feature_hooks();

}  // namespace corvane::app
