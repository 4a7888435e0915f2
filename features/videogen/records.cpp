#include "features/videogen/records.h"

#include "core/json_text.h"
#include "features/videogen/media.h"

namespace corvane::videogen {
namespace {

// The document being read, so that records nested in a job keep the text's key order (and so
// report a repeated key) although the field list's own reader gets only the value.
thread_local const ReadContext* current_context = nullptr;

ReadContext context_here() { return current_context ? *current_context : ReadContext{}; }

// The array form: the values in declared order, of which the first `required_count` must be
// there; read as the object of those keys would be.
template <class T>
Result<T> read_array_form(const json& array, std::size_t required_count) {
    constexpr auto n = record_detail::field_count<T>;
    if (array.size() < required_count)
        return fail("invalid length {}, expected struct {} with {} elements", array.size(), Record<T>::name, n);
    if (array.size() > n) return fail("invalid length {}, expected fewer elements in array", array.size());
    json object = json::object();
    std::size_t i = 0;
    std::apply(
        [&](const auto&... def) {
            ((i < array.size() ? (void)(object[std::string(def.key)] = array[i]) : (void)0, ++i), ...);
        },
        Record<T>::fields);
    return read_record<T>(object);
}

template <class T>
Result<T> read_either(const json& value, std::size_t required_count) {
    if (value.is_array()) return read_array_form<T>(value, required_count);
    return read_record<T>(value, context_here());
}

}  // namespace

Result<VideoGenRequest> read_request(const json& value) { return read_either<VideoGenRequest>(value, 10); }
Result<JobHandle> read_handle(const json& value) { return read_either<JobHandle>(value, 1); }

// A spot's array form has all three places, r possibly null.
Result<Spot> read_spot(const json& value) { return read_either<Spot>(value, 3); }

Result<std::vector<Spot>> read_spots(const json& value) {
    if (!value.is_array()) return type_error(value, "a sequence");
    std::vector<Spot> out;
    out.reserve(value.size());
    for (const auto& item : value) out.push_back(TRY(read_spot(item)));
    return out;
}
Result<QueueJob> read_job(const json& value) { return read_either<QueueJob>(value, 4); }

Result<std::vector<QueueJob>> parse_jobs(std::string_view text) {
    return read_document(text, JsonLimits{}, [](const JsonDocument& document) -> Result<std::vector<QueueJob>> {
        const json& root = document.root();
        if (!root.is_array()) return type_error(root, "a sequence");
        ReadContext context{&document};
        const ReadContext* saved = current_context;
        current_context = &context;
        std::vector<QueueJob> jobs;
        Result<void> status = ok();
        for (const auto& item : root) {
            auto job = read_job(item);
            if (!job) {
                status = Failure(std::move(job).error());
                break;
            }
            jobs.push_back(std::move(*job));
        }
        current_context = saved;
        if (!status) return Failure(std::move(status).error());
        return jobs;
    });
}

std::string dump_jobs(const std::vector<QueueJob>& jobs, int indent) {
    if (jobs.empty()) return "[]";
    std::string text;
    JsonTextWriter out(text, indent);
    out.begin_array();
    for (const auto& job : jobs) write_record_text(out, job);
    out.end_array();
    return text;
}

}  // namespace corvane::videogen
