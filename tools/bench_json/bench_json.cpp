// Reads and writes a large workspace record and many bridge request lines through the record
// mapping and through plain nlohmann::json parse/dump, in the same process, and prints the ratios
// as one JSON line (tools/bench-json runs it). The smallest of several rounds counts for each
// path, so a busy machine shifts both sides alike.
#include "features/bridge/request.h"
#include "features/workspace/meta.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

using namespace corvane;

namespace {

double time_ms(const std::function<void()>& body) {
    auto start = std::chrono::steady_clock::now();
    body();
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    return took.count();
}

// The best time of each of two bodies, their rounds taken in turn so that a load that comes
// and goes falls on both.
std::pair<double, double> best_pair_ms(int rounds, const std::function<void()>& ours,
                                       const std::function<void()>& plain) {
    double best_ours = 1e300, best_plain = 1e300;
    for (int i = 0; i < rounds; ++i) {
        best_ours = std::min(best_ours, time_ms(ours));
        best_plain = std::min(best_plain, time_ms(plain));
    }
    return {best_ours, best_plain};
}

// About `bytes` of record: tabs, captured regions with picture data and free-form threads.
std::string workspace_text(std::size_t bytes) {
    workspace::WorkspaceMeta meta;
    meta.schema_version = 1;
    meta.created_at = "2026-01-02T03:04:05Z";
    meta.name = "Benchmark — 벤치";
    for (int i = 0; workspace::serialize_meta(meta).size() < bytes; ++i) {
        for (int k = 0; k < 200; ++k, ++i) {
            meta.tabs.push_back({fmt::format("notes/chapter {}/section {}.md", i / 10, i), "md", i % 50 == 0,
                                 i * 0.37, std::nullopt, std::string("lf"), std::nullopt});
            if (i % 20 == 0)
                meta.region_captures.push_back(
                    {fmt::format("#h{} > p:nth-child({})", i, i % 7), std::string(600, 'A' + i % 26), "2026-12-01T00:00:00Z"});
            if (i % 10 == 0)
                meta.ai_threads.push_back(json{{"id", fmt::format("t{}", i)},
                                               {"messages", json::array({json{{"role", "user"}, {"text", "How does this work?"}},
                                                                         json{{"role", "assistant"}, {"score", i * 0.5}}})}});
        }
    }
    return workspace::serialize_meta(meta);
}

std::vector<std::string> request_lines(std::size_t count) {
    const char* kinds[] = {
        R"({"kind":"apply_edit","path":"notes/a-%zu.md","find":"old text","replace":"new text"})",
        R"({"kind":"workspace_tree","max_depth":3,"root":"sub/%zu"})",
        R"({"kind":"link","from":{"path":"a%zu.md","anchor":"#intro"},"to":{"path":"b.md"},"label":"see"})",
        R"({"kind":"cmd_rpc","cmd_kind":"capture","args":{"selector":"#x%zu","scale":2},"request_id":"r","timeout_ms":5000})",
        R"({"kind":"voice_transcript_set","path":"v%zu.m4a","text":"hello","segments":[{"start_sec":0.5,"end_sec":1.25,"text":"hello"}]})",
        R"({"kind":"browser_click","x":%zu,"y":20})",
    };
    std::vector<std::string> lines;
    lines.reserve(count);
    char buffer[512];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(buffer, sizeof buffer, kinds[i % std::size(kinds)], i);
        lines.emplace_back(buffer);
    }
    return lines;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    std::size_t sink = 0;

    const std::string record = workspace_text(5u << 20);
    const json plain = json::parse(record);
    const auto meta = *workspace::parse_meta_str(record);
    const auto [meta_read, plain_read] = best_pair_ms(
        rounds, [&] { sink += workspace::parse_meta_str(record)->tabs.size(); },
        [&] { sink += json::parse(record).size(); });
    const auto [meta_write, plain_write] = best_pair_ms(
        rounds, [&] { sink += workspace::serialize_meta(meta).size(); }, [&] { sink += plain.dump(2).size(); });

    const auto lines = request_lines(100000);
    std::vector<bridge::BridgeRequest> requests;
    std::vector<json> values;
    for (const auto& line : lines) {
        auto request = bridge::parse_bridge_request(line);
        if (!request) {
            std::fprintf(stderr, "bench line refused: %s: %s\n", line.c_str(), request.error().c_str());
            return 1;
        }
        requests.push_back(std::move(*request));
        values.push_back(json::parse(line));
    }
    const auto [lines_read, plain_lines_read] = best_pair_ms(
        rounds, [&] { for (const auto& line : lines) sink += bridge::parse_bridge_request(line)->values().size(); },
        [&] { for (const auto& line : lines) sink += json::parse(line).size(); });
    const auto [lines_write, plain_lines_write] = best_pair_ms(
        rounds, [&] { for (const auto& request : requests) sink += bridge::to_json_line(request).size(); },
        [&] { for (const auto& value : values) sink += value.dump().size(); });

    std::printf(
        R"({"bench":"json","record_bytes":%zu,"lines":%zu,"rounds":%d,)"
        R"("record_read_ms":%.2f,"plain_record_read_ms":%.2f,"record_read_ratio":%.3f,)"
        R"("record_write_ms":%.2f,"plain_record_write_ms":%.2f,"record_write_ratio":%.3f,)"
        R"("lines_read_ms":%.2f,"plain_lines_read_ms":%.2f,"lines_read_ratio":%.3f,)"
        R"("lines_write_ms":%.2f,"plain_lines_write_ms":%.2f,"lines_write_ratio":%.3f,)"
        R"("read_target":1.5,"write_target":1.2,"sink":%zu})"
        "\n",
        record.size(), lines.size(), rounds, meta_read, plain_read, meta_read / plain_read, meta_write, plain_write,
        meta_write / plain_write, lines_read, plain_lines_read, lines_read / plain_lines_read, lines_write,
        plain_lines_write, lines_write / plain_lines_write, sink);
    return 0;
}
