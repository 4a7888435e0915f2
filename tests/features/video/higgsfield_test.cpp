/*
 * Takes clip generation through an agent from prompt to saved file without leaving the machine: a
 * fake `claude` on PATH answers with text chosen by the test, and an HTTP server on a thread of
 * this process serves the clip which that text links to. Two table tests first fix how a URL is
 * picked from an answer and how the prompt is worded. The remaining tests set the agent's mode or
 * answer in the environment, start a generation, and compare the result with the workspace, the
 * progress lines, the agent's log and the server's request count. The environment has to be set
 * before the call, because the agent inherits it when it starts.
 */
#include "features/video/higgsfield.h"

#include "features/video/render_commands.h"
#include "platform/commands/command_table.h"
#include "platform/shell/headless_shell.h"
#include "tests/features/video/video_fixture.h"
#include "tests/support/requires.h"
#include "tests/support/source_dir.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

namespace corvane::video::higgsfield_test {
namespace {

namespace fs = std::filesystem;
using corvane::testing::read_file;
using corvane::testing::ScopedEnv;
using corvane::testing::TempDir;
using corvane::testing::write_file;

// A link holding ".mp4" beats a later https page, even if the link itself is plain http. With no
// such link the last https address is taken, and a plain http page is never enough.
TEST(HfExtractUrl, PrefersTheLastMp4ThenTheLastHttps) {
    using O = std::optional<std::string>;
    const std::pair<std::string, O> cases[] = {
        {"Here it is: https://cdn.example/v/abc.mp4", "https://cdn.example/v/abc.mp4"},
        {"Done `https://cdn.example/v/abc.mp4`,", "https://cdn.example/v/abc.mp4"},
        {"(\"<'https://cdn.example/a.mp4'>\")", "https://cdn.example/a.mp4"},
        {"file http://cdn.example/a.mp4?sig=1 see https://higgsfield.ai/page", "http://cdn.example/a.mp4?sig=1"},
        {"https://x/1.mp4 and then https://x/2.mp4", "https://x/2.mp4"},
        {"only http://example.com/page here", std::nullopt},
        {"a page https://example.com/a then https://example.com/b", "https://example.com/b"},
        {"no link at all", std::nullopt},
        {"", std::nullopt},
        // Any Unicode white space separates: an ideographic space and a no-break space.
        {"URL:\xE3\x80\x80https://x/c.mp4\xC2\xA0" "done", "https://x/c.mp4"},
        {"https://x/d.mp4\n\n", "https://x/d.mp4"},
        {"HTTPS://X/E.MP4", std::nullopt},
        {"httpx://weird.mp4", "httpx://weird.mp4"},
    };
    for (const auto& [answer, url] : cases) EXPECT_EQ(hf_extract_url(answer), url) << answer;
}

// This piece ends in a newline and kSteps does not. The prompt is compared byte for byte, so any
// change of wording has to be made here and in the code together.
const std::string kOpening = "You have the Higgsfield MCP tools available. Generate ONE video and return its URL.\n";
const std::string kSteps =
    "Steps: (1) call generate_video — image-to-video if a reference image is given, else text-to-video — with the "
    "description. (2) It returns a generation/job id; poll get_generation_status (about every 10s) until the status "
    "is completed/succeeded. (3) Then output ONLY the final hosted MP4 URL on a single line — no other text, no "
    "markdown, no explanation.";

TEST(HiggsfieldPrompt, FourPiecesByteForByte) {
    struct Case {
        std::string prompt;
        std::optional<std::string> reference;
        std::string expected;
    };
    // The description is trimmed at both ends, but the reference path keeps its spaces, since they
    // may belong to the file name. An empty reference counts as absent, and a blank description
    // still leaves its line in place.
    const Case cases[] = {
        {"  a cat on a skateboard \n", std::nullopt, kOpening + "Description: a cat on a skateboard\n" + kSteps},
        {"a cat", "", kOpening + "Description: a cat\n" + kSteps},
        {"a cat", " /w/ref image.png ",
         kOpening + "Description: a cat\nUse this local image as the input image (image-to-video):  /w/ref image.png \n" +
             kSteps},
        {" \t ", std::nullopt, kOpening + "Description: \n" + kSteps},
    };
    // The agent's name and the folder "/w" are part of the request but leave no trace in the
    // prompt.
    for (const auto& c : cases)
        EXPECT_EQ(higgsfield_prompt({"claude", c.prompt, c.reference, "/w"}), c.expected) << c.prompt;
}

// A loopback HTTP server that answers GET by path: a body with its status and type, 404 for
// anything else. It counts the requests it got.
class ClipServer {
public:
    struct Reply {
        int status;
        std::string type;
        std::string body;
    };
    // The listener is bound and listening before the thread starts, so url() can be used as soon
    // as the constructor returns: an early connection waits in the queue until serve accepts it.
    explicit ClipServer(std::map<std::string, Reply> replies) : replies_(std::move(replies)) {
        // Close-on-exec keeps this socket out of the agent and curl processes that the tests
        // start.
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port stays 0, which lets the kernel pick a free one; getsockname below reads it
        // back. Parallel test runs therefore don't fight over a fixed port.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(listener_, 16) != 0)
            throw std::runtime_error("listen failed");
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ClipServer() {
        // The flag is set first, so that serve ends its loop if it is busy with a request at this
        // moment. If it is blocked in accept, shutdown wakes it with an error; closing the
        // descriptor alone would not do that on Linux.
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        // The thread uses the members of this object, so it has to end before they are destroyed.
        thread_.join();
    }
    // The path is appended as it stands and must start with "/", like the keys of the reply map.
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int requests() const { return requests_; }

private:
    // Connections are handled one after another, one request each. A failed accept ends the
    // thread, which is also how the destructor gets it to stop.
    void serve() {
        while (!stopping_) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::string request;
            char buffer[4096];
            // Headers can arrive in several reads, so reading goes on up to the blank line that
            // ends them. A GET has no body to wait for after that.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            // The count goes up before the reply is sent, so a client that has its answer is
            // already counted.
            ++requests_;
            std::string path;
            // The path lies between the first two spaces. In "GET /clip.mp4 HTTP/1.1" they are at
            // 3 and 13, so 9 characters are taken from position 4.
            if (auto space = request.find(' '); space != std::string::npos)
                path = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
            auto it = replies_.find(path);
            Reply reply = it != replies_.end() ? it->second : Reply{404, "text/plain", "not found"};
            // Content-Length lets curl tell a complete body from a broken transfer, and it is what
            // makes the empty clip a valid reply of zero bytes.
            std::string head = "HTTP/1.1 " + std::to_string(reply.status) + (reply.status == 200 ? " OK" : " Not Found") +
                               "\r\nContent-Type: " + reply.type + "\r\nContent-Length: " +
                               std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n";
            std::string all = head + reply.body;
            // A send may take just part of a 70 KB body, so the loop goes on from what was
            // accepted.
            for (std::size_t sent = 0; sent < all.size();) {
                // MSG_NOSIGNAL turns a client that hung up into an error return; without it
                // SIGPIPE would end the whole test process.
                ssize_t n = ::send(fd, all.data() + sent, all.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::close(fd);
        }
    }
    // The map is not changed once the thread runs, so serve reads it without a lock.
    std::map<std::string, Reply> replies_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    // This flag and the counter below are shared between the test's thread and the server's, hence
    // the atomics.
    std::atomic<bool> stopping_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

std::string clip_bytes() {
    // The length 12 is needed because the text begins with zero bytes and would otherwise be taken
    // as empty. The literal is split after \x18 because the "f" that follows is a hex digit and
    // would be read as part of the escape.
    std::string bytes("\x00\x00\x00\x18" "ftypmp42", 12);
    // The factor is odd, so the low byte runs through all 256 values, starting 0, 239, 222. Zero
    // bytes, CR and LF are among them, so a download that treated the data as text would show up
    // in the comparison.
    for (int i = 0; i < 70000; ++i) bytes.push_back(static_cast<char>((i * 7919) & 0xff));
    return bytes;
}

// The fake `claude` of the agent kit on PATH, answering what the test says, with its log.
struct Higgsfield : ::testing::Test {
    TempDir workspace{"vtx-hf-ws"};
    // The log has a folder of its own, so that clips() finds nothing in the workspace but what a
    // generation or a test put there.
    TempDir log{"vtx-hf-log"};
    ScopedEnv env;
    shell::HeadlessShell shell{{.stdio_driver = false}};
    commands::CommandTable table;
    // Three paths have a reply; any other, such as "/gone.mp4", gets the 404.
    ClipServer server{{{"/clip.mp4", {200, "video/mp4", clip_bytes()}},
                       {"/preview.mp4.html", {200, "text/html", "<html><body>a player page</body></html>"}},
                       {"/empty.mp4", {200, "video/mp4", ""}}}};

    void SetUp() override {
        CORVANE_NEEDS("curl");
        register_render_commands(table);
        // The command is later called in the name of the window "main", so that window is created
        // first.
        ASSERT_TRUE(shell.create_window({.label = "main", .focus = true}));
        // The fake agents come first on PATH and so hide a real `claude`, while the system folders
        // behind them still supply curl.
        env.set("PATH", (corvane::testing::source_dir() / "tests/support/fake-agents").string() + ":/usr/bin:/bin");
        env.set("FAKE_AGENT_LOG", (log / "agent.jsonl").string());
        // The default for each test is an agent that answers; the failure and cancel tests replace
        // it.
        env.set("FAKE_AGENT_MODE", "say");
    }

    void answer_with(const std::string& text) { env.set("FAKE_AGENT_ANSWER", text); }

    // The prompt is padded with spaces on purpose, so that the agent's log can show it arriving
    // trimmed.
    json request(const std::string& cli = "claude") const {
        return {{"cli", cli}, {"prompt", " a red balloon over the sea "}, {"cwd", workspace.path().string()}};
    }

    // Going through the command table covers the argument names "jobId" and "req" too. The call
    // blocks until the generation ends, so files and events can be read right after it.
    Result<ordered_json> call(const json& req, std::uint64_t job = 90) {
        const auto* command = table.find("higgsfield_generate");
        EXPECT_NE(command, nullptr);
        return command->sync(commands::Args("higgsfield_generate", {{"jobId", job}, {"req", req}}),
                             commands::CallContext{"main", AppHandle{&shell, nullptr}});
    }

    // The log holds one JSON object per line. No log file means that no agent ran, which gives an
    // empty list rather than an error.
    std::vector<json> agent_runs() {
        std::vector<json> runs;
        std::error_code ec;
        if (!fs::exists(log / "agent.jsonl", ec)) return runs;
        for (const auto& line : corvane::testing::lines_of(read_file(log / "agent.jsonl")))
            if (!line.empty()) runs.push_back(json::parse(line));
        return runs;
    }

    // Events of other jobs are filtered out by id, and the rest keep the order in which the shell
    // logged them.
    std::vector<std::string> progress_lines(std::uint64_t job) {
        std::vector<std::string> lines;
        for (const auto& event : shell.event_log())
            if (event.name == "video-edit:progress" && event.payload["jobId"] == job)
                lines.push_back(event.payload["line"].get<std::string>());
        return lines;
    }

    // The paths are gathered before they are returned, so a caller can delete them without
    // changing a folder that is still being listed. Their order is unspecified.
    std::vector<fs::path> clips() {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(workspace.path())) found.push_back(entry.path());
        return found;
    }
};

TEST_F(Higgsfield, TheAgentsUrlIsDownloadedByteForByteIntoTheWorkspace) {
    answer_with("`" + server.url("/clip.mp4") + "`,");
    auto answer = call(request());
    ASSERT_TRUE(answer) << answer.error();
    const fs::path clip = answer->get<std::string>();
    EXPECT_EQ(clip.parent_path(), workspace.path());
    // The number in the name is not known beforehand, so its form is checked and not its value.
    EXPECT_TRUE(std::regex_match(clip.filename().string(), std::regex(R"(higgsfield-[0-9]+\.mp4)"))) << clip;
    EXPECT_EQ(read_file(clip), clip_bytes());

    auto runs = agent_runs();
    ASSERT_EQ(runs.size(), 1u);
    const std::string prompt = kOpening + "Description: a red balloon over the sea\n" + kSteps;
    // The prompt travels as one argument, the last, with its newlines inside.
    EXPECT_EQ(runs[0]["argv"],
              json::array({"--print", "--output-format", "text", "--allowedTools=mcp__higgsfield__*", prompt}));
    EXPECT_EQ(runs[0]["prompt"], prompt);
    // A process sees its working directory with links resolved, while the temporary path may lead
    // through one; canonical makes the two comparable.
    EXPECT_EQ(runs[0]["cwd"], fs::canonical(workspace.path()).string());
    EXPECT_EQ(progress_lines(90), (std::vector<std::string>{
                                      "Generating with Higgsfield (cloud — this can take a few minutes)…",
                                      "Downloading the clip…"}));
}

TEST_F(Higgsfield, TheDownloadIsJudgedByCurlAndBySizeOnly) {
    struct Case {
        std::string answer;
        std::string error;  // empty: success
        std::string body;
    };
    const std::string html_url = server.url("/preview.mp4.html");
    // The HTML page passes because neither its type nor its content is looked at. The missing file
    // fails in curl, whose code 22 stands for an HTTP error status, and the empty one transfers
    // well but is refused for its size.
    const Case cases[] = {
        {html_url, "", "<html><body>a player page</body></html>"},
        {server.url("/gone.mp4"), "download failed (curl 22). URL: " + server.url("/gone.mp4"), ""},
        {server.url("/empty.mp4"), "downloaded file is empty", ""},
    };
    for (const auto& c : cases) {
        // The previous round's clip is removed, so each case starts with an empty workspace.
        for (const auto& file : clips()) fs::remove(file);
        answer_with(c.answer + "\n");
        auto answer = call(request());
        if (c.error.empty()) {
            ASSERT_TRUE(answer) << c.answer << ": " << answer.error();
            EXPECT_EQ(read_file(answer->get<std::string>()), c.body);
        } else {
            ASSERT_FALSE(answer) << c.answer;
            EXPECT_EQ(answer.error(), c.error);
        }
    }
}

TEST_F(Higgsfield, AnAnswerWithoutAUsableUrlNeverReachesCurl) {
    // The 1500 filler characters push the answer beyond the 1200 that the error may quote.
    std::string chatter(1500, 'x');
    chatter += "\nI made it: http://example.com/page  \n";
    answer_with(chatter);
    auto answer = call(request());
    ASSERT_FALSE(answer);
    // The tail is cut first and trimmed second. The last 1200 characters end in two spaces and a
    // newline, so 1197 remain; trimming first would have left 1200.
    const std::string answer_tail = tail_chars(chatter, 1200);
    EXPECT_EQ(answer.error(), "No video URL was returned.\n\n" + std::string(answer_tail.substr(0, answer_tail.size() - 3)));
    EXPECT_EQ(server.requests(), 0);
    EXPECT_TRUE(clips().empty());
    EXPECT_EQ(progress_lines(90).size(), 1u);  // no "Downloading the clip…"
}

TEST_F(Higgsfield, ChecksComeInOrderBeforeTheAgentStarts) {
    fs::path a_file = workspace / "notes.txt";
    write_file(a_file, "x");
    struct Case {
        std::string cli;
        std::string cwd;
        bool claude_installed;
        std::string error;
    };
    // The rows break several conditions at once to show which check speaks first: the agent's
    // name, then its installation, then the folder. The name must match exactly, so "Claude" is
    // refused, and a plain file or an empty path is no folder.
    const Case cases[] = {
        {"codex", "/nonexistent", false,
         "Higgsfield generation currently runs via Claude Code — connect it in Settings → AI."},
        {"Claude", workspace.path().string(), true,
         "Higgsfield generation currently runs via Claude Code — connect it in Settings → AI."},
        {"claude", "/nonexistent", false, "claude not found — install it and connect Higgsfield (Settings → AI)."},
        {"claude", "/nonexistent", true, "open a workspace folder first"},
        {"claude", a_file.string(), true, "open a workspace folder first"},
        {"claude", "", true, "open a workspace folder first"},
    };
    for (const auto& c : cases) {
        // An empty list takes no program away, so `claude` is still found in that case.
        Tools tools = fixture::tools_without(c.claude_installed ? std::vector<std::string>{} : std::vector<std::string>{"claude"});
        auto sink = std::make_shared<fixture::RecordingSink>();
        auto result = run_higgsfield_gen({c.cli, "a cat", std::nullopt, c.cwd}, nullptr, 1, sink, tools);
        ASSERT_FALSE(result) << c.cli << " " << c.cwd;
        EXPECT_EQ(result.error(), c.error);
        // A refused request sends no progress, so a user never sees a generation announced that
        // did not start.
        EXPECT_TRUE(sink->lines().empty());
    }
    EXPECT_TRUE(agent_runs().empty());
    // Through the command: the same text for another agent.
    auto codex = call(request("codex"));
    ASSERT_FALSE(codex);
    EXPECT_EQ(codex.error(), "Higgsfield generation currently runs via Claude Code — connect it in Settings → AI.");
}

TEST_F(Higgsfield, AgentFailuresAndItsDiagnostics) {
    struct Case {
        std::string mode;
        std::string error;
        std::string progress;
    };
    // A process ended by a signal has no exit code, and -1 is reported in its place. An empty
    // progress field means that no line is looked for.
    const Case cases[] = {
        {"fail", "claude exited 3", "boom: something broke"},
        {"signal", "claude exited -1", ""},
    };
    for (const auto& c : cases) {
        env.set("FAKE_AGENT_MODE", c.mode);
        auto sink = std::make_shared<fixture::RecordingSink>();
        auto result =
            run_higgsfield_gen({"claude", "a cat", std::nullopt, workspace.path().string()}, nullptr, 5, sink);
        ASSERT_FALSE(result) << c.mode;
        EXPECT_EQ(result.error(), c.error);
        auto lines = sink->lines();
        if (!c.progress.empty()) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), c.progress), lines.end()) << c.mode;
        }
    }
    EXPECT_EQ(server.requests(), 0);
}

TEST_F(Higgsfield, CancelAndTheTimeLimitEndTheAgent) {
    env.set("FAKE_AGENT_MODE", "silence");
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto sink = std::make_shared<fixture::RecordingSink>();
    // The call blocks until the agent ends, so it runs on a second thread while this one sets the
    // flag.
    auto job = std::async(std::launch::async, [&] {
        return run_higgsfield_gen({"claude", "a cat", std::nullopt, workspace.path().string()}, flag, 6, sink);
    });
    // Waiting for the agent's own line makes sure the cancel meets a running process and not one
    // still being started.
    ASSERT_TRUE(fixture::eventually([&] {
        auto lines = sink->lines();
        return std::find(lines.begin(), lines.end(), "started") != lines.end();
    }));
    flag->store(true);
    ASSERT_EQ(job.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto result = job.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "cancelled");
    // The agent and the child it started are gone.
    auto runs = agent_runs();
    // The log has two entries by now: the agent's with its own "pid", and a second with the
    // "grandchild" it started. Both must be gone, since ending the agent alone would leave the
    // other running.
    ASSERT_EQ(runs.size(), 2u);
    for (const char* key : {"pid", "grandchild"}) {
        pid_t pid = (key == std::string("pid") ? runs[0]["pid"] : runs[1]["grandchild"]).get<pid_t>();
        EXPECT_TRUE(fixture::eventually([&] { return fixture::process_gone(pid); })) << key;
    }

    HiggsfieldLimits limits;
    // The agent is still in its silent mode and this run has no cancel flag, so the one-second
    // limit is what ends it. The limit is also the number quoted in the message.
    limits.agent_limit = std::chrono::seconds(1);
    auto late = run_higgsfield_gen({"claude", "a cat", std::nullopt, workspace.path().string()}, nullptr, 7, sink,
                                   system_tools(), limits);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), "Higgsfield generation timed out after 1s");
}

}  // namespace
}  // namespace corvane::video::higgsfield_test
