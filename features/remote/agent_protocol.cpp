#include "features/remote/agent_protocol.h"

#include "core/json_record.h"
#include "core/json_strict.h"
#include "core/json_text.h"
#include "core/text.h"

#include <fmt/format.h>

#include <array>
#include <optional>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <tuple>
#include <utility>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace corvane {

using remote::agent_protocol::Request;
using remote::agent_protocol::Response;

template <>
struct Record<Request::Hello> {
    static constexpr std::string_view name = "Hello";
    static constexpr auto fields = std::tuple{};
};
template <>
struct Record<Request::ReadDir> {
    static constexpr std::string_view name = "ReadDir";
    static constexpr auto fields = std::tuple{field("path", &Request::ReadDir::path, required)};
};
template <>
struct Record<Request::Stat> {
    static constexpr std::string_view name = "Stat";
    static constexpr auto fields = std::tuple{field("path", &Request::Stat::path, required)};
};
template <>
struct Record<Request::ReadFile> {
    static constexpr std::string_view name = "ReadFile";
    static constexpr auto fields = std::tuple{field("path", &Request::ReadFile::path, required)};
};
template <>
struct Record<Request::ReadRange> {
    static constexpr std::string_view name = "ReadRange";
    static constexpr auto fields = std::tuple{
        field("path", &Request::ReadRange::path, required),
        field("off", &Request::ReadRange::off, required),
        field("len", &Request::ReadRange::len, required),
    };
};
template <>
struct Record<Request::Write> {
    static constexpr std::string_view name = "Write";
    static constexpr auto fields = std::tuple{
        field("path", &Request::Write::path, required),
        field("data", &Request::Write::data, required),
    };
};
template <>
struct Record<Request::Mkdir> {
    static constexpr std::string_view name = "Mkdir";
    static constexpr auto fields = std::tuple{field("path", &Request::Mkdir::path, required)};
};
template <>
struct Record<Request::Remove> {
    static constexpr std::string_view name = "Remove";
    static constexpr auto fields = std::tuple{
        field("path", &Request::Remove::path, required),
        field("recursive", &Request::Remove::recursive, required),
    };
};
template <>
struct Record<Request::Rename> {
    static constexpr std::string_view name = "Rename";
    static constexpr auto fields = std::tuple{
        field("from", &Request::Rename::from, required),
        field("to", &Request::Rename::to, required),
    };
};
template <>
struct Record<Request::Exists> {
    static constexpr std::string_view name = "Exists";
    static constexpr auto fields = std::tuple{field("path", &Request::Exists::path, required)};
};

template <>
struct Record<Response::Hello> {
    static constexpr std::string_view name = "Hello";
    static constexpr auto fields = std::tuple{
        field("version", &Response::Hello::version, required),
        field("os", &Response::Hello::os, required),
        field("arch", &Response::Hello::arch, required),
    };
};
template <>
struct Record<Response::Entries> {
    static constexpr std::string_view name = "Entries";
    static constexpr auto fields = std::tuple{field("entries", &Response::Entries::entries, required)};
};
template <>
struct Record<Response::Attrs> {
    static constexpr std::string_view name = "Attrs";
    static constexpr auto fields = std::tuple{field("attrs", &Response::Attrs::attrs, required)};
};
template <>
struct Record<Response::Bytes> {
    static constexpr std::string_view name = "Bytes";
    static constexpr auto fields = std::tuple{field("data", &Response::Bytes::data, required)};
};
template <>
struct Record<Response::Bool> {
    static constexpr std::string_view name = "Bool";
    static constexpr auto fields = std::tuple{field("value", &Response::Bool::value, required)};
};
template <>
struct Record<Response::Ok> {
    static constexpr std::string_view name = "Ok";
    static constexpr auto fields = std::tuple{};
};
template <>
struct Record<Response::Err> {
    static constexpr std::string_view name = "Err";
    static constexpr auto fields = std::tuple{field("message", &Response::Err::message, required)};
};

}  // namespace corvane

namespace corvane::remote::agent_protocol {

namespace {

// Tags in the order of the variants' alternatives.
constexpr std::array<std::string_view, 10> kOps = {"hello", "readDir", "stat",   "readFile", "readRange",
                                                   "write", "mkdir",   "remove", "rename",   "exists"};
constexpr std::array<std::string_view, 7> kKinds = {"hello", "entries", "attrs", "bytes", "bool", "ok", "err"};
static_assert(kOps.size() == std::variant_size_v<Request::Op>);
static_assert(kKinds.size() == std::variant_size_v<Response::Kind>);

const JsonLimits kLineLimits{kMaxLineBytes + 64, JsonLimits{}.max_depth};

template <std::size_t N>
std::string expected_one_of(const std::array<std::string_view, N>& names) {
    std::string out = "expected one of ";
    for (std::size_t i = 0; i < N; ++i) {
        if (i) out += ", ";
        fmt::format_to(std::back_inserter(out), "`{}`", names[i]);
    }
    return out;
}

// Reads the alternative of `Variant` at the tag's index from the object's other members.
template <class Variant, std::size_t... I>
Result<Variant> read_alternative(std::size_t index, const json& object, std::index_sequence<I...>) {
    Result<Variant> out = fail("");
    ((index == I ? (void)(out = read_record<std::variant_alternative_t<I, Variant>>(object).map(
                              [](auto&& value) { return Variant(std::in_place_index<I>, std::move(value)); }))
                 : (void)0),
     ...);
    return out;
}

// A file's whole content travels in one string member: taken out of the parsed value before the
// record is read, so it is not copied once more (an empty string stands in for it meanwhile).
std::optional<std::string> take_string_member(json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    std::string taken = std::move(it->get_ref<std::string&>());
    *it = std::string();
    return taken;
}

// An object tagged by `tag_key`, through the strict reader: a repeated key anywhere is refused.
template <class Variant, std::size_t N>
Result<Variant> decode_tagged(std::string_view line, std::string_view tag_key,
                              const std::array<std::string_view, N>& tags, std::string_view enum_name) {
    auto document = TRY(parse_document(line, kLineLimits, false));
    TRY(document.refuse_repeats());
    json& root = document.root();
    if (!root.is_object()) return type_error(root, fmt::format("internally tagged enum {}", enum_name));
    auto tag = root.find(tag_key);
    if (tag == root.end()) return fail("missing field `{}`", tag_key);
    if (!tag->is_string()) return type_error(*tag, "variant identifier");
    const auto& name = tag->get_ref<const std::string&>();
    std::size_t index = 0;
    while (index < N && tags[index] != name) ++index;
    if (index == N) return fail("unknown variant `{}`, {}", name, expected_one_of(tags));
    auto big = take_string_member(root, "data");
    auto out = read_alternative<Variant>(index, root, std::make_index_sequence<N>{});
    if (out && big) {
        std::visit(
            [&](auto& alternative) {
                if constexpr (requires { alternative.data = std::move(*big); }) alternative.data = std::move(*big);
            },
            *out);
    }
    return out;
}

template <class Variant, std::size_t N>
void encode_tagged(JsonTextWriter& out, std::string_view tag_key, const std::array<std::string_view, N>& tags,
                   const Variant& value) {
    out.begin_object();
    out.key(tag_key);
    out.string(tags[value.index()]);
    std::visit(
        [&](const auto& alternative) {
            record_detail::for_each_written(alternative, [&](std::string_view key, const auto& member) {
                out.key(key);
                record_detail::write_text(out, member);
            });
        },
        value);
    out.end_object();
}

std::string literal(std::string_view text) { return quoted_literal(text); }

std::string describe_entry(const DirEntry& entry) {
    return fmt::format("DirEntry {{name: {}, kind: {}, size: {}, mtime: {}}}", literal(entry.name),
                       entry_kind_variant(entry.kind), entry.size, entry.mtime);
}

std::string describe_attrs(const remote::Attrs& attrs) {
    return fmt::format("Attrs {{kind: {}, size: {}, mtime: {}, readonly: {}}}", entry_kind_variant(attrs.kind),
                       attrs.size, attrs.mtime, attrs.readonly);
}

std::string os_error_text(int error_number) {
    return io_error_text(std::error_code(error_number, std::generic_category()));
}

}  // namespace

std::string encode_request(const Request& request) {
    std::string line;
    JsonTextWriter out(line);
    encode_tagged(out, "op", kOps, request.op);
    return line;
}

namespace {

// The system calls read a path only up to its first NUL byte, so "keep\0.bak" would write
// "keep": such a path is refused with the request, before any operation sees it.
Result<void> refuse_nul_paths(const Request::Op& op) {
    std::optional<std::string> fault;
    std::visit(
        [&](const auto& r) {
            if constexpr (requires { r.path; }) fault = nul_byte_fault("path", r.path);
            if constexpr (requires {
                              r.from;
                              r.to;
                          }) {
                fault = nul_byte_fault("from", r.from);
                if (!fault) fault = nul_byte_fault("to", r.to);
            }
        },
        op);
    if (fault) return fail(std::move(*fault));
    return ok();
}

}  // namespace

Result<Request> decode_request(std::string_view line) {
    auto op = TRY(decode_tagged<Request::Op>(line, "op", kOps, "Request"));
    TRY(refuse_nul_paths(op));
    return Request{std::move(op)};
}

namespace {

// A file read travels as one "bytes" line of up to a gigabyte. Base64 text needs no escaping, so
// that line is written and read here directly; the general writer and the strict reader give
// exactly the same text and value for it, only far slower (they handle a character at a time).
constexpr std::string_view kBytesHead = R"({"kind":"bytes","data":")";
constexpr std::string_view kBytesTail = R"("})";

}  // namespace

Result<std::string> encode_response(const Response& response) {
    if (const auto* bytes = std::get_if<Response::Bytes>(&response.kind); bytes && is_base64_alphabet(bytes->data)) {
        std::string line;
        // Room for the line feed the sender adds too, so the line is never copied to grow by one.
        line.reserve(kBytesHead.size() + bytes->data.size() + kBytesTail.size() + 1);
        line.append(kBytesHead).append(bytes->data).append(kBytesTail);
        return line;
    }
    std::string line;
    try {
        JsonTextWriter out(line, -1, json::error_handler_t::strict);
        encode_tagged(out, "kind", kKinds, response.kind);
    } catch (const json::exception& e) {
        return fail("{}", e.what());
    }
    return line;
}

namespace {

// The base64 text of a "bytes" line, when the line is one.
std::optional<std::string_view> bytes_line_data(std::string_view line) {
    if (line.size() <= kLineLimits.max_bytes && line.size() >= kBytesHead.size() + kBytesTail.size() &&
        line.starts_with(kBytesHead) && line.ends_with(kBytesTail)) {
        auto data = line.substr(kBytesHead.size(), line.size() - kBytesHead.size() - kBytesTail.size());
        if (is_base64_alphabet(data)) return data;
    }
    return std::nullopt;
}

}  // namespace

Result<Response> decode_response(std::string_view line) {
    if (auto data = bytes_line_data(line)) return Response{Response::Bytes{std::string(*data)}};
    return Response{TRY(decode_tagged<Response::Kind>(line, "kind", kKinds, "Response"))};
}

Result<Response> decode_response_in_place(std::string&& line) {
    if (auto data = bytes_line_data(line)) {
        const std::size_t size = data->size();
        line.erase(0, kBytesHead.size());
        line.resize(size);
        return Response{Response::Bytes{std::move(line)}};
    }
    return decode_response(std::string_view(line));
}

std::string describe(const Response& response) {
    struct Describe {
        std::string operator()(const Response::Hello& r) const {
            return fmt::format("Hello {{version: {}, os: {}, arch: {}}}", literal(r.version), literal(r.os),
                               literal(r.arch));
        }
        std::string operator()(const Response::Entries& r) const {
            std::string out = "Entries {entries: [";
            for (std::size_t i = 0; i < r.entries.size(); ++i) {
                if (i) out += ", ";
                out += describe_entry(r.entries[i]);
            }
            return out + "]}";
        }
        std::string operator()(const Response::Attrs& r) const {
            return fmt::format("Attrs {{attrs: {}}}", describe_attrs(r.attrs));
        }
        std::string operator()(const Response::Bytes& r) const {
            return fmt::format("Bytes {{data: {}}}", literal(r.data));
        }
        std::string operator()(const Response::Bool& r) const { return fmt::format("Bool {{value: {}}}", r.value); }
        std::string operator()(const Response::Ok&) const { return "Ok"; }
        std::string operator()(const Response::Err& r) const {
            return fmt::format("Err {{message: {}}}", literal(r.message));
        }
    };
    return std::visit(Describe{}, response.kind);
}

std::string Identity::build_os() {
#if defined(_WIN32)
    return "windows";
#elif defined(__APPLE__)
    return "macos";
#elif defined(__linux__)
    return "linux";
#else
    return "unknown";
#endif
}

std::string Identity::build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
    return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return "aarch64";
#else
    return "unknown";
#endif
}

namespace {

// The bytes a "readFile" or "readRange" asks for; nothing for any other request.
std::optional<BackendResult<std::string>> file_bytes(WorkspaceBackend& backend, const Request::Op& op) {
    if (const auto* r = std::get_if<Request::ReadFile>(&op)) return backend.read_file(r->path);
    if (const auto* r = std::get_if<Request::ReadRange>(&op)) return backend.read_range(r->path, r->off, r->len);
    return std::nullopt;
}

}  // namespace

BackendResult<Response> handle(WorkspaceBackend& backend, const Request& request, const Identity& identity) {
    struct Handle {
        WorkspaceBackend& backend;
        const Identity& identity;
        const Request::Op& op;

        BackendResult<Response> encoded() const {
            return (*file_bytes(backend, op)).map([](const std::string& bytes) {
                return Response{Response::Bytes{base64_encode(bytes)}};
            });
        }

        BackendResult<Response> operator()(const Request::Hello&) const {
            return Response{Response::Hello{identity.version, identity.os, identity.arch}};
        }
        BackendResult<Response> operator()(const Request::ReadDir& r) const {
            return backend.read_dir(r.path).map([](auto&& entries) { return Response{Response::Entries{std::move(entries)}}; });
        }
        BackendResult<Response> operator()(const Request::Stat& r) const {
            return backend.stat(r.path).map([](const remote::Attrs& attrs) { return Response{Response::Attrs{attrs}}; });
        }
        BackendResult<Response> operator()(const Request::ReadFile&) const { return encoded(); }
        BackendResult<Response> operator()(const Request::ReadRange&) const { return encoded(); }
        BackendResult<Response> operator()(const Request::Write& r) const {
            auto bytes = base64_decode_detailed(r.data);
            if (!bytes) return backend_fail(BackendError::io(fmt::format("bad base64: {}", bytes.error())));
            return backend.write_file(r.path, *bytes).map([] { return Response{Response::Ok{}}; });
        }
        BackendResult<Response> operator()(const Request::Mkdir& r) const {
            return backend.mkdir(r.path).map([] { return Response{Response::Ok{}}; });
        }
        BackendResult<Response> operator()(const Request::Remove& r) const {
            return backend.remove(r.path, r.recursive).map([] { return Response{Response::Ok{}}; });
        }
        BackendResult<Response> operator()(const Request::Rename& r) const {
            return backend.rename(r.from, r.to).map([] { return Response{Response::Ok{}}; });
        }
        BackendResult<Response> operator()(const Request::Exists& r) const {
            return backend.exists(r.path).map([](bool value) { return Response{Response::Bool{value}}; });
        }
    };
    return std::visit(Handle{backend, identity, request.op}, request.op);
}

Result<std::size_t> FdInput::read(char* buffer, std::size_t size) {
    for (;;) {
#ifdef _WIN32
        auto n = ::_read(fd_, buffer, static_cast<unsigned>(size));
#else
        auto n = ::read(fd_, buffer, size);
#endif
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(os_error_text(errno));
    }
}

Result<std::size_t> FdOutput::write(const char* data, std::size_t size) {
    for (;;) {
#ifdef _WIN32
        auto n = ::_write(fd_, data, static_cast<unsigned>(size));
#else
        auto n = ::write(fd_, data, size);
#endif
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(os_error_text(errno));
    }
}

std::string line_too_long_text(std::size_t max_line) {
    return fmt::format("request line is longer than {} bytes", max_line);
}

namespace {

// Lines through an 8 KiB buffer. A line over the bound is not held: its bytes are counted and
// dropped until its line feed.
class LineReader {
public:
    explicit LineReader(ByteInput& input, std::size_t max_line) : input_(input), max_line_(max_line) {}

    enum class Got { Line, TooLong, End };

    Result<Got> next(std::string& line) {
        line.clear();
        bool too_long = false;
        bool pending = false;
        for (;;) {
            if (pos_ == end_) {
                auto n = TRY(input_.read(buffer_.data(), buffer_.size()));
                if (n == 0) {
                    if (!pending) return Got::End;
                    return too_long ? Got::TooLong : Got::Line;
                }
                pos_ = 0;
                end_ = n;
            }
            pending = true;
            const char* start = buffer_.data() + pos_;
            const auto* feed = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
            std::size_t take = feed ? static_cast<std::size_t>(feed - start) : end_ - pos_;
            if (!too_long) {
                if (line.size() + take > max_line_) {
                    too_long = true;
                    std::string().swap(line);
                } else {
                    line.append(start, take);
                }
            }
            pos_ += take;
            if (feed) {
                ++pos_;
                return too_long ? Got::TooLong : Got::Line;
            }
        }
    }

private:
    ByteInput& input_;
    std::size_t max_line_;
    std::array<char, 8192> buffer_{};
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

// The parts one after the other.
Result<void> write_parts(ByteOutput& output, std::initializer_list<std::string_view> parts) {
    for (std::string_view text : parts) {
        while (!text.empty()) {
            auto n = TRY(output.write(text.data(), text.size()));
            if (n == 0) return fail("failed to write whole buffer");
            text.remove_prefix(std::min(n, text.size()));
        }
    }
    return ok();
}

// The parts, then one flush: the answer goes out whole.
Result<void> write_all(ByteOutput& output, std::initializer_list<std::string_view> parts) {
    TRY(write_parts(output, parts));
    return output.flush();
}

// Bytes encoded per stretch; a multiple of three, so that only the last stretch is padded and
// the stretches' texts joined are the text of the whole.
constexpr std::size_t kEncodeStretch = 3 * 64 * 1024;
static_assert(kEncodeStretch % 3 == 0);

// A file's bytes as the "bytes" line encode_response gives, encoded a stretch at a time while it
// goes out: the agent never holds the text, a third larger than the file, and the client is
// receiving the first stretches while the later ones are encoded.
Result<void> write_bytes_line(ByteOutput& output, std::string_view bytes, std::string& text) {
    text.resize(base64_encoded_size(std::min(bytes.size(), kEncodeStretch)));
    TRY(write_parts(output, {kBytesHead}));
    for (std::size_t at = 0; at < bytes.size(); at += kEncodeStretch) {
        const std::size_t n = base64_encode_to(bytes.substr(at, kEncodeStretch), text.data());
        TRY(write_parts(output, {std::string_view(text.data(), n)}));
    }
    return write_all(output, {kBytesTail, "\n"});
}

// One request's answer: a response, or the bytes of a file read, which go out encoded on the way.
struct Answer {
    Response response;
    std::optional<std::string> bytes;
};

Answer answer(WorkspaceBackend& backend, std::string& line, const Identity& identity) {
    auto request = decode_request(line);
    // The request's text is not needed while the operation runs.
    std::string().swap(line);
    if (!request) return {Response{Response::Err{fmt::format("bad request: {}", request.error())}}, {}};
    if (auto bytes = file_bytes(backend, request->op)) {
        if (!*bytes) return {Response{Response::Err{bytes->error().message()}}, {}};
        return {Response{}, std::move(**bytes)};
    }
    auto response = handle(backend, *request, identity);
    if (!response) return {Response{Response::Err{response.error().message()}}, {}};
    return {std::move(*response), {}};
}

}  // namespace

Result<void> serve(ByteInput& input, ByteOutput& output, WorkspaceBackend& backend, const Identity& identity,
                   std::size_t max_line) {
    LineReader reader(input, max_line);
    std::string line;
    std::string stretch;  // kept across answers: one buffer for every file's text
    for (;;) {
        auto got = TRY(reader.next(line));
        if (got == LineReader::Got::End) return ok();
        Answer answered;
        if (got == LineReader::Got::TooLong) {
            answered.response = Response{Response::Err{fmt::format("bad request: {}", line_too_long_text(max_line))}};
        } else {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!is_valid_utf8(line)) return fail("stream did not contain valid UTF-8");
            if (trim_white_space(line).empty()) continue;
            answered = answer(backend, line, identity);
        }
        if (answered.bytes) {
            TRY(write_bytes_line(output, *answered.bytes, stretch));
            continue;
        }
        std::string out = encode_response(answered.response).value_or(std::string(kEncodeFailedLine));
        out.push_back('\n');
        TRY(write_all(output, {out}));
    }
}

}  // namespace corvane::remote::agent_protocol
