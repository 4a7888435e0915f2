/*
 * Turns a slide deck into a PDF by running soffice and keeps the result in a cache folder, under a
 * name made from the deck's content. soffice_pptx_to_pdf_sync leads: it hashes the deck, looks in
 * the local and then the central cache, takes a lock file for that key, looks once more, and only
 * then registers for cancellation and hands over to run_libreoffice. That function polls the child
 * process and moves its PDF onto the cache name. The lock file, the temporary folders and the
 * cancellation entry are released by destructors, so early returns need no cleanup code.
 */
#include "features/slides/slides.h"

#include "core/json.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "features/activity_scope/activity_scope.h"
#include "features/dep_guard/dep_guard.h"
#include "features/desktop_places/desktop_places.h"
#include "features/slides/blake3.h"
#include "features/slides/internal.h"
#include "platform/commands/command_table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace corvane::slides {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kHashChunk = 65536;
constexpr std::string_view kProgressEvent = "pptx-progress";

// Does nothing without a shell, so callers report stages unconditionally. The payload is a JSON
// string such as "converting:3".
void progress(const AppHandle& app, const std::string& stage) {
    if (app.shell) app.emit(kProgressEvent, json(stage));
}

// stat follows symbolic links, so a link to a regular file counts; a missing path, a folder or a
// failed stat gives false.
bool regular_file_at(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Every folder this run made for soffice (its profile, its output folder) goes when the run
// ends, however it ends.
class RunFolders {
public:
    RunFolders() = default;
    ~RunFolders() {
        // With an error_code a failed removal does not throw out of the destructor, and the loop
        // goes on to the next folder.
        std::error_code ec;
        for (const auto& folder : folders_) fs::remove_all(folder, ec);
    }
    RunFolders(const RunFolders&) = delete;
    RunFolders& operator=(const RunFolders&) = delete;

    Result<fs::path> make(const fs::path& parent, const std::string& prefix) {
        // mkdtemp replaces the six X characters in place, so the buffer must be writable and holds
        // the final name afterwards. The new folder is open to its owner alone.
        std::string templ = (parent / (prefix + "XXXXXX")).string();
        if (!::mkdtemp(templ.data())) return fail("{}", std::strerror(errno));
        // Recorded only after mkdtemp succeeded, so the destructor removes nothing but folders
        // made here.
        folders_.emplace_back(templ);
        return folders_.back();
    }

private:
    std::vector<fs::path> folders_;
};

// Removes the cancellation entry of a conversion on every way out.
class Registration {
public:
    explicit Registration(std::string input) : input_(std::move(input)), flag_(register_cancel(input_)) {}
    ~Registration() { unregister_cancel(input_); }
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    bool cancelled() const { return flag_->load(); }

private:
    // Must stay declared before flag_: members are initialized in declaration order, and flag_
    // comes from registering input_.
    std::string input_;
    std::shared_ptr<std::atomic<bool>> flag_;
};

// The mutex guards the map. The flags are atomic and held by shared_ptr, so a conversion polls its
// own without the lock, even after the entry is gone.
struct CancelRegistry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> flags;
};

// A local static is built on first use, and C++ makes that safe when two threads arrive at once.
CancelRegistry& cancel_registry() {
    static CancelRegistry registry;
    return registry;
}

// Expects root to exist and the caller to hold the cache lock for key. Each pass of the loop
// checks exit, cancellation, progress and timeout in that order, so a finished soffice counts even
// when a cancel arrives in the same pass.
Result<PptxConvertResult> run_libreoffice(const std::string& soffice, const std::string& input, const std::string& key,
                                          const fs::path& root, const fs::path& cache_file, const Registration& registration,
                                          const AppHandle& app, const ConvertOptions& options) {
    // Declared before child and so destroyed after it; the folders stay in place as long as the
    // child object exists.
    RunFolders folders;
    auto profile_root = libreoffice_profile_root();
    // A profile of this run alone: LibreOffice refuses to share one between two instances, and
    // the same deck may convert into two roots at once.
    auto profile = folders.make(profile_root, fmt::format("corvane-lo-{}-{}-", key, ::getpid()));
    if (!profile) return fail("soffice spawn failed: {}", profile.error());
    // soffice names its output after the deck's stem, which two different decks can share; each
    // run writes into a folder of its own and only this run's file is moved onto the key.
    auto out_dir = folders.make(root, key + ".out-");
    if (!out_dir) return fail("soffice spawn failed: {}", out_dir.error());

    std::error_code ec;
    // An absolute path starts with a slash, so a deck named "-deck.pptx" does not reach soffice
    // looking like an option. If the path cannot be resolved, it is passed as given.
    fs::path absolute_input = fs::absolute(input, ec);
    if (ec) absolute_input = input;
    ProcessOptions process;
    process.argv.push_back(soffice);
    for (auto& arg : detail::soffice_arguments(*profile, *out_dir, absolute_input)) process.argv.push_back(std::move(arg));
    auto spawned = ChildProcess::spawn(process, false, false, false);
    if (!spawned) return fail("soffice spawn failed: {}", spawned.error());
    ChildProcess child = std::move(*spawned);

    const auto started = Clock::now();
    auto last_progress = started;
    for (;;) {
        if (auto status = child.try_wait()) {
            if (*status != 0) return fail("soffice exit {}", *status);
            // Only the last extension is dropped: "talk.v2.pptx" has the stem "talk.v2", so the
            // file looked for is "talk.v2.pdf".
            const std::string stem = fs::path(input).stem().string();
            if (stem.empty() || !is_valid_utf8(stem)) return fail("bad input stem");
            const fs::path produced = *out_dir / (stem + ".pdf");
            // out_dir was made inside root, so the rename stays within one filesystem and puts the
            // finished PDF in place in a single step. Readers of the cache name do not meet a
            // half-written file from this run.
            if (fs::exists(produced, ec) && ::rename(produced.c_str(), cache_file.c_str()) != 0)
                return fail("rename cache file: {}", std::strerror(errno));
            if (fs::exists(cache_file, ec)) return PptxConvertResult{to_utf8_lossy(cache_file.native()), false};
            return fail("soffice reported success but no PDF found");
        }
        if (registration.cancelled()) {
            // Killing the group is meant for helpers of soffice as well as the child itself; wait
            // then collects the child before the run's folders are deleted.
            child.kill_group(SIGKILL);
            child.wait();
            progress(app, "cancelled");
            return fail("cancelled by user");
        }
        const auto now = Clock::now();
        // The loop turns more often than once a second, so this limits the events. The number is
        // whole seconds since the start, rounded down: 3.2 seconds in, the stage is
        // "converting:3".
        if (now - last_progress >= std::chrono::seconds(1)) {
            auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - started).count();
            progress(app, fmt::format("converting:{}", seconds));
            last_progress = now;
        }
        // Uses the steady clock, so a change of the system time neither shortens nor extends the
        // limit. The default of 300,000 ms is reported as "300s".
        if (now - started >= options.soffice_timeout) {
            child.kill_group(SIGKILL);
            child.wait();
            return fail("soffice timeout after {}s",
                        std::chrono::duration_cast<std::chrono::seconds>(options.soffice_timeout).count());
        }
        // The poll interval also bounds how long a cancel goes unnoticed, 200 ms by default.
        std::this_thread::sleep_for(options.poll);
    }
}

}  // namespace

namespace detail {

CacheLock::~CacheLock() {
    // A moved-from lock has an empty path and must not delete the file, which now belongs to the
    // lock it was moved into.
    if (!path_.empty()) ::unlink(path_.c_str());
}

std::optional<CacheLock> take_cache_lock(const fs::path& lock_path, int attempts, std::chrono::milliseconds pause) {
    for (int attempt = 0; attempt < attempts; ++attempt) {
        // O_CREAT with O_EXCL makes checking and creating one step, so of several processes racing
        // for the name just one gets a descriptor.
        int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            // The pid is information for a reader; whether a lock is stale is decided below by the
            // file's age, not by this line.
            std::string line = fmt::format("pid={}\n", ::getpid());
            (void)!::write(fd, line.data(), line.size());
            ::close(fd);
            return CacheLock(lock_path);
        }
        struct stat st {};
        if (::stat(lock_path.c_str(), &st) == 0) {
            // File times are wall-clock times, so the age needs system_clock rather than the
            // steady Clock used elsewhere. An age of 600 seconds still counts as held, 601 as
            // stale.
            auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
            if (now - st.st_mtim.tv_sec > 600) {
                ::unlink(lock_path.c_str());
                // Skips the pause but still uses up one attempt.
                continue;
            }
        }
        // No pause follows the last attempt: the defaults wait 39 times 250 ms, about 9.75
        // seconds, before giving up.
        if (attempt + 1 < attempts) std::this_thread::sleep_for(pause);
    }
    return std::nullopt;
}

void wait_for_size_stable(const fs::path& path, int checks, std::chrono::milliseconds pause) {
    // An unreadable or missing file counts as size 0, which never passes as stable below.
    auto size_now = [&] {
        std::error_code ec;
        auto size = fs::file_size(path, ec);
        return ec ? uintmax_t{0} : size;
    };
    // This first read comes before the counted ones. Sizes of 0, 4096 and 4096 return on the
    // second pass; a file that stays empty uses up all the checks.
    uintmax_t previous = size_now();
    for (int i = 0; i < checks; ++i) {
        std::this_thread::sleep_for(pause);
        uintmax_t current = size_now();
        if (current == previous && current != 0) return;
        previous = current;
    }
}

// The profile is passed as a file URL because UserInstallation expects one, not a plain path. The
// --convert-to value joins the target extension, the export filter's name and that filter's
// options as JSON, and must stay a single argument.
std::vector<std::string> soffice_arguments(const fs::path& profile_dir, const fs::path& out_dir, const fs::path& input) {
    return {"-env:UserInstallation=" + desktop_places::file_url(profile_dir),
            "--headless",
            "--norestore",
            "--nolockcheck",
            "--convert-to",
            R"(pdf:impress_pdf_Export:{"EmbedStandardFonts":{"type":"boolean","value":"true"}})",
            "--outdir",
            out_dir.string(),
            input.string()};
}

// Only builds the report; the caller emits it to the front-end and also returns it as the error.
dep_guard::DependencyMissing missing_libreoffice() {
    dep_guard::DependencyMissing report;
    report.purpose = "PPTX → PDF 변환";
    report.dep_id = "soffice";
    report.dep_label = "LibreOffice";
    // Homebrew casks do not exist on Linux; the distribution's package is what installs it here.
    report.install_via = "sudo apt install libreoffice-impress";
    report.brew_present = dep_guard::brew_present();
    return report;
}

}  // namespace detail

Result<std::string> deck_key(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("open {}: {}", path, std::strerror(errno));
    Blake3 hasher;
    std::string buffer(kHashChunk, '\0');
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // A signal can interrupt the read before any data arrives; that is no error, so it is
        // tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first because close may overwrite errno.
            int err = errno;
            ::close(fd);
            return fail("read {}: {}", path, std::strerror(err));
        }
        if (n == 0) break;
        hasher.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
    }
    ::close(fd);
    // Sixteen hex digits are the first 64 bits of the digest. The key depends on content alone, so
    // a renamed or copied deck finds the same PDF.
    return hasher.hex().substr(0, 16);
}

std::optional<fs::path> cache_root_local(const std::string& input_path) {
    fs::path folder = fs::path(input_path).parent_path();
    // A bare name such as "deck.pptx" has no parent path and means the current folder.
    if (folder.empty()) folder = ".";
    const fs::path root = folder / ".corvane-pptx-cache";
    std::error_code ec;
    // An existing folder is not an error here, so repeated calls succeed.
    fs::create_directories(root, ec);
    if (ec) return std::nullopt;
    // Never written through a planted link: the probe only asks whether we may write here.
    const fs::path probe = root / ".write-probe";
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return std::nullopt;
    ::close(fd);
    ::unlink(probe.c_str());
    return root;
}

fs::path cache_root_central() {
    if (auto cache = desktop_places::user_cache_dir(); cache && home_dir()) return *cache / "Corvane" / "pptx-pdf";
    // Without a home folder: a folder only this process can reach, not a guessable name in the
    // shared temporary folder.
    auto scratch = private_scratch_dir();
    return (scratch ? *scratch : fs::path("/nonexistent")) / "corvane-pptx-pdf";
}

fs::path libreoffice_profile_root() {
    if (auto cache = desktop_places::user_cache_dir(); cache && home_dir()) {
        fs::path root = *cache / "Corvane" / "lo-profiles";
        std::error_code ec;
        fs::create_directories(root, ec);
        // When the folder cannot be created, control falls through to the scratch folder, as it
        // does without a home.
        if (!ec) return root;
    }
    auto scratch = private_scratch_dir();
    return scratch ? *scratch : fs::path("/nonexistent");
}

std::optional<std::string> find_soffice() {
    // PATH comes first, so a user's own installation wins over the fixed places.
    if (auto on_path = dep_guard::find_on_path("soffice")) return on_path->string();
    for (const char* candidate : {"/usr/local/bin/soffice", "/usr/bin/soffice", "/usr/bin/libreoffice", "/snap/bin/libreoffice"}) {
        std::error_code ec;
        if (fs::exists(candidate, ec)) return std::string(candidate);
    }
    return std::nullopt;
}

std::shared_ptr<std::atomic<bool>> register_cancel(const std::string& input_path) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto& registry = cancel_registry();
    std::lock_guard lock(registry.mutex);
    // Replaces an existing entry for the same path, so a new run starts with an unset flag.
    registry.flags[input_path] = flag;
    return flag;
}

void unregister_cancel(const std::string& input_path) {
    auto& registry = cancel_registry();
    std::lock_guard lock(registry.mutex);
    registry.flags.erase(input_path);
}

bool cancel_convert(const std::string& input_path) {
    auto& registry = cancel_registry();
    std::lock_guard lock(registry.mutex);
    auto it = registry.flags.find(input_path);
    // False tells the caller that no conversion is registered under this exact string.
    if (it == registry.flags.end()) return false;
    it->second->store(true);
    return true;
}

Result<PptxConvertResult> soffice_pptx_to_pdf_sync(const std::string& input_path, const AppHandle& app,
                                                   const ConvertOptions& options) {
    // Keeps the machine awake until the conversion returns, however it returns.
    auto activity = activity_scope::ActivityScope::begin("Converting PPTX to PDF");
    progress(app, "starting");
    // Checked before hashing, so a folder or a missing deck gets this message instead of a read
    // error.
    if (!regular_file_at(input_path)) return fail("input is not a file: {}", input_path);

    progress(app, "hashing");
    const std::string key = TRY(deck_key(input_path));
    const std::string cache_name = key + ".pdf";

    auto local = cache_root_local(input_path);
    // The local cache is asked first, and an absent local root is skipped. A hit in either returns
    // before any lock is taken or soffice is looked for.
    for (const auto& root : {local, std::optional<fs::path>(cache_root_central())}) {
        if (root && regular_file_at(*root / cache_name)) {
            progress(app, "cached");
            return PptxConvertResult{to_utf8_lossy((*root / cache_name).native()), true};
        }
    }

    local = cache_root_local(input_path);
    // A new PDF goes to one root only: beside the deck when that folder is writable, otherwise the
    // central one, which may not exist yet.
    const fs::path root = local ? *local : cache_root_central();
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) return fail("cache dir: {}", ec.message());
    const fs::path cache_file = root / cache_name;
    const fs::path lock_file = root / (key + ".lock");

    // Held until this function returns, so the final rename in run_libreoffice happens under the
    // lock. The lock lives in root and covers one key; different decks do not wait for each other.
    auto lock = detail::take_cache_lock(lock_file);
    if (!lock) {
        // The lock stayed taken for all attempts, yet its holder may have delivered the PDF by
        // now.
        if (fs::exists(cache_file, ec)) return PptxConvertResult{to_utf8_lossy(cache_file.native()), true};
        return fail("cache lock busy: {}", to_utf8_lossy(lock_file.native()));
    }
    // Another conversion of the same content may have finished while this one waited.
    if (fs::exists(cache_file, ec)) {
        // At most eight checks 250 ms apart, about two seconds; the path is returned even if the
        // size never settles.
        detail::wait_for_size_stable(cache_file, 8);
        return PptxConvertResult{to_utf8_lossy(cache_file.native()), true};
    }

    // From here on cancel_convert finds this path; during hashing and the wait for the lock it
    // returns false.
    Registration registration(input_path);
    // An empty locate_soffice function counts as no soffice found.
    auto soffice = options.locate_soffice ? options.locate_soffice() : std::nullopt;
    if (!soffice) {
        auto report = detail::missing_libreoffice();
        dep_guard::emit_missing(app, report);
        return fail(dep_guard::to_rpc_error(report));
    }
    return run_libreoffice(*soffice, input_path, key, root, cache_file, registration, app, options);
}

void register_commands(commands::CommandTable& table) {
    using commands::Args;
    using commands::CallContext;

    table.blocking("soffice_pptx_to_pdf", [](const Args& args, const CallContext& ctx) -> Result<ordered_json> {
        auto input = TRY(args.get<std::string>("inputPath"));
        // Turns exceptions, for example from filesystem calls without an error_code, into an
        // ordinary failure of the command.
        try {
            auto converted = TRY(soffice_pptx_to_pdf_sync(input, ctx.app));
            ordered_json out;
            out["pdf_path"] = converted.pdf_path;
            out["cached"] = converted.cached;
            return out;
        } catch (const std::exception& e) {
            return fail("blocking task join: {}", e.what());
        }
    });
    // Only sets a flag, so it can answer at once while the conversion runs on the blocking pool.
    // The result says whether a conversion was registered.
    table.sync("pptx_cancel_convert", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto input = TRY(args.get<std::string>("inputPath"));
        return cancel_convert(input);
    });
    table.sync("soffice_available", [](const Args&, const CallContext&) -> Result<ordered_json> {
        return find_soffice().has_value();
    });
}

}  // namespace corvane::slides
