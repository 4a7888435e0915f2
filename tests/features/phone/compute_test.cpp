#include "features/phone/phone.h"

#include "core/text.h"
#include "core/time.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace corvane::phone {
namespace {

using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_file;

json node(const std::string& id, bool gpu, int64_t age_ms, int64_t now, json extra = json::object()) {
    json value{{"id", id}, {"designated", true}, {"whisper", true}, {"vision", false}, {"lastSeen", now - age_ms}};
    if (gpu) value["gpu"] = true;
    for (auto& [k, v] : extra.items()) value[k] = v;
    return value;
}

TEST(ChooseRosterTarget, TheFirstSuitableOrTheFirstSuitableWithAGpu) {
    const int64_t now = 1'000'000'000;
    using V = std::vector<json>;
    struct Case {
        const char* what;
        V entries;
        bool vision;
        std::optional<std::string> pick;
    };
    const Case cases[] = {
        {"A, B(gpu), C(gpu)", V{node("A", false, 0, now), node("B", true, 0, now), node("C", true, 0, now)}, false,
         "B"},
        {"A(gpu), B(gpu)", V{node("A", true, 0, now), node("B", true, 0, now)}, false, "A"},
        {"no gpu", V{node("A", false, 0, now), node("B", false, 0, now)}, false, "A"},
        {"five minutes is fresh", V{node("A", false, 300'000, now)}, false, "A"},
        {"one more ms is not", V{node("A", false, 300'001, now)}, false, std::nullopt},
        {"not designated", V{node("A", false, 0, now, {{"designated", "true"}})}, false, std::nullopt},
        {"designated missing", V{json{{"id", "A"}, {"whisper", true}, {"lastSeen", now}}}, false, std::nullopt},
        {"this desktop", V{node("me", true, 0, now)}, false, std::nullopt},
        {"a scan needs vision", V{node("A", false, 0, now), node("B", false, 0, now, {{"vision", true}})}, true, "B"},
        {"gpu as a string", V{node("A", false, 0, now), node("B", false, 0, now, {{"gpu", "true"}})}, false, "A"},
        {"a lastSeen in the future", V{node("A", false, -50'000, now)}, false, "A"},
        {"no string id", V{node("A", false, 0, now, {{"id", 5}})}, false, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_roster_target(c.entries, "me", c.vision, now), c.pick) << c.what;
}

TEST(ResolveComputeTarget, LocalReadsNothingAndOtherModesReadTheRoster) {
    TempDir inbox("corvane-compute");
    ScopedEnv env("CORVANE_NODE_ID", "me");
    const int64_t now = unix_millis_now();
    write_file(inbox / "roster.request.json",
               json{{"devices", json::array({node("big", true, 1000, now)})}, {"kind", "corvane-roster"}, {"v", 1}}.dump());
    EXPECT_EQ(resolve_compute_target(inbox.path(), "local", false), std::nullopt);
    EXPECT_EQ(resolve_compute_target(inbox.path(), "", false), "big");
    EXPECT_EQ(resolve_compute_target(inbox.path(), "auto", true), std::nullopt);
}

TEST(UploadDescription, TenSortedKeysCompact) {
    OffloadRequest request;
    request.stem = "cap";
    request.audio_path = "/in/cap.wav";
    request.target_workspace = "/ws";
    request.diarize = true;
    EXPECT_EQ(upload_description(request, "100.64.0.2:8788", "me"),
              R"({"audioPath":"/in/cap.wav","diarize":true,"ext":"wav","memo":false,"op":"recording","prompt":null,)"
              R"("replyAddr":"100.64.0.2:8788","replyId":"me","stem":"cap","targetWorkspace":"/ws"})");
    struct Case {
        std::string path, ext;
    };
    const Case cases[] = {{"/in/noext", "m4a"}, {"/in/a.b/c", "m4a"}, {"/in/x.", "m4a"}, {"/in/x.\xff", "m4a"},
                          {"/in/a.tar.gz", "gz"}};
    for (const auto& c : cases) {
        request.audio_path = c.path;
        request.op = "scan";
        request.prompt = "words";
        const json meta = json::parse(upload_description(request, "a", "b"));
        EXPECT_EQ(meta["ext"], c.ext) << c.path;
        EXPECT_EQ(meta["op"], "scan");
        EXPECT_EQ(meta["prompt"], "words");
    }
}

TEST(InterpretUploadReply, MapsStatusAndBody) {
    struct Case {
        long status;
        std::string body;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {200, R"({"stem":"x"})", std::nullopt}, {200, "", std::nullopt},
        {201, "not json", std::nullopt},        {500, R"({"error":"disk full"})", "disk full"},
        {500, R"({"error":""})", "HTTP 500"},   {500, R"({"other":1})", "HTTP 500"},
        {500, "oops", "HTTP 500"},              {401, R"({"error":7})", "HTTP 401"},
    };
    for (const auto& c : cases) {
        auto answer = interpret_upload_reply(c.status, c.body);
        if (c.error) {
            EXPECT_EQ(answer ? std::string("accepted") : answer.error(), *c.error) << c.status << " " << c.body;
        } else {
            EXPECT_TRUE(answer) << c.status << " " << c.body;
        }
    }
}

TEST(PhoneTryLiveOffload, SendsOnlyTheNodesOwnCredentialAndOtherwiseAnswersFalse) {
    TempDir dir("corvane-offload");
    ScopedEnv env("CORVANE_NODE_ID", "me");
    write_file(dir / "cap.m4a", "AUDIO");
    struct Sent {
        std::string node, credential, body, meta;
    };
    std::vector<Sent> sent;
    auto services = [&](std::optional<std::string> addr, std::optional<std::string> credential) {
        OffloadServices s;
        s.live_addr = [addr] { return addr; };
        s.pick_node = [](const fs::path&, bool scan) -> std::optional<OffloadTarget> {
            return OffloadTarget{scan ? "viewer" : "gpu-box", "100.64.0.9:8788"};
        };
        s.credential = [credential](const OffloadTarget&) { return credential; };
        s.upload = [&](const OffloadTarget& target, const std::string& cred, std::string body,
                       const std::string& meta) -> Result<void> {
            sent.push_back({target.id, cred, body, meta});
            return ok();
        };
        return s;
    };
    OffloadRequest request;
    request.inbox = dir.path().string();
    request.stem = "cap";
    request.audio_path = (dir / "cap.m4a").string();
    request.mode = "auto";

    struct Case {
        const char* what;
        std::string mode;
        std::optional<std::string> addr, credential;
        bool answer;
    };
    const Case cases[] = {
        {"local", "local", "1.2.3.4:1", "cred", false},
        {"the live channel is not bound", "auto", std::nullopt, "cred", false},
        {"the node issued no credential", "auto", "1.2.3.4:1", std::nullopt, false},
        {"sent", "auto", "1.2.3.4:1", "node-cred", true},
    };
    for (const auto& c : cases) {
        request.mode = c.mode;
        EXPECT_EQ(phone_try_live_offload(request, services(c.addr, c.credential)).value(), c.answer) << c.what;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].node, "gpu-box");
    EXPECT_EQ(sent[0].credential, "node-cred");
    EXPECT_EQ(sent[0].body, "AUDIO");
    EXPECT_EQ(json::parse(sent[0].meta)["replyAddr"], "1.2.3.4:1");
    EXPECT_EQ(json::parse(sent[0].meta)["replyId"], "me");

    request.audio_path = (dir / "missing.m4a").string();
    auto missing = phone_try_live_offload(request, services("1.2.3.4:1", "cred"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "read audio " + request.audio_path + ": No such file or directory");

    // The build's own services: no live channel yet, so nothing is sent.
    request.audio_path = (dir / "cap.m4a").string();
    EXPECT_EQ(phone_try_live_offload(request).value(), false);
}

}  // namespace
}  // namespace corvane::phone
