#pragma once
// Which local files a window's page may load by path (pictures in documents, media, PDFs).
#include "core/managed_state.h"

#include <string>
#include <string_view>

namespace corvane::app {

// Only files inside the workspace the window holds, and never one below a hidden folder or
// hidden itself: a page showing workspace documents has no business with the rest of the disk.
bool local_file_allowed(const ManagedState& states, std::string_view window_label, const std::string& canonical_path);

}  // namespace corvane::app
