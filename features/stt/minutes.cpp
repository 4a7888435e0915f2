#include "features/stt/minutes.h"

#include "core/json_strict.h"
#include "core/text.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>

namespace corvane::meeting_minutes {

namespace {

// A decimal or exponent number, "inf" or "nan", with an optional sign; nothing else, no blanks.
std::optional<double> parse_number(std::string_view text) {
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-') || text.starts_with('+')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    double value = 0.0;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
    if (ec != std::errc() || ptr != end) return std::nullopt;
    return value;
}

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        size_t at = text.find(separator);
        if (at == std::string_view::npos) {
            parts.push_back(text);
            return parts;
        }
        parts.push_back(text.substr(0, at));
        text.remove_prefix(at + separator.size());
    }
}

std::vector<std::string_view> white_space_tokens(std::string_view text) {
    std::vector<std::string_view> tokens;
    size_t i = 0, start = 0;
    while (i < text.size()) {
        auto [c, len] = code_point_at(text, i);
        if (is_white_space(c)) {
            if (i > start) tokens.push_back(text.substr(start, i - start));
            start = i + len;
        }
        i += len;
    }
    if (start < text.size()) tokens.push_back(text.substr(start));
    return tokens;
}

double overlap(double a_start, double a_end, double b_start, double b_end) {
    return std::max(std::min(a_end, b_end) - std::max(a_start, b_start), 0.0);
}

// The turn overlapping [start, end] most (above 0; the earlier on ties), if any.
std::optional<std::int64_t> speaker_by_overlap(double start, double end, const std::vector<DiarTurn>& turns) {
    std::optional<std::int64_t> best;
    double best_overlap = 0.0;
    for (const auto& turn : turns) {
        double o = overlap(start, end, turn.start, turn.end);
        if (o > best_overlap) {
            best_overlap = o;
            best = turn.speaker;
        }
    }
    return best;
}

// A piece no turn claims follows the piece before it; a first piece follows the first turn.
std::int64_t fallback_speaker(const std::vector<std::int64_t>& assigned, const std::vector<DiarTurn>& turns) {
    return assigned.empty() ? turns.front().speaker : assigned.back();
}

std::string cleaned(std::string_view text) {
    return std::string(trim_white_space(collapse_repeats(trim_white_space(text))));
}

void append_head(std::string& out, std::string_view source) {
    out += "# 회의록\n\n";
    out += "> ";
    out += source;
    out += "\n\n";
}

constexpr std::string_view kNothingFound = "_(대화 내용을 찾지 못했습니다.)_\n";

}  // namespace

std::optional<double> parse_srt_time(std::string_view text) {
    text = trim_white_space(text);
    size_t sep = text.find(',');
    if (sep == std::string_view::npos) sep = text.find('.');
    if (sep == std::string_view::npos) return std::nullopt;
    auto clock = split(text.substr(0, sep), ":");
    if (clock.size() < 3) return std::nullopt;
    auto hours = parse_number(trim_white_space(clock[0]));
    auto minutes = parse_number(trim_white_space(clock[1]));
    auto seconds = parse_number(trim_white_space(clock[2]));
    auto millis = parse_number(trim_white_space(text.substr(sep + 1)));
    if (!hours || !minutes || !seconds || !millis) return std::nullopt;
    return *hours * 3600.0 + *minutes * 60.0 + *seconds + *millis / 1000.0;
}

std::vector<TimedSegment> parse_srt(std::string_view srt) {
    std::string text;
    text.reserve(srt.size());
    for (size_t i = 0; i < srt.size(); ++i) {
        if (srt[i] == '\r') {
            text += '\n';
            if (i + 1 < srt.size() && srt[i + 1] == '\n') ++i;
        } else {
            text += srt[i];
        }
    }

    std::vector<TimedSegment> segments;
    for (std::string_view block : split(text, "\n\n")) {
        std::vector<std::string_view> lines;
        for (std::string_view line : split(block, "\n")) {
            line = trim_white_space(line);
            if (!line.empty()) lines.push_back(line);
        }
        if (lines.empty()) continue;
        // The first line is the timing line when it has an arrow; otherwise it is the cue number,
        // whatever it says.
        size_t timing = lines[0].find("-->") != std::string_view::npos ? 0 : 1;
        if (timing >= lines.size()) continue;
        std::string_view line = lines[timing];
        size_t arrow = line.find("-->");
        if (arrow == std::string_view::npos) continue;
        auto start = parse_srt_time(line.substr(0, arrow));
        auto end = parse_srt_time(line.substr(arrow + 3));
        if (!start || !end) continue;
        std::string joined;
        for (size_t i = timing + 1; i < lines.size(); ++i) {
            if (!joined.empty()) joined += ' ';
            joined += lines[i];
        }
        std::string cue = collapse_repeats(trim_white_space(joined));
        if (cue.empty()) continue;
        segments.push_back({*start, *end, std::move(cue)});
    }
    return segments;
}

std::vector<TimedWord> parse_words_json(std::string_view text) {
    std::vector<TimedWord> words;
    auto document = parse_document(text, {}, false);
    if (!document) return words;
    const json& root = document->root();
    if (!root.is_object()) return words;
    auto segments = root.find("segments");
    if (segments == root.end() || !segments->is_array()) return words;
    for (const json& segment : *segments) {
        if (!segment.is_object()) continue;
        auto list = segment.find("words");
        if (list == segment.end() || !list->is_array()) continue;
        for (const json& word : *list) {
            if (!word.is_object()) continue;
            auto start = word.find("start");
            auto end = word.find("end");
            auto text_of = word.find("word");
            if (start == word.end() || !start->is_number()) continue;
            if (end == word.end() || !end->is_number()) continue;
            if (text_of == word.end() || !text_of->is_string()) continue;
            const auto& said = text_of->get_ref<const std::string&>();
            if (trim_white_space(said).empty()) continue;
            words.push_back({said, start->get<double>(), end->get<double>()});
        }
    }
    return words;
}

std::string collapse_repeats(std::string_view text) {
    auto tokens = white_space_tokens(text);
    std::string out;
    out.reserve(text.size());
    auto emit = [&out](std::string_view token) {
        if (!out.empty()) out += ' ';
        out += token;
    };
    size_t p = 0;
    while (p < tokens.size()) {
        size_t best_n = 1, best_k = 1;
        size_t left = tokens.size() - p;
        for (size_t n = 1; n <= std::min<size_t>(6, left); ++n) {
            size_t k = 1;
            while (p + (k + 1) * n <= tokens.size() &&
                   std::equal(tokens.begin() + p, tokens.begin() + p + n, tokens.begin() + p + k * n))
                ++k;
            if (k > best_k) {
                best_k = k;
                best_n = n;
            }
        }
        if (best_k >= 4) {
            for (size_t i = 0; i < best_n; ++i) emit(tokens[p + i]);
            p += best_k * best_n;
        } else {
            emit(tokens[p]);
            p += 1;
        }
    }
    return out;
}

std::vector<DiarTurn> merge_tiny_speakers(std::vector<DiarTurn> turns) {
    if (turns.size() < 2) return turns;
    struct Talk {
        double seconds = 0.0;
        size_t count = 0;
    };
    std::map<std::int64_t, Talk> talk;
    for (const auto& turn : turns) {
        auto& t = talk[turn.speaker];
        t.seconds += std::max(turn.end - turn.start, 0.0);
        t.count += 1;
    }
    auto kept = [&talk](std::int64_t speaker) {
        const auto& t = talk.at(speaker);
        return t.seconds >= 20.0 || t.count >= 8;
    };
    size_t kept_speakers = 0;
    for (const auto& [speaker, t] : talk) kept_speakers += kept(speaker) ? 1 : 0;
    if (kept_speakers == 0 || kept_speakers == talk.size()) return turns;

    std::vector<DiarTurn> anchors;
    for (const auto& turn : turns)
        if (kept(turn.speaker)) anchors.push_back(turn);
    for (auto& turn : turns) {
        if (kept(turn.speaker)) continue;
        double m = (turn.start + turn.end) / 2.0;
        double best = std::numeric_limits<double>::infinity();
        std::int64_t speaker = anchors.front().speaker;
        for (const auto& anchor : anchors) {
            double distance = m < anchor.start ? anchor.start - m : m > anchor.end ? m - anchor.end : 0.0;
            if (distance < best) {
                best = distance;
                speaker = anchor.speaker;
            }
        }
        turn.speaker = speaker;
    }
    return turns;
}

std::vector<std::uint64_t> dense_speaker_indices(const std::vector<std::int64_t>& raw) {
    std::vector<std::int64_t> distinct = raw;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    std::vector<std::uint64_t> dense;
    dense.reserve(raw.size());
    for (auto speaker : raw)
        dense.push_back(static_cast<std::uint64_t>(std::lower_bound(distinct.begin(), distinct.end(), speaker) -
                                                   distinct.begin()));
    return dense;
}

std::vector<Turn> align_and_merge(const std::vector<TimedSegment>& segments, const std::vector<DiarTurn>& turns) {
    std::vector<std::int64_t> raw;
    raw.reserve(segments.size());
    for (const auto& segment : segments) {
        if (turns.empty()) {
            raw.push_back(0);
            continue;
        }
        auto speaker = speaker_by_overlap(segment.start, segment.end, turns);
        raw.push_back(speaker ? *speaker : fallback_speaker(raw, turns));
    }
    auto dense = dense_speaker_indices(raw);

    std::vector<Turn> merged;
    for (size_t i = 0; i < segments.size(); ++i) {
        std::string_view text = trim_white_space(segments[i].text);
        if (!merged.empty() && merged.back().speaker == dense[i]) {
            merged.back().text += ' ';
            merged.back().text += text;
        } else {
            merged.push_back({std::string(text), dense[i], segments[i].start});
        }
    }
    return merged;
}

std::vector<Turn> align_words_and_merge(const std::vector<TimedWord>& words, const std::vector<DiarTurn>& turns) {
    std::vector<std::int64_t> raw;
    raw.reserve(words.size());
    for (const auto& word : words) {
        if (turns.empty()) {
            raw.push_back(0);
            continue;
        }
        double m = (word.start + word.end) / 2.0;
        auto holder = std::find_if(turns.begin(), turns.end(),
                                   [m](const DiarTurn& t) { return t.start <= m && m < t.end; });
        if (holder != turns.end()) {
            raw.push_back(holder->speaker);
            continue;
        }
        auto speaker = speaker_by_overlap(word.start, word.end, turns);
        raw.push_back(speaker ? *speaker : fallback_speaker(raw, turns));
    }
    auto dense = dense_speaker_indices(raw);

    struct Run {
        std::string text;
        std::uint64_t speaker;
        double start, end;
    };
    std::vector<Run> runs;
    for (size_t i = 0; i < words.size(); ++i) {
        if (!runs.empty() && runs.back().speaker == dense[i]) {
            runs.back().text += words[i].word;
            runs.back().end = words[i].end;
        } else {
            runs.push_back({words[i].word, dense[i], words[i].start, words[i].end});
        }
    }

    // Each pass folds the first short run into a neighbour, which removes at least one run, so
    // the loop ends.
    while (runs.size() >= 2) {
        auto duration = [](const Run& r) { return r.end - r.start; };
        auto short_run = std::find_if(runs.begin(), runs.end(), [&](const Run& r) { return duration(r) < 1.5; });
        if (short_run == runs.end()) break;
        size_t i = static_cast<size_t>(short_run - runs.begin());
        size_t target;
        if (i == 0)
            target = 1;
        else if (i + 1 == runs.size())
            target = i - 1;
        else
            target = duration(runs[i + 1]) > duration(runs[i - 1]) ? i + 1 : i - 1;
        runs[i].speaker = runs[target].speaker;
        std::vector<Run> folded;
        for (auto& run : runs) {
            if (!folded.empty() && folded.back().speaker == run.speaker) {
                folded.back().text += run.text;
                folded.back().end = run.end;
            } else {
                folded.push_back(std::move(run));
            }
        }
        runs = std::move(folded);
    }

    std::vector<std::int64_t> remaining;
    for (const auto& run : runs) remaining.push_back(static_cast<std::int64_t>(run.speaker));
    auto renumbered = dense_speaker_indices(remaining);

    std::vector<Turn> result;
    for (size_t i = 0; i < runs.size(); ++i) {
        std::string text = collapse_repeats(trim_white_space(runs[i].text));
        if (text.empty()) continue;
        result.push_back({std::move(text), renumbered[i], runs[i].start});
    }
    return result;
}

std::string time_stamp(double seconds) {
    // NaN and negative starts count as 0; starts past what the count holds saturate.
    double rounded = std::round(std::isnan(seconds) ? 0.0 : std::max(seconds, 0.0));
    std::uint64_t s = rounded >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                        : static_cast<std::uint64_t>(rounded);
    if (s < 3600) return fmt::format("{:02}:{:02}", s / 60, s % 60);
    return fmt::format("{}:{:02}:{:02}", s / 3600, (s % 3600) / 60, s % 60);
}

std::string render_md(std::string_view source, const std::vector<Turn>& turns) {
    std::string out;
    out.reserve(256 + 64 * turns.size());
    append_head(out, source);
    for (const auto& turn : turns) {
        std::string text = cleaned(turn.text);
        if (text.empty()) continue;
        out += fmt::format("**화자 {}** `[{}]`\n\n", turn.speaker + 1, time_stamp(turn.start));
        out += text;
        out += "\n\n";
    }
    if (turns.empty()) out += kNothingFound;
    return out;
}

std::string render_md_without_speakers(std::string_view source, const std::vector<TimedSegment>& segments) {
    std::string out;
    out.reserve(256 + 64 * segments.size());
    append_head(out, source);
    out += "_(화자 구분 없이 전사만 표시합니다.)_\n\n";
    std::string_view last;
    bool wrote = false;
    for (const auto& segment : segments) {
        std::string_view text = trim_white_space(segment.text);
        if (text.empty() || (wrote && text == last)) continue;
        out += fmt::format("`[{}]` {}\n\n", time_stamp(segment.start), text);
        last = text;
        wrote = true;
    }
    if (!wrote) out += kNothingFound;
    return out;
}

}  // namespace corvane::meeting_minutes
