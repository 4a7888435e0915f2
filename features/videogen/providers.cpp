/*
 * Keeps the table of video services, reads and stores the user's keys, works out service addresses
 * and guards where a key may travel. A run begins with gen_setup, which looks up the key, checks
 * the folder and hands back a Client; requests then pass through Client::send, which fills in the
 * request and leaves time-outs and sending to send_into. An address learned along the way goes
 * through key_destination, which relies on same_origin and origin_of. No state is kept here: keys
 * are asked of the key store and addresses of the environment on each call.
 */
#include "features/videogen/providers.h"

#include "core/text.h"
#include "platform/keystore/keystore.h"

#include <cstdlib>
#include <system_error>

namespace corvane::videogen {

// The mode lists shared by the table below; there, text_image goes to the models whose note offers
// image to video.
std::vector<std::string> text_image() { return {"text", "image"}; }
std::vector<std::string> text_only() { return {"text"}; }

std::vector<VideoProviderInfo> providers() {
    std::vector<VideoProviderInfo> out{
        {"fal", std::string(kFalName), "fal", 1, "종량제(월정액 없음) · 키 1개로 다수 모델", "https://fal.ai/dashboard/keys", "",
         true, false,
         {{"bytedance/seedance-2.0/fast/text-to-video", "Seedance 2.0 Fast", "가장 저렴 · 실사 · 이미지→영상", "~$0.03/초",
           text_image()},
          {"bytedance/seedance-2.0/text-to-video", "Seedance 2.0", "최고 품질 실사 · 이미지→영상", "~$0.05/초", text_image()}}},
        {"minimax", "MiniMax (Hailuo)", "minimax", 2, "종량제 · 저렴", "https://platform.minimax.io/", "", false, false,
         {{"MiniMax-Hailuo-2.3-fast", "Hailuo 2.3 Fast", "빠르고 저렴", "", text_only()},
          {"MiniMax-Hailuo-2.3", "Hailuo 2.3", "고품질", "", text_only()}}},
        {"runway", "Runway", "runway", 3, "종량제 · ~$0.05/초", "https://dev.runwayml.com/", "", false, false,
         {{"gen4_turbo", "Runway Gen-4 Turbo", "안정적 · 이미지→영상", "~$0.05/초", text_image()}}},
        {"kling", "Kling", "kling", 4, "종량제 · 인물·모션 강", "https://app.klingai.com/global/dev", "AccessKey:SecretKey",
         false, false,
         {{"kling-v1", "Kling v1", "안정적", "", text_only()},
          {"kling-v2-master", "Kling v2 Master", "최고 품질", "", text_only()}}},
        {"luma", "Luma Dream Machine", "luma", 5, "종량제 · Ray Flash 저렴", "https://lumalabs.ai/dream-machine/api/keys", "",
         false, false,
         {{"ray-flash-2", "Luma Ray Flash 2", "빠르고 저렴", "", text_only()},
          {"ray-2", "Luma Ray 2", "고품질", "", text_only()}}},
        {"veo", "Google Veo (Gemini API)", "veo", 6, "종량제 · 고급 · Google 키", "https://aistudio.google.com/apikey", "",
         false, false,
         {{"veo-3.1-fast-generate-preview", "Veo 3.1 Fast", "빠름 · 오디오 · 이미지→영상", "", text_image()},
          {"veo-3.1-generate-preview", "Veo 3.1", "최고급 · 4K · 오디오 · 이미지→영상", "", text_image()}}},
    };
    // The table's own value for this field is only a placeholder, overwritten here by one key
    // lookup per provider, so a list made earlier does not follow later key changes.
    for (auto& info : out) info.connected = key_get(info.id).has_value();
    return out;
}

std::optional<std::string> key_get(std::string_view provider) { return keystore::video_key_get(provider); }

Result<bool> video_provider_connect(std::string_view provider, std::string_view key) {
    // Dropped first, whatever follows, so the next lookup asks the store again.
    keystore::video_key_forget(provider);
    auto& store = keystore::default_store();
    // Trimming comes before the empty test, so a key of nothing but white space removes the item
    // just as an empty one does.
    std::string trimmed(trim_white_space(key));
    if (trimmed.empty()) {
        (void)store.remove(keystore::kVideoKeyService, provider);
        return false;
    }
    if (auto stored = store.set(keystore::kVideoKeyService, provider, trimmed); !stored)
        return fail("keychain set: {}", stored.error());
    return true;
}

namespace {
// Changes only A to Z, whatever the locale; bytes of non-ASCII text stay as they are.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string env_or(const char* name, std::string_view fallback) {
    const char* value = std::getenv(name);
    std::string out = value && *value ? std::string(value) : std::string(fallback);
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}
}  // namespace

// All entries are full addresses by default except fal_media_host, a bare host name, for which
// origin_of would give nothing.
Endpoints endpoints() {
    return Endpoints{
        .fal_queue = env_or("CORVANE_FAL_QUEUE_URL", "https://queue.fal.run"),
        .fal_rest = env_or("CORVANE_FAL_REST_URL", "https://rest.alpha.fal.ai"),
        .fal_media_host = env_or("CORVANE_FAL_MEDIA_HOST", "fal.media"),
        .runway = env_or("CORVANE_RUNWAY_API_URL", "https://api.dev.runwayml.com"),
        .minimax = env_or("CORVANE_MINIMAX_API_URL", "https://api.minimax.io"),
        .luma = env_or("CORVANE_LUMA_API_URL", "https://api.lumalabs.ai"),
        .kling = env_or("CORVANE_KLING_API_URL", "https://api-singapore.klingai.com"),
        .gemini = env_or("CORVANE_GEMINI_API_URL", "https://generativelanguage.googleapis.com"),
    };
}

std::optional<std::string> origin_of(std::string_view url) {
    std::string lower = ascii_lower(url);
    std::string_view rest = lower;
    std::string scheme;
    if (rest.starts_with("https://")) scheme = "https";
    else if (rest.starts_with("http://")) scheme = "http";
    else return std::nullopt;
    rest.remove_prefix(scheme.size() + 3);
    // With no path, query or fragment this is npos, and substr then takes everything that is left.
    auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (authority.find('@') != std::string_view::npos || authority.empty()) return std::nullopt;
    std::string host(authority);
    // A colon means a port is given, except inside a bare IPv6 address: "[::1]" ends in a bracket
    // and gets the default port, "[::1]:8443" keeps its own.
    if (host.find(':') == std::string::npos || (host.front() == '[' && host.back() == ']'))
        host += scheme == "https" ? ":443" : ":80";
    return scheme + "://" + host;
}

bool same_origin(std::string_view url, std::string_view base) {
    auto a = origin_of(url);
    auto b = origin_of(base);
    // Both must be present first, since two empty optionals compare equal and two unusable
    // addresses would otherwise match.
    return a && b && *a == *b;
}

namespace {
// The "host[:port]" an address names, as written, for messages.
std::string host_text(std::string_view url) {
    // Unlike origin_of this takes any text, as it describes addresses that were refused. Without a
    // scheme it shows the first 200 bytes.
    auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return std::string(url.substr(0, 200));
    std::string_view rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // Cutting at the last "@" keeps a name or password out of the message and shows the real host.
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    return std::string(rest.substr(0, 200));
}
}  // namespace

Result<void> key_destination(std::string_view provider, std::string_view url, std::string_view base) {
    // The scheme is tested apart from the origin: with a base configured as http, a matching http
    // address would pass same_origin, yet it is refused here.
    if (ascii_lower(url).starts_with("https://") && same_origin(url, base)) return ok();
    return fail("refusing to send the {} key to {}", provider, host_text(url));
}

http::Expected<http::Response> Client::send(std::string method, std::string url, std::vector<http::Header> headers,
                                            std::optional<std::string> body) const {
    http::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers = std::move(headers);
    if (body) {
        request.body = std::move(body);
        // Header names ignore case, so "content-type" from the caller also counts. JSON is assumed
        // only when a body is given without a type; an empty string is still a body.
        bool has_type = false;
        for (const auto& h : request.headers) has_type |= ascii_lower(h.name) == "content-type";
        if (!has_type) request.headers.push_back({"Content-Type", "application/json"});
    }
    return send_into(request, http::IntoMemory{std::size_t{64} << 20});
}

http::Expected<http::Response> Client::send_into(const http::Request& request, const http::Into& into) const {
    // The caller's request is const, so the time-outs go into a copy, replacing whatever total and
    // connect values it carried.
    http::Request copy = request;
    copy.timeouts.total = timeout;
    // Connecting gets at most 30 seconds and never more than the whole request: 30 of 120, but 10
    // of 10.
    copy.timeouts.connect = std::min<std::chrono::milliseconds>(timeout, std::chrono::seconds(30));
    return http::send(copy, into);
}

Result<Client> make_client(std::chrono::seconds timeout) {
    if (!http::ready()) return fail("the HTTP library could not be set up");
    return Client{std::chrono::duration_cast<std::chrono::milliseconds>(timeout)};
}

std::string status_error(const http::Response& response) {
    std::string text = http::status_text(response.status);
    // Cut to 300 characters first, then trimmed, so a long page cannot flood the message and a
    // blank body leaves the status alone, with no colon.
    std::string body(trim_blanks(first_chars(response.body, 300)));
    if (!body.empty()) text += ": " + body;
    return text;
}

Result<Setup> gen_setup(const VideoGenRequest& request) {
    auto key = key_get(request.provider);
    if (!key) return fail("{} is not connected — add your API key in Settings → AI.", request.provider);
    // With an error code is_directory does not throw; a folder that cannot be examined ends in the
    // same message as a missing one.
    std::error_code ec;
    std::filesystem::path folder(request.cwd);
    if (request.cwd.empty() || !std::filesystem::is_directory(folder, ec))
        return fail("open a workspace folder first");
    auto client = make_client(std::chrono::seconds(120));
    if (!client) return fail("http client: {}", client.error());
    return Setup{std::move(*key), std::move(folder), *client};
}

}  // namespace corvane::videogen
