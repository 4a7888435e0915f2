// Job files: ".{stem}.job.json" in the inbox folder, one JSON object each, rewritten whole in
// place by whoever changes them (the cloud-drive client syncs the file by its name).
#include "features/phone/phone.h"

#include "core/fs_write.h"
#include "core/json_strict.h"
#include "core/text.h"


namespace corvane::phone {

std::optional<uint64_t> non_negative_integer(const json& value) {
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    if (value.is_number_integer() && value.get<int64_t>() >= 0) return static_cast<uint64_t>(value.get<int64_t>());
    return std::nullopt;
}

bool valid_stem(std::string_view stem) {
    if (stem.empty()) return false;
    if (stem.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
    return stem.find("..") == std::string_view::npos;
}

std::string pretty(const json& value) { return value.dump(2, ' ', false, json::error_handler_t::replace); }

std::optional<json> read_json_file(const fs::path& path) {
    auto bytes = read_file_bytes(path);
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    auto value = parse_strict(*bytes);
    if (!value) return std::nullopt;
    return std::move(*value);
}

Result<void> phone_job_patch(const fs::path& inbox, std::string_view stem, const json& patch) {
    const fs::path path = TRY(phone_job_path(inbox, stem));
    json job = read_json_file(path).value_or(json::object());
    if (!job.is_object()) job = json::object();
    if (patch.is_object())
        for (const auto& [key, value] : patch.items()) job[key] = value;
    return write_file_in_place(path, pretty(job));
}

Result<void> phone_job_create(const fs::path& inbox, std::string_view stem, const std::string& op,
                              const std::string& source_file, const std::string& target_workspace,
                              const std::string& hub) {
    const fs::path path = TRY(phone_job_path(inbox, stem));
    json job{
        {"v", 1},
        {"kind", "corvane-job"},
        {"op", op},
        {"stem", std::string(stem)},
        {"sourceFile", source_file},
        {"targetWorkspace", target_workspace},
        {"hub", hub},
        {"requester", system_device_name().first},
        {"status", "pending"},
    };
    return write_file_in_place(path, pretty(job));
}

Result<json> phone_job_read(const fs::path& inbox, std::string_view stem) {
    const fs::path path = TRY(phone_job_path(inbox, stem));
    auto job = read_json_file(path);
    if (!job) return fail("job not found");
    return std::move(*job);
}

void phone_job_remove(const fs::path& inbox, std::string_view stem) {
    auto path = phone_job_path(inbox, stem);
    if (!path) return;
    std::error_code ec;
    fs::remove(*path, ec);
}

}  // namespace corvane::phone
