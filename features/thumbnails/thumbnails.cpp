#include "features/thumbnails/thumbnails.h"

#include "core/fs_write.h"
#include "core/paths.h"
#include "core/siphash.h"
#include "core/process.h"
#include "core/text.h"
#include "features/desktop_places/desktop_places.h"
#include "features/files/file_types.h"
#include "platform/commands/command_table.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace corvane::thumbnails {

namespace fs = std::filesystem;

namespace {

// A path that begins with "-" would be read as an option by the renderers.
std::string as_operand(const std::string& path) { return path.starts_with("-") ? "./" + path : path; }

// The renderer's command line for a source, writing `output` (a ".png" path); nothing for
// kinds no renderer knows.
std::optional<std::vector<std::string>> renderer_for(const std::string& source, uint32_t size, const fs::path& output) {
    const std::string name = fs::path(source).filename().string();
    const std::string_view kind = files::file_type_for_name(name);
    const std::string px = std::to_string(size);
    if (kind == "pdf") {
        // pdftoppm appends ".png" to the output root itself.
        fs::path root = output;
        root.replace_extension();
        return std::vector<std::string>{"pdftoppm", "-png", "-singlefile", "-f", "1", "-l", "1", "-scale-to", px,
                                        as_operand(source), root.string()};
    }
    if (kind == "image") return std::vector<std::string>{"gdk-pixbuf-thumbnailer", "-s", px, as_operand(source), output.string()};
    if (kind == "video") {
        // The "thumbnail" filter picks a representative frame among the first ones, so a fade
        // from black does not give a black picture.
        std::string filter = fmt::format("thumbnail,scale=w={0}:h={0}:force_original_aspect_ratio=decrease", size);
        return std::vector<std::string>{"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", as_operand(source), "-vf",
                                        filter, "-frames:v", "1", output.string()};
    }
    return std::nullopt;
}

// Puts the rendered file in the cache: a rename, or across file systems a copy that enters
// the cache under its final name in one step.
Result<void> move_into_cache(const fs::path& rendered, const fs::path& cached) {
    if (::rename(rendered.c_str(), cached.c_str()) == 0) return ok();
    static std::atomic<unsigned> counter{0};
    fs::path staging = cached;
    staging += fmt::format(".{}.{}.tmp", ::getpid(), counter++);
    std::error_code ec;
    if (!fs::copy_file(rendered, staging, fs::copy_options::overwrite_existing, ec))
        return fail("cache move: {}", ec.message());
    if (::rename(staging.c_str(), cached.c_str()) != 0) {
        int err = errno;
        fs::remove(staging, ec);
        return fail("cache move: {}", std::strerror(err));
    }
    return ok();
}

}  // namespace

uint64_t cache_key(std::string_view path) {
    std::string bytes(path);
    bytes += '\xff';
    return corvane::siphash13(bytes);
}

std::string cache_file_name(uint64_t key, int64_t modified_seconds, uint32_t size) {
    return fmt::format("{:016x}-{}-{}.png", key, modified_seconds, size);
}

std::optional<fs::path> cache_dir() {
    auto base = desktop_places::user_cache_dir();
    if (!base) return std::nullopt;
    return *base / "Corvane" / "thumbs";
}

Result<std::string> ql_thumbnail_blocking(const std::string& path, uint32_t size, std::chrono::milliseconds timeout) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail("metadata({}): {}", path, std::strerror(errno));
    const int64_t modified = st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec;

    const uint64_t key = cache_key(path);
    const std::string name = cache_file_name(key, modified, size);

    auto dir = cache_dir();
    if (!dir) return fail("no HOME");
    std::error_code ec;
    if (!fs::exists(*dir, ec)) {
        fs::create_directories(*dir, ec);
        if (ec) return fail("mkdir cache: {}", ec.message());
    }
    const fs::path cached = *dir / name;
    if (fs::exists(cached, ec)) return to_utf8_lossy(cached.native());

    const fs::path placeholder_output = "thumb.png";
    if (!renderer_for(path, size, placeholder_output)) return fail("qlmanage produced no output for {}", path);

    // A folder of this rendering alone, in this process's private scratch space: renderings of
    // the same source at once never share it, and nobody else can plant files in it.
    auto base = private_scratch_dir();
    if (!base) return fail("spawn qlmanage: {}", base.error());
    std::string templ = (*base / fmt::format("corvane-ql-{}-XXXXXX", key)).string();
    if (!::mkdtemp(templ.data())) return fail("spawn qlmanage: {}", std::strerror(errno));
    RemovedFolder scratch{fs::path(templ)};
    const fs::path rendered = scratch.path() / placeholder_output;

    ProcessOptions process;
    process.argv = *renderer_for(path, size, rendered);
    process.timeout = timeout;
    process.max_output = 64 * 1024;
    auto run = run_process(process);
    if (!run) {
        std::string reason = run.error();
        if (reason.starts_with("spawn ")) reason.erase(0, 6);
        return fail("spawn qlmanage: {}", reason);
    }
    if (!run->success()) return fail("qlmanage exited {}", exit_status_text(*run));
    if (!fs::is_regular_file(rendered, ec)) return fail("qlmanage produced no output for {}", path);
    TRY(move_into_cache(rendered, cached));
    return to_utf8_lossy(cached.native());
}

Result<std::string> ql_thumbnail_data_url_inner(const std::string& path, uint32_t size) {
    auto cached = TRY(ql_thumbnail_blocking(path, size));
    auto bytes = read_file_bytes(cached);
    if (!bytes) return fail("read thumb: {}", bytes.error());
    return "data:image/png;base64," + base64_encode(*bytes);
}

void register_commands(commands::CommandTable& table) {
    using commands::Args;
    using commands::CallContext;

    table.blocking("ql_thumbnail", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto path = TRY(args.get<std::string>("path"));
        auto size = TRY(args.get<uint32_t>("size"));
        return TRY(ql_thumbnail_blocking(path, size));
    });
    table.blocking("ql_thumbnail_data_url", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto path = TRY(args.get<std::string>("path"));
        auto size = TRY(args.get<uint32_t>("size"));
        return TRY(ql_thumbnail_data_url_inner(path, size));
    });
}

}  // namespace corvane::thumbnails
