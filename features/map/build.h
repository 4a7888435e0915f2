#pragma once
// The map build: the one call that brings a workspace's knowledge map up to date from the map
// panel. It checks the folder, builds the extractor, scans the documents, extracts a fact record
// per document and, when asked, synthesises topic clusters and relations, reporting its phase
// through "workspace_map:build-progress" ({"phase", "workspace_path"}, "total" with "extract",
// "relations" with "done"; keys in alphabetical order).
//
// The steps run one after the other; each opens the map database for itself. A failed synthesis
// is logged and does not fail the build.
#include "core/json_record.h"
#include "core/result.h"
#include "features/command_write/command_write.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::map {

inline constexpr std::string_view kBuildProgressEvent = "workspace_map:build-progress";

// The command's arguments.
struct BuildRequest {
    std::string workspace_path;  // used exactly as given, and echoed in every event
    std::string preset_id;
    std::string endpoint;
    std::string model;
    std::optional<std::string> api_key;
    bool incremental = false;
    std::string extractor;  // "api" or "" (the chat endpoint), "claude", "codex", "gemini"
    bool synthesize = false;
    bool two_pass = false;
};

// What the build did.
struct BuildSummary {
    uint64_t scanned = 0;    // files the scan counted
    uint64_t kept = 0;       // documents the scan kept
    uint64_t extracted = 0;
    uint64_t skipped = 0;
    uint64_t failed = 0;
    uint64_t relations = 0;  // 0 when synthesis was not asked for or failed
    bool operator==(const BuildSummary&) const = default;
};

// Runs the build. Errors: "workspace path is not a directory: {}" (before any event), the
// extractor's texts (before any event), the scan's and the extraction's texts (the build ends
// there, without "done"). `request_timeout` bounds each chat request (the chat client's default
// when none).
Result<BuildSummary> build_map(command_write::ProgressSink& sink, const BuildRequest& request,
                               std::optional<std::chrono::milliseconds> request_timeout = std::nullopt);

}  // namespace corvane::map

template <>
struct corvane::Record<corvane::map::BuildSummary> {
    using T = corvane::map::BuildSummary;
    static constexpr std::string_view name = "BuildSummary";
    static constexpr auto fields = std::tuple{
        field("scanned", &T::scanned),
        field("kept", &T::kept),
        field("extracted", &T::extracted),
        field("skipped", &T::skipped),
        field("failed", &T::failed),
        field("relations", &T::relations),
    };
};
