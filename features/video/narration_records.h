/*
 * Maps the narration and dubbing structs to JSON by specialising Record for each of them: a
 * compile-time tuple pairs JSON keys with member pointers and flags the keys that need special
 * treatment. Generic code such as args.get in the command handlers can then work on these structs
 * without functions written for each. A source must see a specialisation before it first uses
 * Record for that type, since C++ does not allow one to be declared after the template was
 * instantiated for it.
 */
#pragma once
// The field lists of the narration and dubbing records, for the module's own sources only.
#include "core/json_record.h"
#include "features/video/dub.h"
#include "features/video/narration.h"
#include "features/video/segment_record.h"

namespace corvane {

template <>
struct Record<video::TtsNarrateRequest> {
    static constexpr std::string_view name = "TtsNarrateRequest";
    // Only text and source_path are flagged required. The key strings are the outside contract:
    // changing one changes what callers must send, even if the member keeps its name.
    static constexpr auto fields = std::tuple{
        field("text", &video::TtsNarrateRequest::text, required),
        field("voice", &video::TtsNarrateRequest::voice),
        field("rate", &video::TtsNarrateRequest::rate),
        field("source_path", &video::TtsNarrateRequest::source_path, required),
        field("mux_into", &video::TtsNarrateRequest::mux_into),
    };
};

template <>
struct Record<video::TtsVoice> {
    static constexpr std::string_view name = "TtsVoice";
    static constexpr auto fields = std::tuple{
        field("name", &video::TtsVoice::name, required),
        field("locale", &video::TtsVoice::locale, required),
    };
};

template <>
struct Record<video::VoiceCloneRequest> {
    static constexpr std::string_view name = "VoiceCloneRequest";
    // The reference recording is required here, while NarrateSyncedRequest leaves its own
    // reference_path unflagged.
    static constexpr auto fields = std::tuple{
        field("text", &video::VoiceCloneRequest::text, required),
        field("reference_path", &video::VoiceCloneRequest::reference_path, required),
        field("language", &video::VoiceCloneRequest::language),
        field("source_path", &video::VoiceCloneRequest::source_path, required),
        field("mux_into", &video::VoiceCloneRequest::mux_into),
    };
};

template <>
struct Record<video::SpeakerVoice> {
    static constexpr std::string_view name = "SpeakerVoice";
    // Only speaker is required, so an entry with neither a reference_path nor a voice still reads,
    // and the code using it has to cope with that.
    static constexpr auto fields = std::tuple{
        field("speaker", &video::SpeakerVoice::speaker, required),
        field("reference_path", &video::SpeakerVoice::reference_path),
        field("voice", &video::SpeakerVoice::voice),
    };
};

template <>
struct Record<video::NarrateSyncedRequest> {
    static constexpr std::string_view name = "NarrateSyncedRequest";
    // The record does not check the engine against the other fields: a request reads well even
    // when it lacks the voice or reference_path its engine may need.
    static constexpr auto fields = std::tuple{
        field("segments", &video::NarrateSyncedRequest::segments, required),
        field("engine", &video::NarrateSyncedRequest::engine, required),
        field("voice", &video::NarrateSyncedRequest::voice),
        field("reference_path", &video::NarrateSyncedRequest::reference_path),
        field("language", &video::NarrateSyncedRequest::language),
        field("source_path", &video::NarrateSyncedRequest::source_path, required),
        field("mux_into", &video::NarrateSyncedRequest::mux_into),
        field("speaker_voices", &video::NarrateSyncedRequest::speaker_voices, null_as_default),
    };
};

template <>
struct Record<video::XttsLine> {
    static constexpr std::string_view name = "XttsLine";
    static constexpr auto fields = std::tuple{
        field("text", &video::XttsLine::text, required),
        field("out_path", &video::XttsLine::out_path, required),
        field("speaker_wav", &video::XttsLine::speaker_wav, null_if_absent),
    };
};

template <>
struct Record<video::XttsSpec> {
    static constexpr std::string_view name = "XttsSpec";
    static constexpr auto fields = std::tuple{
        field("language", &video::XttsSpec::language, required),
        field("speaker_wav", &video::XttsSpec::speaker_wav, null_if_absent),
        field("segments", &video::XttsSpec::segments, required),
    };
};

}  // namespace corvane
