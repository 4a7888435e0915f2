#include "features/chat/vision_read.h"

#include "core/fs_write.h"
#include "core/text.h"
#include "features/activity_scope/activity_scope.h"
#include "features/chat/llm_adapter.h"
#include "features/dispatch/dispatch.h"

#include <fmt/format.h>

#include <atomic>
#include <system_error>

namespace corvane::chat {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kCliSilenceSecs = 240;

// What every reader is asked for, whichever engine reads.
constexpr std::string_view kReadingInstruction =
    "이 이미지(스캔한 문서, 화이트보드, 손글씨 메모, 화면 캡처 등)의 내용을 마크다운으로 옮겨 적으세요.\n"
    "- 제목, 목록, 표는 마크다운 형식으로 살리세요.\n"
    "- 글자는 보이는 그대로 옮기고, 읽을 수 없는 부분은 [판독 불가]로 표시하세요.\n"
    "- 그림이나 도표는 한두 문장으로 설명하세요.\n"
    "- 없는 내용을 지어내지 마세요.";

Result<std::string> read_through_api(const VisionRequest& request) {
    std::optional<std::string> key = request.api_key;
    if (key && key->empty()) key.reset();
    auto adapter = OpenAICompatibleAdapter::create(
        {Vendor::from_preset_id(request.preset_id), request.endpoint, key, request.model});
    if (!adapter) return fail(adapter.error().display());
    ChatMessage message{"user", "", std::vector<UserContentPart>{
                                         {UserContentPart::Type::text, std::string(kReadingInstruction), {}},
                                         {UserContentPart::Type::image, "",
                                          {AttachmentSource::Kind::path, "", "", request.image_path}},
                                     },
                        {}, std::nullopt};
    auto turn = adapter->chat({message});
    if (!turn) return fail(turn.error().display());
    return turn->content;
}

Result<std::string> read_through_cli(const VisionRequest& request, const std::string& cli) {
    std::error_code ec;
    fs::path canonical = fs::canonical(request.image_path, ec);
    fs::path image = ec ? fs::path(request.image_path) : canonical;
    fs::path folder = image.parent_path();
    std::string file_name = fs::path(request.image_path).filename().string();
    if (file_name.empty()) file_name = "image";
    dispatch::RawDispatchRequest raw;
    raw.cli = cli;
    raw.prompt = vision_cli_prompt(file_name);
    raw.cwd = folder.empty() ? "." : folder.string();
    raw.write = false;  // the reader only looks at the image
    std::optional<std::string> gemini_key;
    if (dispatch::is_gemini(cli)) gemini_key = dispatch::gemini_api_key();
    return dispatch::dispatch_raw_with_sink(raw, next_vision_dispatch_id(), kCliSilenceSecs, gemini_key,
                                            std::make_shared<dispatch::NoopSink>());
}

}  // namespace

uint64_t next_vision_dispatch_id() {
    static std::atomic<uint64_t> next{7'000'000};
    return next.fetch_add(1);
}

fs::path scan_sidecar_for(const fs::path& image) {
    fs::path folder = image.parent_path();
    if (folder.empty()) folder = ".";
    std::string stem = image.stem().string();
    if (stem.empty()) stem = "scan";
    return folder / (stem + ".scan.md");
}

std::string vision_cli_prompt(const std::string& file_name) {
    return fmt::format(
        "{}\n\n---\n작업 폴더의 이미지 파일 `./{}` 을 Read 도구로 열어 읽고, 위 형식으로 정리하세요. 마크다운 본문만 출력하세요.",
        kReadingInstruction, file_name);
}

Result<std::string> vision_read_core(const VisionRequest& request, const VisionProgress& progress) {
    std::error_code ec;
    if (!fs::is_regular_file(request.image_path, ec)) return fail("image not found: {}", request.image_path);
    auto awake = activity_scope::ActivityScope::begin("Reading scan");

    std::string engine = request.engine.value_or("cli");
    std::string cli = request.cli.value_or("claude");
    bool can_fall_back = !request.endpoint.empty() && !request.model.empty();

    std::string text;
    if (engine == "api") {
        text = TRY(read_through_api(request));
    } else {
        progress(fmt::format("이미지 읽는 중 ({})…", cli));
        auto answer = read_through_cli(request, cli);
        if (!answer) {
            if (!can_fall_back) return fail(answer.error());
            progress("CLI 불가 → API로 폴백…");
            auto api = read_through_api(request);
            if (!api) return fail("CLI 실패({}) · API 폴백도 실패: {}", answer.error(), api.error());
            text = std::move(*api);
        } else if (trim_blanks(*answer).empty()) {
            if (!can_fall_back) return fail("CLI returned an empty result");
            progress("CLI 결과 비어있음 → API로 폴백…");
            text = TRY(read_through_api(request));
        } else {
            text = std::move(*answer);
        }
    }
    std::string_view trimmed = trim_blanks(text);
    if (trimmed.empty()) return fail("vision engine returned an empty result");
    fs::path sidecar = scan_sidecar_for(request.image_path);
    auto written = write_file_atomic(sidecar, trimmed);
    if (!written) return fail("write scan: {}", written.error());
    return sidecar.string();
}

}  // namespace corvane::chat
