// Lists the newest 50 entries of an agent message log of 1,000,000 entries through the tool
// corvane_agent_message_list and, rounds taken in turn, runs `tail -n 200 FILE | jq -c .` on the
// same file. Also times the tool on a log of 1,000 entries: the listing reads the log from its
// end, so its time should not follow the file's length. Prints one JSON line (tools/bench-agent-log
// runs it).
#include "core/process.h"
#include "features/mcp/catalogue.h"
#include "features/mcp/local_bodies.h"
#include "features/mcp/registry.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

using namespace corvane;

namespace {

double time_ms(const std::function<void()>& body) {
    auto start = std::chrono::steady_clock::now();
    body();
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    return took.count();
}

void make_log(const std::filesystem::path& root, int entries) {
    std::filesystem::create_directories(root / ".corvane");
    std::ofstream out(root / ".corvane" / "agent-messages.jsonl", std::ios::binary);
    std::string buffer;
    for (int i = 0; i < entries; ++i) {
        buffer += fmt::format(R"({{"body":"status update {} — tests pass on the branch","from":"claude","id":"m_18bcfe{:05x}_{:04x}","kind":"{}","ref":null,"to":"codex","ts":{}}})",
                              i, i % 0xFFFFF, i % 0xFFFF, i % 3 ? "message" : "question", 1'700'000'000'000LL + i);
        buffer += '\n';
        if (buffer.size() > (1 << 20)) {
            out << buffer;
            buffer.clear();
        }
    }
    out << buffer;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 9;
    const std::filesystem::path dir = argc > 2 ? argv[2] : "/tmp";
    const auto big = dir / "big", small = dir / "small";
    make_log(big, 1'000'000);
    make_log(small, 1'000);
    const auto big_file = big / ".corvane" / "agent-messages.jsonl";

    auto registry_for = [](std::string root) {
        static mcp::RateLimiter limiter(&std::chrono::steady_clock::now, 1e9, 1e9);
        // The app's answer to workspace_info, without an app: the listing is what is measured.
        mcp::BridgeSend send = [root](const bridge::BridgeRequest&) -> mcp::ClientOutcome {
            return bridge::BridgeResponse::ok_with(json{{"workspace_root", root}});
        };
        return *mcp::build_registry(*mcp::embedded_catalogue(), mcp::local_tool_bodies(send), limiter);
    };
    auto big_registry = registry_for(big.string());
    auto small_registry = registry_for(small.string());
    const json arguments = {{"limit", 50}};

    double best_big = 1e300, best_small = 1e300, best_tail = 1e300;
    std::size_t listed = 0;
    for (int i = 0; i < rounds; ++i) {
        best_big = std::min(best_big, time_ms([&] {
            auto outcome = big_registry.call("corvane_agent_message_list", arguments);
            listed = outcome->content[0].text.size();
        }));
        best_small = std::min(best_small, time_ms([&] { (void)small_registry.call("corvane_agent_message_list", arguments); }));
        best_tail = std::min(best_tail, time_ms([&] {
            ProcessOptions options;
            options.argv = {"sh", "-c", "tail -n 200 \"$1\" | jq -c . > /dev/null", "sh", big_file.string()};
            options.timeout = std::chrono::minutes(2);
            (void)run_process(options);
        }));
    }
    fmt::print("{}\n", json{{"bench", "agent-log"}, {"entries", 1'000'000}, {"file_mb", std::filesystem::file_size(big_file) / 1e6},
                            {"rounds", rounds}, {"list_ms", best_big}, {"list_1000_entries_ms", best_small},
                            {"tail_jq_ms", best_tail}, {"ratio", best_big / best_tail}, {"target_ratio", 2.0},
                            {"answer_bytes", listed}}
                           .dump());
    return 0;
}
