#pragma once
// A stand-in for the local diarizer's interpreter, placed where the managed sherpa-onnx
// environment keeps its "python": it passes the import check and then does what FAKE_DIAR_MODE
// says, recording its arguments and environment in FAKE_DIAR_LOG first:
//   ok     copies the turns file FAKE_DIAR_TURNS to the script's output
//   exit1  exits 1        none  writes nothing        hang  waits on a child until killed
#include "tests/support/test_support.h"

#include <filesystem>
#include <string_view>

namespace corvane::testing {

constexpr std::string_view kFakeDiarizerPython = R"(#!/bin/sh
if [ "$1" = "-c" ]; then exit 0; fi
log="$FAKE_DIAR_LOG"
: > "$log/args"
for a in "$@"; do printf '%s\n' "$a" >> "$log/args"; done
env > "$log/env"
echo "PROG 1 1"
echo "from stderr" >&2
case "$FAKE_DIAR_MODE" in
  ok) cat "$FAKE_DIAR_TURNS" > "$4" ;;
  exit1) exit 1 ;;
  none) ;;
  hang) sleep 300 & echo $! > "$log/grandchild"; wait ;;
esac
exit 0
)";

// Writes the stand-in as <home>/.corvane/venvs/sherpa-onnx/bin/python.
inline std::filesystem::path install_fake_diarizer(const std::filesystem::path& home) {
    const std::filesystem::path bin = home / ".corvane/venvs/sherpa-onnx/bin";
    std::filesystem::create_directories(bin);
    write_file(bin / "python", std::string(kFakeDiarizerPython));
    std::filesystem::permissions(bin / "python", std::filesystem::perms::owner_all);
    return bin / "python";
}

}  // namespace corvane::testing
