#include "platform/commands/dispatcher.h"

#include "platform/shell/headless_shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

namespace corvane::commands {
namespace {

using namespace std::chrono_literals;

struct Fixture {
    shell::HeadlessShell shell{{.stdio_driver = false}};
    ManagedState states;
    Runtime runtime{2, 2};
    std::shared_ptr<CommandTable> table = std::make_shared<CommandTable>();
    std::unique_ptr<Dispatcher> dispatcher;

    void start() { dispatcher = std::make_unique<Dispatcher>(table, AppHandle{&shell, &states}, runtime); }

    // Dispatches one call and waits for its single answer.
    Result<json> call(const std::string& name, json args) {
        std::promise<Result<json>> answer;
        auto future = answer.get_future();
        auto promise = std::make_shared<std::promise<Result<json>>>(std::move(answer));
        dispatcher->handle({"main", name, std::move(args)}, [promise](Result<json> r) { promise->set_value(std::move(r)); });
        if (future.wait_for(5s) != std::future_status::ready) return fail("no answer");
        return future.get();
    }
};

TEST(Dispatcher, BindsArgumentsWithTheSharedRules) {
    Fixture f;
    f.table->sync("probe", [](const Args& args, const CallContext&) -> Result<json> {
        bool v = TRY(args.get<bool>("v"));
        auto count = TRY(args.get<uint32_t>("count"));
        auto name = TRY(args.opt<std::string>("name"));
        return json{{"v", v}, {"count", count}, {"name", name ? json(*name) : json(nullptr)}};
    });
    f.start();

    struct Case {
        const char* args;
        const char* expected;  // the answer's JSON, or the error text
        bool ok;
    };
    const Case cases[] = {
        {R"({})", "command probe missing required key v", false},
        {R"(null)", "command probe missing required key v", false},
        {R"({"v":"yes"})", "invalid args `v` for command `probe`: invalid type: string \"yes\", expected a boolean", false},
        {R"({"v":null})", "invalid args `v` for command `probe`: invalid type: null, expected a boolean", false},
        // Parameters bind in declared order: the first failure is the one answered.
        {R"({"v":true})", "command probe missing required key count", false},
        {R"({"count":"x"})", "command probe missing required key v", false},
        {R"({"v":true,"count":-1})", "invalid args `count` for command `probe`: invalid value: integer `-1`, expected u32", false},
        {R"({"v":true,"count":4294967296})", "invalid args `count` for command `probe`: invalid value: integer `4294967296`, expected u32", false},
        {R"({"v":true,"count":1.5})", "invalid args `count` for command `probe`: invalid type: floating point `1.5`, expected u32", false},
        {R"({"v":true,"count":2,"name":7})", "invalid args `name` for command `probe`: invalid type: integer `7`, expected a string", false},
        {R"({"v":true,"count":2,"name":null})", R"({"count":2,"name":null,"v":true})", true},
        {R"({"v":false,"count":2,"name":"n","extra":[1,2]})", R"({"count":2,"name":"n","v":false})", true},
    };
    for (const auto& c : cases) {
        auto result = f.call("probe", json::parse(c.args));
        if (c.ok) {
            ASSERT_TRUE(result) << c.args << ": " << result.error();
            EXPECT_EQ(*result, json::parse(c.expected)) << c.args;
        } else {
            ASSERT_FALSE(result) << c.args;
            EXPECT_EQ(result.error(), c.expected) << c.args;
        }
    }
}

TEST(Dispatcher, NamesMatchExactly) {
    Fixture f;
    f.table->sync("host_os", [](const Args&, const CallContext&) -> Result<json> { return json("linux"); });
    f.start();
    EXPECT_EQ(*f.call("host_os", json::object()), json("linux"));
    for (const char* name : {"Host_os", "host_os ", " host_os", "host", "host_os_"}) {
        auto result = f.call(name, json::object());
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error(), fmt::format("Command {} not found", name));
        EXPECT_FALSE(f.dispatcher->dispatch({"main", name, json::object()}, [](Result<json>) { FAIL() << "answered"; }));
    }
}

TEST(Dispatcher, SyncCommandsAnswerInCallOrderOnOneThread) {
    Fixture f;
    std::mutex m;
    std::set<std::thread::id> threads;
    f.table->sync("wait", [&](const Args& args, const CallContext&) -> Result<json> {
        std::this_thread::sleep_for(std::chrono::milliseconds(TRY(args.get<int>("ms"))));
        std::lock_guard lock(m);
        threads.insert(std::this_thread::get_id());
        return args.raw()["tag"];
    });
    f.start();

    std::mutex order_mutex;
    std::vector<std::string> order;
    std::promise<void> done;
    auto remaining = std::make_shared<std::atomic<int>>(3);
    auto record = [&](Result<json> r) {
        {
            std::lock_guard lock(order_mutex);
            order.push_back(r->get<std::string>());
        }
        if (--*remaining == 0) done.set_value();
    };
    f.dispatcher->handle({"main", "wait", {{"ms", 80}, {"tag", "slow"}}}, record);
    f.dispatcher->handle({"main", "wait", {{"ms", 0}, {"tag", "fast"}}}, record);
    f.dispatcher->handle({"main", "wait", {{"ms", 10}, {"tag", "last"}}}, record);
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<std::string>{"slow", "fast", "last"}));
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(Dispatcher, AsyncCommandsAnswerInCompletionOrder) {
    Fixture f;
    f.table->blocking("wait", [](const Args& args, const CallContext&) -> Result<json> {
        std::this_thread::sleep_for(std::chrono::milliseconds(TRY(args.get<int>("ms"))));
        return args.raw()["tag"];
    });
    f.start();

    std::mutex order_mutex;
    std::vector<std::string> order;
    std::promise<void> done;
    auto remaining = std::make_shared<std::atomic<int>>(2);
    auto record = [&](Result<json> r) {
        {
            std::lock_guard lock(order_mutex);
            order.push_back(r->get<std::string>());
        }
        if (--*remaining == 0) done.set_value();
    };
    f.dispatcher->handle({"main", "wait", {{"ms", 300}, {"tag", "slow"}}}, record);
    f.dispatcher->handle({"main", "wait", {{"ms", 0}, {"tag", "fast"}}}, record);
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<std::string>{"fast", "slow"}));
}

TEST(Dispatcher, EveryCallIsAnsweredExactlyOnce) {
    Fixture f;
    f.table->async("twice", [](const Args&, const CallContext&, Answer answer) {
        answer(json(1));
        answer(json(2));
    });
    f.table->blocking("throws", [](const Args&, const CallContext&) -> Result<json> {
        throw std::runtime_error("disk on fire");
    });
    f.table->sync("sync_throws", [](const Args&, const CallContext&) -> Result<json> {
        throw std::runtime_error("bad state");
    });
    f.start();

    std::atomic<int> answers{0};
    std::promise<json> first;
    f.dispatcher->handle({"main", "twice", json::object()}, [&](Result<json> r) {
        if (answers++ == 0) first.set_value(*r);
    });
    auto value = first.get_future();
    ASSERT_EQ(value.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(value.get(), json(1));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(answers.load(), 1);

    auto thrown = f.call("throws", json::object());
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error(), "throws: disk on fire");
    auto sync_thrown = f.call("sync_throws", json::object());
    ASSERT_FALSE(sync_thrown);
    EXPECT_EQ(sync_thrown.error(), "sync_throws: bad state");
}

TEST(Dispatcher, HandlersSeeTheCallingWindowAndManagedState) {
    Fixture f;
    struct Counter {
        int value = 41;
    };
    f.states.manage(std::make_shared<Counter>());
    f.table->sync("whoami", [](const Args&, const CallContext& ctx) -> Result<json> {
        return json{{"window", ctx.window}, {"counter", ++ctx.state<Counter>().value}};
    });
    f.start();
    std::promise<json> got;
    f.dispatcher->handle({"main-2", "whoami", json::object()}, [&](Result<json> r) { got.set_value(*r); });
    EXPECT_EQ(got.get_future().get(), (json{{"window", "main-2"}, {"counter", 42}}));
}

TEST(CommandTable, ReportsModes) {
    CommandTable table;
    table.sync("a", nullptr);
    table.async("b", nullptr);
    table.blocking("c", nullptr);
    auto modes = table.modes();
    EXPECT_EQ(modes.at("a"), Mode::sync);
    EXPECT_EQ(modes.at("b"), Mode::async);
    EXPECT_EQ(modes.at("c"), Mode::async);
    EXPECT_EQ(table.find("d"), nullptr);
}

}  // namespace
}  // namespace corvane::commands
