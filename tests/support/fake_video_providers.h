#pragma once
// The stand-in for the six video services (fake_video_providers.py beside this file), over TLS
// with a certificate authority of its own, and the environment that points the app's base URLs
// and its HTTP client's trust at it for the life of the object.
#include "core/json.h"
#include "tests/support/http_test_server.h"
#include "tests/support/python_server.h"
#include "tests/support/test_support.h"

#include <cctype>
#include <string>
#include <vector>

namespace corvane::testing {

// A header of a request the fake recorded, its name in any case; "" when it was not sent.
inline std::string recorded_header(const json& record, const std::string& name) {
    auto lower = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    for (auto& [key, value] : record["headers"].items())
        if (lower(key) == lower(name)) return value.get<std::string>();
    return "";
}

class FakeVideoProviders {
public:
    FakeVideoProviders()
        : dir_("video-providers"),
          log_(dir_ / "requests.jsonl"),
          script_(dir_ / "script.json"),
          server_("fake_video_providers.py",
                  {log_.string(), script_.string(), "--tls", certs_.server_cert(), certs_.server_key()},
                  "video provider fake") {
        std::string base = origin();
        env_.set("CORVANE_HTTP_CA_FILE", certs_.ca());
        env_.set("CORVANE_FAL_QUEUE_URL", base + "/falq");
        env_.set("CORVANE_FAL_REST_URL", base + "/falrest");
        env_.set("CORVANE_FAL_MEDIA_HOST", "127.0.0.1:" + std::to_string(server_.port()) + "/media");
        env_.set("CORVANE_RUNWAY_API_URL", base + "/runway");
        env_.set("CORVANE_MINIMAX_API_URL", base + "/minimax");
        env_.set("CORVANE_LUMA_API_URL", base + "/luma");
        env_.set("CORVANE_KLING_API_URL", base + "/kling");
        env_.set("CORVANE_GEMINI_API_URL", base + "/gemini");
    }

    // "https://127.0.0.1:{port}".
    std::string origin() const { return "https://127.0.0.1:" + std::to_string(server_.port()); }
    // Replaces the answers' script (see the script's description).
    void script(const json& value) const { write_file(script_, value.dump()); }
    std::vector<json> requests() const { return json_lines(log_); }
    // The requests whose path starts with `prefix`, optionally of one method.
    std::vector<json> requests(const std::string& prefix, const std::string& method = "") const {
        std::vector<json> out;
        for (auto& r : requests())
            if (r["path"].get<std::string>().starts_with(prefix) && (method.empty() || r["method"] == method))
                out.push_back(r);
        return out;
    }
    template <class Pred>
    bool wait_for(Pred pred) const {
        return wait_for_record([this] { return requests(); }, pred);
    }

private:
    TempDir dir_;
    TestCertificates certs_;
    std::filesystem::path log_;
    std::filesystem::path script_;
    PythonServer server_;
    ScopedEnv env_;
};

}  // namespace corvane::testing
