#include "platform/assets/assets.h"

#include "core/text.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

namespace corvane::assets {
namespace {

// The whole stream or nothing: a truncated stream, a damaged one and one followed by stray
// bytes all count as "no such file" rather than half a file.
std::optional<std::string> decompress(std::string_view data) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) return std::nullopt;

    std::string out;
    out.reserve(data.size() * 3);
    std::array<uint8_t, 64 * 1024> buffer;
    size_t available_in = data.size();
    auto* next_in = reinterpret_cast<const uint8_t*>(data.data());
    for (;;) {
        size_t available_out = buffer.size();
        uint8_t* next_out = buffer.data();
        auto status = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out,
                                                    &next_out, nullptr);
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
        switch (status) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                if (available_in != 0) return std::nullopt;
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                continue;
            default:  // an error, or the stream ended early
                return std::nullopt;
        }
    }
}

const AssetEntry* find_entry(const AssetTable& table, std::string_view key) {
    auto it = std::lower_bound(table.entries.begin(), table.entries.end(), key,
                               [](const AssetEntry& entry, std::string_view k) { return entry.key < k; });
    if (it == table.entries.end() || it->key != key) return nullptr;
    return &*it;
}

bool starts_with_bytes(std::string_view bytes, size_t offset, std::string_view signature) {
    return bytes.size() >= offset + signature.size() && bytes.substr(offset, signature.size()) == signature;
}

using namespace std::string_view_literals;

struct Signature {
    size_t offset;
    std::string_view magic;
    std::string_view type;
};

// Binary formats only: a text format's "signature" could be any file's first words.
constexpr Signature kSignatures[] = {
    {0, "\x89PNG\r\n\x1a\n"sv, "image/png"},
    {0, "\xff\xd8\xff"sv, "image/jpeg"},
    {0, "GIF87a"sv, "image/gif"},
    {0, "GIF89a"sv, "image/gif"},
    {0, "\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"},
    {0, "wOFF"sv, "font/woff"},
    {0, "wOF2"sv, "font/woff2"},
    {0, "\x00\x01\x00\x00\x00"sv, "font/ttf"},
    {0, "OTTO"sv, "font/otf"},
    {0, "\x00" "asm"sv, "application/wasm"},
    {0, "%PDF-"sv, "application/pdf"},
    {0, "OggS"sv, "audio/ogg"},
    {0, "ID3"sv, "audio/mpeg"},
    {0, "fLaC"sv, "audio/flac"},
    {0, "PK\x03\x04"sv, "application/zip"},
    {0, "\x1f\x8b\x08"sv, "application/gzip"},
};

std::optional<std::string_view> sniff(std::string_view bytes) {
    for (const auto& signature : kSignatures)
        if (starts_with_bytes(bytes, signature.offset, signature.magic)) return signature.type;
    if (starts_with_bytes(bytes, 0, "RIFF")) {
        if (starts_with_bytes(bytes, 8, "WEBP")) return "image/webp";
        if (starts_with_bytes(bytes, 8, "WAVE")) return "audio/wav";
    }
    if (starts_with_bytes(bytes, 4, "ftyp") && bytes.size() >= 12) {
        auto brand = bytes.substr(8, 4);
        if (brand == "avif" || brand == "avis") return "image/avif";
        if (brand == "qt  ") return "video/quicktime";
        if (brand == "M4A ") return "audio/mp4";
        return "video/mp4";
    }
    if (starts_with_bytes(bytes, 0, "\x1a\x45\xdf\xa3"))
        return bytes.substr(0, 64).find("webm") != std::string_view::npos ? "video/webm" : "video/x-matroska";
    return std::nullopt;
}

// The text after the last "." of the last part of the path, ASCII lower-cased; empty when the
// last part has no ".".
std::string extension_of(std::string_view path) {
    auto name = path.substr(path.rfind('/') + 1);  // npos + 1 == 0: the whole path
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string extension(name.substr(dot + 1));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
    return extension;
}

struct ExtensionType {
    std::string_view extension;
    std::string_view type;
};

constexpr ExtensionType kExtensionTypes[] = {
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"html", "text/html"},
    {"ico", "image/vnd.microsoft.icon"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"jsonld", "application/ld+json"},
    {"mp4", "video/mp4"},
    {"rtf", "application/rtf"},
    {"svg", "image/svg+xml"},
    {"txt", "text/plain"},
    {"wasm", "application/wasm"},
    {"bin", "application/octet-stream"},
};

}  // namespace

std::optional<std::string> lookup_asset(const AssetTable& table, std::string_view key) {
    const AssetEntry* entry = find_entry(table, key);
    if (!entry) return std::nullopt;
    return decompress(entry->data);
}

std::string content_type_for(std::string_view path, std::string_view bytes) {
    std::string extension = extension_of(path);
    if (extension != "svg")
        if (auto sniffed = sniff(bytes)) return std::string(*sniffed);
    for (const auto& known : kExtensionTypes)
        if (known.extension == extension) return std::string(known.type);
    return "text/html";
}

std::optional<ResolvedAsset> resolve_request(const AssetTable& table, std::string_view request_path) {
    if (request_path.ends_with('/')) request_path.remove_suffix(1);
    std::string path = to_utf8_lossy(percent_decode(request_path));
    if (path.empty())
        path = "index.html";
    else if (path.starts_with('/'))
        path.erase(0, 1);
    // Deliberately no "." / ".." folding: such a key names no entry and the main page answers.
    std::string key = path.starts_with('/') ? path : "/" + path;

    const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
    for (const auto& candidate : candidates) {
        auto bytes = lookup_asset(table, candidate);
        if (!bytes) continue;
        auto type = content_type_for(key, *bytes);
        return ResolvedAsset{std::move(*bytes), std::move(type), candidate};
    }
    return std::nullopt;
}

}  // namespace corvane::assets
