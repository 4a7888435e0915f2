#pragma once
// The six providers' job APIs: submit, follow, fetch the clip. Each run reports its end through
// `done`, from a thread of the runtime; between polls it waits on a timer, holding no thread.
#include "features/videogen/run.h"

namespace corvane::videogen {

void dispatch_video(const AppHandle& app, std::uint64_t job_id, const VideoGenRequest& request, CancelFlag flag,
                    Done done);

void run_fal(const AppHandle& app, std::uint64_t job_id, const VideoGenRequest& request, CancelFlag flag, Done done);
void run_runway(const AppHandle& app, std::uint64_t job_id, const VideoGenRequest& request, CancelFlag flag, Done done);
void run_minimax(const AppHandle& app, std::uint64_t job_id, const VideoGenRequest& request, CancelFlag flag, Done done);
void run_luma(const AppHandle& app, std::uint64_t job_id, const VideoGenRequest& request, CancelFlag flag, Done done);
void run_kling(const AppHandle& app, std::uint64_t job_id, const VideoGenRequest& request, CancelFlag flag, Done done);
void run_veo(const AppHandle& app, std::uint64_t job_id, const VideoGenRequest& request, CancelFlag flag, Done done);

// The public address of a local file put into fal's storage (cached by the path as given).
Result<std::string> fal_upload_image(const Client& client, const std::string& key, const std::string& path);
// The upload's content type by the path's extension.
std::string fal_content_type(const std::string& path);
void fal_upload_cache_clear_for_tests();
std::size_t fal_upload_cache_size();

// An HS256 token for Kling: claims iss, exp (now + 1800), nbf (now - 5, not below 0).
Result<std::string> kling_jwt(std::string_view access_key, std::string_view secret_key);
Result<std::string> kling_jwt_at(std::string_view access_key, std::string_view secret_key, std::uint64_t now);

// Whole seconds from a duration text: one leading "+" allowed; anything else gives `fallback`.
std::uint32_t integer_duration(const std::optional<std::string>& text, std::uint32_t fallback);

// A task submitted before a restart, followed from its handle to the clip's address.
void poll_resume(const JobHandle& handle, const std::string& key, const Client& client, CancelFlag flag,
                 const AppHandle& app, std::uint64_t job_id, std::function<void(Result<PollOutcome>)> done);

// Asks the provider to drop the remote task (where it allows); any answer is ignored. Blocks.
void cancel_job_sync(const JobHandle& handle);

}  // namespace corvane::videogen
