#pragma once
// Where the product keeps its state: the per-user dot-directory, the per-workspace one, and a
// private scratch folder for files that must not sit under guessable names in shared /tmp.
#include "core/result.h"

#include <filesystem>
#include <string>
#include <optional>
#include <vector>

namespace corvane {

// A path as UTF-8 text for argument lists and messages; bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

// HOME, else USERPROFILE; a variable set to the empty text counts as unset.
std::optional<std::filesystem::path> home_dir();

// HOME, else the home folder of this process's account in the user database (getpwuid_r): the
// lookup the system's own tools make. An empty HOME, or an empty folder there, counts as unset.
std::optional<std::filesystem::path> account_home_dir();

// <home>/.corvane, not created. Fails with "home directory not found".
Result<std::filesystem::path> user_state_dir();

// Same, created with mode 0700 when missing; an existing directory keeps its mode.
Result<std::filesystem::path> ensure_user_state_dir();

// <workspace>/.corvane
std::filesystem::path workspace_state_dir(const std::filesystem::path& workspace);

// The application's per-user data folder, not created: $XDG_DATA_HOME/com.velmora.corvane-pro
// when that variable holds an absolute path, else <home>/.local/share/com.velmora.corvane-pro.
// Fails with "unknown path" without a home folder.
Result<std::filesystem::path> app_data_dir();

// This process's private folder ("corvane-XXXXXX", mode 0700) under $XDG_RUNTIME_DIR when it is
// usable, else $TMPDIR, else /tmp. Created on first use; every later call returns the same path.
// It holds an owner record naming this process (core/scratch_sweep.h), so that a later start
// removes it when this process is killed before it can.
Result<std::filesystem::path> private_scratch_dir();

// The folders tried for it, in order.
std::vector<std::filesystem::path> private_scratch_bases();

// Removes this process's private folder with everything in it, when one was made, and forgets
// it (a later private_scratch_dir makes a new one). For a normal exit: nothing else may be
// using the folder then. Folders of other processes are never touched.
void remove_private_scratch_dir();

// A new private folder made the same way on every call; private_scratch_dir keeps the first.
Result<std::filesystem::path> make_private_scratch_dir();

// A working folder removed with everything in it when this goes, however the work ends.
class RemovedFolder {
public:
    explicit RemovedFolder(std::filesystem::path path) : path_(std::move(path)) {}
    ~RemovedFolder() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    RemovedFolder(const RemovedFolder&) = delete;
    RemovedFolder& operator=(const RemovedFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace corvane
