// The records of the workspace, the bridge, the notices and the write engine, read from files
// and lines that earlier builds wrote and written back: the bytes must come out exactly as they
// did, whatever way the readers and writers are put together.
#include "core/fs_write.h"
#include "features/bridge/records.h"
#include "features/bridge/request.h"
#include "features/command_write/command_write.h"
#include "features/notify/notifications.h"
#include "features/workspace/meta.h"
#include "tests/support/source_dir.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace corvane {
namespace {

namespace fs = std::filesystem;

fs::path fixture(const std::string& name) { return testing::source_dir() / "tests/data/records" / name; }

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}

// Compares with "<name>.out"; a missing or different file leaves the actual bytes beside the
// build's temporary folder so a reviewer can diff them.
void expect_bytes(const std::string& name, const std::string& actual) {
    const auto expected_file = fixture(name + ".out");
    if (!fs::exists(expected_file) || read_text(expected_file) != actual) {
        auto dump = fs::temp_directory_path() / ("corvane-fixture-" + name + ".out");
        std::ofstream(dump, std::ios::binary) << actual;
        ADD_FAILURE() << name << ": bytes differ from the fixture; actual output in " << dump;
    }
}

std::string meta_round_trip(const std::string& file) {
    auto meta = workspace::parse_meta_str(read_text(fixture(file)));
    if (!meta) return "error: " + meta.error();
    // Through the command's argument form too: it must read to the same record.
    auto again = workspace::meta_from_json(json::parse(workspace::serialize_meta(*meta)));
    if (!again) return "argument error: " + again.error();
    return workspace::serialize_meta(*again);
}

TEST(RecordFixtures, WorkspaceRecordsWriteBackByteForByte) {
    expect_bytes("workspace.json", meta_round_trip("workspace.json"));
    expect_bytes("workspace-minimal.json", meta_round_trip("workspace-minimal.json"));
}

template <class Record>
std::string bridge_record(const json& value) {
    auto record = read_record<Record>(value);
    if (!record) return "error: " + record.error();
    return write_record(*record).dump();
}

TEST(RecordFixtures, BridgeWindowRecordsWriteBackByteForByte) {
    std::string out;
    for (const auto& line : lines_of(read_text(fixture("bridge-records.jsonl")))) {
        auto item = json::parse(line);
        const auto type = item["type"].get<std::string>();
        const auto& value = item["value"];
        if (type == "ScopeFlags") out += bridge_record<bridge::ScopeFlags>(value);
        else if (type == "ElementSnapshot") out += bridge_record<bridge::ElementSnapshot>(value);
        else if (type == "VideoState") out += bridge_record<bridge::VideoState>(value);
        else if (type == "VideoThumb") out += bridge_record<bridge::VideoThumb>(value);
        else if (type == "PaneInfo") out += bridge_record<bridge::PaneInfo>(value);
        else if (type == "PanePair") out += bridge_record<bridge::PanePair>(value);
        else if (type == "RegionMeta") out += bridge_record<bridge::RegionMeta>(value);
        else if (type == "LiveCue") out += bridge_record<bridge::LiveCue>(value);
        else ADD_FAILURE() << "unknown fixture type " << type;
        out += '\n';
    }
    expect_bytes("bridge-records.jsonl", out);
}

TEST(RecordFixtures, BridgeLinesWriteBackByteForByte) {
    std::string requests;
    for (const auto& line : lines_of(read_text(fixture("bridge-requests.jsonl")))) {
        auto request = bridge::parse_bridge_request(line);
        requests += (request ? bridge::to_json_line(*request) : "error: " + request.error()) + '\n';
    }
    expect_bytes("bridge-requests.jsonl", requests);

    std::string responses;
    for (const auto& line : lines_of(read_text(fixture("bridge-responses.jsonl")))) {
        auto response = bridge::parse_bridge_response(line);
        responses += (response ? bridge::to_json_line(*response) : "error: " + response.error()) + '\n';
    }
    expect_bytes("bridge-responses.jsonl", responses);
}

TEST(RecordFixtures, NoticePreferencesWriteBackByteForByte) {
    testing::TempDir config;
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
    for (const std::string name : {"notification-prefs.json", "notification-prefs-nodnd.json"}) {
        auto path = notifications::prefs_path();
        ASSERT_TRUE(path) << path.error();
        fs::create_directories(path->parent_path());
        fs::copy_file(fixture(name), *path, fs::copy_options::overwrite_existing);
        ASSERT_TRUE(notifications::save_prefs(notifications::load_prefs()));
        expect_bytes(name, read_text(*path));
    }
}

TEST(RecordFixtures, WriteEngineStateWritesBackByteForByte) {
    testing::TempDir workspace;
    auto path = command_write::state_path(workspace.path());
    fs::create_directories(path.parent_path());
    fs::copy_file(fixture("cw-state.json"), path);
    command_write::save_state(workspace.path(), command_write::load_state(workspace.path()));
    expect_bytes("cw-state.json", read_text(path));
}

}  // namespace
}  // namespace corvane
