#include "features/media_remux/media_remux.h"

#include "core/fs_write.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "features/dep_guard/dep_guard.h"
#include "platform/commands/command_table.h"

#include <fstream>
#include <system_error>

namespace corvane::media_remux {

namespace fs = std::filesystem;

Plan plan_for(std::string_view first_bytes) {
    // The first page's header is 27 bytes and a segment table as long as its last header byte
    // says; the first packet follows and names its codec.
    if (first_bytes.size() < 27 || !first_bytes.starts_with("OggS")) return Plan::copy_to_webm;
    const size_t packet = 27 + static_cast<unsigned char>(first_bytes[26]);
    if (packet > first_bytes.size()) return Plan::copy_to_webm;
    const auto start = first_bytes.substr(packet);
    if (start.starts_with("\x7F" "FLAC")) return Plan::flac;
    if (start.starts_with("Speex   ")) return Plan::opus_in_webm;
    return Plan::copy_to_webm;
}

std::vector<std::string> ffmpeg_arguments(const fs::path& source, const fs::path& target, Plan plan) {
    std::vector<std::string> args{"-nostdin", "-hide_banner", "-loglevel", "error", "-n",
                                  "-protocol_whitelist", "file", "-f", "ogg", "-i", "file:" + source.string(),
                                  "-map", "0:a:0"};
    switch (plan) {
    case Plan::copy_to_webm: args.insert(args.end(), {"-c", "copy", "-f", "webm"}); break;
    case Plan::flac: args.insert(args.end(), {"-c:a", "flac", "-f", "flac"}); break;
    case Plan::opus_in_webm: args.insert(args.end(), {"-c:a", "libopus", "-b:a", "64k", "-f", "webm"}); break;
    }
    args.push_back("file:" + target.string());
    return args;
}

namespace {

// The last non-empty line of ffmpeg's report, which names what went wrong.
std::string last_line(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    auto cut = text.find_last_of('\n');
    return to_utf8_lossy(cut == std::string_view::npos ? text : text.substr(cut + 1));
}

}  // namespace

Result<PreparedSound> prepare_ogg_sound(const fs::path& source, const Options& options) {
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

    // The start of the file names its codec (the first page is read from a file known to exist).
    std::string first(512, '\0');
    {
        std::ifstream in(source, std::ios::binary);
        in.read(first.data(), static_cast<std::streamsize>(first.size()));
        first.resize(static_cast<size_t>(in.gcount()));
    }
    const Plan plan = plan_for(first);
    // A folder of its own for each copy, removed with its content however the copy ends.
    RemovedFolder scratch(TRY(make_private_scratch_dir()));
    const fs::path target = scratch.path() / (plan == Plan::flac ? "sound.flac" : "sound.webm");
    ProcessOptions run;
    run.argv.push_back(ffmpeg->string());
    for (auto& argument : ffmpeg_arguments(source, target, plan)) run.argv.push_back(std::move(argument));
    run.timeout = options.timeout;
    auto output = run_process(run);
    if (!output) return fail("ffmpeg spawn failed: {}", output.error());
    if (output->timed_out)
        return fail("ffmpeg did not finish within {:g} s", static_cast<double>(options.timeout.count()) / 1000.0);
    if (output->exit_code != 0) return fail("ffmpeg could not prepare the sound: {}", last_line(output->err));

    auto prepared = read_file_bytes(target);
    if (!prepared) return fail("ffmpeg could not prepare the sound: no output");
    return PreparedSound{plan == Plan::flac ? "audio/flac" : "audio/webm", std::move(*prepared)};
}

void register_commands(commands::CommandTable& table) {
    table.blocking("prepare_ogg_sound", [](const commands::Args& args, const commands::CallContext&) -> Result<json> {
        auto path = TRY(args.get<std::string>("path"));
        auto sound = TRY(prepare_ogg_sound(path));
        return json{{"type", sound.type}, {"data", base64_encode(sound.bytes)}};
    });
}

}  // namespace corvane::media_remux
