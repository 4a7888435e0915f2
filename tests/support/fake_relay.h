#pragma once
// The fake relay (fake_relay_server.py) and the fake mail and feedback service
// (fake_mail_server.py) for C++ tests: python3 children on 127.0.0.1 that record every request
// and answer as a test forces them (see the scripts for the formats).
#include "core/json.h"
#include "tests/support/python_server.h"
#include "tests/support/test_support.h"

#include <string>
#include <vector>

namespace corvane::testing {

class FakeRelay {
public:
    explicit FakeRelay(std::string token = "relay-token-1")
        : token_(std::move(token)), dir_("fake-relay"), server_("fake_relay_server.py", {dir_.path().string(), token_}, "fake relay") {}

    std::string base() const { return server_.origin(); }
    const std::string& token() const { return token_; }
    const std::filesystem::path& dir() const { return dir_.path(); }

    // Replaces the forced answers; the next request reads them.
    void force(const json& rules) { write_file(dir_.path() / "force.json", rules.dump()); }

    std::vector<json> requests() const { return json_lines(dir_.path() / "requests.jsonl"); }

    std::filesystem::path blob_path(const std::string& ws, const std::string& kind, int version) const {
        return dir_.path() / "store" / ws / kind / (std::to_string(version) + ".bin");
    }
    std::string blob(const std::string& ws, const std::string& kind, int version) const {
        return read_file(blob_path(ws, kind, version));
    }
    // Renamed into place, so an answer the server is still sending reads the blob it opened.
    void put_blob(const std::string& ws, const std::string& kind, int version, const std::string& bytes) const {
        auto path = blob_path(ws, kind, version);
        std::filesystem::create_directories(path.parent_path());
        auto temp = path;
        temp += ".new";
        write_file(temp, bytes);
        std::filesystem::rename(temp, path);
    }

private:
    std::string token_;
    TempDir dir_;
    PythonServer server_;
};

class FakeMail {
public:
    FakeMail() : dir_("fake-mail"), server_("fake_mail_server.py", {dir_.path().string()}, "fake mail service") {}

    std::string base() const { return server_.origin(); }
    void force(const json& rules) { write_file(dir_.path() / "force.json", rules.dump()); }
    std::vector<json> requests() const { return json_lines(dir_.path() / "requests.jsonl"); }

private:
    TempDir dir_;
    PythonServer server_;
};

}  // namespace corvane::testing
