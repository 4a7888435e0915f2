#include "features/remote/agent_protocol.h"

#include "core/json.h"
#include "core/text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

using namespace corvane;
using namespace corvane::remote;
using namespace corvane::remote::agent_protocol;
using namespace std::string_literals;

namespace {

// Records what it was asked and answers from fixed values, so the loop and the codec are seen
// apart from any file system.
class RecordingBackend final : public WorkspaceBackend {
public:
    std::vector<std::string> calls;
    std::string written;

    BackendResult<std::vector<DirEntry>> read_dir(const std::string& path) override {
        calls.push_back("read_dir " + path);
        return std::vector<DirEntry>{{"a\nb", EntryKind::File, 3, 7}, {"d", EntryKind::Dir, 4096, 0}};
    }
    BackendResult<Attrs> stat(const std::string& path) override {
        calls.push_back("stat " + path);
        if (path == "missing") return backend_fail(BackendError::not_found("No such file or directory (os error 2)"));
        return Attrs{EntryKind::Dir, 4096, 12, true};
    }
    BackendResult<std::string> read_file(const std::string& path) override {
        calls.push_back("read_file " + path);
        return "hi\n"s;
    }
    BackendResult<std::string> read_range(const std::string& path, std::uint64_t off, std::uint64_t len) override {
        calls.push_back(fmt::format("read_range {} {} {}", path, off, len));
        return std::string("hello").substr(std::min<std::uint64_t>(off, 5), len);
    }
    BackendResult<void> write_file(const std::string& path, std::string_view data) override {
        calls.push_back("write_file " + path);
        written = std::string(data);
        return {};
    }
    BackendResult<void> mkdir(const std::string& path) override {
        calls.push_back("mkdir " + path);
        return {};
    }
    BackendResult<void> remove(const std::string& path, bool recursive) override {
        calls.push_back(fmt::format("remove {} {}", path, recursive));
        return backend_fail(BackendError::io("Directory not empty (os error 39)"));
    }
    BackendResult<void> rename(const std::string& from, const std::string& to) override {
        calls.push_back("rename " + from + " " + to);
        return {};
    }
    BackendResult<bool> exists(const std::string& path) override {
        calls.push_back("exists " + path);
        return false;
    }
};

// Hands out its text in pieces of `piece` bytes, so lines cross the reader's buffer edges.
class PieceInput final : public ByteInput {
public:
    explicit PieceInput(std::string text, std::size_t piece = 8192) : text_(std::move(text)), piece_(piece) {}
    Result<std::size_t> read(char* buffer, std::size_t size) override {
        std::size_t n = std::min({size, piece_, text_.size() - pos_});
        std::copy_n(text_.data() + pos_, n, buffer);
        pos_ += n;
        return n;
    }

private:
    std::string text_;
    std::size_t piece_;
    std::size_t pos_ = 0;
};

// Takes at most `piece` bytes a write; `accept_after` bytes in total, then writes of zero.
class PieceOutput final : public ByteOutput {
public:
    std::string text;
    std::size_t piece = 5;
    std::size_t accept_after = std::string::npos;
    int flushes = 0;
    std::size_t largest_ask = 0;  // the longest text handed to one write

    Result<std::size_t> write(const char* data, std::size_t size) override {
        largest_ask = std::max(largest_ask, size);
        std::size_t n = std::min({size, piece, accept_after - std::min(accept_after, text.size())});
        text.append(data, n);
        return n;
    }
    Result<void> flush() override {
        ++flushes;
        return ok();
    }
};

const Identity kTestIdentity{"9.8.7", "testos", "testarch"};

std::vector<std::string> answer_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

struct ServedLines {
    Result<void> status;
    std::vector<std::string> lines;
    std::vector<std::string> calls;
};

ServedLines serve_text(std::string input, std::size_t max_line = kMaxLineBytes, std::size_t piece = 8192) {
    RecordingBackend backend;
    PieceInput in(std::move(input), piece);
    PieceOutput out;
    auto status = serve(in, out, backend, kTestIdentity, max_line);
    return {status, answer_lines(out.text), backend.calls};
}

}  // namespace

TEST(AgentRequest, EncodesTheTagFirstAndFieldsInTableOrder) {
    struct Case {
        Request request;
        std::string line;
    };
    const Case cases[] = {
        {{Request::Hello{}}, R"({"op":"hello"})"},
        {{Request::ReadDir{"."}}, R"({"op":"readDir","path":"."})"},
        {{Request::Stat{"/a b"}}, R"({"op":"stat","path":"/a b"})"},
        {{Request::ReadFile{"x\n\"y\""}}, R"({"op":"readFile","path":"x\n\"y\""})"},
        {{Request::ReadRange{"f", 2, 18446744073709551615u}}, R"({"op":"readRange","path":"f","off":2,"len":18446744073709551615})"},
        {{Request::Write{"f", "aGk="}}, R"({"op":"write","path":"f","data":"aGk="})"},
        {{Request::Mkdir{"d/e"}}, R"({"op":"mkdir","path":"d/e"})"},
        {{Request::Remove{"d", true}}, R"({"op":"remove","path":"d","recursive":true})"},
        {{Request::Rename{"a", "b"}}, R"({"op":"rename","from":"a","to":"b"})"},
        {{Request::Exists{"é"}}, R"({"op":"exists","path":"é"})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_request(c.request), c.line);
        auto back = decode_request(c.line);
        ASSERT_TRUE(back) << c.line << ": " << back.error();
        EXPECT_TRUE(*back == c.request) << c.line;
    }
}

TEST(AgentRequest, ReadsKeysInAnyOrderAndSkipsUnknownOnes) {
    struct Case {
        std::string line;
        Request request;
    };
    const Case cases[] = {
        {R"({"path":"p","op":"readDir"})", {Request::ReadDir{"p"}}},
        {R"({"op":"readDir","root":"/elsewhere","path":"p"})", {Request::ReadDir{"p"}}},
        {R"({"op":"hello","path":"p"})", {Request::Hello{}}},
        {R"(  {"len":0,"op":"readRange","off":9,"path":"p"}  )", {Request::ReadRange{"p", 9, 0}}},
        {R"({"op":"exists","path":"\u00e9"})", {Request::Exists{"é"}}},
        {R"({"op":"remove","path":"d","recursive":false,"x":{"y":[1,2]}})", {Request::Remove{"d", false}}},
    };
    for (const auto& c : cases) {
        auto got = decode_request(c.line);
        ASSERT_TRUE(got) << c.line << ": " << got.error();
        EXPECT_TRUE(*got == c.request) << c.line;
    }
}

TEST(AgentRequest, RefusesWhatIsNotOneValidRequest) {
    struct Case {
        std::string line;
        std::string error;  // a part of the reader's text
    };
    const Case cases[] = {
        {"not json", "parse error"},
        {"5", "invalid type: integer `5`, expected internally tagged enum Request"},
        {R"("hello")", "invalid type: string \"hello\", expected internally tagged enum Request"},
        {"null", "invalid type: null"},
        {R"({"path":"p"})", "missing field `op`"},
        {R"({"op":5})", "invalid type: integer `5`, expected variant identifier"},
        {R"({"op":"read_dir","path":"p"})", "unknown variant `read_dir`, expected one of `hello`, `readDir`"},
        {R"({"op":"ReadDir","path":"p"})", "unknown variant `ReadDir`"},
        {R"({"op":"readDir"})", "missing field `path`"},
        {R"({"op":"readDir","path":7})", "invalid type: integer `7`, expected a string"},
        {R"({"op":"readRange","path":"p","off":0})", "missing field `len`"},
        {R"({"op":"readRange","path":"p","off":0,"len":1,"len":2})", "duplicate field `len`"},
        {R"({"op":"hello","op":"hello"})", "duplicate field `op`"},
        {R"({"op":"readRange","path":"p","off":-1,"len":1})", "invalid value: integer `-1`, expected u64"},
        {R"({"op":"readRange","path":"p","off":1.5,"len":1})", "expected u64"},
        {R"({"op":"readRange","path":"p","off":1.0,"len":1})", "expected u64"},
        {R"({"op":"readRange","path":"p","off":"1","len":1})", "invalid type: string \"1\", expected u64"},
        {R"({"op":"readRange","path":"p","off":0,"len":18446744073709551616})", "expected u64"},
        {R"({"op":"remove","path":"p","recursive":"yes"})", "expected a boolean"},
        {R"({"op":"hello"}{"op":"hello"})", "parse error"},
        {R"({"op":"mkdir","path":"a"} x)", "parse error"},
        {R"(["readDir","p"])", "invalid type: sequence"},
    };
    for (const auto& c : cases) {
        auto got = decode_request(c.line);
        ASSERT_FALSE(got) << c.line;
        EXPECT_NE(got.error().find(c.error), std::string::npos) << c.line << " → " << got.error();
    }
}

TEST(AgentResponse, EncodesEveryKindAndReadsItBack) {
    struct Case {
        Response response;
        std::string line;
        std::string readable;
    };
    const Case cases[] = {
        {{Response::Hello{"0.1.0", "linux", "x86_64"}}, R"({"kind":"hello","version":"0.1.0","os":"linux","arch":"x86_64"})",
         R"(Hello {version: "0.1.0", os: "linux", arch: "x86_64"})"},
        {{Response::Entries{{{"a\nb", EntryKind::File, 3, 7}, {"l", EntryKind::Symlink, 1, 0}}}},
         R"({"kind":"entries","entries":[{"name":"a\nb","kind":"file","size":3,"mtime":7},{"name":"l","kind":"symlink","size":1,"mtime":0}]})",
         R"(Entries {entries: [DirEntry {name: "a\nb", kind: File, size: 3, mtime: 7}, DirEntry {name: "l", kind: Symlink, size: 1, mtime: 0}]})"},
        {{Response::Entries{}}, R"({"kind":"entries","entries":[]})", "Entries {entries: []}"},
        {{Response::Attrs{{EntryKind::Dir, 4096, -1, true}}},
         R"({"kind":"attrs","attrs":{"kind":"dir","size":4096,"mtime":-1,"readonly":true}})",
         "Attrs {attrs: Attrs {kind: Dir, size: 4096, mtime: -1, readonly: true}}"},
        {{Response::Bytes{"aGk="}}, R"({"kind":"bytes","data":"aGk="})", R"(Bytes {data: "aGk="})"},
        {{Response::Bytes{""}}, R"({"kind":"bytes","data":""})", R"(Bytes {data: ""})"},
        {{Response::Bool{false}}, R"({"kind":"bool","value":false})", "Bool {value: false}"},
        {{Response::Ok{}}, R"({"kind":"ok"})", "Ok"},
        {{Response::Err{"not found: \"x\"\t"}}, R"({"kind":"err","message":"not found: \"x\"\t"})",
         R"(Err {message: "not found: \"x\"\t"})"},
    };
    for (const auto& c : cases) {
        auto line = encode_response(c.response);
        ASSERT_TRUE(line) << c.line;
        EXPECT_EQ(*line, c.line);
        EXPECT_EQ(describe(c.response), c.readable);
        auto back = decode_response(c.line);
        ASSERT_TRUE(back) << c.line << ": " << back.error();
        EXPECT_TRUE(*back == c.response) << c.line;
        auto owned = decode_response_in_place(std::string(c.line));
        ASSERT_TRUE(owned) << c.line << ": " << owned.error();
        EXPECT_TRUE(*owned == c.response) << c.line;
    }
}

TEST(AgentResponse, DecoderTakesTheTwoKindsAtTheirOwnLevels) {
    struct Case {
        std::string line;
        std::string error;  // empty: decodes
    };
    const Case cases[] = {
        {R"({"attrs":{"readonly":false,"mtime":1,"size":2,"kind":"other"},"kind":"attrs"})", ""},
        {R"({"kind":"ok","message":"ignored"})", ""},
        {R"({"kind":"hello","version":"1","os":"o"})", "missing field `arch`"},
        {R"({"kind":"attrs","attrs":{"kind":"pipe","size":2,"mtime":1,"readonly":false}})", "unknown variant `pipe`"},
        {R"({"kind":"attrs","attrs":{"kind":"dir","size":2,"mtime":1}})", "missing field `readonly`"},
        {R"({"kind":"entries","entries":[{"name":"a","kind":"file","size":1,"mtime":0,"mtime":0}]})", "duplicate field `mtime`"},
        {R"({"kind":"bool","value":1})", "expected a boolean"},
        {R"({"kind":"Err","message":"x"})", "unknown variant `Err`"},
        {R"({"message":"x"})", "missing field `kind`"},
        // Lines shaped almost like the common file read, which must still meet the strict reader.
        {R"({"kind":"bytes","data":"aGk=","data":"aGk="})", "duplicate field `data`"},
        {R"({"kind":"bytes","data":"aGk="} x"})", "parse error"},
        {R"({"kind":"bytes","data":"a\u0047k="})", ""},
        {R"({"data":"aGk=","kind":"bytes"})", ""},
    };
    for (const auto& c : cases) {
        auto got = decode_response(c.line);
        auto owned = decode_response_in_place(std::string(c.line));
        if (c.error.empty()) {
            EXPECT_TRUE(got) << c.line << ": " << got.error();
            ASSERT_TRUE(owned) << c.line << ": " << owned.error();
            EXPECT_TRUE(*owned == *got) << c.line;
        } else {
            ASSERT_FALSE(got) << c.line;
            EXPECT_NE(got.error().find(c.error), std::string::npos) << c.line << " → " << got.error();
            ASSERT_FALSE(owned) << c.line;
            EXPECT_EQ(owned.error(), got.error()) << c.line;
        }
    }
}

TEST(AgentResponse, AFileReadOfAnySizeReadsBackAsTheStrictReaderWould) {
    std::string data;
    for (int i = 0; i < 100000; ++i) data += "QUJD";
    for (const std::string& text : {data, data + "RA==", std::string("a/+9")}) {
        Response response{Response::Bytes{text}};
        auto line = encode_response(response);
        ASSERT_TRUE(line);
        EXPECT_EQ(*line, R"({"kind":"bytes","data":")" + text + R"("})");
        // The sender's line feed fits without moving the line.
        EXPECT_GT(line->capacity(), line->size());
        auto back = decode_response(*line);
        ASSERT_TRUE(back) << back.error();
        EXPECT_TRUE(*back == response);
        // A line given up keeps its storage for the bytes: no copy of them is made.
        const char* storage = line->data();
        auto owned = decode_response_in_place(std::move(*line));
        ASSERT_TRUE(owned) << owned.error();
        EXPECT_TRUE(*owned == response);
        EXPECT_EQ(std::get<Response::Bytes>(owned->kind).data.data(), storage);
    }
    // Data the general writer must escape goes through it, and reads back the same.
    Response odd{Response::Bytes{"a\"b\\"}};
    auto line = encode_response(odd);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, R"({"kind":"bytes","data":"a\"b\\"})");
    auto back = decode_response(*line);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(*back == odd);
}

TEST(AgentResponse, TextThatIsNotUtf8CannotBeEncoded) {
    EXPECT_FALSE(encode_response({Response::Err{"io error: \xff"}}));
    EXPECT_FALSE(encode_response({Response::Entries{{{"\xc3", EntryKind::File, 0, 0}}}}));
    auto fixed = decode_response(kEncodeFailedLine);
    ASSERT_TRUE(fixed);
    EXPECT_EQ(describe(*fixed), R"(Err {message: "response encode failed"})");
}

TEST(AgentHandle, CarriesOutEachOperationThroughTheBackend) {
    struct Case {
        Request request;
        std::string call;      // what the backend was asked; empty: not called
        std::string response;  // the encoded answer, or the failure's display text
    };
    const Case cases[] = {
        {{Request::Hello{}}, "", R"({"kind":"hello","version":"9.8.7","os":"testos","arch":"testarch"})"},
        {{Request::ReadDir{"."}}, "read_dir .",
         R"({"kind":"entries","entries":[{"name":"a\nb","kind":"file","size":3,"mtime":7},{"name":"d","kind":"dir","size":4096,"mtime":0}]})"},
        {{Request::Stat{"d"}}, "stat d", R"({"kind":"attrs","attrs":{"kind":"dir","size":4096,"mtime":12,"readonly":true}})"},
        {{Request::Stat{"missing"}}, "stat missing", "not found: No such file or directory (os error 2)"},
        {{Request::ReadFile{"f"}}, "read_file f", R"({"kind":"bytes","data":"aGkK"})"},
        {{Request::ReadRange{"f", 2, 10}}, "read_range f 2 10", R"({"kind":"bytes","data":"bGxv"})"},
        {{Request::ReadRange{"f", 9, 18446744073709551615u}}, "read_range f 9 18446744073709551615", R"({"kind":"bytes","data":""})"},
        {{Request::Write{"f", "aGkK"}}, "write_file f", R"({"kind":"ok"})"},
        {{Request::Write{"f", ""}}, "write_file f", R"({"kind":"ok"})"},
        {{Request::Mkdir{"a/b"}}, "mkdir a/b", R"({"kind":"ok"})"},
        {{Request::Remove{"d", false}}, "remove d false", "io error: Directory not empty (os error 39)"},
        {{Request::Rename{"a", "b"}}, "rename a b", R"({"kind":"ok"})"},
        {{Request::Exists{"gone"}}, "exists gone", R"({"kind":"bool","value":false})"},
    };
    for (const auto& c : cases) {
        RecordingBackend backend;
        auto got = handle(backend, c.request, kTestIdentity);
        std::string text = got ? encode_response(*got).value_or("?") : got.error().message();
        EXPECT_EQ(text, c.response) << encode_request(c.request);
        EXPECT_EQ(backend.calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call})
            << encode_request(c.request);
    }
}

TEST(AgentHandle, WriteDecodesStrictPaddedBase64OrTouchesNothing) {
    struct Case {
        std::string data;
        bool decodes;
        std::string bytes;
    };
    const Case cases[] = {
        {"", true, ""},
        {"aGk=", true, "hi"},
        {"aA==", true, "h"},
        {"+/8=", true, "\xfb\xff"},
        {"aGk", false, ""},       // padding missing
        {"aGk=\n", false, ""},    // a line break
        {"aG k=", false, ""},     // white space
        {"-_8=", false, ""},      // the URL alphabet
        {"aGl=", false, ""},      // bits left over in the last character
        {"aA=", false, ""},
        {"a===", false, ""},
        {"aGk=aGk=", false, ""},   // padding inside
        {"aGk==", false, ""},
        {"=aGk", false, ""},
    };
    for (const auto& c : cases) {
        RecordingBackend backend;
        auto got = handle(backend, {Request::Write{"f", c.data}}, kTestIdentity);
        if (c.decodes) {
            ASSERT_TRUE(got) << c.data;
            EXPECT_EQ(backend.written, c.bytes) << c.data;
        } else {
            ASSERT_FALSE(got) << c.data;
            EXPECT_EQ(got.error().kind, BackendError::Kind::Io);
            EXPECT_TRUE(got.error().message().starts_with("io error: bad base64: ")) << got.error().message();
            EXPECT_GT(got.error().message().size(), std::string("io error: bad base64: ").size());
            EXPECT_TRUE(backend.calls.empty()) << c.data;
        }
    }
}

TEST(AgentServe, AnswersEachNonBlankLineOnceInOrder) {
    struct Case {
        std::string input;
        std::vector<std::string> lines;  // answers; "bad request: " stands for any such error
        std::vector<std::string> calls;
    };
    const std::string hello = R"({"kind":"hello","version":"9.8.7","os":"testos","arch":"testarch"})";
    const Case cases[] = {
        {"", {}, {}},
        {"\n\n \t\n\r\n\xe3\x80\x80\n", {}, {}},  // ideographic space is white space too
        {"{\"op\":\"hello\"}\n", {hello}, {}},
        {"{\"op\":\"hello\"}", {hello}, {}},  // no final line feed
        {"{\"op\":\"hello\"}\r\n\n  \n{\"op\":\"exists\",\"path\":\"x\"}\r\n", {hello, R"({"kind":"bool","value":false})"}, {"exists x"}},
        {"nope\n5\n{}\n{\"op\":\"read_dir\",\"path\":\".\"}\n{\"op\":\"hello\"}\n",
         {"bad request: ", "bad request: ", "bad request: ", "bad request: ", hello}, {}},
        {"{\"op\":\"mkdir\",\"path\":\"a\"}{\"op\":\"mkdir\",\"path\":\"b\"}\n", {"bad request: "}, {}},
        // The reader's text quotes the input where it stopped, which here ends inside "é".
        {"{\"op\":\"hello\"}\xc3\xa9\n", {"bad request: "}, {}},
        {"{\"op\":\"hello\"} \xe2\x82\xac\n", {"bad request: "}, {}},
        {"  {\"op\":\"stat\",\"path\":\"missing\"}  \n", {R"j({"kind":"err","message":"not found: No such file or directory (os error 2)"})j"}, {"stat missing"}},
        {"{\"op\":\"write\",\"path\":\"f\",\"data\":\"aGk\"}\n", {"io error: bad base64: "}, {}},
        // "\u2028" inside a string is one line of JSON; only the line feed ends a line.
        {"{\"op\":\"exists\",\"path\":\"a\xe2\x80\xa8\"}\n", {R"({"kind":"bool","value":false})"}, {"exists a\xe2\x80\xa8"}},
    };
    for (const auto& c : cases) {
        for (std::size_t piece : {std::size_t{8192}, std::size_t{3}}) {
            auto served = serve_text(c.input, kMaxLineBytes, piece);
            EXPECT_TRUE(served.status) << c.input;
            ASSERT_EQ(served.lines.size(), c.lines.size()) << c.input;
            for (std::size_t i = 0; i < c.lines.size(); ++i) {
                if (c.lines[i].ends_with(": ")) {
                    auto err = decode_response(served.lines[i]);
                    ASSERT_TRUE(err) << served.lines[i];
                    auto* e = std::get_if<Response::Err>(&err->kind);
                    ASSERT_NE(e, nullptr) << served.lines[i];
                    EXPECT_TRUE(e->message.starts_with(c.lines[i])) << e->message;
                } else {
                    EXPECT_EQ(served.lines[i], c.lines[i]) << c.input;
                }
            }
            EXPECT_EQ(served.calls, c.calls) << c.input;
        }
    }
}

namespace {

namespace fs = std::filesystem;

// Every file under `root` with its bytes, to see that a request changed nothing.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::ifstream in(entry.path(), std::ios::binary);
        out[entry.path().string()] = entry.is_regular_file()
                                         ? std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())
                                         : "<dir>";
    }
    return out;
}

// One request line of every op, with each text member other than the file data counted as a
// path: so an op added later is covered here as soon as it exists.
template <std::size_t... I>
std::vector<json> every_op(std::index_sequence<I...>) {
    return {json::parse(encode_request({Request::Op(std::in_place_index<I>)}))...};
}

}  // namespace

TEST(AgentServe, RefusesANulAnywhereInAPathOfEveryOpAndTouchesNothing) {
    char templ[] = "/tmp/corvane-agent-nul-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    const fs::path root = templ;
    std::ofstream(root / "keep") << "kept";
    std::ofstream(root / "f") << "still here";
    fs::create_directory(root / "d");
    const std::string keep = (root / "keep").string(), f = (root / "f").string();
    // A NUL after a real name (the system would act on that name), at either end, and alone.
    const std::vector<std::string> texts = {keep + std::string(1, '\0') + ".bak", f + std::string(1, '\0') + ".old",
                                            std::string(1, '\0') + keep, keep + std::string(1, '\0'),
                                            std::string(1, '\0'), (root / "d").string() + std::string(1, '\0') + "/x"};
    const auto before = tree_of(root);
    std::size_t checked = 0;
    for (json request : every_op(std::make_index_sequence<std::variant_size_v<Request::Op>>{})) {
        std::vector<std::string> members;
        for (auto& [key, value] : request.items())
            if (value.is_string() && key != "op" && key != "data") members.push_back(key);
        if (request.contains("data")) request["data"] = "bmV3";  // "new"
        if (request.contains("recursive")) request["recursive"] = true;
        for (const auto& member : members) {
            for (const auto& text : texts) {
                json line = request;
                for (const auto& other : members) line[other] = (root / "d" / "other").string();
                line[member] = text;
                SCOPED_TRACE(line.dump());
                auto served = serve_text(line.dump() + "\n");
                ASSERT_EQ(served.lines.size(), 1u);
                EXPECT_EQ(served.lines[0], fmt::format(R"({{"kind":"err","message":"bad request: {} contains a NUL byte"}})", member));
                EXPECT_TRUE(served.calls.empty());

                LocalBackend local;
                PieceInput in(line.dump() + "\n");
                PieceOutput out;
                ASSERT_TRUE(serve(in, out, local, kTestIdentity));
                EXPECT_EQ(out.text, served.lines[0] + "\n");
                EXPECT_EQ(tree_of(root), before);
                ++checked;
            }
        }
    }
    // path of readDir, stat, readFile, readRange, write, mkdir, remove, exists; rename's two.
    EXPECT_EQ(checked, 10 * texts.size());
    fs::remove_all(root);
}

TEST(AgentServe, StopsAtTheFirstLineThatIsNotUtf8) {
    auto served = serve_text("{\"op\":\"hello\"}\n{\"op\":\"exists\",\"path\":\"x\"}\n{\"op\":\"exists\",\"path\":\"\xff\"}\n{\"op\":\"hello\"}\n");
    ASSERT_FALSE(served.status);
    EXPECT_EQ(served.status.error(), "stream did not contain valid UTF-8");
    EXPECT_EQ(served.lines.size(), 2u);
    EXPECT_EQ(served.calls, std::vector<std::string>{"exists x"});
}

TEST(AgentServe, RefusesAnOverlongLineOnceAndSkipsTheRestOfIt) {
    const std::size_t bound = 64;
    std::string good = R"({"op":"exists","path":"x"})";
    std::string big = R"({"op":"exists","path":")" + std::string(100, 'y') + "\"}";
    for (std::size_t piece : {std::size_t{8192}, std::size_t{7}}) {
        auto served = serve_text(big + "\n" + good + "\n" + std::string(bound, ' ') + "\n" + big, bound, piece);
        EXPECT_TRUE(served.status);
        std::string refused = fmt::format(R"({{"kind":"err","message":"bad request: {}"}})", line_too_long_text(bound));
        EXPECT_EQ(served.lines, (std::vector<std::string>{refused, R"({"kind":"bool","value":false})", refused}));
        EXPECT_EQ(served.calls, std::vector<std::string>{"exists x"});
    }
}

TEST(AgentServe, WritesEachAnswerWholeAndFlushesItBeforeReadingOn) {
    RecordingBackend backend;
    PieceInput in("{\"op\":\"hello\"}\n{\"op\":\"readFile\",\"path\":\"f\"}\n");
    PieceOutput out;
    out.piece = 3;
    ASSERT_TRUE(serve(in, out, backend, kTestIdentity));
    EXPECT_EQ(answer_lines(out.text).size(), 2u);
    EXPECT_EQ(out.flushes, 2);

    // A writer that takes nothing more ends the loop with an error, after the request ran.
    RecordingBackend backend2;
    PieceInput in2("{\"op\":\"exists\",\"path\":\"x\"}\n{\"op\":\"hello\"}\n");
    PieceOutput stuck;
    stuck.accept_after = 10;
    auto status = serve(in2, stuck, backend2, kTestIdentity);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "failed to write whole buffer");
    EXPECT_EQ(backend2.calls, std::vector<std::string>{"exists x"});
}

// A file read goes out as the one "bytes" line encode_response gives, whatever its size, but
// never handed over as the whole text at once: the agent encodes it a stretch at a time while it
// goes out, holding only the file and one stretch. Sizes on either side of a stretch's edge, and
// a range, a missing file and a file over the read bound among them.
TEST(AgentServe, SendsAFileReadAsOneLineEncodedAStretchAtATime) {
    char templ[] = "/tmp/corvane-agent-stream-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    const fs::path root = templ;
    constexpr std::size_t kStretch = 3 * 64 * 1024;
    std::uint32_t seed = 75;
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, kStretch - 1, kStretch, kStretch + 1, 2 * kStretch + 2,
                             std::size_t{3} << 20}) {
        std::string bytes(size, '\0');
        for (auto& b : bytes) b = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
        const fs::path file = root / fmt::format("f{}", size);
        std::ofstream(file, std::ios::binary) << bytes;
        PieceInput in(json{{"op", "readFile"}, {"path", file.string()}}.dump() + "\n" +
                      json{{"op", "readRange"}, {"path", file.string()}, {"off", size / 3}, {"len", size}}.dump() + "\n");
        PieceOutput out;
        out.piece = std::size_t{1} << 20;
        LocalBackend local;
        ASSERT_TRUE(serve(in, out, local, kTestIdentity)) << size;
        const auto lines = answer_lines(out.text);
        ASSERT_EQ(lines.size(), 2u) << size;
        EXPECT_EQ(lines[0], *encode_response({Response::Bytes{base64_encode(bytes)}})) << size;
        EXPECT_EQ(lines[1], *encode_response({Response::Bytes{base64_encode(bytes.substr(size / 3))}})) << size;
        EXPECT_EQ(out.flushes, 2) << size;
        EXPECT_LE(out.largest_ask, kStretch / 3 * 4) << size;
    }
    LocalBackend bounded(10);
    std::ofstream(root / "big", std::ios::binary) << std::string(11, 'x');
    PieceInput in(json{{"op", "readFile"}, {"path", (root / "missing").string()}}.dump() + "\n" +
                  json{{"op", "readFile"}, {"path", (root / "big").string()}}.dump() + "\n");
    PieceOutput out;
    ASSERT_TRUE(serve(in, out, bounded, kTestIdentity));
    const auto lines = answer_lines(out.text);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].starts_with(R"({"kind":"err","message":"not found)")) << lines[0];
    EXPECT_EQ(lines[1], R"({"kind":"err","message":"io error: more than 10 bytes at once: read it in ranges"})");
    fs::remove_all(root);
}

TEST(AgentIdentity, NamesWhatThisProgramWasBuiltFor) {
    Identity identity{"1.2.3"};
#if defined(__linux__) && defined(__x86_64__)
    EXPECT_EQ(identity.os, "linux");
    EXPECT_EQ(identity.arch, "x86_64");
#endif
    EXPECT_EQ(identity.version, "1.2.3");
}

TEST(AgentFdStreams, CarryBytesThroughAPipeAndReportAVanishedReader) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    FdOutput out(fds[1]);
    FdInput in(fds[0]);
    auto wrote = out.write("abc\n", 4);
    ASSERT_TRUE(wrote);
    EXPECT_EQ(*wrote, 4u);
    char buffer[16];
    auto got = in.read(buffer, sizeof buffer);
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(buffer, *got), "abc\n");
    ::close(fds[1]);
    got = in.read(buffer, sizeof buffer);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 0u);  // the end of the input
    ::close(fds[0]);

    // The process ignores SIGPIPE (as both agent programs do), so the write itself fails.
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    auto previous = std::signal(SIGPIPE, SIG_IGN);
    auto failed = FdOutput(fds[1]).write("x", 1);
    std::signal(SIGPIPE, previous);
    ::close(fds[1]);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Broken pipe (os error 32)");
}
