#pragma once
// The six video providers with their models, the user's keys for them in the key store, the
// addresses they are reached at, and the first step every generation run takes.
#include "core/http/http.h"
#include "core/json.h"
#include "core/result.h"
#include "features/videogen/records.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace corvane::videogen {

struct VideoModel {
    std::string id;
    std::string name;
    std::string note;
    std::string price;
    std::vector<std::string> modes;
};

struct VideoProviderInfo {
    std::string id;
    std::string name;
    std::string kind;
    std::uint8_t value_rank = 0;
    std::string pricing;
    std::string key_url;
    std::string key_hint;
    bool has_mcp = false;
    bool connected = false;
    std::vector<VideoModel> models;
};

inline constexpr std::string_view kFalName = "fal.ai";

std::vector<std::string> text_image();
std::vector<std::string> text_only();
// The six providers in table order, `connected` asked of the key store for each.
std::vector<VideoProviderInfo> providers();

// The stored key of a provider, or nothing ("not connected"); never fails.
std::optional<std::string> key_get(std::string_view provider);
// True when a key was stored, false when the trimmed key was empty and the item removed.
Result<bool> video_provider_connect(std::string_view provider, std::string_view key);

// Where the services are: built-in public addresses, each replaced by its environment variable
// (tests and outside checks point them at a local fake). Read on every use.
struct Endpoints {
    std::string fal_queue;
    std::string fal_rest;
    std::string fal_media_host;
    std::string runway;
    std::string minimax;
    std::string luma;
    std::string kling;
    std::string gemini;
};
Endpoints endpoints();

// "scheme://host:port" of an address, lower-cased, the default port filled in; nothing for an
// address that is not http or https.
std::optional<std::string> origin_of(std::string_view url);
// Whether a key may go with a request to `url`: only to the origin of the configured base.
bool same_origin(std::string_view url, std::string_view base);
// The one gate before a provider's key goes with a request to an address that came from an
// answer or from the job file: only over https to the host and port of the configured base.
// Otherwise "refusing to send the {provider} key to {host}", and the caller sends nothing.
Result<void> key_destination(std::string_view provider, std::string_view url, std::string_view base);

// The HTTP client of one run: every request of the run goes through it with its time-out.
struct Client {
    std::chrono::milliseconds timeout{120'000};

    http::Expected<http::Response> send(std::string method, std::string url, std::vector<http::Header> headers,
                                        std::optional<std::string> body = std::nullopt) const;
    http::Expected<http::Response> send_into(const http::Request& request, const http::Into& into) const;
};
Result<Client> make_client(std::chrono::seconds timeout);

// The text of a status the caller counts as a rejection ("401 Unauthorized").
std::string status_error(const http::Response& response);

struct Setup {
    std::string key;
    std::filesystem::path folder;
    Client client;
};
// The key, the workspace folder and a client of the run's own, in that order of checks.
Result<Setup> gen_setup(const VideoGenRequest& request);

}  // namespace corvane::videogen

template <>
struct corvane::Record<corvane::videogen::VideoModel> {
    using R = corvane::videogen::VideoModel;
    static constexpr std::string_view name = "VideoModel";
    static constexpr auto fields = std::tuple{
        field("id", &R::id),       field("name", &R::name),   field("note", &R::note),
        field("price", &R::price), field("modes", &R::modes),
    };
};

template <>
struct corvane::Record<corvane::videogen::VideoProviderInfo> {
    using R = corvane::videogen::VideoProviderInfo;
    static constexpr std::string_view name = "VideoProviderInfo";
    static constexpr auto fields = std::tuple{
        field("id", &R::id),
        field("name", &R::name),
        field("kind", &R::kind),
        field("value_rank", &R::value_rank),
        field("pricing", &R::pricing),
        field("key_url", &R::key_url),
        field("key_hint", &R::key_hint),
        field("has_mcp", &R::has_mcp),
        field("connected", &R::connected),
        field("models", &R::models),
    };
};
