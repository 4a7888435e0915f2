#include "features/media_remux/media_remux.h"

#include "core/fs_write.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "features/dep_guard/dep_guard.h"
#include "platform/commands/command_table.h"

#include <system_error>

namespace corvane::media_remux {

namespace fs = std::filesystem;

std::vector<std::string> ffmpeg_arguments(const fs::path& source, const fs::path& target) {
    return {"-nostdin", "-hide_banner", "-loglevel", "error", "-n",
            "-protocol_whitelist", "file", "-f", "ogg", "-i", "file:" + source.string(),
            "-map", "0:a:0", "-c", "copy", "-f", "webm", "file:" + target.string()};
}

namespace {

// The last non-empty line of ffmpeg's report, which names what went wrong.
std::string last_line(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    auto cut = text.find_last_of('\n');
    return to_utf8_lossy(cut == std::string_view::npos ? text : text.substr(cut + 1));
}

}  // namespace

Result<std::string> remux_to_webm(const fs::path& source, const Options& options) {
    if (!source.is_absolute()) return fail("not an absolute path: {}", source.string());
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) return fail("not a file: {}", source.string());
    const auto size = fs::file_size(source, ec);
    if (ec) return fail("not a file: {}", source.string());
    if (size > options.max_source_bytes) return fail("too large to prepare for playback ({} bytes)", size);

    auto find = options.find_program ? options.find_program
                                     : [](std::string_view name) { return dep_guard::find_on_path(name); };
    auto ffmpeg = find("ffmpeg");
    if (!ffmpeg) return fail("ffmpeg is not installed");

    // A folder of its own for each copy, removed with its content however the copy ends.
    RemovedFolder scratch(TRY(make_private_scratch_dir()));
    const fs::path target = scratch.path() / "sound.webm";
    ProcessOptions run;
    run.argv.push_back(ffmpeg->string());
    for (auto& argument : ffmpeg_arguments(source, target)) run.argv.push_back(std::move(argument));
    run.timeout = options.timeout;
    auto output = run_process(run);
    if (!output) return fail("ffmpeg spawn failed: {}", output.error());
    if (output->timed_out)
        return fail("ffmpeg did not finish within {:g} s", static_cast<double>(options.timeout.count()) / 1000.0);
    if (output->exit_code != 0) return fail("ffmpeg could not copy the sound: {}", last_line(output->err));

    auto copied = read_file_bytes(target);
    if (!copied) return fail("ffmpeg could not copy the sound: no output");
    return copied;
}

void register_commands(commands::CommandTable& table) {
    table.blocking("remux_audio_webm", [](const commands::Args& args, const commands::CallContext&) -> Result<json> {
        auto path = TRY(args.get<std::string>("path"));
        return json(base64_encode(TRY(remux_to_webm(path))));
    });
}

}  // namespace corvane::media_remux
