// Working off one job: a versioned write, an undo or redo, or (the core) a recording, a scan or
// a plain command. Status and results go into the job file, where the requester reads them.
//
// Anyone who can write into the shared folder can write a job, so a job may only name input
// files inside the inbox folder and only this desktop's own workspaces as working folders.
#include "features/phone/phone.h"

#include "core/fs_write.h"
#include "core/text.h"
#include "features/chat/vision_read.h"
#include "features/command_write/command_write.h"
#include "features/dispatch/dispatch.h"
#include "features/doc_crop/doc_crop.h"
#include "features/recent_workspaces/recent_workspaces.h"
#include "features/stt/meeting_transcribe.h"
#include "features/stt/summary.h"

#include <mutex>

namespace corvane::phone {

namespace {

constexpr uint64_t kJobTimeoutSecs = 300;
constexpr size_t kErrorChars = 200;

// Every phone job of a kind shares one fixed cancel or dispatch id, so two of a kind at once
// would share (and clear) one cancel entry: they run one after the other instead.
std::mutex recording_mutex;
std::mutex command_mutex;
std::mutex write_mutex;

std::mutex provider_mutex;
std::function<std::vector<std::string>()>& open_workspaces() {
    static auto* provider = new std::function<std::vector<std::string>()>();
    return *provider;
}

std::optional<std::string> job_string_member(const json& job, const char* key) {
    if (!job.is_object()) return std::nullopt;
    auto it = job.find(key);
    if (it == job.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool blank(std::string_view text) { return trim_white_space(text).empty(); }

// Trailing separators removed and links resolved as far as the path exists.
std::string workspace_key(std::string path) {
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(fs::path(path), ec);
    if (ec) return path;
    std::string text = resolved.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::string cut_error(std::string_view text) { return command_write::cut_chars(text, kErrorChars); }

Result<json> scan_work(const std::string& source, const ProcessSettings& settings, const ProcessServices& services) {
    if (services.crop) services.crop(source);
    if (!services.read_scan) return fail("scan reading: not available in this build");
    const std::string sidecar = TRY(services.read_scan(ScanCall{source, settings}));
    auto text = read_file_bytes(sidecar);
    if (!text) return fail("{}", text.error());
    return json{{"scanText", to_utf8_lossy(*text)}};
}

Result<json> command_work(const json& job, const ProcessServices& services) {
    std::string prompt = job_string_member(job, "command").value_or(job_string_member(job, "prompt").value_or(""));
    std::string cwd = job_string_member(job, "workspaceRoot").value_or("");
    std::string cli = job_string_member(job, "cli").value_or("claude");
    if (blank(prompt)) return fail("command job has no command");
    if (blank(cwd)) return fail("command job has no workspaceRoot");
    if (!services.is_workspace || !services.is_workspace(cwd)) return fail("{}", kNotAWorkspace);
    if (!services.command) return fail("agent dispatch: not available in this build");
    std::lock_guard lock(command_mutex);
    std::string answer = TRY(services.command(CommandCall{cli, prompt, cwd}));
    return json{{"commandResult", answer}};
}

Result<json> recording_work(const json& job, const std::string& source, const ProcessSettings& settings,
                            const ProcessServices& services) {
    std::lock_guard lock(recording_mutex);
    RecordingCall call;
    call.audio = source;
    call.language = settings.language;
    call.quality = settings.quality;
    auto diarize = job.find("diarize");
    call.diarize = diarize != job.end() && diarize->is_boolean() && diarize->get<bool>();
    auto own_prompt = job_string_member(job, "prompt");
    if (own_prompt && !blank(*own_prompt))
        call.prompt = std::string(trim_white_space(*own_prompt));
    else
        call.prompt = settings.prompt;
    call.cancel = transcribe::register_cancel(kRecordingCancelId);
    Result<std::string> minutes_path =
        services.transcribe ? services.transcribe(call) : fail("transcription: not available in this build");
    transcribe::clear_cancel(kRecordingCancelId);
    if (!minutes_path) return fail("{}", minutes_path.error());

    auto minutes = read_file_bytes(*minutes_path);
    if (!minutes) return fail("{}", minutes.error());
    auto srt = read_file_bytes(fs::path(source).replace_extension("srt"));
    std::string summary;
    if (services.summarize) {
        if (auto summary_path = services.summarize(*minutes_path, settings))
            if (auto text = read_file_bytes(*summary_path)) summary = to_utf8_lossy(*text);
    }
    return json{{"minutesText", to_utf8_lossy(*minutes)},
                {"summaryText", summary},
                {"srtText", srt ? to_utf8_lossy(*srt) : std::string()}};
}

}  // namespace

void set_open_workspaces_provider(std::function<std::vector<std::string>()> provider) {
    std::lock_guard lock(provider_mutex);
    open_workspaces() = std::move(provider);
}

bool is_desktop_workspace(const std::string& folder) {
    if (blank(folder)) return false;
    const std::string key = workspace_key(folder);
    for (const auto& entry : recent_workspaces::recent_workspaces_read())
        if (!entry.path.starts_with("remote-recent:") && workspace_key(entry.path) == key) return true;
    std::function<std::vector<std::string>()> provider;
    {
        std::lock_guard lock(provider_mutex);
        provider = open_workspaces();
    }
    if (provider)
        for (const auto& open : provider())
            if (workspace_key(open) == key) return true;
    return false;
}

bool inside_folder(const fs::path& inbox, const fs::path& file) {
    // A relative path would be read from the process's own folder: it names nothing certain.
    if (!file.is_absolute()) return false;
    std::error_code ec;
    const fs::path root = fs::canonical(inbox, ec);
    if (ec) return false;
    const fs::path target = fs::weakly_canonical(file, ec);
    if (ec) return false;
    auto r = root.begin();
    auto t = target.begin();
    for (; r != root.end(); ++r, ++t)
        if (t == target.end() || *r != *t) return false;
    return t != target.end();
}

Result<void> phone_job_process_core(const fs::path& inbox, const std::string& stem, const ProcessSettings& settings,
                                    const ProcessServices& services) {
    const json job = TRY(phone_job_read(inbox, stem));
    const std::string op = job_string_member(job, "op").value_or("recording");
    const std::string source = job_string_member(job, "sourceFile").value_or("");
    if (source.empty() && op != "command") return fail("job has no sourceFile");
    if (op != "command" && !inside_folder(inbox, source)) {
        (void)phone_job_patch(inbox, stem, json{{"status", "error"}, {"error", kOutsideInbox}});
        return ok();
    }
    (void)phone_job_patch(inbox, stem, json{{"status", "processing"}});

    Result<json> result = op == "scan"      ? scan_work(source, settings, services)
                          : op == "command" ? command_work(job, services)
                                            : recording_work(job, source, settings, services);
    if (!result) {
        (void)phone_job_patch(inbox, stem, json{{"status", "error"}, {"error", cut_error(result.error())}});
        return ok();
    }
    json patch = std::move(*result);
    patch["status"] = "done";
    (void)phone_job_patch(inbox, stem, patch);
    return ok();
}

Result<void> handle_phone_write(const fs::path& inbox, const std::string& stem, const json& job,
                                const ProcessServices& services) {
    auto give_up = [&](std::string text) -> Result<void> {
        (void)phone_job_patch(inbox, stem, json{{"status", "error"}, {"error", text}});
        return fail("{}", text);
    };
    std::string prompt = job_string_member(job, "command").value_or(job_string_member(job, "prompt").value_or(""));
    std::string cwd = job_string_member(job, "workspaceRoot").value_or("");
    std::string cli = job_string_member(job, "cli").value_or("claude");
    if (blank(prompt) || blank(cwd)) return give_up("write job missing command/workspaceRoot");
    if (!services.is_workspace || !services.is_workspace(cwd)) return give_up(std::string(kNotAWorkspace));
    (void)phone_job_patch(inbox, stem, json{{"status", "processing"}});
    if (!services.write) return give_up("versioned write: not available in this build");
    std::lock_guard lock(write_mutex);
    auto written = services.write(CommandCall{cli, prompt, cwd});
    if (!written) return give_up(written.error());
    (void)phone_job_patch(inbox, stem,
                          json{{"status", "done"},
                               {"commandResult", written->result},
                               {"diff", written->changed ? written->diff : std::string()},
                               {"changed", written->changed},
                               {"canUndo", written->can_undo},
                               {"canRedo", written->can_redo},
                               {"workspaceRoot", cwd}});
    return ok();
}

Result<void> handle_phone_undo_redo(const fs::path& inbox, const std::string& stem, const json& job, bool redo,
                                    const ProcessServices& services) {
    auto give_up = [&](std::string text) -> Result<void> {
        (void)phone_job_patch(inbox, stem, json{{"status", "error"}, {"error", text}});
        return fail("{}", text);
    };
    std::string cwd = job_string_member(job, "workspaceRoot").value_or("");
    if (blank(cwd)) return give_up("undo/redo job missing workspaceRoot");
    if (!services.is_workspace || !services.is_workspace(cwd)) return give_up(std::string(kNotAWorkspace));
    if (!services.undo_redo) return give_up("undo and redo: not available in this build");
    auto status = services.undo_redo(cwd, redo);
    if (!status) return give_up(status.error());
    (void)phone_job_patch(inbox, stem,
                          json{{"status", "done"}, {"canUndo", status->can_undo}, {"canRedo", status->can_redo}});
    return ok();
}

Result<void> phone_job_process(const fs::path& inbox, const std::string& stem, const ProcessSettings& settings,
                               const ProcessServices& services) {
    TRY(phone_job_path(inbox, stem));
    auto claim = claim_stem(stem);
    if (!claim) return ok();  // another call is working on this job
    if (auto job = phone_job_read(inbox, stem)) {
        const std::string op = job_string_member(*job, "op").value_or("");
        auto write = job->find("write");
        if (op == "command" && write != job->end() && write->is_boolean() && write->get<bool>())
            return handle_phone_write(inbox, stem, *job, services);
        if (op == "undo" || op == "redo") return handle_phone_undo_redo(inbox, stem, *job, op == "redo", services);
    }
    return phone_job_process_core(inbox, stem, settings, services);
}

ProcessServices default_process_services(const AppHandle& app) {
    ProcessServices s;
    auto sink = std::make_shared<command_write::WindowEventSink>(app);
    s.sink = sink;
    s.transcribe = [sink](const RecordingCall& call) {
        return meeting_minutes::run_meeting_transcribe(call.audio, call.language, call.quality, call.prompt,
                                                       call.diarize, call.cancel, kRecordingCancelId, sink);
    };
    s.summarize = [sink](const std::string& minutes, const ProcessSettings& settings) {
        meeting_minutes::ModelSettings model;
        model.preset_id = settings.preset_id.value_or("");
        model.endpoint = settings.endpoint.value_or("");
        model.model = settings.model.value_or("");
        if (settings.api_key && !settings.api_key->empty()) model.api_key = settings.api_key;
        return meeting_minutes::meeting_summarize_core(*sink, minutes, model);
    };
    s.crop = [](const std::string& image) { (void)doc_crop::crop_document(image); };
    s.read_scan = [sink](const ScanCall& call) {
        chat::VisionRequest request;
        request.image_path = call.image;
        request.preset_id = call.settings.preset_id.value_or("");
        request.endpoint = call.settings.endpoint.value_or("");
        request.model = call.settings.model.value_or("");
        request.api_key = call.settings.api_key;
        return chat::vision_read_core(request, [sink](const std::string& line) {
            sink->emit("vision-read:progress", ordered_json{{"line", line}});
        });
    };
    s.command = [sink](const CommandCall& call) {
        dispatch::RawDispatchRequest request;
        request.cli = call.cli;
        request.prompt = call.prompt;
        request.cwd = call.cwd;
        request.write = false;
        return dispatch::dispatch_raw_with_sink(request, kCommandDispatchId, kJobTimeoutSecs, std::nullopt, sink);
    };
    s.write = [app, sink](const CommandCall& call) -> Result<WriteAnswer> {
        auto slot = app.states ? app.states->find<command_write::AgentDispatchSlot>() : nullptr;
        command_write::AgentDispatch agent = slot ? slot->get() : command_write::AgentDispatch{};
        json request{{"cli", call.cli}, {"prompt", call.prompt}, {"cwd", call.cwd}, {"write", true}};
        auto result = TRY(command_write::run_write_core(kJobTimeoutSecs, request, sink, kWriteDispatchId, agent));
        return WriteAnswer{result.result, result.diff, result.changed, result.can_undo, result.can_redo};
    };
    s.undo_redo = [app](const std::string& cwd, bool redo) -> Result<HistoryAnswer> {
        auto status = redo ? command_write::do_redo(app, cwd) : command_write::do_undo(app, cwd);
        if (!status) return fail("{}", status.error());
        return HistoryAnswer{status->can_undo, status->can_redo};
    };
    s.is_workspace = is_desktop_workspace;
    return s;
}

}  // namespace corvane::phone
