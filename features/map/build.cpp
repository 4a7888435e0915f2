/*
 * Runs the steps of a map build one after another and gathers their counts into one summary. The
 * folder and the extractor settings are checked before the first progress event; each later step
 * announces its phase before it starts, and an error from the scan or the extraction leaves at
 * once through TRY. The same extractor serves extraction and synthesis.
 */
#include "features/map/build.h"

#include "features/map/extract.h"
#include "features/map/scan.h"
#include "features/map/synth.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace corvane::map {

namespace {

// Payloads are plain (key-sorted) objects: "phase", "relations", "total", "workspace_path".
void emit_phase(command_write::ProgressSink& sink, const std::string& workspace, std::string_view phase,
                std::optional<uint64_t> total = std::nullopt, std::optional<uint64_t> relations = std::nullopt) {
    json payload = json::object();
    payload["workspace_path"] = workspace;
    payload["phase"] = phase;
    // An absent count leaves its key out of the payload, while a count of 0 is still sent.
    if (total) payload["total"] = *total;
    if (relations) payload["relations"] = *relations;
    sink.emit(kBuildProgressEvent, payload);
}

}  // namespace

Result<BuildSummary> build_map(command_write::ProgressSink& sink, const BuildRequest& request,
                               std::optional<std::chrono::milliseconds> request_timeout) {
    const std::string& workspace = request.workspace_path;
    std::error_code ec;
    // With the error_code overload, a path that cannot be examined counts as no directory instead
    // of throwing.
    if (!std::filesystem::is_directory(std::filesystem::path(workspace), ec))
        return fail("workspace path is not a directory: {}", workspace);

    Extractor extractor = TRY(build_extractor(request.extractor, request.preset_id, request.endpoint, request.model,
                                              request.api_key, request_timeout));

    emit_phase(sink, workspace, "scan");
    ScanResult scan = TRY(scan_and_upsert(workspace));

    emit_phase(sink, workspace, "extract", scan.kept);
    ExtractResult extraction = TRY(run_extraction(sink, workspace, extractor, request.incremental));

    uint64_t relations = 0;
    if (request.synthesize) {
        emit_phase(sink, workspace, "synthesize");
        // The result is held rather than passed through TRY, so a failure leaves `relations` at 0
        // and the extraction counts still reach the caller.
        auto synth = run_synthesis(workspace, sink, extractor, request.two_pass);
        if (synth) relations = synth->relations;
        else std::fprintf(stderr, "[workspace_map] synthesis after build failed: %s\n", synth.error().c_str());
    }

    emit_phase(sink, workspace, "done", std::nullopt, relations);
    return BuildSummary{scan.total, scan.kept, extraction.extracted, extraction.skipped, extraction.failed, relations};
}

}  // namespace corvane::map
