#pragma once
// What the summary and digest tests share: a sink that keeps every event, and the settings that
// point the model requests at the fake chat endpoint.
#include "core/json.h"
#include "features/command_write/command_write.h"
#include "features/stt/summary.h"
#include "tests/support/fake_openai.h"

#include <cctype>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::testing {

class RecordingSink final : public command_write::ProgressSink {
public:
    void emit(std::string_view event, const ordered_json& payload) override {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), payload.dump());
    }
    // {event, compact payload} in the order sent.
    std::vector<std::pair<std::string, std::string>> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
};

inline meeting_minutes::ModelSettings fake_settings(const FakeOpenAiServer& fake, std::string model,
                                                    std::optional<std::string> key = std::nullopt) {
    meeting_minutes::ModelSettings settings;
    settings.preset_id = "openai";
    settings.endpoint = fake.base();
    settings.model = std::move(model);
    settings.api_key = std::move(key);
    return settings;
}

// The value of header `name` (any case) of a recorded request, or "" when it was not sent.
inline std::string header_of(const json& request, std::string_view name) {
    for (const auto& [key, value] : request.at("headers").items()) {
        if (key.size() != name.size()) continue;
        bool same = true;
        for (size_t i = 0; i < key.size(); ++i)
            same = same && std::tolower(static_cast<unsigned char>(key[i])) ==
                               std::tolower(static_cast<unsigned char>(name[i]));
        if (same) return value.get<std::string>();
    }
    return "";
}

// `text` with "{path}" replaced by `path`.
inline std::string with_path(std::string text, const std::string& path) {
    if (auto at = text.find("{path}"); at != std::string::npos) text.replace(at, 6, path);
    return text;
}

inline std::string repeated(std::string_view piece, size_t count) {
    std::string out;
    out.reserve(piece.size() * count);
    for (size_t i = 0; i < count; ++i) out += piece;
    return out;
}

// A 64-bit FNV-1a hash: the fixed instructions are compared whole by it, so that any other byte
// fails the test without the test restating the text.
inline std::uint64_t fnv1a(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) hash = (hash ^ c) * 0x100000001b3ull;
    return hash;
}

}  // namespace corvane::testing
