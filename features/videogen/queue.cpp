#include "features/videogen/queue.h"

#include "core/fs_write.h"
#include "core/log.h"
#include "core/runtime.h"
#include "features/videogen/protocols.h"
#include "features/videogen/registries.h"

#include <deque>
#include <filesystem>
#include <mutex>
#include <system_error>

#include <unistd.h>

namespace corvane::videogen {
namespace {

struct QueueState {
    std::vector<QueueJob> jobs;
    std::deque<std::pair<std::uint64_t, VideoGenRequest>> pending;
    std::string workspace;
    std::uint64_t next_id = kFirstQueueId - 1;
    bool running = false;
    std::uint64_t version = 0;  // counts changes, so the file ends with the newest snapshot
};

std::mutex queue_mutex;
QueueState& state() {
    static QueueState q;
    return q;
}

// One writer of job files at a time; a snapshot older than the last one written is dropped.
std::mutex file_mutex;
std::uint64_t written_version = 0;

bool finished(const QueueJob& job) { return job.status != "queued" && job.status != "running"; }

QueueJob* find_job(std::vector<QueueJob>& jobs, std::uint64_t id) {
    for (auto& job : jobs)
        if (job.id == id) return &job;
    return nullptr;
}

std::filesystem::path job_file(const std::string& workspace) {
    return std::filesystem::path(workspace) / ".corvane" / "videogen-jobs.json";
}

void runner_step(AppHandle app);

}  // namespace

void apply_result(QueueJob& job, const Result<std::string>& result) {
    if (result) {
        job.status = "done";
        job.output = *result;
    } else if (result.error().find("cancelled") != std::string::npos) {
        job.status = "cancelled";
    } else {
        job.status = "failed";
        job.error = result.error();
    }
}

void trim_finished(std::vector<QueueJob>& jobs) {
    std::size_t count = 0;
    for (const auto& job : jobs) count += finished(job) ? 1 : 0;
    if (count <= kKeptFinished) return;
    std::size_t drop = count - kKeptFinished;
    std::vector<QueueJob> kept;
    kept.reserve(jobs.size() - drop);
    for (auto& job : jobs) {
        if (drop > 0 && finished(job)) {
            --drop;
            continue;
        }
        kept.push_back(std::move(job));
    }
    jobs = std::move(kept);
}

void queue_persist_and_emit(const AppHandle& app) {
    std::vector<QueueJob> jobs;
    std::string workspace;
    std::uint64_t version = 0;
    {
        std::lock_guard lock(queue_mutex);
        jobs = state().jobs;
        workspace = state().workspace;
        version = ++state().version;
    }
    if (app.shell) app.emit_text("video-queue:update", dump_jobs(jobs, -1));
    if (workspace.empty()) return;
    std::lock_guard lock(file_mutex);
    if (version < written_version) return;
    std::error_code ec;
    auto path = job_file(workspace);
    std::filesystem::create_directories(path.parent_path(), ec);
    // Written whole into a sibling and renamed over the file: a crash or a second writer never
    // leaves half a list behind.
    if (write_file_atomic(path, dump_jobs(jobs, 2))) written_version = version;
}

std::uint64_t queue_enqueue(const AppHandle& app, const std::string& label, const std::string& price,
                            const VideoGenRequest& request) {
    std::uint64_t id = 0;
    bool was_running = false;
    {
        std::lock_guard lock(queue_mutex);
        auto& q = state();
        id = ++q.next_id;
        q.workspace = request.cwd;
        QueueJob job;
        job.id = id;
        job.label = label;
        job.provider = request.provider;
        job.status = "queued";
        job.price = price;
        job.req = request;
        q.jobs.push_back(std::move(job));
        q.pending.emplace_back(id, request);
        was_running = q.running;
        q.running = true;
    }
    queue_persist_and_emit(app);
    if (!was_running) spawn_queue_runner(app);
    return id;
}

std::vector<QueueJob> queue_status() {
    std::lock_guard lock(queue_mutex);
    return state().jobs;
}

void queue_clear_done(const AppHandle& app) {
    {
        std::lock_guard lock(queue_mutex);
        auto& jobs = state().jobs;
        std::erase_if(jobs, [](const QueueJob& job) { return finished(job); });
    }
    queue_persist_and_emit(app);
}

void spawn_queue_runner(const AppHandle& app) {
    runtime().spawn([app] { runner_step(app); });
}

namespace {

void runner_step(AppHandle app) {
    std::pair<std::uint64_t, VideoGenRequest> next;
    CancelFlag flag;
    {
        std::lock_guard lock(queue_mutex);
        auto& q = state();
        if (q.pending.empty()) {
            q.running = false;
            return;
        }
        next = std::move(q.pending.front());
        q.pending.pop_front();
        if (auto* job = find_job(q.jobs, next.first)) job->status = "running";
        // Registered in the same hold of the lock that takes the job: a cancel marks the job
        // under this lock too, so it either finds the job still queued (and it is never taken)
        // or finds this flag.
        flag = register_cancel(next.first);
    }
    queue_persist_and_emit(app);
    std::uint64_t id = next.first;
    dispatch_video(app, id, next.second, flag, [app, id](Result<std::string> result) {
        clear_cancel(id);
        clear_handle(id);
        {
            std::lock_guard lock(queue_mutex);
            if (auto* job = find_job(state().jobs, id)) apply_result(*job, result);
            trim_finished(state().jobs);
        }
        queue_persist_and_emit(app);
        runtime().spawn([app] { runner_step(app); });
    });
}

}  // namespace

void finish_job(const AppHandle& app, std::uint64_t job_id, const Result<std::string>& result) {
    {
        std::lock_guard lock(queue_mutex);
        if (auto* job = find_job(state().jobs, job_id)) apply_result(*job, result);
    }
    queue_persist_and_emit(app);
}

void queue_record_handle(const AppHandle& app, std::uint64_t job_id, const JobHandle& handle) {
    bool found = false;
    {
        std::lock_guard lock(queue_mutex);
        if (auto* job = find_job(state().jobs, job_id)) {
            job->handle = handle;
            found = true;
        }
    }
    if (found) queue_persist_and_emit(app);
}

void queue_cancel(const AppHandle& app, std::uint64_t job_id, std::function<void()> done) {
    video_gen_cancel(job_id);
    // Taken, not copied: a run that saw its flag first has told the provider already.
    auto handle = take_handle(job_id);
    runtime().spawn_blocking([app, job_id, handle, done = std::move(done)] {
        if (handle) cancel_job_sync(*handle);
        {
            std::lock_guard lock(queue_mutex);
            auto& q = state();
            std::erase_if(q.pending, [job_id](const auto& pair) { return pair.first == job_id; });
            if (auto* job = find_job(q.jobs, job_id); job && !finished(*job)) {
                job->status = "cancelled";
                // The runner may have taken the job after the first signal found no flag.
                video_gen_cancel(job_id);
            }
        }
        clear_handle(job_id);
        queue_persist_and_emit(app);
        done();
    });
}

namespace {

// Whether `path` lies inside `root` (both made absolute and free of "." and ".." first; links
// are followed where they exist).
bool inside(const std::filesystem::path& root, const std::string& path) {
    std::error_code ec;
    auto base = std::filesystem::weakly_canonical(root, ec);
    if (ec) return false;
    auto target = std::filesystem::weakly_canonical(std::filesystem::path(path).is_absolute() ? std::filesystem::path(path)
                                                                                               : root / path,
                                                    ec);
    if (ec) return false;
    auto b = base.lexically_normal().string();
    auto t = target.lexically_normal().string();
    if (!b.empty() && b.back() != '/') b += '/';
    return t.starts_with(b);
}

// A request from the job file runs again only for the workspace it was resumed in, with images
// from inside that workspace: a file that came with a cloned folder must not spend the user's
// credits elsewhere or send other files to a provider.
bool belongs_to(const VideoGenRequest& request, const std::string& cwd) {
    if (request.cwd != cwd) return false;
    for (const auto& image : image_args(request))
        if (!inside(cwd, image)) return false;
    return true;
}

void resume_running(AppHandle app, QueueJob job) {
    const JobHandle handle = *job.handle;
    const std::uint64_t id = job.id;
    auto key = key_get(handle.provider);
    if (!key) return finish_job(app, id, fail("not connected — cannot resume"));
    std::filesystem::path folder(job.req->cwd);
    auto client = make_client(std::chrono::seconds(120));
    if (!client) return finish_job(app, id, fail("http: {}", client.error()));
    auto flag = register_cancel(id);
    store_handle(id, handle);
    emit(app, id, "이전 작업 재개 중…");
    auto end = [app, id](Result<std::string> result) {
        clear_cancel(id);
        clear_handle(id);
        finish_job(app, id, result);
    };
    Client c = *client;
    std::string k = *key;
    poll_resume(handle, k, c, flag, app, id, [app, id, c, k, folder, handle, end](Result<PollOutcome> outcome) {
        if (!outcome) return end(Failure(std::move(outcome).error()));
        std::string url = outcome->text;
        bool key_header = outcome->key_header;
        runtime().spawn_blocking([app, id, c, k, folder, handle, end, url, key_header] {
            std::optional<http::Header> header;
            if (key_header) {
                if (auto allowed = key_destination(handle.provider, url, endpoints().gemini); !allowed)
                    return end(Failure(std::move(allowed).error()));
                header = http::Header{"x-goog-api-key", k};
            }
            end(download_video(c, url, folder, handle.provider, app, id, header));
        });
    });
}

}  // namespace

namespace {

// A job file that does not read keeps the remote handles it may hold: it is moved to
// "videogen-jobs.json.unreadable-{secs}" (never over another file) before the next write of the
// list replaces it.
void put_aside(const std::filesystem::path& path) {
    auto aside = path;
    aside += fmt::format(".unreadable-{}", unix_seconds());
    for (int n = 2; n < 1000; ++n) {
        if (::link(path.c_str(), aside.c_str()) == 0) {
            ::unlink(path.c_str());
            plog(fmt::format("unreadable job file kept as {}", aside.string()));
            return;
        }
        if (errno != EEXIST) return;
        aside = path;
        aside += fmt::format(".unreadable-{}_{}", unix_seconds(), n);
    }
}

}  // namespace

void queue_resume(const AppHandle& app, const std::string& cwd) {
    {
        std::lock_guard lock(queue_mutex);
        if (!state().jobs.empty()) return;
    }
    const auto path = job_file(cwd);
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return;
    auto text = read_file_bytes(path);
    auto jobs = text ? parse_jobs(*text) : Result<std::vector<QueueJob>>(Failure(text.error()));
    if (!jobs) {
        put_aside(path);
        return;
    }
    if (jobs->empty()) return;
    std::vector<QueueJob> to_continue;
    bool start_runner = false;
    {
        std::lock_guard lock(queue_mutex);
        auto& q = state();
        // Looked at again under the lock: an enqueue while the file was read keeps its list.
        if (!q.jobs.empty()) return;
        q.workspace = cwd;
        std::vector<std::pair<std::uint64_t, VideoGenRequest>> requeue;
        for (auto& job : *jobs) {
            if (job.id > q.next_id) q.next_id = job.id;
            // Only what belongs to this folder runs again; anything else waiting or running
            // stops here, so a job file that came with a cloned folder spends nothing.
            if (job.status == "queued" && job.req) {
                if (belongs_to(*job.req, cwd)) requeue.emplace_back(job.id, *job.req);
                else job.status = "interrupted";
            } else if (job.status == "running") {
                if (!job.handle || !job.req || !belongs_to(*job.req, cwd)) job.status = "interrupted";
                else to_continue.push_back(job);
            }
            q.jobs.push_back(std::move(job));
        }
        for (auto& pair : requeue) q.pending.push_back(std::move(pair));
        if (!requeue.empty() && !q.running) {
            q.running = true;
            start_runner = true;
        }
    }
    queue_persist_and_emit(app);
    for (auto& job : to_continue) runtime().spawn([app, job] { resume_running(app, job); });
    if (start_runner) spawn_queue_runner(app);
}

bool queue_idle() {
    std::lock_guard lock(queue_mutex);
    return !state().running && state().pending.empty();
}

void queue_reset_for_tests() {
    std::lock_guard lock(queue_mutex);
    state() = QueueState{};
    std::lock_guard file_lock(file_mutex);
    written_version = 0;
}

}  // namespace corvane::videogen
