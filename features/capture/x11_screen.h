#pragma once
// The screen of the X server named by DISPLAY: its monitors and the pixels of a rectangle.
#include "features/capture/capture.h"

namespace corvane::capture::x11 {

// The monitors RandR reports, or the whole root window when the server has no RandR 1.5.
Result<std::vector<Display>> list_displays();

// The rectangle relative to `display`'s origin, as far as it lies on the screen; fails when
// none of it does.
Result<RgbaImage> grab(const Display& display, const PixelRect& rect);

}  // namespace corvane::capture::x11
