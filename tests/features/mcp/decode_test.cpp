#include "features/mcp/decode.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <stdexcept>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::mcp {
namespace {

const ArgType& arg_type(std::string_view name) {
    const auto& catalogue = embedded_catalogue();
    if (!catalogue) throw std::runtime_error(catalogue.error());
    const ArgType* type = catalogue->type(name);
    if (!type) throw std::runtime_error("no type " + std::string(name));
    return *type;
}

// The decoded record as JSON (every field, absent ones null), or the decoder's message.
std::string decode_text(std::string_view type, std::optional<std::string_view> arguments) {
    std::optional<json> parsed;
    if (arguments) parsed = json::parse(*arguments);
    auto decoded = decode_arguments(arg_type(type), parsed);
    return decoded ? decoded->to_json().dump() : decoded.error();
}

struct Case {
    std::string_view type;
    std::optional<std::string_view> arguments;  // nullopt: the call has no "arguments"
    std::string_view expected;
};

void run_cases(const Case* begin, const Case* end) {
    for (const Case* c = begin; c != end; ++c)
        EXPECT_EQ(decode_text(c->type, c->arguments), c->expected)
                << c->type << " " << c->arguments.value_or("(absent)");
}

TEST(McpDecodeObject, RequiredOptionalAndUnknownMembers) {
    const Case cases[] = {
            {"ConfirmArgs", std::nullopt, "missing field `prompt`"},
            {"ConfirmArgs", R"({})", "missing field `prompt`"},
            {"ConfirmArgs", R"({"Prompt":"x"})", "missing field `prompt`"},  // names are exact
            {"ConfirmArgs", R"({"prompt":"go?"})", R"({"prompt":"go?","timeout_ms":null})"},
            {"ConfirmArgs", R"({"prompt":"go?","timeout_ms":null,"zzz":{"deep":[1]},"aaa":null})",
             R"({"prompt":"go?","timeout_ms":null})"},
            {"ConfirmArgs", R"({"prompt":"go?","timeout_ms":0})", R"({"prompt":"go?","timeout_ms":0})"},
            {"ConfirmArgs", R"({"prompt":null})", "invalid type: null, expected a string"},
            {"CloseTabArgs", std::nullopt, R"({"id":null})"},
            {"CloseTabArgs", R"({"id":null})", R"({"id":null})"},
            {"AgentMessagePostArgs", R"({"body":"","from":null})",
             R"({"body":"","from":null,"ref":null,"to":null})"},
            {"LinkArgs", R"({"from_path":"a.md"})", "missing field `to_path`"},
            // A required field left out is reported in declaration order.
            {"CaptureRectArgs", R"({"h":1,"w":1})", "missing field `x`"},
            {"NotebookTextArgs", R"({"path":"n","page":1,"id":"b"})", "missing field `text`"},
    };
    run_cases(std::begin(cases), std::end(cases));
}

TEST(McpDecodeObject, AWrongValueIsReportedBeforeAMissingFieldAndTheFirstKeyWins) {
    const Case cases[] = {
            {"ConfirmArgs", R"({"timeout_ms":-1})", "invalid value: integer `-1`, expected u64"},
            {"ConfirmArgs", R"({"timeout_ms":"x","prompt":5})", "invalid type: integer `5`, expected a string"},
            {"CaptureRectArgs", R"({"y":"b","x":"a"})", "invalid type: string \"a\", expected i32"},
    };
    run_cases(std::begin(cases), std::end(cases));
}

TEST(McpDecodeKinds, TextBooleanAndHowFoundValuesAreNamed) {
    const Case cases[] = {
            {"ConfirmArgs", R"({"prompt":5})", "invalid type: integer `5`, expected a string"},
            {"ConfirmArgs", R"({"prompt":-5})", "invalid type: integer `-5`, expected a string"},
            {"ConfirmArgs", R"({"prompt":1.5})", "invalid type: floating point `1.5`, expected a string"},
            {"ConfirmArgs", R"({"prompt":true})", "invalid type: boolean `true`, expected a string"},
            {"ConfirmArgs", R"({"prompt":["a"]})", "invalid type: sequence, expected a string"},
            {"ConfirmArgs", R"({"prompt":{"a":1}})", "invalid type: map, expected a string"},
            {"ConfirmArgs", R"({"prompt":"x","timeout_ms":"a\"b\\c\n\t\u0001é"})",
             "invalid type: string \"a\\\"b\\\\c\\n\\t\\u{1}é\", expected u64"},
            {"BrowserDialogArgs", R"({"accept":false})", R"({"accept":false})"},
            {"BrowserDialogArgs", R"({"accept":"true"})", "invalid type: string \"true\", expected a boolean"},
            {"BrowserDialogArgs", R"({"accept":1})", "invalid type: integer `1`, expected a boolean"},
    };
    run_cases(std::begin(cases), std::end(cases));
}

TEST(McpDecodeKinds, IntegersMustBeWholeAndInRange) {
    const Case cases[] = {
            {"CaptureRectArgs", R"({"x":-20,"y":0,"w":0,"h":4294967295})",
             R"({"coordinate_space":null,"h":4294967295,"pane":null,"w":0,"x":-20,"y":0})"},
            {"CaptureRectArgs", R"({"x":-2147483648,"y":2147483647,"w":1,"h":1})",
             R"({"coordinate_space":null,"h":1,"pane":null,"w":1,"x":-2147483648,"y":2147483647})"},
            {"CaptureRectArgs", R"({"x":2147483648,"y":0,"w":1,"h":1})",
             "invalid value: integer `2147483648`, expected i32"},
            {"CaptureRectArgs", R"({"x":-2147483649,"y":0,"w":1,"h":1})",
             "invalid value: integer `-2147483649`, expected i32"},
            {"CaptureRectArgs", R"({"x":0,"y":0,"w":-20,"h":1})", "invalid value: integer `-20`, expected u32"},
            {"CaptureRectArgs", R"({"x":0,"y":0,"w":4294967296,"h":1})",
             "invalid value: integer `4294967296`, expected u32"},
            {"CaptureRectArgs", R"({"x":0,"y":0,"w":1.5,"h":1})",
             "invalid type: floating point `1.5`, expected u32"},
            // Whole numbers written with a fraction or an exponent are floats all the same.
            {"CaptureRectArgs", R"({"x":0,"y":0,"w":5.0,"h":1})",
             "invalid type: floating point `5.0`, expected u32"},
            {"CaptureRectArgs", R"({"x":0,"y":0,"w":1e2,"h":1})",
             "invalid type: floating point `100.0`, expected u32"},
            {"CaptureRectArgs", R"({"x":0,"y":0,"w":"5","h":1})", "invalid type: string \"5\", expected u32"},
            {"ConfirmArgs", R"({"prompt":"p","timeout_ms":18446744073709551615})",
             R"({"prompt":"p","timeout_ms":18446744073709551615})"},
            // Beyond 64 bits the reader holds a float.
            {"ConfirmArgs", R"({"prompt":"p","timeout_ms":18446744073709551616})",
             "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
            {"SelectElementArgs", R"({"selector":"a","nth":-1})", "invalid value: integer `-1`, expected usize"},
            {"SelectElementArgs", R"({"selector":"a","nth":7})", R"({"nth":7,"pane":null,"selector":"a"})"},
            {"VoiceSearchArgs", R"({"query":"q","limit":4294967296})", R"({"limit":4294967296,"query":"q"})"},
            {"AgentMessageListArgs", R"({"limit":4294967295})",
             R"({"kind":null,"limit":4294967295,"since_ts":null,"to":null})"},
            {"BrowserTabIdArgs", R"({"tab_id":-1})", "invalid value: integer `-1`, expected u32"},
            {"TerminalBufferGetArgs", R"({"session_id":"3"})", "invalid type: string \"3\", expected u64"},
    };
    run_cases(std::begin(cases), std::end(cases));
}

TEST(McpDecodeKinds, NumbersAcceptIntegersAndFloatsAreSinglePrecision) {
    const Case cases[] = {
            {"ZoomArgs", R"({"level":7})", R"({"level":7.0})"},
            {"ZoomArgs", R"({"level":150})", R"({"level":150.0})"},
            {"ZoomArgs", R"({"level":"x"})", "invalid type: string \"x\", expected f64"},
            {"ZoomArgs", R"({"level":null})", "invalid type: null, expected f64"},
            // The single-precision value nearest 0.1 is written as its own shortest form.
            {"CaptureDiffArgs", R"({"before_base64":"a","after_base64":"b","threshold":0.1})",
             R"({"after_base64":"b","before_base64":"a","threshold":0.1})"},
            {"CaptureDiffArgs", R"({"before_base64":"a","after_base64":"b","threshold":0.123456789})",
             R"({"after_base64":"b","before_base64":"a","threshold":0.12345679})"},
            {"CaptureDiffArgs", R"({"before_base64":"a","after_base64":"b","threshold":"0.1"})",
             "invalid type: string \"0.1\", expected f32"},
            {"SketchSetStrokeArgs", R"({"width":3})", R"({"width":3.0})"},
    };
    run_cases(std::begin(cases), std::end(cases));
}

TEST(McpDecodeKinds, ListsAndFourFloats) {
    const Case cases[] = {
            {"WorkspaceFilesArgs", std::nullopt, R"({"kinds":[],"path_contains":null,"path_excludes":[]})"},
            {"WorkspaceFilesArgs", R"({"kinds":["md","video"],"path_contains":null})",
             R"({"kinds":["md","video"],"path_contains":null,"path_excludes":[]})"},
            {"WorkspaceFilesArgs", R"({"kinds":null})", "invalid type: null, expected a sequence"},
            {"WorkspaceFilesArgs", R"({"kinds":"md"})", "invalid type: string \"md\", expected a sequence"},
            {"WorkspaceFilesArgs", R"({"kinds":["md",3]})", "invalid type: integer `3`, expected a string"},
            {"WaitForUserActionArgs", R"({"types":[]})", R"({"timeout_ms":null,"types":[]})"},
            {"WaitForUserActionArgs", R"({})", "missing field `types`"},
            {"PdfCommentAddArgs", R"({"page":1,"rect":[1,2],"note":"n"})",
             R"({"color":null,"note":"n","page":1,"rect":[1.0,2.0]})"},
            {"PdfCommentAddArgs", R"({"page":1,"rect":["a"],"note":"n"})", "invalid type: string \"a\", expected f64"},
            {"PdfHighlightAddArgs", R"({"file":"a.pdf","page":1,"rect":[0,0.5,2,-1]})",
             R"({"color":null,"file":"a.pdf","note":null,"page":1,"rect":[0.0,0.5,2.0,-1.0]})"},
            {"PdfHighlightAddArgs", R"({"file":"a.pdf","page":1,"rect":[0,0,1]})",
             "invalid length 3, expected an array of length 4"},
            {"PdfHighlightAddArgs", R"({"file":"a.pdf","page":1,"rect":[0,0,1,1,1]})",
             "invalid length 5, expected fewer elements in array"},
            {"PdfHighlightAddArgs", R"({"file":"a.pdf","page":1,"rect":[0,"a",1]})",
             "invalid type: string \"a\", expected f32"},
            {"PdfHighlightAddArgs", R"({"file":"a.pdf","page":1,"rect":{"x":0}})",
             "invalid type: map, expected an array of length 4"},
    };
    run_cases(std::begin(cases), std::end(cases));
}

TEST(McpDecodeKinds, AnyJsonKeepsEveryValueAndNullOnlyWhenRequired) {
    const Case cases[] = {
            {"SketchAddShapeArgs", R"({"kind":"rect"})", "missing field `coords`"},
            {"SketchAddShapeArgs", R"({"kind":"rect","coords":null})",
             R"({"color":null,"coords":null,"fill":null,"kind":"rect","opacity":null,"stroke_width":null,"text":null})"},
            {"SketchAddShapeArgs", R"({"kind":"circle","coords":"{\"cx\":1}"})",
             R"({"color":null,"coords":"{\"cx\":1}","fill":null,"kind":"circle","opacity":null,"stroke_width":null,"text":null})"},
            {"CaptureVideoFrameRegionArgs", R"({"rect":null})", R"({"rect":null,"timestamp_sec":null})"},
            {"CaptureVideoFrameRegionArgs", R"({"rect":[1,2]})", R"({"rect":[1,2],"timestamp_sec":null})"},
            {"NotebookStrokesArgs", R"({"path":"n","page":0,"strokes":[]})", R"({"page":0,"path":"n","strokes":[]})"},
    };
    run_cases(std::begin(cases), std::end(cases));
    auto required_null = decode_arguments(arg_type("SketchAddShapeArgs"), json::parse(R"({"kind":"rect","coords":null})"));
    ASSERT_TRUE(required_null);
    ASSERT_NE(required_null->value("coords"), nullptr);  // given, and null
    auto optional_null = decode_arguments(arg_type("CaptureVideoFrameRegionArgs"), json::parse(R"({"rect":null})"));
    ASSERT_TRUE(optional_null);
    EXPECT_EQ(optional_null->value("rect"), nullptr);  // not given
}

TEST(McpDecodeKinds, RecordListsDecodeEachRecordByItsOwnRules) {
    const Case cases[] = {
            {"VoiceTranscriptSetArgs",
             R"({"path":"a.m4a","text":"t","segments":[{"start_sec":1,"end_sec":2.5,"text":"x","speaker":null,"extra":1}]})",
             R"({"language":null,"path":"a.m4a","provider":null,"segments":[{"end_sec":2.5,"start_sec":1.0,"text":"x"}],"text":"t"})"},
            {"VoiceTranscriptSetArgs", R"({"path":"a.m4a","text":"t","segments":[{"start_sec":1,"end_sec":2}]})",
             "missing field `text`"},
            {"VoiceTranscriptSetArgs", R"({"path":"a.m4a","text":"t","segments":[{"start_sec":"1","end_sec":2,"text":"x"}]})",
             "invalid type: string \"1\", expected f32"},
            {"VoiceTranscriptSetArgs", R"({"path":"a.m4a","text":"t","segments":[5]})",
             "invalid type: integer `5`, expected struct VoiceSegment"},
            {"VoiceTranscriptSetArgs", R"({"path":"a.m4a","text":"t","segments":"x"})",
             "invalid type: string \"x\", expected a sequence"},
            // A record given by position needs its optional field too: it publishes no default.
            {"VoiceTranscriptSetArgs", R"({"path":"a.m4a","text":"t","segments":[[1,2,"x"]]})",
             "invalid length 3, expected struct VoiceSegment with 4 elements"},
            {"VoiceTranscriptSetArgs", R"({"path":"a.m4a","text":"t","segments":[[1,2,"x","ann"]]})",
             R"({"language":null,"path":"a.m4a","provider":null,"segments":[{"end_sec":2.0,"speaker":"ann","start_sec":1.0,"text":"x"}],"text":"t"})"},
    };
    run_cases(std::begin(cases), std::end(cases));
}

TEST(McpDecodeShapes, ArraysAreReadByPositionAndOtherValuesAreRefused) {
    const Case cases[] = {
            {"CiteArgs", R"(["left","*"])", R"({"anchor":"*","pane":"left"})"},
            {"CiteArgs", R"(["left"])", "invalid length 1, expected struct CiteArgs with 2 elements"},
            {"ZoomArgs", R"([])", "invalid length 0, expected struct ZoomArgs with 1 element"},
            {"ZoomArgs", R"([1.5,2])", "invalid length 2, expected fewer elements in array"},
            {"ZoomArgs", R"(["x"])", "invalid type: string \"x\", expected f64"},
            // Fields that publish a default may be left off the end; the others may not.
            {"LinkArgs", R"(["a.md"])", "invalid length 2, expected struct LinkArgs with 5 elements"},
            {"LinkArgs", R"(["a.md",null,"b.md"])",
             R"({"from_anchor":null,"from_path":"a.md","label":null,"to_anchor":null,"to_path":"b.md"})"},
            {"WorkspaceFilesArgs", R"([])", R"({"kinds":[],"path_contains":null,"path_excludes":[]})"},
            {"WorkspaceFilesArgs", R"([["md"]])", R"({"kinds":["md"],"path_contains":null,"path_excludes":[]})"},
            {"BrowserWaitForArgs", R"(["#done"])", "invalid length 1, expected struct BrowserWaitForArgs with 3 elements"},
            {"BrowserWaitForArgs", R"([null,null,null])", R"({"selector":null,"text":null,"timeout_ms":null})"},
            {"BrowserWaitForArgs", R"({})", R"({"selector":null,"text":null,"timeout_ms":null})"},
            {"ConfirmArgs", R"("x")", "invalid type: string \"x\", expected struct ConfirmArgs"},
            {"ConfirmArgs", R"(null)", "invalid type: null, expected struct ConfirmArgs"},
            {"ConfirmArgs", R"(5)", "invalid type: integer `5`, expected struct ConfirmArgs"},
    };
    run_cases(std::begin(cases), std::end(cases));
}

TEST(ToolArgsAccessors, TypedReadsGiveTheDecodedValues) {
    auto args = decode_arguments(
            arg_type("PdfHighlightAddArgs"),
            json::parse(R"({"file":"a.pdf","page":3,"rect":[0.1,0.2,0.3,0.4],"color":null})"));
    ASSERT_TRUE(args) << args.error();
    EXPECT_EQ(args->text("file"), "a.pdf");
    EXPECT_EQ(args->unsigned_integer("page"), 3u);
    EXPECT_EQ(args->four_floats("rect"), (std::array<float, 4>{0.1f, 0.2f, 0.3f, 0.4f}));
    EXPECT_FALSE(args->text("color"));
    EXPECT_FALSE(args->has("note"));
    EXPECT_FALSE(args->text("page"));      // another kind
    EXPECT_FALSE(args->text("no_such"));   // not a field
    EXPECT_EQ(args->to_ordered_json().dump(),
              R"({"file":"a.pdf","page":3,"rect":[0.1,0.2,0.3,0.4],"color":null,"note":null})");

    auto diff = decode_arguments(arg_type("CaptureDiffArgs"),
                                 json::parse(R"({"before_base64":"a","after_base64":"b","threshold":0.1})"));
    ASSERT_TRUE(diff);
    EXPECT_EQ(diff->f32("threshold"), 0.1f);
    EXPECT_EQ(diff->number("threshold"), 0.1);  // the decimal the float stands for

    auto huge = decode_arguments(arg_type("CaptureDiffArgs"),
                                 json::parse(R"({"before_base64":"a","after_base64":"b","threshold":1e39})"));
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->f32("threshold"), std::numeric_limits<float>::infinity());

    auto rect = decode_arguments(arg_type("CaptureRectArgs"), json::parse(R"({"x":-20,"y":5,"w":1,"h":2})"));
    ASSERT_TRUE(rect);
    EXPECT_EQ(rect->i32("x"), -20);
    EXPECT_FALSE(rect->unsigned_integer("x"));

    auto files = decode_arguments(arg_type("WorkspaceFilesArgs"), json::parse(R"({"kinds":["md"]})"));
    ASSERT_TRUE(files);
    EXPECT_EQ(files->texts("kinds"), std::vector<std::string>{"md"});
    EXPECT_EQ(files->texts("path_excludes"), std::vector<std::string>{});

    auto transcript = decode_arguments(
            arg_type("VoiceTranscriptSetArgs"),
            json::parse(R"({"path":"p","text":"t","segments":[{"start_sec":0.5,"end_sec":1,"text":"a"},
                                                           {"start_sec":1,"end_sec":2,"text":"b","speaker":"S"}]})"));
    ASSERT_TRUE(transcript) << transcript.error();
    auto segments = transcript->records("segments");
    ASSERT_TRUE(segments);
    ASSERT_EQ(segments->size(), 2u);
    EXPECT_EQ((*segments)[0].f32("start_sec"), 0.5f);
    EXPECT_FALSE((*segments)[0].text("speaker"));
    EXPECT_EQ((*segments)[1].text("speaker"), "S");
    EXPECT_FALSE(transcript->records("language"));

    ToolArgs none;
    EXPECT_EQ(none.type(), nullptr);
    EXPECT_EQ(none.to_json(), json::object());
}

TEST(ToolArgsAccessors, FloatsStandForTheirShortestDecimal) {
    struct Case {
        float value;
        std::string_view written;
    };
    const Case cases[] = {
            {0.1f, "0.1"}, {1.5f, "1.5"}, {3.0f, "3.0"}, {0.123456789f, "0.12345679"},
            {16777217.0f, "16777216.0"}, {-2.75e-7f, "-2.75e-07"},
    };
    for (const Case& c : cases) {
        double number = float_as_json_number(c.value);
        EXPECT_EQ(static_cast<float>(number), c.value) << c.written;
        EXPECT_EQ(json(number).dump(), c.written);
    }
}

}  // namespace
}  // namespace corvane::mcp
