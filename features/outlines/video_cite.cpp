#include "features/outlines/video_cite.h"

#include "core/json_strict.h"
#include "core/text.h"
#include "features/outlines/outlines.h"
#include "features/text_trim/text_trim.h"
#include "features/video_tab/video_tab.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace corvane::outlines {

namespace {

bool cite_starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

struct TimeRange {
    double start = -std::numeric_limits<double>::infinity();
    double end = std::numeric_limits<double>::infinity();
};

struct Cue {
    double start = 0;
    double end = 0;
    std::string_view text;
};

Result<TimeRange> time_range_of(std::string_view anchor) {
    if (cite_starts_with(anchor, "time:")) anchor.remove_prefix(5);
    anchor = text_trim::trim(anchor);
    if (anchor.empty() || anchor == "*") return TimeRange{};
    if (auto dash = anchor.find('-'); dash != std::string_view::npos) {
        std::string_view left = anchor.substr(0, dash);
        std::string_view right = anchor.substr(dash + 1);
        auto start = video_tab::parse_ts(text_trim::trim(left));
        if (!start) return fail("bad start timestamp '{}'", left);
        auto end = video_tab::parse_ts(text_trim::trim(right));
        if (!end) return fail("bad end timestamp '{}'", right);
        return TimeRange{*start, *end};
    }
    auto at = video_tab::parse_ts(anchor);
    if (!at) return fail("bad timestamp '{}'", anchor);
    return TimeRange{*at, *at};
}

bool overlaps(const Cue& cue, const TimeRange& range) { return cue.start <= range.end && cue.end >= range.start; }

void push_cue_line(std::string& out, const Cue& cue) {
    out += fmt::format("[{}\u2013{}] {}\n", format_cue_time(cue.start), format_cue_time(cue.end), cue.text);
}

Result<Citation> cite_time(const std::filesystem::path& video, std::string_view anchor) {
    auto range = TRY(time_range_of(anchor));
    auto stem = file_stem(video);
    if (!stem) return fail("video path has no stem");
    auto sidecar = find_vtt_sidecar(video, *stem);
    if (!sidecar) return fail("no .vtt sidecar found for {}", video.string());
    auto text = TRY(read_document(*sidecar));
    std::string content;
    for (const auto& cue : video_tab::parse_vtt(text)) {
        Cue c{cue.start, cue.end, cue.text};
        if (overlaps(c, range)) push_cue_line(content, c);
    }
    if (content.empty())
        return fail("no cues in {}-{}s of {}", format_cue_time(range.start), format_cue_time(range.end), sidecar->string());
    return Citation{std::move(content), "text"};
}

Result<Citation> cite_live(const std::vector<bridge::LiveCue>& cues, std::string_view anchor) {
    auto range = TRY(time_range_of(anchor));
    std::string content;
    for (const auto& cue : cues) {
        Cue c{cue.start, cue.end, cue.text};
        if (overlaps(c, range)) push_cue_line(content, c);
    }
    if (content.empty())
        return fail("no live cues in range {}-{}", format_cue_time(range.start), format_cue_time(range.end));
    return Citation{std::move(content), "text"};
}

// A non-negative decimal integer with an optional "+".
std::optional<std::uint64_t> sentence_number(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::string format_cue_time(double seconds) {
    std::uint64_t millis = 0;
    if (seconds > 0) {  // negative and NaN stay 0
        double rounded = std::round(seconds * 1000.0);
        millis = rounded >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                                   : static_cast<std::uint64_t>(rounded);
    }
    return fmt::format("{}:{:02}.{:03}", millis / 60000, (millis / 1000) % 60, millis % 1000);
}

std::optional<double> pluck_transcript_time(const json& value, std::string_view first, std::string_view second) {
    if (!value.is_object()) return std::nullopt;
    for (std::string_view name : {first, second}) {
        auto it = value.find(std::string(name));
        if (it == value.end() || !it->is_number()) continue;
        double number = it->get<double>();
        if (name.find("ms") != std::string_view::npos) number /= 1000.0;
        return number;
    }
    return std::nullopt;
}

void push_transcript_line(std::string& out, std::size_t index, const json& sentence) {
    double start = pluck_transcript_time(sentence, "start_ms", "start").value_or(0.0);
    double end = pluck_transcript_time(sentence, "end_ms", "end").value_or(start);
    std::string text = "(no text)";
    if (sentence.is_object())
        if (auto it = sentence.find("text"); it != sentence.end() && it->is_string()) text = it->get<std::string>();
    out += fmt::format("[{}] [{}\u2013{}] {}\n", index, format_cue_time(start), format_cue_time(end), text);
}

Result<Citation> cite_video_transcript(const std::filesystem::path& video, std::string_view anchor) {
    auto stem = file_stem(video);
    if (!stem) return fail("video path has no stem");
    std::filesystem::path folder = video.parent_path();
    if (folder.empty()) folder = ".";
    const std::filesystem::path sidecar = folder / fmt::format("{}.transcript.json", *stem);
    std::error_code ec;
    if (!std::filesystem::is_regular_file(sidecar, ec))
        return fail("no `<basename>.transcript.json` sidecar for {} (looked at {})", video.string(), sidecar.string());
    auto text = read_document(sidecar);
    if (!text) return fail("read transcript: {}", text.error());
    auto parsed = parse_strict(*text);
    if (!parsed) return fail("parse transcript: {}", without_exception_tag(parsed.error()));

    const json* list = nullptr;
    if (parsed->is_object())
        for (const char* key : {"sentences", "segments", "items"})
            if (auto it = parsed->find(key); it != parsed->end()) {
                list = &*it;
                break;
            }
    if (!list || !list->is_array()) return fail("transcript JSON missing a sentences/segments/items array");
    if (list->empty()) return fail("transcript array is empty");

    std::string_view trimmed = text_trim::trim(anchor);
    std::string content;
    if (cite_starts_with(trimmed, "text:")) {
        std::string_view typed = trimmed.substr(5);
        const std::string query = to_lower_unicode(text_trim::trim(typed));
        if (query.empty()) return fail("empty text: query");
        for (std::size_t i = 0; i < list->size(); ++i) {
            const json& sentence = (*list)[i];
            if (!sentence.is_object()) continue;
            auto it = sentence.find("text");
            if (it == sentence.end() || !it->is_string()) continue;
            if (to_lower_unicode(it->get_ref<const std::string&>()).find(query) != std::string::npos)
                push_transcript_line(content, i, sentence);
        }
        if (content.empty()) return fail("no sentence containing '{}'", typed);
        return Citation{std::move(content), "text"};
    }

    std::string_view spec = text_trim::trim(trimmed.substr(std::string_view("sentence:").size()));
    if (spec.empty()) return fail("empty sentence anchor");
    std::uint64_t first = 0, last = 0;
    std::size_t separator = spec.find("..");
    std::size_t separator_size = 2;
    if (separator == std::string_view::npos) {
        separator = spec.find('-');
        separator_size = 1;
    }
    if (separator != std::string_view::npos) {
        std::string_view left = text_trim::trim(spec.substr(0, separator));
        std::string_view right = text_trim::trim(spec.substr(separator + separator_size));
        auto a = sentence_number(left);
        if (!a) return fail("bad start sentence id '{}'", left);
        auto b = sentence_number(right);
        if (!b) return fail("bad end sentence id '{}'", right);
        first = std::min(*a, *b);
        last = std::max(*a, *b);
    } else {
        auto only = sentence_number(spec);
        if (!only) return fail("bad sentence id '{}'", spec);
        first = last = *only;
    }
    if (first >= list->size())
        return fail("sentence id {} out of range (transcript has {} sentences)", first, list->size());
    last = std::min<std::uint64_t>(last, list->size() - 1);
    for (std::uint64_t i = first; i <= last; ++i) push_transcript_line(content, i, (*list)[i]);
    return Citation{std::move(content), "text"};
}

Result<Citation> cite_video_with_fallback(const std::filesystem::path& video, std::string_view anchor,
                                          const std::optional<std::vector<bridge::LiveCue>>& live_cues) {
    std::string_view trimmed = text_trim::trim(anchor);
    if (cite_starts_with(trimmed, "sentence:") || cite_starts_with(trimmed, "text:")) return cite_video_transcript(video, anchor);
    auto cited = cite_time(video, anchor);
    if (cited) return cited;
    if (live_cues && !live_cues->empty()) return cite_live(*live_cues, anchor);
    return cited;
}

Result<json> outline_video(const std::filesystem::path& path, const std::optional<std::vector<bridge::LiveCue>>& live_cues) {
    auto stem = file_stem(path);
    if (!stem) return fail("video path has no stem");
    json items = json::array();
    if (auto sidecar = find_vtt_sidecar(path, *stem)) {
        auto text = TRY(read_document(*sidecar));
        for (const auto& cue : video_tab::parse_vtt(text))
            items.push_back(json(write_record(CueItem{cue.end, cue.start, cue.text})));
    } else if (live_cues) {
        for (const auto& cue : *live_cues) items.push_back(json(write_record(CueItem{cue.end, cue.start, cue.text})));
    }
    return items;
}

}  // namespace corvane::outlines
