#pragma once
// The tray's pictures, drawn in code: the idle mascot (monochrome on a light rounded square) and
// four recording frames (the mascot in colour at a microphone, with a pulsing red light).
#include "platform/shell/shell.h"

#include <cstddef>

namespace corvane::app::tray {

inline constexpr int kIconSize = 44;
inline constexpr size_t kRecordingFrames = 4;

const shell::TrayIcon& idle_icon();                  // named "idle"
const shell::TrayIcon& recording_frame(size_t n);    // named "recording-{n mod 4}"

}  // namespace corvane::app::tray
