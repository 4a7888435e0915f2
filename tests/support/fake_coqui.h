#pragma once
// The managed "coqui-tts" environment for tests, copied from tests/support/fake-coqui (its README
// says what the stand-ins do) into <home>/.corvane/venvs/coqui-tts.
#include "tests/support/source_dir.h"

#include <filesystem>

namespace corvane::testing {

inline std::filesystem::path install_fake_coqui(const std::filesystem::path& home) {
    namespace fs = std::filesystem;
    const fs::path venv = home / ".corvane" / "venvs" / "coqui-tts";
    fs::create_directories(venv);
    fs::copy(source_dir() / "tests/support/fake-coqui", venv, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    for (const char* program : {"bin/tts", "bin/python"}) fs::permissions(venv / program, fs::perms::owner_all);
    return venv;
}

}  // namespace corvane::testing
