#include "app/updater_commands.h"

#include "app/config.h"
#include "app/lifecycle.h"
#include "core/log.h"
#include "core/text.h"
#include "features/updater/updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <optional>

namespace corvane::app {

namespace {

namespace fs = std::filesystem;
using commands::Args;
using commands::CallContext;

constexpr auto kRestartDelay = std::chrono::milliseconds(600);
constexpr std::string_view kDownloadEvent = "updater:download";

// The last update a check found, and its package once downloaded. One at a time: a second
// download or install while one runs is refused rather than interleaved.
struct Pending {
    std::mutex mutex;
    uint64_t next_rid = 1;
    uint64_t rid = 0;
    std::optional<updater::Release> release;
    std::optional<fs::path> package;
    bool busy = false;
};

Pending& pending() {
    static Pending state;
    return state;
}

updater::Settings settings() {
    const AppConfig config;
    return updater::settings_from_environment({config.updater.endpoints, config.updater.public_key});
}

const updater::SemVer& running_version() {
    static const updater::SemVer version = *updater::parse_version(AppConfig{}.version.text());
    return version;
}

// Where packages wait between download and install: a folder of this user's own.
Result<fs::path> download_dir() {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return fail("no temporary folder: {}", ec.message());
    fs::path dir = base / fmt::format("corvane-update-{}", ::getuid());
    fs::create_directories(dir, ec);
    if (ec) return fail("cannot make {}: {}", dir.string(), ec.message());
    fs::permissions(dir, fs::perms::owner_all, ec);
    // Someone else's folder of that name is not used.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return fail("{} is not a folder of this user's", dir.string());
    return dir;
}

// Takes the update `rid` names for one download or install; the guard frees it again.
class Claim {
public:
    static Result<Claim> take(const Args& args) {
        const auto rid = TRY(args.get<uint64_t>("rid"));
        auto& state = pending();
        std::lock_guard lock(state.mutex);
        if (!state.release || state.rid != rid) return fail("no such update: {}", rid);
        if (state.busy) return fail("the update is already being downloaded or installed");
        state.busy = true;
        return Claim(*state.release);
    }
    Claim(Claim&& other) noexcept : release(std::move(other.release)), owns_(std::exchange(other.owns_, false)) {}
    ~Claim() {
        if (!owns_) return;
        std::lock_guard lock(pending().mutex);
        pending().busy = false;
    }
    updater::Release release;

private:
    explicit Claim(updater::Release r) : release(std::move(r)), owns_(true) {}
    bool owns_;
};

// Progress goes to the calling window in steps of about half a percent, not for every piece
// the network hands over.
Result<void> download_for(const CallContext& ctx, const updater::Release& release) {
    const auto dir = TRY(download_dir());
    // One file per process: two running apps may download at once.
    const fs::path package = dir / fmt::format("package-{}.tar.gz", ::getpid());
    const std::string window = ctx.window;
    const AppHandle app = ctx.app;
    uint64_t step = 64 << 10, unsent = 0;
    updater::DownloadEvents events;
    events.started = [&](std::optional<uint64_t> length) {
        if (length) step = std::max<uint64_t>(step, *length / 200);
        app.emit_ordered(kDownloadEvent,
                         ordered_json{{"event", "Started"},
                                      {"data", {{"contentLength", length ? ordered_json(*length) : ordered_json(nullptr)}}}},
                         window);
    };
    events.progress = [&](uint64_t chunk) {
        unsent += chunk;
        if (unsent < step) return;
        app.emit_ordered(kDownloadEvent, ordered_json{{"event", "Progress"}, {"data", {{"chunkLength", unsent}}}}, window);
        unsent = 0;
    };
    events.finished = [&] {
        if (unsent) app.emit_ordered(kDownloadEvent, ordered_json{{"event", "Progress"}, {"data", {{"chunkLength", unsent}}}}, window);
        unsent = 0;
        app.emit_ordered(kDownloadEvent, ordered_json{{"event", "Finished"}}, window);
    };
    TRY(updater::download(release, settings(), package, events));
    std::lock_guard lock(pending().mutex);
    pending().package = package;
    return ok();
}

Result<void> install_downloaded() {
    std::optional<fs::path> package;
    {
        std::lock_guard lock(pending().mutex);
        package = pending().package;
    }
    if (!package) return fail("the update has not been downloaded");
    const auto app_dir = TRY(updater::running_app_dir());
    TRY(updater::install(*package, app_dir));
    std::error_code ignored;
    fs::remove(*package, ignored);
    std::lock_guard lock(pending().mutex);
    pending().package.reset();
    pending().release.reset();
    return ok();
}

std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    if (!args.empty()) args.erase(args.begin());
    return args;
}

void schedule_restart(const AppHandle& app) {
    auto app_dir = updater::running_app_dir();
    if (!app_dir) {
        diag("updater", "no restart: {}", app_dir.error());
        return;
    }
    // The path is taken now: once the new executable is in place, /proc/self/exe names the
    // old, deleted one.
    app.shell->post_to_main_after(kRestartDelay, [app, dir = *app_dir] {
        if (auto restarted = restart_application(app, dir); !restarted) diag("updater", "no restart: {}", restarted.error());
    });
}

}  // namespace

Result<void> restart_application(const AppHandle& app, const fs::path& app_dir) {
    std::vector<std::string> argv{(app_dir / "corvane").string()};
    for (auto& arg : own_arguments()) argv.push_back(std::move(arg));
    return restart_as(app, argv);
}

void register_updater_commands(commands::CommandTable& table) {
    table.blocking("plugin:updater|check", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        updater::CheckOptions options;
        if (auto timeout = TRY(args.opt<uint64_t>("timeout")); timeout && *timeout > 0)
            options.timeout = std::chrono::milliseconds(std::min<uint64_t>(*timeout, 300'000));
        auto found = TRY(updater::check(settings(), running_version(), options));
        if (!found) return nullptr;
        auto& state = pending();
        std::lock_guard lock(state.mutex);
        if (state.busy) return fail("the update is already being downloaded or installed");
        state.rid = state.next_rid++;
        state.release = *found;
        state.package.reset();
        return ordered_json{{"rid", state.rid},
                            {"currentVersion", running_version().text()},
                            {"version", found->version.text()},
                            {"date", found->pub_date ? ordered_json(*found->pub_date) : ordered_json(nullptr)},
                            {"body", found->notes},
                            {"rawJson", ordered_json::parse(found->raw_json, nullptr, false)}};
    });
    table.blocking("plugin:updater|download", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto claim = TRY(Claim::take(args));
        TRY(download_for(ctx, claim.release));
        return nullptr;
    });
    table.blocking("plugin:updater|install", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto claim = TRY(Claim::take(args));
        TRY(install_downloaded());
        return nullptr;
    });
    table.blocking("plugin:updater|download_and_install", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto claim = TRY(Claim::take(args));
        TRY(download_for(ctx, claim.release));
        TRY(install_downloaded());
        schedule_restart(ctx.app);
        return nullptr;
    });
}

}  // namespace corvane::app
