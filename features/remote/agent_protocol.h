#pragma once
// The agent protocol: one compact JSON object per line, a request from the client, exactly one
// response from the server, in order. Both ends are built from this module, so its writers and
// readers bind the client and the agent alike. The server loop is here too: `corvane
// --agent-stdio` and the separate `corvane-agent` program run the same `serve` over their
// standard streams.
//
// Kept free of SSH, the GUI, ICU and the async runtime: `corvane-agent` compiles this module
// with the backend and a few core sources alone, and runs the loop on its one thread.
#include "core/result.h"
#include "features/remote/backend.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::remote::agent_protocol {

// Lines are bounded so that a peer cannot make the server hold any amount of memory; a whole
// file of up to some 750 MiB still travels in one line.
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 30;
// The largest read the local backend answers travels whole as a "bytes" answer.
static_assert((kMaxReadBytes + 2) / 3 * 4 + 64 <= kMaxLineBytes);

struct Request {
    struct Hello {
        bool operator==(const Hello&) const = default;
    };
    struct ReadDir {
        std::string path;
        bool operator==(const ReadDir&) const = default;
    };
    struct Stat {
        std::string path;
        bool operator==(const Stat&) const = default;
    };
    struct ReadFile {
        std::string path;
        bool operator==(const ReadFile&) const = default;
    };
    struct ReadRange {
        std::string path;
        std::uint64_t off = 0;
        std::uint64_t len = 0;
        bool operator==(const ReadRange&) const = default;
    };
    struct Write {
        std::string path;
        std::string data;  // Base64 text, decoded by the server
        bool operator==(const Write&) const = default;
    };
    struct Mkdir {
        std::string path;
        bool operator==(const Mkdir&) const = default;
    };
    struct Remove {
        std::string path;
        bool recursive = false;
        bool operator==(const Remove&) const = default;
    };
    struct Rename {
        std::string from;
        std::string to;
        bool operator==(const Rename&) const = default;
    };
    struct Exists {
        std::string path;
        bool operator==(const Exists&) const = default;
    };
    using Op = std::variant<Hello, ReadDir, Stat, ReadFile, ReadRange, Write, Mkdir, Remove, Rename, Exists>;
    Op op;

    bool operator==(const Request&) const = default;
};

struct Response {
    struct Hello {
        std::string version;
        std::string os;
        std::string arch;
        bool operator==(const Hello&) const = default;
    };
    struct Entries {
        std::vector<DirEntry> entries;
        bool operator==(const Entries&) const = default;
    };
    struct Attrs {
        remote::Attrs attrs;
        bool operator==(const Attrs&) const = default;
    };
    struct Bytes {
        std::string data;  // Base64 text
        bool operator==(const Bytes&) const = default;
    };
    struct Bool {
        bool value = false;
        bool operator==(const Bool&) const = default;
    };
    struct Ok {
        bool operator==(const Ok&) const = default;
    };
    struct Err {
        std::string message;
        bool operator==(const Err&) const = default;
    };
    using Kind = std::variant<Hello, Entries, Attrs, Bytes, Bool, Ok, Err>;
    Kind kind;

    bool operator==(const Response&) const = default;
};

// One line each, without the line feed. Decoding takes the keys in any order, skips unknown
// ones, requires every listed field and refuses a repeated key or anything after the object; the
// error is the JSON reader's text. A request whose path ("path", "from", "to") holds a NUL byte
// is refused as "{member} contains a NUL byte".
std::string encode_request(const Request& request);
Result<Request> decode_request(std::string_view line);
// Fails only for a text that is not UTF-8 (a message or name taken from somewhere unchecked).
Result<std::string> encode_response(const Response& response);
Result<Response> decode_response(std::string_view line);
// The same for a line the caller gives up: a file's bytes keep the line's own storage instead of
// a copy of a third more than the file.
Result<Response> decode_response_in_place(std::string&& line);

// The server's answer when a response cannot be encoded.
inline constexpr std::string_view kEncodeFailedLine = R"({"kind":"err","message":"response encode failed"})";

// The readable form clients quote in their errors: `Bool {value: true}`, `Ok`,
// `Entries {entries: [DirEntry {name: "a", kind: File, size: 1, mtime: 0}]}`.
std::string describe(const Response& response);

// Who answers "hello": the program's own version and what it was built for.
struct Identity {
    std::string version;
    std::string os = build_os();
    std::string arch = build_arch();

    static std::string build_os();
    static std::string build_arch();
};

// One request carried out: the response of a success or the backend's failure. A "write" whose
// data is not Base64 fails as `Io` "bad base64: {}" without calling the backend.
BackendResult<Response> handle(WorkspaceBackend& backend, const Request& request, const Identity& identity);

// The streams the loop runs over. A read answers the bytes it put in `buffer`, 0 at the end of
// the input; a write answers how many bytes it took (0 counts as a failure). Errors are the
// stream's own text. POSIX descriptors below; another platform brings its own.
class ByteInput {
public:
    virtual ~ByteInput() = default;
    virtual Result<std::size_t> read(char* buffer, std::size_t size) = 0;
};

class ByteOutput {
public:
    virtual ~ByteOutput() = default;
    virtual Result<std::size_t> write(const char* data, std::size_t size) = 0;
    virtual Result<void> flush() = 0;
};

class FdInput final : public ByteInput {
public:
    explicit FdInput(int fd) : fd_(fd) {}
    Result<std::size_t> read(char* buffer, std::size_t size) override;

private:
    int fd_;
};

class FdOutput final : public ByteOutput {
public:
    explicit FdOutput(int fd) : fd_(fd) {}
    Result<std::size_t> write(const char* data, std::size_t size) override;
    Result<void> flush() override { return ok(); }  // nothing is held back

private:
    int fd_;
};

// Answers the lines of `input` until its end (success) or a stream failure: a failed read, a
// line that is not UTF-8, a failed or zero-length write. `max_line` is the bound above; tests
// pass a smaller one.
Result<void> serve(ByteInput& input, ByteOutput& output, WorkspaceBackend& backend, const Identity& identity,
                   std::size_t max_line = kMaxLineBytes);

// The error text of a line bound exceeded, after "bad request: ".
std::string line_too_long_text(std::size_t max_line);

}  // namespace corvane::remote::agent_protocol

namespace corvane::remote {

// The "--agent-stdio" mode: serves standard input and output with a LocalBackend, answering
// "hello" with the app's own version.
Result<void> run_agent_stdio();

}  // namespace corvane::remote
