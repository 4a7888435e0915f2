#pragma once
// The tray as an activity indicator. While BUSY is set the tray's title spins through eight
// Braille glyphs (every 120 ms), or — while RECORDING is set too — the icon itself cycles through
// the four recording pictures (every 250 ms) with an empty title. Whoever starts an activity
// stores the flags and calls spin; whoever ends it stores false, and the idle picture is back
// within one frame.
#include "platform/app_handle.h"

#include <array>
#include <atomic>
#include <string_view>

namespace corvane::app::activity {

extern std::atomic<bool> BUSY;
extern std::atomic<bool> RECORDING;

inline constexpr std::array<std::string_view, 8> kSpinnerFrames = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧"};

// Sets BUSY and starts the animation on the async runtime, unless BUSY was already set (an
// animation is then already running). Returns whether this call started one.
bool spin(const AppHandle& app);

}  // namespace corvane::app::activity
