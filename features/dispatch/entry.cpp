// The one door to the agent runner, and the runs built on it: content generation and the local
// model command.
#include "features/dispatch/dispatch.h"

#include "core/text.h"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>

namespace corvane::dispatch {

namespace {

std::string trimmed(std::string_view text) { return std::string(trim_blanks(text)); }

bool given(const std::optional<std::string>& value) { return value && !trim_blanks(*value).empty(); }

template <class Body>
Result<std::string> guarded(Body&& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        return fail("dispatch task panicked: {}", e.what());
    } catch (...) {
        return fail("dispatch task panicked: {}", "unknown failure");
    }
}

}  // namespace

bool is_gemini(std::string_view cli) {
    auto name = trim_blanks(cli);
    if (name.size() != 6) return false;
    for (size_t i = 0; i < 6; ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != "gemini"[i]) return false;
    }
    return true;
}

Result<std::string> dispatch_raw_with_sink(const RawDispatchRequest& request, uint64_t dispatch_id,
                                           std::optional<uint64_t> silence_secs, std::optional<std::string> gemini_key,
                                           std::shared_ptr<ProgressSink> sink) {
    Cli cli = TRY(parse_cli(request.cli));
    RunInputs in;
    in.cli = cli;
    in.prompt = request.prompt;
    in.cwd = request.cwd;
    in.effort = request.effort;
    in.model = request.model;
    in.write = request.write;
    in.gemini_key = std::move(gemini_key);
    in.cancel = register_cancel(dispatch_id);
    in.dispatch_id = dispatch_id;
    in.sink = std::move(sink);
    in.silence_secs = silence_secs.value_or(default_silence_secs);
    auto result = guarded([&] { return run_cli(in); });
    clear_cancel(dispatch_id);
    return result;
}

Result<std::string> dispatch_raw(const AppHandle& app, const RawDispatchRequest& request, uint64_t dispatch_id,
                                 std::optional<uint64_t> silence_secs) {
    auto sink = std::make_shared<WindowEventSink>(app);
    std::optional<std::string> key;
    if (is_gemini(request.cli)) key = gemini_api_key();
    return dispatch_raw_with_sink(request, dispatch_id, silence_secs, std::move(key), std::move(sink));
}

command_write::AgentDispatch agent_dispatch() {
    command_write::AgentDispatch agent;
    agent.run = [](const command_write::AgentCall& call) -> Result<std::string> {
        auto request = TRY(read_record<RawDispatchRequest>(call.request));
        return dispatch_raw_with_sink(request, call.dispatch_id, call.timeout_secs, call.gemini_api_key, call.sink);
    };
    agent.gemini_api_key = [] { return gemini_api_key(); };
    return agent;
}

void install_agent_dispatch(ManagedState& states) {
    if (auto slot = states.find<command_write::AgentDispatchSlot>()) slot->set(agent_dispatch());
}

// ---- content generation ----

Result<std::string> compose_message(std::string_view profile, const std::optional<std::string>& input_content,
                                    const std::optional<std::string>& refinement,
                                    const std::optional<std::string>& options_directive,
                                    const std::optional<std::string>& retry_error) {
    auto contract = contract_for(profile);
    if (!contract) return fail("no content contract for profile '{}'", profile);
    std::string out;
    auto line = [&](std::string_view text) {
        out += text;
        out += '\n';
    };
    line("# Task");
    line("Produce the file described by the output contract below. Return only the file's contents.");
    line("");
    line(trimmed(*contract));
    line("");
    if (given(options_directive)) {
        line("# Generation options (follow these)");
        line(trimmed(*options_directive));
        line("");
    }
    if (given(input_content)) {
        line("# Source document (transform this into the output above)");
        std::string content = trimmed(*input_content);
        std::string cut = command_write::cut_chars(content, source_cut_chars);
        if (cut.size() == content.size()) {
            line(content);
        } else {
            line(cut);
            line("");
            line("[… source truncated to fit the context window — work from what is shown above …]");
        }
        line("");
    }
    if (given(refinement)) {
        line("# Additional instructions");
        line(trimmed(*refinement));
        line("");
    }
    if (given(retry_error)) {
        line("# Your previous attempt was INVALID — fix it");
        line(trimmed(*retry_error));
        line("Produce the corrected file. Output ONLY the file content.");
        line("");
    }
    out += "Remember: output ONLY the file content. No Markdown code fence, no commentary, no leading or trailing prose.";
    return out;
}

Result<std::string> content_generate_with_sink(const ContentGenRequest& request, uint64_t dispatch_id,
                                               std::shared_ptr<ProgressSink> sink) {
    Cli cli = TRY(parse_cli(request.cli));
    std::string prompt = TRY(compose_message(request.profile, request.input_content, request.refinement,
                                             request.options_directive, request.retry_error));
    RunInputs in;
    in.cli = cli;
    in.prompt = std::move(prompt);
    in.cwd = request.cwd;
    in.schema = request.output_schema_path;
    in.write = false;
    in.cancel = register_cancel(dispatch_id);
    in.dispatch_id = dispatch_id;
    in.sink = std::move(sink);
    in.silence_secs = default_silence_secs;
    auto result = guarded([&] { return run_cli(in); });
    clear_cancel(dispatch_id);
    return result;
}

// ---- local model ----

Result<std::string> local_llm_cli(const AppHandle& app, const std::string& cli, const std::string& prompt,
                                  const std::optional<std::string>& cwd, const std::optional<json>& images) {
    if (trim_blanks(prompt).empty()) return fail("local_llm_cli requires a prompt");
    std::string paths = stage_images(images);
    RawDispatchRequest request;
    request.cli = cli;
    request.prompt = paths.empty() ? prompt : fmt::format("{}\n\n[첨부 이미지 — 아래 파일을 읽어서 참고하세요]\n{}", prompt, paths);
    if (cwd && !trim_blanks(*cwd).empty())
        request.cwd = *cwd;
    else if (const char* home = std::getenv("HOME"))
        request.cwd = home;
    else
        request.cwd = ".";
    return dispatch_raw(app, request, local_llm_dispatch_id, 300);
}

}  // namespace corvane::dispatch
