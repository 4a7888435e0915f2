#pragma once
// Paths of the local-media commands: checks, the absolute form handed to ffmpeg, and output
// names that a concurrent run never shares.
#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvane::videogen::media_detail {

bool is_dir(const std::string& path);
bool is_file(const std::string& path);
// Made absolute, so that no name ("-x.mp4", "concat:a|b") reaches ffmpeg as an option or a
// protocol.
std::string absolute_text(const std::string& path);
// The first free name of "{stem}.{ext}", "{stem}_2.{ext}", … in `folder`, taken by creating it
// empty in the same step (so a run started in the same second takes the next one); the encoder
// then writes into the file it was given. "write: {}" when the folder refuses.
Result<std::filesystem::path> reserve_output(const std::filesystem::path& folder, std::string_view stem,
                                             std::string_view ext);
// "removebg-{secs}" under the workspace's ".corvane" (made with its parents), or the first "_2",
// "_3", … that no earlier run has: each run has a work folder of its own, also two started in
// the same second. "mkdir: {}" when it cannot be made.
Result<std::filesystem::path> make_run_folder(const std::filesystem::path& cwd, std::uint64_t stamp);
// A reserved name that nothing was written into is given back.
void drop_if_empty(const std::filesystem::path& path);
// The reserved output of a run stopped on request, whatever the encoder wrote into it.
void drop_output(const std::filesystem::path& path);

}  // namespace corvane::videogen::media_detail
