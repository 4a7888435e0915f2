#pragma once
// Answers of the GTK shell's two URL schemes: the app's own pages ("corvane://localhost/…",
// served with the pages' content-security policy) and local files for pages
// ("asset://localhost/{path}", streamed, with byte ranges and CORS for the app's origin).
// Private to the GTK module.
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace corvane::shell::gtk_schemes {

// The origin the app's pages run in; the only one whose scripts may read local files.
inline constexpr const char* kAppOrigin = "corvane://localhost";

// Answers a page request with these bytes, their content type and the pages' policy header.
void finish_page(WebKitURISchemeRequest* request, std::string bytes, const std::string& content_type);

// Answers a local-file request. `allowed` says whether the requesting window may read the file
// (given as an absolute path with symbolic links resolved). Refusals are answered with a status
// a page can read: 403 not allowed, 404 not found or not a regular file, 416 a range outside it.
void answer_local_file(WebKitURISchemeRequest* request, const std::function<bool(const std::string&)>& allowed);

}  // namespace corvane::shell::gtk_schemes
