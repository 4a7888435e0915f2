/*
 * Checks the folder server from three sides: the pure functions for MIME types and request
 * targets, the answers over real loopback sockets, and the commands that start and stop servers.
 * The HTTP tests lay out a ServedFolder, start a server on it and send hand-written requests,
 * whose answers read_reply and parse_head turn into a Reply. Servers and CommandFixture both stop
 * whatever is still registered when a test ends. In a test they are declared after the folder and
 * so destroyed before it, which means that no server outlives the files it serves.
 */
#include "features/file_server/file_server.h"

#include "platform/shell/headless_shell.h"
#include "tests/support/loopback.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace corvane::file_server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using corvane::testing::write_file;

// ---- a raw HTTP client: exact bytes out, so targets like "/../x" reach the server untouched ----

struct Reply {
    // Stays 0 when there was no connection or no answer, so such a Reply matches none of the
    // statuses the tests expect.
    int status = 0;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    bool has(const std::string& name) const { return headers.count(name) > 0; }
    // An absent header reads as an empty string, so a test for absence has to use has().
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

int connect_to(uint16_t port) { return corvane::testing::dial_loopback(port, 5); }

// send may take just part of the bytes, so the loop goes on from where it stopped. MSG_NOSIGNAL
// makes a connection closed by the server a failed send, where SIGPIPE would end the whole test
// program.
bool send_all(int fd, const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

// Expects the head without its closing blank line. A header that occurs twice keeps its last
// value.
Reply parse_head(const std::string& head) {
    Reply reply;
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    // In "HTTP/1.1 200 OK" the text after the first space is "200 OK", and atoi stops at the next
    // space, giving 200. A line without a number there gives 0.
    reply.status = std::atoi(line.substr(line.find(' ') + 1).c_str());
    while (std::getline(lines, line)) {
        // getline splits at the newline and leaves the carriage return of each HTTP line behind.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        reply.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    return reply;
}

// Reads one response; with `framed` the body ends after Content-Length bytes (keep-alive),
// otherwise at the end of the connection.
Reply read_reply(int fd, bool framed, bool head_only = false) {
    std::string data;
    char chunk[65536];
    size_t head_end = std::string::npos;
    Reply reply;
    for (;;) {
        // The head may arrive in pieces, so the search is repeated until the blank line is found.
        // Its four bytes are removed with the head, and from then on `data` holds body bytes
        // alone.
        if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
            reply = parse_head(data.substr(0, head_end));
            data.erase(0, head_end + 4);
        }
        // Tested before the next recv: on a connection that stays open, an answer that is already
        // complete would otherwise leave the client waiting for bytes that do not come. Framed
        // reading needs a Content-Length in the answer, since stoull throws on an empty string.
        if (head_end != std::string::npos && (head_only || (framed && data.size() >= std::stoull(reply.header("content-length")))))
            break;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // Zero means the server closed the connection and a negative value an error; either way
        // the body is what has arrived so far.
        if (n <= 0) break;
        data.append(chunk, static_cast<size_t>(n));
    }
    // Nothing is cut off at the declared length, so surplus bytes show up when a test compares the
    // body.
    reply.body = data;
    return reply;
}

// Reads until the server closes, so the raw text has to ask for that, with Connection: close or as
// HTTP/1.0.
Reply request(uint16_t port, const std::string& raw) {
    int fd = connect_to(port);
    if (fd < 0) return {};
    send_all(fd, raw);
    Reply reply = read_reply(fd, false);
    ::close(fd);
    return reply;
}

// `extra` is placed between two header lines, so each header in it must bring its own \r\n.
std::string request_text(const std::string& method, const std::string& target, const std::string& host,
                         const std::string& extra = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "Connection: close\r\n\r\n";
}

// Names the server's own port in Host, because the server refuses requests addressed to any other.
Reply get(uint16_t port, const std::string& target) {
    return request(port, request_text("GET", target, fmt::format("127.0.0.1:{}", port)));
}

// ---- fixture: a served folder with an outside file next to it ----

struct ServedFolder {
    // The folder has to be declared before base and root, which are initialised from its path.
    corvane::testing::TempDir temp{"corvane-fileserver"};
    fs::path base = temp.path(), root = base / "root";
    std::string big;

    ServedFolder() {
        // Lies beside root, not in it, so it is the file that the escaping targets and links below
        // try to reach.
        write_file(base / "outside.txt", "outside");
        write_file(root / "index.html", "<h1>home</h1>");
        write_file(root / "docs" / "index.html", "docs home");
        write_file(root / "a b.html", "space");
        // Together with "a b.html" this shows how a plus sign in a target is read: decoding it as
        // a space would serve the wrong one of the two files.
        write_file(root / "a+b.html", "plus");
        write_file(root / "page.html", "page");
        write_file(root / "PHOTO.JPG", "jpeg bytes");
        write_file(root / "notes.md", "# notes");
        write_file(root / "archive.tar.gz", "gz");
        write_file(root / "\xC3\xA9t\xC3\xA9.txt", "summer");
        // Gives the target //etc/hosts something to find inside the root; a server that took it as
        // an absolute path would send the system's file.
        write_file(root / "etc" / "hosts", "inner hosts");
        write_file(root / ".env", "SECRET=1");
        fs::create_directories(root / "empty");
        fs::create_directories(root / "trap");
        fs::create_symlink("../outside.txt", root / "link-out");
        // The link sits one folder deeper than link-out and needs one more step up to reach the
        // same outside file. It tests the index lookup, where the request itself names nothing
        // suspicious.
        fs::create_symlink("../../outside.txt", root / "trap" / "index.html");
        fs::create_symlink("page.html", root / "link-in");
        fs::create_directories(root / "odd" / "index.html");  // an index that is a folder
        ::mkfifo((root / "pipe").c_str(), 0644);
        // A fixed seed gives the same bytes in each run, so a failure can be repeated.
        std::mt19937 random(7);
        // 3 << 20 is 3145728 bytes, far more than the 65536 that read_reply takes at once, so the
        // answer has to be put together from many reads.
        big.resize(3u << 20);
        for (auto& c : big) c = static_cast<char>(random());
        write_file(root / "big.bin", big);
    }
};

struct Servers {
    FileServers registry;
    ~Servers() {
        // The ports are copied first because stop_server takes the entry out of the map, which
        // must not happen while the loop is walking it.
        std::vector<uint16_t> ports;
        for (auto& [port, handle] : registry.servers) ports.push_back(port);
        for (auto port : ports) stop_server(registry, port);
    }
};

// ---- pure parts ----

TEST(FileServerMime, ByLowerCasedExtension) {
    // The type follows the last extension of the last path part, in any letter case:
    // archive.tar.gz counts as gz, and the dot in dir.html/file does not count. Whatever is not
    // known falls back to application/octet-stream.
    const std::pair<const char*, const char*> cases[] = {
        {"a/index.html", "text/html"}, {"x.HTM", "text/html"},
        {"app.js", "application/javascript"}, {"m.mjs", "application/javascript"},
        {"s.css", "text/css"}, {"d.json", "application/json"},
        {"notes.md", "text/plain"}, {"r.txt", "text/plain"},
        {"f.xml", "application/xml"}, {"doc.pdf", "application/pdf"},
        {"i.png", "image/png"}, {"PHOTO.JPG", "image/jpeg"}, {"p.jpeg", "image/jpeg"},
        {"g.gif", "image/gif"}, {"v.svg", "image/svg+xml"}, {"w.webp", "image/webp"},
        {"favicon.ico", "image/x-icon"}, {"f.woff", "font/woff"}, {"f.woff2", "font/woff2"},
        {"f.ttf", "font/ttf"}, {"f.otf", "font/otf"}, {"v.mp4", "video/mp4"}, {"v.webm", "video/webm"},
        {"archive.tar.gz", "application/octet-stream"}, {"Makefile", "application/octet-stream"},
        {".html", "application/octet-stream"},  // a dot-name has no extension
        {"name.", "application/octet-stream"}, {"x.\xFF", "application/octet-stream"},
        {"dir.html/file", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) EXPECT_EQ(mime_for_path(path), type) << path;
}

TEST(FileServerDecode, QueryDroppedPercentDecodedLossy) {
    // The query is cut at the first question mark, and an incomplete or wrong escape such as %zz
    // stays as written. A byte that is not valid UTF-8 becomes the replacement character, so %FF
    // gives EF BF BD. Encoded dots are decoded but not resolved here; keeping a request inside the
    // root is left to a later step.
    const std::pair<const char*, const char*> cases[] = {
        {"/a%20b.html", "/a b.html"},
        {"/a+b.html", "/a+b.html"},
        {"/page.html?v=3", "/page.html"},
        {"/p?x=%41?y", "/p"},
        {"/%zz", "/%zz"},
        {"/end%4", "/end%4"},
        {"/end%", "/end%"},
        {"/%C3%A9", "/\xC3\xA9"},
        {"/%c3%a9", "/\xC3\xA9"},
        {"/%FF", "/\xEF\xBF\xBD"},
        {"/%2E%2E/x", "/../x"},
    };
    for (const auto& [target, decoded] : cases) EXPECT_EQ(decode_request_target(target), decoded) << target;
}

// ---- over HTTP ----

TEST(FileServerHttp, AnswersEachRequestWithTheResolvedFileOrAStatus) {
    ServedFolder folder;
    Servers servers;
    auto port = start_server(servers.registry, folder.root.string());
    ASSERT_TRUE(port) << port.error();

    struct Case {
        std::string target;
        int status;
        std::string type;  // for 200
        std::string body;  // for 200
    };
    // A folder is answered with its index even without the slash at the end, so /docs gives 200
    // and no redirect. An index that is a link out of the root is refused like a direct link. In
    // the last row the decoded zero byte must not cut the name short, which would serve page.html.
    const Case cases[] = {
        {"/", 200, "text/html", "<h1>home</h1>"},
        {"/index.html", 200, "text/html", "<h1>home</h1>"},
        {"/docs/", 200, "text/html", "docs home"},
        {"/docs", 200, "text/html", "docs home"},
        {"/a%20b.html", 200, "text/html", "space"},
        {"/a+b.html", 200, "text/html", "plus"},
        {"/page.html?v=3", 200, "text/html", "page"},
        {"/docs/../page.html", 200, "text/html", "page"},
        {"//etc/hosts", 200, "application/octet-stream", "inner hosts"},
        {"/PHOTO.JPG", 200, "image/jpeg", "jpeg bytes"},
        {"/notes.md", 200, "text/plain", "# notes"},
        {"/archive.tar.gz", 200, "application/octet-stream", "gz"},
        {"/.env", 200, "application/octet-stream", "SECRET=1"},
        {"/%C3%A9t%C3%A9.txt", 200, "text/plain", "summer"},
        {"/link-in", 200, "text/html", "page"},  // typed by the file the link leads to
        // Escapes: refused when the target exists, not found when it does not.
        {"/../outside.txt", 403, "", ""},
        {"/%2E%2E/outside.txt", 403, "", ""},
        {"/%2e%2e/%2e%2e/", 403, "", ""},
        {"/link-out", 403, "", ""},
        {"/trap/", 403, "", ""},
        {"/trap", 403, "", ""},
        {"/../missing.txt", 404, "", ""},
        {"/%2E%2E/missing.txt", 404, "", ""},
        {"/missing.html", 404, "", ""},
        {"/empty/", 404, "", ""},
        {"/odd/", 404, "", ""},
        {"/pipe", 404, "", ""},
        {"/page.html%00.png", 404, "", ""},
    };
    for (const auto& c : cases) {
        Reply reply = get(*port, c.target);
        ASSERT_EQ(reply.status, c.status) << c.target;
        // No answer, good or bad, carries caching headers, so a browser gets nothing to judge a
        // stored copy by.
        EXPECT_FALSE(reply.has("cache-control") || reply.has("etag") || reply.has("last-modified")) << c.target;
        if (c.status == 200) {
            EXPECT_EQ(reply.header("content-type"), c.type) << c.target;
            EXPECT_EQ(reply.header("access-control-allow-origin"), "corvane://localhost") << c.target;
            EXPECT_EQ(reply.header("content-length"), std::to_string(c.body.size())) << c.target;
            EXPECT_EQ(reply.body, c.body) << c.target;
        } else {
            EXPECT_EQ(reply.header("content-type"), "text/plain; charset=UTF-8") << c.target;
            // The origin header comes with served files alone; a refusal does not open itself to
            // the app's pages.
            EXPECT_FALSE(reply.has("access-control-allow-origin")) << c.target;
            EXPECT_EQ(reply.body, c.status == 403 ? "Forbidden" : "Not Found") << c.target;
        }
    }
}

TEST(FileServerHttp, ServesOnlyRequestsAddressedToItsLoopbackName) {
    ServedFolder folder;
    Servers servers;
    auto port = start_server(servers.registry, folder.root.string());
    ASSERT_TRUE(port) << port.error();
    const uint16_t p = *port;

    // The name may be in any letter case, but the port must be there and match exactly. For port
    // 40000, both 40001 and 400000 are refused; the second would pass if the server merely
    // compared the beginning of the text.
    const std::pair<std::string, int> cases[] = {
        {fmt::format("127.0.0.1:{}", p), 200},
        {fmt::format("localhost:{}", p), 200},
        {fmt::format("LocalHost:{}", p), 200},
        {"127.0.0.1", 403},
        {"localhost", 403},
        {fmt::format("127.0.0.1:{}", p + 1), 403},
        {fmt::format("evil.example:{}", p), 403},
        {fmt::format("evil.localhost:{}", p), 403},
        {fmt::format("127.0.0.1:{}0", p), 403},
        {"", 403},
    };
    for (const auto& [host, status] : cases) {
        Reply reply = request(p, request_text("GET", "/page.html", host));
        EXPECT_EQ(reply.status, status) << "Host: " << host;
        if (status == 403) {
            EXPECT_EQ(reply.body, "Forbidden") << host;
        }
    }
    // HTTP/1.0 without any Host header.
    EXPECT_EQ(request(p, "GET /page.html HTTP/1.0\r\n\r\n").status, 403);
}

TEST(FileServerHttp, EveryMethodIsAnsweredLikeGetAndHeadHasNoBody) {
    ServedFolder folder;
    Servers servers;
    auto port = start_server(servers.registry, folder.root.string());
    ASSERT_TRUE(port) << port.error();
    const std::string host = fmt::format("127.0.0.1:{}", *port);

    for (std::string method : {"POST", "DELETE", "PUT"}) {
        // The declared length is that of "hello". The body plays no part in the answer, yet it has
        // to be sent, as the server may wait for the bytes it was promised.
        Reply reply = request(*port, request_text(method, "/page.html", host, "Content-Length: 5\r\n") + "hello");
        EXPECT_EQ(reply.status, 200) << method;
        EXPECT_EQ(reply.body, "page") << method;
    }

    Reply head = request(*port, request_text("HEAD", "/notes.md", host));
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-type"), "text/plain");
    // The length is that of the file, "# notes" with 7 bytes, although none of them are sent.
    EXPECT_EQ(head.header("content-length"), "7");
    EXPECT_EQ(head.header("access-control-allow-origin"), "corvane://localhost");
    // The reply is read to the end of the connection, so a body sent by mistake would appear here.
    EXPECT_EQ(head.body, "");

    Reply missing = request(*port, request_text("HEAD", "/nothing", host));
    EXPECT_EQ(missing.status, 404);
    // Holds for errors too: the "Not Found" text is left out when the method is HEAD.
    EXPECT_EQ(missing.body, "");
}

TEST(FileServerHttp, LargeFilesComeWholeWithTheirLengthAndRangeIsIgnored) {
    ServedFolder folder;
    Servers servers;
    auto port = start_server(servers.registry, folder.root.string());
    ASSERT_TRUE(port) << port.error();
    const std::string host = fmt::format("127.0.0.1:{}", *port);

    // A range request gets the whole file with status 200, which HTTP allows; a client must not
    // count on partial answers.
    for (std::string extra : {"", "Range: bytes=0-1\r\n", "Range: bytes=100-\r\n"}) {
        Reply reply = request(*port, request_text("GET", "/big.bin", host, extra));
        EXPECT_EQ(reply.status, 200) << extra;
        EXPECT_FALSE(reply.has("content-range")) << extra;
        EXPECT_EQ(reply.header("content-length"), std::to_string(folder.big.size())) << extra;
        // A plain comparison inside EXPECT_TRUE, so that a failure prints the size and not three
        // megabytes of random bytes.
        EXPECT_TRUE(reply.body == folder.big) << extra << " got " << reply.body.size() << " bytes";
    }

    // A file edited between requests is served fresh.
    write_file(folder.root / "page.html", "edited page");
    EXPECT_EQ(get(*port, "/page.html").body, "edited page");
}

TEST(FileServerHttp, AnIdleKeepAliveConnectionDoesNotHoldUpOthers) {
    ServedFolder folder;
    Servers servers;
    auto port = start_server(servers.registry, folder.root.string());
    ASSERT_TRUE(port) << port.error();
    const std::string host = fmt::format("127.0.0.1:{}", *port);

    int kept = connect_to(*port);
    ASSERT_GE(kept, 0);
    // HTTP/1.1 keeps a connection open unless told otherwise, so leaving out Connection: close is
    // what makes it persistent.
    const std::string keep_alive_request = "GET /page.html HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    ASSERT_TRUE(send_all(kept, keep_alive_request));
    // Has to be a framed read: the server does not close, so reading to the end of the connection
    // would wait for nothing.
    EXPECT_EQ(read_reply(kept, true).body, "page");

    // The first connection stays open and idle; another client must still be served.
    EXPECT_EQ(get(*port, "/notes.md").body, "# notes");

    // And the kept connection still answers its next request.
    ASSERT_TRUE(send_all(kept, keep_alive_request));
    // The same socket is used again, which works because the first framed read took the whole
    // answer and left no bytes behind.
    EXPECT_EQ(read_reply(kept, true).body, "page");
    ::close(kept);
}

// ---- commands and the registry ----

struct CommandFixture {
    shell::HeadlessShell shell{{.stdio_driver = false}};
    ManagedState states;
    commands::CommandTable table;

    // The state comes first: the commands find their server registry through `states`, as does the
    // destructor below.
    CommandFixture() {
        manage_state(states);
        register_commands(table);
    }
    ~CommandFixture() {
        auto& registry = states.get<FileServers>();
        // Copies the ports before stopping, as Servers does, because each stop changes the map.
        std::vector<uint16_t> ports;
        for (auto& [port, handle] : registry.servers) ports.push_back(port);
        for (auto port : ports) stop_server(registry, port);
    }
    // Looks a command up by name and runs its handler directly, with no window or message channel
    // between. The name goes into Args too, since the error texts quote it.
    Result<json> call(const std::string& name, json args) {
        const auto* command = table.find(name);
        if (!command) return fail("Command {} not found", name);
        return command->sync(commands::Args(name, std::move(args)), commands::CallContext{"main", AppHandle{&shell, &states}});
    }
};

// True when no connection can be made. A connection that does succeed is closed at once, so the
// probe leaves none open on the server.
bool refused(uint16_t port) {
    int fd = connect_to(port);
    if (fd < 0) return true;
    ::close(fd);
    return false;
}

TEST(FileServerCommands, RefuseWhatCannotBeServedWithTheirTexts) {
    ServedFolder folder;
    CommandFixture f;
    const std::string missing = (folder.base / "gone").string();
    const std::string file = (folder.base / "outside.txt").string();
    struct Case {
        std::string command;
        json args;
        std::string error;
    };
    // A path that does not exist gets the same text as one that hangs. Ports are checked against
    // the 16-bit range, whose end is 65535: 70000 is refused, where a plain conversion would wrap
    // it to 4464 and stop some other server.
    const Case cases[] = {
        {"start_server", {{"path", missing}},
         "Workspace path did not respond within 3 s (likely a stuck network mount): " + missing},
        {"start_server", {{"path", file}}, "Path is not a directory: " + file},
        {"start_server", json::object(), "command start_server missing required key path"},
        {"start_server", {{"path", 5}}, "invalid args `path` for command `start_server`: invalid type: integer `5`, expected a string"},
        {"stop_server", {{"port", "80"}}, "invalid args `port` for command `stop_server`: invalid type: string \"80\", expected u16"},
        {"stop_server", {{"port", 70000}}, "invalid args `port` for command `stop_server`: invalid value: integer `70000`, expected u16"},
        {"write_temp_html", json::object(), "command write_temp_html missing required key content"},
    };
    for (const auto& c : cases) {
        auto result = f.call(c.command, c.args);
        // Asserted, because error() may be read only from a failed result.
        ASSERT_FALSE(result) << c.command << " " << c.args.dump();
        EXPECT_EQ(result.error(), c.error);
    }
    // A refused start must leave no entry behind, or a later stop would find a server that never
    // ran.
    EXPECT_TRUE(f.states.get<FileServers>().servers.empty());
}

TEST(FileServerCommands, EachStartIsItsOwnServerUntilStopped) {
    ServedFolder folder;
    CommandFixture f;
    auto first = f.call("start_server", {{"path", folder.root.string()}});
    auto second = f.call("start_server", {{"path", folder.root.string()}});
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(first->is_number_unsigned() && second->is_number_unsigned());
    const uint16_t a = first->get<uint16_t>(), b = second->get<uint16_t>();
    // Starting the same folder twice does not share a server, so stopping one leaves the other
    // running.
    EXPECT_NE(a, b);
    EXPECT_EQ(f.states.get<FileServers>().servers.size(), 2u);
    EXPECT_EQ(get(a, "/page.html").status, 200);
    EXPECT_EQ(get(b, "/page.html").status, 200);

    // An idle keep-alive connection must not keep a stopped server alive.
    int idle = connect_to(a);
    ASSERT_GE(idle, 0);
    ASSERT_TRUE(send_all(idle, fmt::format("GET /page.html HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", a)));
    // Reading the full answer makes sure that the connection is idle between requests when the
    // stop comes, not still busy with one.
    EXPECT_EQ(read_reply(idle, true).body, "page");

    auto stopped = f.call("stop_server", {{"port", a}});
    ASSERT_TRUE(stopped);
    EXPECT_EQ(*stopped, json(nullptr));
    // The entry is already gone when the command returns, while the socket may close a little
    // later; that is why the port is polled below and the registry is not.
    EXPECT_EQ(f.states.get<FileServers>().servers.count(a), 0u);
    // The port and the open connection are let go without another request having to arrive.
    auto deadline = std::chrono::steady_clock::now() + 3s;
    while (!refused(a) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    // The loop also ends when its three seconds are over, so the port is tried once more to tell
    // the two outcomes apart.
    EXPECT_TRUE(refused(a));
    char byte;
    // recv gives 0 only for an orderly close by the other side; a timeout or a reset would give -1
    // and fail.
    EXPECT_EQ(::recv(idle, &byte, 1, 0), 0) << "the server should have closed the idle connection";
    ::close(idle);
    EXPECT_EQ(get(b, "/page.html").body, "page");

    // Stopping a port that is not (or no longer) recorded is a no-op.
    for (int port : {int(a), 1}) {
        // Tries the port that was just stopped and one that was never started; both succeed with
        // null, so a caller may stop twice without harm.
        auto again = f.call("stop_server", {{"port", port}});
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(*again, json(nullptr));
    }
    // The server on the second port is the one left; the stops that found nothing did not touch
    // it.
    EXPECT_EQ(f.states.get<FileServers>().servers.size(), 1u);
}

TEST(FileServerCommands, TempHtmlGoesToAPrivateFolder) {
    CommandFixture f;
    auto written = f.call("write_temp_html", {{"content", "<p>first</p>"}});
    ASSERT_TRUE(written) << written.error();
    const fs::path path = written->get<std::string>();
    EXPECT_EQ(path.filename(), "corvane_print.html");
    EXPECT_NE(path.parent_path(), fs::temp_directory_path());
    struct stat dir {};
    ASSERT_EQ(::stat(path.parent_path().c_str(), &dir), 0);
    // The mask drops the file type bits, leaving the permissions: 0700 lets the owner in and
    // nobody else.
    EXPECT_EQ(dir.st_mode & 0777, 0700u);
    EXPECT_EQ(dir.st_uid, ::geteuid());

    auto again = f.call("write_temp_html", {{"content", "<p>second</p>"}});
    ASSERT_TRUE(again) << again.error();
    // The same path is used for each call, so a second write replaces the first page; a caller
    // must be done with one before writing the next.
    EXPECT_EQ(*again, *written);
    std::ifstream in(path);
    // Reads the whole file back, so text appended to the first page, or left over from it, would
    // fail the comparison.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "<p>second</p>");
}

}  // namespace
}  // namespace corvane::file_server
