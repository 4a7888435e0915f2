#pragma once
// The fake pyannoteAI API and managed diarization service (fake_pyannote_server.py beside this
// file) for C++ tests: a python3 child on 127.0.0.1 that answers by a plan the test writes and
// records every request it gets (see the script for both formats).
#include "core/json.h"
#include "tests/support/python_server.h"
#include "tests/support/test_support.h"

#include <string>
#include <vector>

namespace corvane::testing {

class FakePyannoteServer {
public:
    FakePyannoteServer()
        : dir_("fake-pyannote"), server_("fake_pyannote_server.py", {dir_.path().string()}, "fake pyannote server") {}

    // The pyannoteAI API base, and the managed base address (the origin).
    std::string api_base() const { return server_.origin() + "/api/v1"; }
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

private:
    TempDir dir_;
    PythonServer server_;
};

}  // namespace corvane::testing
