/*
 * Checks the JSON schemas that tools publish for their arguments, from exact text to meaning.
 * Argument types come from the embedded catalogue, pass through input_schema_for and are compared
 * in three ways: as literal text for chosen types, field by field against the catalogue for every
 * tool that takes arguments, and by an external validator whose verdicts must match
 * decode_arguments. The literal cases pin key order and wording, the field checks cover types that
 * have no literal case, and the validator shows that schema and decoder accept the same input.
 * Objects that are meant to be shared are compared by address.
 */
#include "features/mcp/schema.h"

#include "core/process.h"
#include "features/mcp/decode.h"
#include "tests/support/source_dir.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::mcp {
namespace {

// Throws when the catalogue fails to load or the name is unknown, so a mistyped name fails the
// calling test with a message. The result refers to the entry inside the catalogue, not to a copy.
const ArgType& arg_type(std::string_view name) {
    const auto& catalogue = embedded_catalogue();
    if (!catalogue) throw std::runtime_error(catalogue.error());
    const ArgType* type = catalogue->type(name);
    if (!type) throw std::runtime_error("no type " + std::string(name));
    return *type;
}

std::string published_text(std::string_view type) {
    auto schema = input_schema_for(arg_type(type));
    // The failure is returned as text so that it appears in the comparison. It can't pass for a
    // schema, because each expected text begins with a brace.
    if (!schema) return "(failed) " + schema.error();
    return (*schema)->dump();
}

// A fragment without braces, meant to be joined into a larger object. The quotes at both ends
// belong to the JSON.
constexpr std::string_view kSchemaUri = R"("$schema":"https://json-schema.org/draft/2020-12/schema")";

// Text is compared rather than parsed JSON, because parsed objects are equal whatever the order of
// their keys. A change in key order, or in one character of a description, fails here.
TEST(McpSchemaText, PublishedSchemasAreWrittenWithSortedKeysAtEveryDepth) {
    struct Case {
        std::string_view type;
        std::string expected;
    };
    const std::string uri(kSchemaUri);
    // "$" sorts before letters, so "$schema" comes first, and "$defs" comes before it when there
    // is one. A default of null is written out and differs from having no default: timeout_ms in
    // ConfirmArgs publishes null, while filename in BrowserSavePageArgs accepts null but publishes
    // no default.
    const Case cases[] = {
            {"ConfirmArgs",
             "{" + uri + R"(,"properties":{"prompt":{"type":"string"},"timeout_ms":{"default":null,)"
                         R"("format":"uint64","minimum":0,"type":["integer","null"]}},"required":["prompt"],)"
                         R"("type":"object"})"},
            // "properties" alphabetical, "required" in declaration order.
            {"ScrollToArgs",
             "{" + uri + R"(,"properties":{"anchor":{"type":"string"},"file":{"default":null,)"
                         R"("type":["string","null"]}},"required":["anchor"],"type":"object"})"},
            {"CaptureRectArgs",
             "{" + uri + R"(,"properties":{"coordinate_space":{"default":null,"description":)"
                         R"("`viewport` (default) or `document` coordinate space.","type":["string","null"]},)"
                         R"("h":{"description":"Height of the rect.","format":"uint32","minimum":0,"type":"integer"},)"
                         R"("pane":{"default":null,"description":"Which pane. `active` (default), `left`, or `right`.",)"
                         R"("type":["string","null"]},"w":{"description":"Width of the rect.","format":"uint32",)"
                         R"("minimum":0,"type":"integer"},"x":{"description":"X coordinate of the rect.",)"
                         R"("format":"int32","type":"integer"},"y":{"description":"Y coordinate of the rect.",)"
                         R"("format":"int32","type":"integer"}},"required":["x","y","w","h"],"type":"object"})"},
            // A nested record: its definition under "$defs", referred to by the list's items;
            // its optional field has no "default".
            {"VoiceTranscriptSetArgs",
             R"({"$defs":{"VoiceSegment":{"properties":{"end_sec":{"format":"float","type":"number"},)"
             R"("speaker":{"type":["string","null"]},"start_sec":{"format":"float","type":"number"},)"
             R"("text":{"type":"string"}},"required":["start_sec","end_sec","text"],"type":"object"}},)" +
                     uri +
                     R"(,"properties":{"language":{"default":null,"type":["string","null"]},)"
                     R"("path":{"type":"string"},"provider":{"default":null,"type":["string","null"]},)"
                     R"("segments":{"default":null,"items":{"$ref":"#/$defs/VoiceSegment"},)"
                     R"("type":["array","null"]},"text":{"type":"string"}},"required":["path","text"],)"
                     R"("type":"object"})"},
            // Defaulted lists publish [] and are not required; no field is, so no "required".
            {"WorkspaceFilesArgs",
             "{" + uri + R"(,"properties":{"kinds":{"default":[],"description":"Optional kind filter )"
                         R"(— keep only files of these media kinds.\nAllowed values: html, md, video, image, )"
                         R"(pdf, docx, pptx, xlsx,\ntext. Empty array = no filter (returns all kinds, legacy\n)"
                         R"(behavior).","items":{"type":"string"},"type":"array"},"path_contains":{"default":null,)"
                         R"("description":"Optional path-substring filter (case-insensitive). e.g. \"PLAN_\"\n)"
                         R"(returns only files whose relative path contains \"plan_\". Use\nto narrow down a )"
                         R"(2000-entry workspace before the result hits\nthe LLM context cap.","type":)"
                         R"(["string","null"]},"path_excludes":{"default":[],"description":"Optional )"
                         R"(path-substring excludes (case-insensitive). e.g.\n[\"skills/\", \".bak\"] hides )"
                         R"(skill mirror noise and backups.","items":{"type":"string"},"type":"array"}},)"
                         R"("type":"object"})"},
            // Four floats, and optional fields that publish no default.
            {"PdfHighlightAddArgs",
             "{" + uri + R"(,"properties":{"color":{"default":null,"type":["string","null"]},)"
                         R"("file":{"type":"string"},"note":{"default":null,"type":["string","null"]},)"
                         R"("page":{"format":"uint32","minimum":0,"type":"integer"},"rect":{"description":)"
                         R"("[x, y, w, h] normalised 0..1 in PDF page space.","items":{"format":"float",)"
                         R"("type":"number"},"maxItems":4,"minItems":4,"type":"array"}},"required":)"
                         R"(["file","page","rect"],"type":"object"})"},
            {"BrowserSavePageArgs",
             "{" + uri + R"(,"properties":{"dir":{"description":"Absolute folder to save into — pass )"
                         R"(the current workspace root so the\npage lands where the user can open it.","type":)"
                         R"("string"},"filename":{"description":"Optional filename; defaults to the page )"
                         R"(title. \".html\" is appended if\nmissing. Path parts are stripped for safety.",)"
                         R"("type":["string","null"]}},"required":["dir"],"type":"object"})"},
            // Any JSON: true turns into an object holding only a description or a default.
            {"CaptureVideoFrameRegionArgs",
             "{" + uri + R"(,"properties":{"rect":{"default":null},"timestamp_sec":{"default":null,)"
                         R"("format":"double","type":["number","null"]}},"type":"object"})"},
            {"NotebookStrokesArgs",
             "{" + uri + R"(,"properties":{"page":{"format":"uint64","minimum":0,"type":"integer"},)"
                         R"("path":{"type":"string"},"strokes":{"description":"The page's strokes, )"
                         R"(replacing what is there. Each is\n`{ p: [[x,y], ...], c: \"#rrggbb\", w: 0.004, )"
                         R"(a?: 0.3, hl?: true }` with\nx/y as fractions of the page. Pass `[]` to clear )"
                         R"(them."}},"required":["path","page","strokes"],"type":"object"})"},
            {"SelectTextRangeArgs",
             "{" + uri + R"(,"properties":{"match_mode":{"default":null,"description":"`exact` / )"
                         R"(`contains` (default) / `fuzzy`.","type":["string","null"]},"nth":{"default":null,)"
                         R"("description":"0-based match index.","format":"uint","minimum":0,"type":)"
                         R"(["integer","null"]},"pane":{"default":null,"description":"Which pane. `active` )"
                         R"((default), `left`, or `right`.","type":["string","null"]},"text":{"description":)"
                         R"("The rendered text to select.","type":"string"}},"required":["text"],"type":"object"})"},
            {"PdfCitationAnchorArgs",
             "{" + uri + R"(,"properties":{"from_anchor":{"default":null,"type":["string","null"]},)"
                         R"("from_path":{"default":null,"type":["string","null"]},"label":{"default":null,)"
                         R"("type":["string","null"]},"page":{"format":"uint32","minimum":0,"type":"integer"},)"
                         R"("pdf_path":{"type":"string"},"rect":{"default":null,"items":{"format":"double",)"
                         R"("type":"number"},"type":["array","null"]}},"required":["pdf_path","page"],)"
                         R"("type":"object"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(published_text(c.type), c.expected) << c.type;
}

TEST(McpSchemaText, MultiLineDescriptionsKeepTheirLineBreaksAndLeadingBlanks) {
    const ArgType& shape = arg_type("SketchAddShapeArgs");
    // coords takes any JSON, so its schema has no "type", and the description is the only thing
    // that tells a caller which keys each kind expects. The two blanks that indent its lines must
    // survive for the list to stay readable.
    json coords = property_schema(shape.fields[*shape.index_of("coords")]);
    EXPECT_EQ(coords,
              json({{"description",
                     "Coord schema by kind:\n  rect/ellipse:  { x, y, w, h }\n  circle:        { cx, cy, r "
                     "}\n  arrow/line:    { x1, y1, x2, y2 }\n  text:          { x, y, text }\n  freehand:   "
                     "   { points: [[x, y], ...] }"}}));
    const ArgType& chat = arg_type("ChatPanelPostArgs");
    // This reads the description from the catalogue field, before a schema is built. The
    // backslashes inside the code sample are part of the text.
    EXPECT_EQ(chat.fields[*chat.index_of("content")].description,
              "Plain text or markdown content. ChatPanel renders markdown so\n`**bold**`, `\\`code\\``, "
              "lists, and links work. Hard cap 16 KB.");
    const ArgType& open = arg_type("BrowserOpenArgs");
    EXPECT_EQ(open.fields[*open.index_of("url")].description,
              "URL to open. Bare hosts (e.g. `example.com`) get an `https://`\nprefix; full URLs pass through.");
}

TEST(McpSchemaText, TheEmptyObjectSchemaIsOneSharedObject) {
    EXPECT_EQ(empty_object_schema()->dump(), R"({"properties":{},"type":"object"})");
    // Two calls must give the same address, so tools without arguments share one object instead of
    // each building its own.
    EXPECT_EQ(empty_object_schema().get(), empty_object_schema().get());
}

// The shape every published schema must have, checked field by field against the catalogue.
TEST(McpSchemaShape, EveryArgumentTypePublishesTheSchemaItsFieldsDescribe) {
    // These sets are the full list of allowed keys. A keyword that slips in from schema
    // generation, such as "title", fails even when the rest is right. Adding a keyword on purpose
    // means adding it here.
    const std::set<std::string> root_keys = {"$defs", "$schema", "properties", "required", "type"};
    const std::set<std::string> property_keys = {"$ref",     "default",  "description", "format", "items",
                                                 "maxItems", "minItems", "minimum",     "type"};
    const auto& catalogue = embedded_catalogue();
    ASSERT_TRUE(catalogue) << catalogue.error();
    for (const ToolSpec& tool : catalogue->tools()) {
        // Tools without arguments have no fields to compare. A type used by several tools is
        // checked once for each of them.
        if (!tool.args) continue;
        SCOPED_TRACE(tool.args->name);
        auto published = input_schema_for(*tool.args);
        ASSERT_TRUE(published) << published.error();
        // The first star unwraps the result, the second follows the shared pointer to the JSON.
        const json& schema = **published;
        for (const auto& [key, value] : schema.items()) EXPECT_TRUE(root_keys.count(key)) << key;
        EXPECT_EQ(schema["$schema"], std::string(json_schema_draft_2020_12));
        EXPECT_EQ(schema["type"], "object");
        // Just one argument type holds a nested record, so a second one would need this line
        // changed.
        EXPECT_EQ(schema.contains("$defs"), tool.args->name == "VoiceTranscriptSetArgs");

        // Filled in declaration order. JSON arrays compare element by element, so the later check
        // covers the order of "required" as well as its contents.
        json required = json::array();
        std::set<std::string> names;
        for (const ArgField& field : tool.args->fields) {
            names.insert(field.name);
            if (field.required()) required.push_back(field.name);
            // Stops the test when the property is absent, because the next line reads it from a
            // const object, where looking up a missing key is undefined.
            ASSERT_TRUE(schema["properties"].contains(field.name)) << field.name;
            const json& property = schema["properties"][field.name];
            // A schema of plain true accepts anything. It is right only for an any-JSON field with
            // neither description nor default, since either of those needs an object to hold it.
            // The remaining checks read keys, so they are skipped.
            if (property.is_boolean()) {
                EXPECT_EQ(field.kind, FieldKind::AnyJson);
                EXPECT_TRUE(field.description.empty() && !field.published_default);
                continue;
            }
            for (const auto& [key, value] : property.items()) EXPECT_TRUE(property_keys.count(key)) << key;
            // has_value asks whether a default is published, not what it is: a default of null
            // counts as present.
            EXPECT_EQ(property.contains("default"), field.published_default.has_value()) << field.name;
            EXPECT_EQ(property.contains("description"), !field.description.empty()) << field.name;
            if (field.kind == FieldKind::AnyJson) {
                EXPECT_FALSE(property.contains("type")) << field.name;
            } else {
                // Optional: [type, "null"]; otherwise one type name.
                EXPECT_EQ(property["type"].is_array(), field.optional) << field.name;
                if (field.optional) {
                    EXPECT_EQ(property["type"][1], "null") << field.name;
                }
            }
        }
        std::set<std::string> published_names;
        for (const auto& [key, value] : schema["properties"].items()) published_names.insert(key);
        // The loop above finds fields missing from the schema. Comparing the two sets of names
        // also finds properties that have no field.
        EXPECT_EQ(published_names, names);
        if (required.empty()) {
            // With no required field the key is left out altogether, not published as an empty
            // array.
            EXPECT_FALSE(schema.contains("required"));
        } else {
            EXPECT_EQ(schema["required"], required);
        }
    }
}

TEST(McpSchemaShape, SharedArgumentTypesPublishOneObject) {
    auto a = input_schema_for(arg_type("VoiceGetArgs"));
    auto b = input_schema_for(arg_type("VoiceGetArgs"));
    ASSERT_TRUE(a && b);
    // Equal content would not be enough: both calls must return the same object, so a type used by
    // several tools has one schema in memory.
    EXPECT_EQ(a->get(), b->get());
}

TEST(McpSchemaPublish, OnlyObjectRootsArePublishedAndTitlesAreDropped) {
    struct Case {
        json generated;
        std::string expected;  // the published text, or the failure message
    };
    // The root type must be the plain string "object". Even ["object","null"] is refused, though
    // it would allow objects. In the last case the root loses its title and description, while the
    // title inside property "a" stays, so the removal doesn't go below the root.
    const Case cases[] = {
            {json{{"properties", json::object()}},
             "Schema is missing 'type' field. The MCP protocol requires inputSchema to have root type "
             "'object'."},
            {json{{"type", "array"}},
             "The MCP protocol requires tool inputSchema to have root type 'object', but found 'array'."},
            {json{{"type", json::array({"object", "null"})}},
             "Schema 'type' field has unexpected format: [\"object\",\"null\"]. Expected \"object\"."},
            {json{{"type", "object"}, {"title", "T"}, {"description", "D"}, {"properties", {{"a", {{"title", "kept"}}}}}},
             R"({"properties":{"a":{"title":"kept"}},"type":"object"})"},
    };
    for (const Case& c : cases) {
        auto published = publish_schema(c.generated);
        // Success and failure share one expected string, so an unexpected failure shows its
        // message in the comparison.
        EXPECT_EQ(published ? published->dump() : published.error(), c.expected) << c.generated.dump();
    }
}

// A real validator reads every published schema as draft 2020-12, and accepts or refuses the
// same arguments the decoder does (numbers beyond a kind's range aside: the schemas carry no
// maximum, and the decoder also refuses whole numbers written with a fraction).
TEST(McpSchemaValidator, AValidatorAgreesWithTheSchemasAndTheDecoder) {
    struct Case {
        std::string_view type;
        std::string_view arguments;
    };
    // No expected verdict is listed, since the two sides are compared with each other. The cases
    // sit in pairs around a rule: x of -20 fits a signed field, but w of -20 breaks the minimum of
    // 0; a rect needs exactly 4 numbers, so 3 and 5 are both refused; kinds may be left out but
    // may not be null, because its type is "array" alone.
    const Case cases[] = {
            {"ConfirmArgs", R"({"prompt":"go?"})"},
            {"ConfirmArgs", R"({})"},
            {"ConfirmArgs", R"({"prompt":5})"},
            {"ConfirmArgs", R"({"prompt":"go?","timeout_ms":null,"other":[1]})"},
            {"ConfirmArgs", R"({"prompt":"go?","timeout_ms":-1})"},
            {"ConfirmArgs", R"({"prompt":null})"},
            {"WorkspaceFilesArgs", R"({})"},
            {"WorkspaceFilesArgs", R"({"kinds":null})"},
            {"WorkspaceFilesArgs", R"({"kinds":["md"],"path_contains":null})"},
            {"WorkspaceFilesArgs", R"({"kinds":["md",3]})"},
            {"PdfHighlightAddArgs", R"({"file":"a.pdf","page":1,"rect":[0,0,1,1]})"},
            {"PdfHighlightAddArgs", R"({"file":"a.pdf","page":1,"rect":[0,0,1]})"},
            {"PdfHighlightAddArgs", R"({"file":"a.pdf","page":1,"rect":[0,0,1,1,1]})"},
            {"SketchAddShapeArgs", R"({"kind":"rect","coords":null})"},
            {"SketchAddShapeArgs", R"({"kind":"rect"})"},
            {"VoiceTranscriptSetArgs", R"({"path":"a.m4a","text":"t","segments":[{"start_sec":1,"end_sec":2,"text":"x"}]})"},
            {"VoiceTranscriptSetArgs", R"({"path":"a.m4a","text":"t","segments":[{"start_sec":1,"end_sec":2}]})"},
            {"VoiceTranscriptSetArgs", R"({"path":"a.m4a","text":"t","segments":[{"start_sec":1,"end_sec":2,"text":"x","speaker":null}]})"},
            {"CaptureRectArgs", R"({"x":-20,"y":0,"w":10,"h":10})"},
            {"CaptureRectArgs", R"({"x":0,"y":0,"w":-20,"h":10})"},
            {"BrowserDialogArgs", R"({"accept":"true"})"},
            {"BrowserDialogArgs", R"({"accept":false})"},
            {"NotebookStrokesArgs", R"({"path":"n.htmlnote","page":1,"strokes":null})"},
            {"CaptureDiffArgs", R"({"before_base64":"a","after_base64":"b","threshold":0.1})"},
    };

    json input = {{"schemas", json::object()}, {"cases", json::array()}};
    const auto& catalogue = embedded_catalogue();
    ASSERT_TRUE(catalogue) << catalogue.error();
    // Every type in the catalogue is sent, not just those with a case, so a malformed schema is
    // found even when no arguments are tried against it.
    for (const ArgType* type : catalogue->types()) input["schemas"][type->name] = **input_schema_for(*type);
    // The shared empty schema belongs to no type, so it is added under a name of its own.
    input["schemas"]["(no arguments)"] = *empty_object_schema();
    std::vector<bool> decoder_accepts;
    for (const Case& c : cases) {
        json arguments = json::parse(c.arguments);
        input["cases"].push_back({{"schema", c.type}, {"instance", arguments}});
        // The decoder gets the same parsed value that was copied into the input. Its answers are
        // stored in case order, which is how they are matched with the verdicts later.
        decoder_accepts.push_back(decode_arguments(arg_type(c.type), &arguments).has_value());
    }

    testing::TempDir dir("mcp-schema");
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the script opens it. A named stream still open at that point could leave the file
    // incomplete.
    std::ofstream(dir / "input.json") << input.dump();
    auto run = run_process({.argv = {"/usr/bin/python3",
                                     (testing::source_dir() / "tests/features/mcp/schema_check.py").string(),
                                     (dir / "input.json").string()},
                            .timeout = std::chrono::seconds(60)});
    // The first check is about running the process at all, the second about how it ended. Both
    // come before parsing, so a script that fails shows its error output instead of a JSON parse
    // error.
    ASSERT_TRUE(run) << run.error();
    ASSERT_TRUE(run->success()) << run->err;
    json output = json::parse(run->out);
    // An empty object means that the validator found no fault in any of the schemas themselves.
    // This is separate from the verdicts on the arguments.
    EXPECT_EQ(output["schema_errors"], json::object());
    // The loop below indexes the verdicts by case, so a different count has to stop the test
    // first.
    ASSERT_EQ(output["verdicts"].size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(output["verdicts"][i].get<bool>(), decoder_accepts[i])
                << cases[i].type << " " << cases[i].arguments;
}

}  // namespace
}  // namespace corvane::mcp
