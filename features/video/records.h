/*
 * Maps the keys of JSON objects to members of the editor's structs, one Record specialisation per
 * type, each giving a type name and a tuple of key, member pointer and, where the key must be
 * present, the `required` mark. The member pointers are checked by the compiler, so renaming a
 * struct member fails the build, while changing a quoted key silently changes the JSON that
 * callers and stored recipes must use. A source has to include these specialisations before it
 * first uses Record for one of the types.
 */
#pragma once
// The field lists of the editor's JSON records (command arguments and the recipe file), for the
// module's own sources only: nlohmann and the record templates stay out of its public headers.
#include "core/json_record.h"
#include "features/video/jobs.h"
#include "features/video/recipe.h"

namespace corvane {

template <>
struct Record<video::EditCard> {
    static constexpr std::string_view name = "EditCard";
    static constexpr auto fields = std::tuple{
        field("id", &video::EditCard::id, required),
        field("kind", &video::EditCard::kind, required),
        field("enabled", &video::EditCard::enabled),
        field("params", &video::EditCard::params),
    };
};

template <>
struct Record<video::EditRecipe> {
    static constexpr std::string_view name = "EditRecipe";
    static constexpr auto fields = std::tuple{
        field("source", &video::EditRecipe::source, required),
        field("cards", &video::EditRecipe::cards),
    };
};

template <>
struct Record<video::KeepRange> {
    // Neither end has a fallback: a range with only one bound is an error, not a cut to the start
    // or end of the video.
    static constexpr std::string_view name = "KeepRange";
    static constexpr auto fields = std::tuple{
        field("start", &video::KeepRange::start, required),
        field("end", &video::KeepRange::end, required),
    };
};

template <>
struct Record<video::VideoCutRequest> {
    static constexpr std::string_view name = "VideoCutRequest";
    static constexpr auto fields = std::tuple{
        field("input_path", &video::VideoCutRequest::input_path, required),
        field("keep_ranges", &video::VideoCutRequest::keep_ranges, required),
        field("output_suffix", &video::VideoCutRequest::output_suffix),
    };
};

template <>
struct Record<video::VideoAutocleanRequest> {
    static constexpr std::string_view name = "VideoAutocleanRequest";
    // Only the path is marked required, so a caller may leave out both tuning values.
    static constexpr auto fields = std::tuple{
        field("input_path", &video::VideoAutocleanRequest::input_path, required),
        field("threshold", &video::VideoAutocleanRequest::threshold),
        field("margin", &video::VideoAutocleanRequest::margin),
    };
};

template <>
struct Record<video::MoviePyRenderRequest> {
    static constexpr std::string_view name = "MoviePyRenderRequest";
    static constexpr auto fields = std::tuple{
        field("input_path", &video::MoviePyRenderRequest::input_path, required),
        field("script", &video::MoviePyRenderRequest::script, required),
    };
};

}  // namespace corvane
