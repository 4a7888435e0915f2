#pragma once
// Where the checkout the tests were built from lies, for tests that read data files or run
// scripts kept beside them. It lives in one generated file of the build folder rather than in a
// compile definition, so the test sources compile the same in every checkout and the compiler
// cache can share them between checkouts.
#include <filesystem>

namespace corvane::testing {

const std::filesystem::path& source_dir();

}  // namespace corvane::testing
