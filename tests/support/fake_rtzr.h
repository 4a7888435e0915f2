#pragma once
// The fake ReturnZero API and managed transcription service (fake_rtzr_server.py beside this
// file) for C++ tests: a python3 child on 127.0.0.1 that answers by a plan the test writes and
// records every request it gets (see the script for both formats).
#include "core/json.h"
#include "tests/support/python_server.h"
#include "tests/support/test_support.h"

#include <string>
#include <vector>

namespace corvane::testing {

class FakeRtzrServer {
public:
    FakeRtzrServer() : dir_("fake-rtzr"), server_("fake_rtzr_server.py", {dir_.path().string()}, "fake rtzr server") {}

    // The direct route's API base and the managed base address (the origin): both routes end in
    // "/v1/transcribe", so the direct one lives under a prefix of its own.
    std::string api_base() const { return server_.origin() + "/direct/v1"; }
    std::string managed_base() const { return server_.origin(); }

    // Replaces the plan; the next request reads it.
    void plan(const json& plan) { write_file(dir_.path() / "plan.json", plan.dump()); }

    std::vector<json> requests() const { return json_lines(dir_.path() / "requests.jsonl"); }
    std::vector<json> requests_of(const std::string& step) const {
        std::vector<json> out;
        for (auto& r : requests())
            if (r["step"] == step) out.push_back(r);
        return out;
    }
    template <class Pred>
    bool wait_for(Pred pred) const {
        return wait_for_record([this] { return requests(); }, pred);
    }

private:
    TempDir dir_;
    PythonServer server_;
};

}  // namespace corvane::testing
