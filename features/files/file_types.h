#pragma once
// The kinds of workspace entries the viewer tells apart, chosen by file-name extension.
#include <string>
#include <string_view>

namespace corvane::files {

// The extension: the text after the last "." of the name, ASCII lower-cased; empty for a name
// without one, and for a dot-name such as ".bashrc" that has no other ".".
std::string extension_of(std::string_view name);

// "md", "html", "pdf", "docx", "xlsx", "pptx", "image", "video", "code", "text", "archive",
// "notebook" or "other", for a regular file with this name.
std::string_view file_type_for_name(std::string_view name);

bool is_video_extension(std::string_view lower_extension);

}  // namespace corvane::files
