#pragma once
// Clipboard images as PNG bytes, whatever format the clipboard owner offered them in.
#include <optional>
#include <string>
#include <string_view>

namespace corvane::clipboard {

// Whether the bytes begin with the PNG signature.
bool looks_like_png(std::string_view bytes);

// Decodes an image in any format the system's image loaders know and encodes it as PNG;
// nothing when the bytes are not a readable image.
std::optional<std::string> convert_to_png(std::string_view bytes);

}  // namespace corvane::clipboard
