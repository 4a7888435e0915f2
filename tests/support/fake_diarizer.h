#pragma once
// The stand-in for the local diarizer's interpreter (tests/support/fake-diarizer/python, whose
// header says what it does), placed where the managed sherpa-onnx environment keeps its "python".
#include "tests/support/source_dir.h"
#include "tests/support/test_support.h"

#include <filesystem>
#include <string_view>

namespace corvane::testing {

// Writes the stand-in as <home>/.corvane/venvs/sherpa-onnx/bin/python.
inline std::filesystem::path install_fake_diarizer(const std::filesystem::path& home) {
    const std::filesystem::path bin = home / ".corvane/venvs/sherpa-onnx/bin";
    std::filesystem::create_directories(bin);
    write_file(bin / "python", read_file(source_dir() / "tests/support/fake-diarizer/python"));
    std::filesystem::permissions(bin / "python", std::filesystem::perms::owner_all);
    return bin / "python";
}

}  // namespace corvane::testing
