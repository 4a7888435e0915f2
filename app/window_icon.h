#pragma once
// The application's default window icon, carried in the executable: the bytes of
// resources/icons/32x32.png (tools/make-window-icon writes both).
#include <string_view>

namespace corvane::app {

std::string_view window_icon_png();

}  // namespace corvane::app
