#pragma once
// The web front-end carried inside the executable: one brotli stream per file of the front-end
// build, found by its path key ("/index.html", "/assets/main-C6m0J-qZ.js"), and the rules by
// which a page request of the app's own origin picks the file that answers it.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::assets {

struct AssetEntry {
    std::string_view key;   // "/" + the path relative to the output folder, "/" between parts, UTF-8
    std::string_view data;  // the file's bytes as one brotli stream
};

// Entries sorted by key in byte order, keys unique: the sorted array is its own exact-match index.
struct AssetTable {
    std::span<const AssetEntry> entries;
};

// The bytes of the entry whose key is exactly `key` (case-sensitive), decompressed anew on every
// call; nothing when there is no such entry or its data is not a complete brotli stream.
std::optional<std::string> lookup_asset(const AssetTable& table, std::string_view key);

struct ResolvedAsset {
    std::string bytes;
    std::string content_type;
    std::string key;  // the entry that answered
};

// Answers a page request of the app's own origin ("/", "/settings", "/assets/x.js"): the path
// is percent-decoded but never normalised, then tried as it is, with ".html", with
// "/index.html", and finally the main page "/index.html" stands in for anything unknown.
// Nothing only when not even the main page is there.
std::optional<ResolvedAsset> resolve_request(const AssetTable& table, std::string_view request_path);

// The type a file is served with: from its first bytes when they carry a known signature
// (pictures, fonts, WebAssembly, PDF, media; never for an ".svg" path, whose text could look like
// anything), otherwise from the extension of `path`; an unknown extension is served as HTML.
std::string content_type_for(std::string_view path, std::string_view bytes);

// The table built from the front-end output at build time (a generated source file).
const AssetTable& embedded_assets();

}  // namespace corvane::assets
