#include "features/videogen/providers.h"

#include "core/json_record.h"
#include "platform/keystore/keystore.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvane::videogen {
namespace providers_test {

// Keys of this test binary never reach the user's keyring: the store is chosen on first use.
const bool memory_keys = (::setenv("CORVANE_KEYSTORE", "memory", 1), true);

void forget_all() {
    for (const char* id : {"fal", "minimax", "runway", "kling", "luma", "veo", "Runway", "custom"}) {
        (void)keystore::default_store().remove(keystore::kVideoKeyService, id);
        keystore::video_key_forget(id);
    }
}

TEST(VideoProviders, TableInOrderWithTheirTextsAndKeyOrder) {
    forget_all();
    auto list = providers();
    ASSERT_EQ(list.size(), 6u);
    const char* ids[] = {"fal", "minimax", "runway", "kling", "luma", "veo"};
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(list[i].id, ids[i]);
        EXPECT_EQ(list[i].kind, ids[i]);
        EXPECT_EQ(list[i].value_rank, i + 1);
        EXPECT_TRUE(list[i].key_url.starts_with("https://")) << list[i].key_url;
        EXPECT_FALSE(list[i].connected);
    }
    EXPECT_EQ(list[0].pricing, "종량제(월정액 없음) · 키 1개로 다수 모델");
    EXPECT_TRUE(list[0].key_url.ends_with("/dashboard/keys"));
    EXPECT_TRUE(list[3].key_url.ends_with("/global/dev"));
    EXPECT_EQ(list[3].key_hint, "AccessKey:SecretKey");
    EXPECT_EQ(list[5].name, "Google Veo (Gemini API)");
    EXPECT_EQ(list[5].models[1].note, "최고급 · 4K · 오디오 · 이미지→영상");
    EXPECT_TRUE(list[0].has_mcp);
    EXPECT_FALSE(list[1].has_mcp);
    std::size_t models = 0;
    for (auto& p : list) models += p.models.size();
    EXPECT_EQ(models, 11u);
    EXPECT_EQ(list[2].models[0].modes, (std::vector<std::string>{"text", "image"}));
    EXPECT_EQ(list[4].models[0].modes, (std::vector<std::string>{"text"}));
    std::string text = dump_record(list[1]);
    EXPECT_TRUE(text.starts_with(R"x({"id":"minimax","name":"MiniMax (Hailuo)","kind":"minimax","value_rank":2,)x"
                                 R"x("pricing":"종량제 · 저렴","key_url":)x"))
        << text;
    EXPECT_NE(text.find(R"("has_mcp":false,"connected":false,"models":[{"id":"MiniMax-Hailuo-2.3-fast","name":)"
                        R"("Hailuo 2.3 Fast","note":"빠르고 저렴","price":"","modes":["text"]})"),
              std::string::npos)
        << text;
}

TEST(VideoProviderConnect, TrimsStoresRemovesAndNeverShowsTheKey) {
    forget_all();
    struct Case {
        const char* key;
        bool stored;
        std::optional<std::string> read_back;
    };
    const Case cases[] = {
        {"  rw-key\n", true, "rw-key"},
        {"other", true, "other"},
        {" \t\n", false, std::nullopt},
        {"", false, std::nullopt},  // nothing stored: still false, no error
    };
    for (const auto& c : cases) {
        auto answer = video_provider_connect("runway", c.key);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, c.stored) << c.key;
        // Seen at once: the cached answer was dropped before the store changed.
        EXPECT_EQ(key_get("runway"), c.read_back) << c.key;
        auto list = providers();
        EXPECT_EQ(list[2].connected, c.read_back.has_value());
        if (c.read_back) { EXPECT_EQ(dump_record(list[2]).find(*c.read_back), std::string::npos); }
    }
}

TEST(VideoProviderConnect, AnyAccountNameAndStoredValuesAsTheyAre) {
    forget_all();
    ASSERT_TRUE(video_provider_connect("custom", "k1"));
    EXPECT_EQ(key_get("custom"), "k1");
    EXPECT_FALSE(key_get("Runway"));
    // A value put there by another writer is read untrimmed; an empty one is no key.
    ASSERT_TRUE(keystore::default_store().set(keystore::kVideoKeyService, "luma", " spaced "));
    keystore::video_key_forget("luma");
    EXPECT_EQ(key_get("luma"), " spaced ");
    ASSERT_TRUE(keystore::default_store().set(keystore::kVideoKeyService, "veo", ""));
    keystore::video_key_forget("veo");
    EXPECT_FALSE(key_get("veo"));
    // The absence is remembered until the next connect.
    ASSERT_TRUE(keystore::default_store().set(keystore::kVideoKeyService, "veo", "late"));
    EXPECT_FALSE(key_get("veo"));
    ASSERT_TRUE(video_provider_connect("veo", "fresh"));
    EXPECT_EQ(key_get("veo"), "fresh");
    forget_all();
}

TEST(GenSetup, ChecksKeyThenFolderInThatOrder) {
    forget_all();
    testing::TempDir dir("gen-setup");
    testing::write_file(dir / "file.txt", "x");
    ASSERT_TRUE(video_provider_connect("luma", "k"));
    struct Case {
        const char* provider;
        std::string cwd;
        const char* error;  // empty: set up
    };
    const Case cases[] = {
        {"runway", dir.path().string(), "runway is not connected — add your API key in Settings → AI."},
        {"runway", "", "runway is not connected — add your API key in Settings → AI."},
        {"custom", dir.path().string(), "custom is not connected — add your API key in Settings → AI."},
        {"luma", "", "open a workspace folder first"},
        {"luma", (dir / "file.txt").string(), "open a workspace folder first"},
        {"luma", (dir / "missing").string(), "open a workspace folder first"},
        {"luma", dir.path().string(), ""},
    };
    for (const auto& c : cases) {
        VideoGenRequest request{.provider = c.provider, .model = "m", .prompt = "p", .cwd = c.cwd};
        auto setup = gen_setup(request);
        if (*c.error) {
            ASSERT_FALSE(setup) << c.provider << " " << c.cwd;
            EXPECT_EQ(setup.error(), c.error);
        } else {
            ASSERT_TRUE(setup) << setup.error();
            EXPECT_EQ(setup->key, "k");
            EXPECT_EQ(setup->client.timeout, std::chrono::seconds(120));
        }
    }
    forget_all();
}

TEST(Origins, KeysGoOnlyToTheConfiguredHost) {
    struct Case {
        const char* url;
        const char* base;
        bool same;
    };
    const Case cases[] = {
        {"https://queue.fal.run/x/requests/1/status", "https://queue.fal.run", true},
        {"https://QUEUE.fal.run:443/x", "https://queue.fal.run", true},
        {"https://queue.fal.run.evil.example/x", "https://queue.fal.run", false},
        {"https://queue.fal.run@evil.example/x", "https://queue.fal.run", false},
        {"http://queue.fal.run/x", "https://queue.fal.run", false},
        {"https://127.0.0.1:9000/falq/r", "https://127.0.0.1:9000/falq", true},
        {"https://127.0.0.1:9001/falq/r", "https://127.0.0.1:9000/falq", false},
        {"file:///etc/passwd", "https://queue.fal.run", false},
    };
    for (const auto& c : cases) EXPECT_EQ(same_origin(c.url, c.base), c.same) << c.url;
}

TEST(Origins, KeyDestinationRefusesOtherHostsAndPlainHttp) {
    struct Case {
        const char* url;
        const char* base;
        const char* error;  // empty: allowed
    };
    const Case cases[] = {
        {"https://queue.fal.run/x/requests/1/status", "https://queue.fal.run", ""},
        {"https://QUEUE.fal.run:443/x", "https://queue.fal.run/", ""},
        {"https://queue.fal.run.evil.example/x", "https://queue.fal.run", "refusing to send the fal key to queue.fal.run.evil.example"},
        {"https://queue.fal.run@evil.example/x", "https://queue.fal.run", "refusing to send the fal key to evil.example"},
        {"https://queue.fal.run:8443/x", "https://queue.fal.run", "refusing to send the fal key to queue.fal.run:8443"},
        // The same host and port without TLS: the key would travel in the clear.
        {"http://127.0.0.1:9000/falq/r", "http://127.0.0.1:9000/falq", "refusing to send the fal key to 127.0.0.1:9000"},
        {"https://127.0.0.1:9000/falq/r", "https://127.0.0.1:9000/falq", ""},
        {"not an address", "https://queue.fal.run", "refusing to send the fal key to not an address"},
        {"", "https://queue.fal.run", "refusing to send the fal key to "},
    };
    for (const auto& c : cases) {
        auto allowed = key_destination("fal", c.url, c.base);
        if (*c.error == 0) {
            EXPECT_TRUE(allowed) << c.url << ": " << allowed.error();
        } else {
            ASSERT_FALSE(allowed) << c.url;
            EXPECT_EQ(allowed.error(), c.error);
        }
    }
}

}  // namespace providers_test
}  // namespace corvane::videogen
