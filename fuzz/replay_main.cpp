// The replay runner: feeds every input kept under a corpus folder to the target named after its
// sub-folder, so the seed inputs and every crash a fuzzer once found run in each ordinary test
// run, sanitizers or not.
//
//   fuzz_replay CORPUS_ROOT            every registered target over CORPUS_ROOT/NAME/*
//   fuzz_replay CORPUS_ROOT NAME...    only those targets
//
// A target without inputs fails the run: each one keeps at least its seed corpus in the tree.
#include "fuzz/fuzz_target.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace corvane::fuzz {

namespace {
std::map<std::string, Entry, std::less<>>& targets() {
    static std::map<std::string, Entry, std::less<>> table;
    return table;
}
}  // namespace

Registration::Registration(std::string_view name, Entry entry) { targets().emplace(std::string(name), entry); }

}  // namespace corvane::fuzz

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    using corvane::fuzz::targets;
    if (argc < 2) {
        std::fprintf(stderr, "usage: fuzz_replay CORPUS_ROOT [NAME...]\n");
        return 2;
    }
    fs::path root = argv[1];
    std::vector<std::string> names;
    for (int i = 2; i < argc; ++i) names.emplace_back(argv[i]);
    if (names.empty())
        for (const auto& [name, entry] : targets()) names.push_back(name);

    int failures = 0;
    for (const auto& name : names) {
        auto target = targets().find(name);
        if (target == targets().end()) {
            std::fprintf(stderr, "fuzz_replay: no target named %s\n", name.c_str());
            ++failures;
            continue;
        }
        std::error_code ec;
        std::vector<fs::path> inputs;
        for (const auto& entry : fs::directory_iterator(root / name, ec))
            if (entry.is_regular_file()) inputs.push_back(entry.path());
        std::sort(inputs.begin(), inputs.end());
        if (inputs.empty()) {
            std::fprintf(stderr, "fuzz_replay: %s has no inputs in %s\n", name.c_str(), (root / name).c_str());
            ++failures;
            continue;
        }
        for (const auto& path : inputs) {
            std::ifstream in(path, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // A crash names the input it came from.
            std::fprintf(stderr, "%s: %s\n", name.c_str(), path.filename().c_str());
            target->second(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        }
        std::printf("%s: %zu inputs\n", name.c_str(), inputs.size());
    }
    return failures ? 1 : 0;
}
