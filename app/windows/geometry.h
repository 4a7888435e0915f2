#pragma once
// Pixel arithmetic shared by stacking, revealing and layouts. Sizes are unsigned 32-bit and
// never go below zero: a frame narrower than a window's chrome gives an inner size of 0.
#include "platform/shell/shell.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace corvane::app::windows {

struct Size {
    uint32_t width = 0, height = 0;
};

inline uint32_t to_u32(int v) { return v < 0 ? 0u : static_cast<uint32_t>(v); }
inline uint32_t saturating_sub(uint32_t a, uint32_t b) { return a > b ? a - b : 0u; }
inline int to_int(uint32_t v) { return v > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(v); }
inline int saturate_i32(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

inline Size outer_size(const shell::WindowInfo& w) { return {to_u32(w.outer_w), to_u32(w.outer_h)}; }
inline Size inner_size(const shell::WindowInfo& w) { return {to_u32(w.inner_w), to_u32(w.inner_h)}; }

// What the window system draws around the content: outer − inner, per dimension.
inline Size chrome_size(const shell::WindowInfo& w) {
    return {saturating_sub(to_u32(w.outer_w), to_u32(w.inner_w)), saturating_sub(to_u32(w.outer_h), to_u32(w.inner_h))};
}

// The inner size that makes a window with `chrome` exactly `outer` large.
inline Size inner_for_outer(Size outer, Size chrome) {
    return {saturating_sub(outer.width, chrome.width), saturating_sub(outer.height, chrome.height)};
}

}  // namespace corvane::app::windows
