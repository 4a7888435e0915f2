#include "features/videogen/records.h"

#include "core/json_strict.h"

#include <gtest/gtest.h>

namespace corvane::videogen {
namespace records_test {

Result<VideoGenRequest> request_from(const std::string& text) {
    // As a command's argument: an already parsed value.
    auto value = parse_strict(text);
    if (!value) return Failure(value.error());
    return read_request(*value);
}

TEST(VideoGenRequestRead, RefusesWhatTheReaderRefuses) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"model":"m","prompt":"p","cwd":"/w"})", "missing field `provider`"},
        {R"({"provider":"fal","prompt":"p","cwd":"/w"})", "missing field `model`"},
        {R"({"provider":"fal","model":"m","cwd":"/w"})", "missing field `prompt`"},
        {R"({"provider":"fal","model":"m","prompt":"p","resolution":"720p","duration":"5","aspect_ratio":"16:9",)"
         R"("generate_audio":true,"image_path":"a.png","image_paths":["b.png"]})",
         "missing field `cwd`"},
        {R"({"cwd":"/w"})", "missing field `provider`"},
        {R"({"provider":"fal","model":"m","prompt":"p","cwd":"/w","duration":5})",
         "invalid type: integer `5`, expected a string"},
        {R"({"provider":"fal","model":"m","prompt":"p","cwd":"/w","image_paths":["a",1]})",
         "invalid type: integer `1`, expected a string"},
        {R"({"provider":"fal","model":"m","prompt":"p","cwd":"/w","generate_audio":"yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"("text")", "invalid type: string \"text\", expected struct VideoGenRequest"},
        {R"(["fal","m","p",null,null])", "invalid length 5, expected struct VideoGenRequest with 10 elements"},
    };
    for (const auto& c : cases) {
        auto read = request_from(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error(), c.error) << c.text;
    }
}

TEST(VideoGenRequestRead, RepeatedKeyInTheJobFileIsNamed) {
    auto jobs = parse_jobs(R"([{"id":1,"label":"l","provider":"fal","status":"queued",)"
                           R"("req":{"provider":"fal","model":"m","prompt":"a","prompt":"b","cwd":"/w"}}])");
    ASSERT_FALSE(jobs);
    EXPECT_EQ(jobs.error(), "duplicate field `prompt`");
}

TEST(VideoGenRequestRead, UnknownAndCamelCaseKeysAreSkippedAndNullIsAbsent) {
    auto read = request_from(R"({"provider":"fal","model":"m","prompt":"","cwd":"/w","imagePaths":["x"],)"
                             R"("aspectRatio":"1:1","extra":{"deep":[1,2]},"duration":"7","image_paths":[],"resolution":null})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->duration, "7");
    EXPECT_FALSE(read->aspect_ratio);
    EXPECT_FALSE(read->resolution);
    ASSERT_TRUE(read->image_paths);
    EXPECT_TRUE(read->image_paths->empty());
}

TEST(VideoGenRequestWrite, AllTenKeysInOrderWithNulls) {
    auto read = request_from(R"({"cwd":"/w","prompt":"p","model":"m","provider":"fal"})");
    ASSERT_TRUE(read);
    EXPECT_EQ(dump_record(*read),
              R"({"provider":"fal","model":"m","prompt":"p","resolution":null,"duration":null,"aspect_ratio":null,)"
              R"("generate_audio":null,"image_path":null,"image_paths":null,"cwd":"/w"})");
}

TEST(VideoGenRequestRead, ArrayFormOfTenValues) {
    auto read = request_from(R"(["veo","m","p","720p","8","16:9",true,null,["a.png"],"/w"])");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->provider, "veo");
    EXPECT_EQ(read->generate_audio, true);
    EXPECT_EQ(read->image_paths->at(0), "a.png");
    EXPECT_EQ(read->cwd, "/w");
}

TEST(JobHandleRead, OnlyProviderIsRequired) {
    struct Case {
        const char* text;
        const char* error;  // empty: reads
    };
    const Case cases[] = {
        {R"({"provider":"runway","id":"t1"})", ""},
        {R"(["fal","","s","r"])", ""},
        {R"({"id":"t1"})", "missing field `provider`"},
        {R"([])", "invalid length 0, expected struct JobHandle with 5 elements"},
    };
    for (const auto& c : cases) {
        auto value = parse_strict(c.text);
        ASSERT_TRUE(value);
        auto read = read_handle(*value);
        if (*c.error) {
            ASSERT_FALSE(read) << c.text;
            EXPECT_EQ(read.error(), c.error);
        } else {
            ASSERT_TRUE(read) << c.text << ": " << read.error();
            EXPECT_TRUE(read->cancel_url.empty());
        }
    }
}

TEST(QueueJobFile, ReadsBothFormsAndRefusesABadJob) {
    auto jobs = parse_jobs(R"([{"id":1000001,"label":"Runway","provider":"runway","status":"done","output":"/w/a.mp4"},)"
                           R"([1000002,"Luma","luma","queued",null,null,"","]"]])");
    ASSERT_FALSE(jobs);  // a string is no request
    jobs = parse_jobs(R"([{"id":1000001,"label":"Runway","provider":"runway","status":"done","output":"/w/a.mp4"},)"
                      R"([1000002,"Luma","luma","queued"]])");
    ASSERT_TRUE(jobs) << jobs.error();
    ASSERT_EQ(jobs->size(), 2u);
    EXPECT_EQ((*jobs)[0].price, "");
    EXPECT_EQ((*jobs)[1].status, "queued");
    EXPECT_FALSE((*jobs)[1].req);

    struct Case {
        const char* text;
        const char* error;
    };
    const Case bad[] = {
        {R"([{"label":"l","provider":"p","status":"queued"}])", "missing field `id`"},
        {R"([{"id":1,"label":"l","provider":"p"}])", "missing field `status`"},
        {R"([[1,"l","p"]])", "invalid length 3, expected struct QueueJob with 9 elements"},
        {R"({"id":1})", "invalid type: map, expected a sequence"},
    };
    for (const auto& c : bad) {
        auto read = parse_jobs(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error(), c.error) << c.text;
    }
}

TEST(QueueJobFile, PrettyTwoSpacesNoTrailingLineBreakEmptyAsBrackets) {
    EXPECT_EQ(dump_jobs({}, 2), "[]");
    QueueJob job;
    job.id = 1000001;
    job.label = "Runway Gen-4 Turbo";
    job.provider = "runway";
    job.status = "running";
    job.handle = JobHandle{"runway", "t1", "", "", ""};
    std::string text = dump_jobs({job}, 2);
    EXPECT_EQ(text,
              "[\n  {\n    \"id\": 1000001,\n    \"label\": \"Runway Gen-4 Turbo\",\n    \"provider\": \"runway\",\n"
              "    \"status\": \"running\",\n    \"output\": null,\n    \"error\": null,\n    \"price\": \"\",\n"
              "    \"req\": null,\n    \"handle\": {\n      \"provider\": \"runway\",\n      \"id\": \"t1\",\n"
              "      \"status_url\": \"\",\n      \"response_url\": \"\",\n      \"cancel_url\": \"\"\n    }\n  }\n]");
    EXPECT_EQ(dump_jobs({job}, -1).find('\n'), std::string::npos);
    auto back = parse_jobs(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->at(0).handle->id, "t1");
}

}  // namespace records_test
}  // namespace corvane::videogen
