#include "features/browser/library.h"

#include "features/browser/bookmark_io.h"
#include "features/browser/browser_data.h"
#include "features/browser/session.h"
#include "features/browser/trace_sessions.h"

namespace corvane::browser {
namespace {

using commands::Args;
using commands::CallContext;

template <class T>
ordered_json list_json(const std::vector<T>& items) {
    ordered_json out = ordered_json::array();
    for (const auto& item : items) out.push_back(write_record(item));
    return out;
}

ordered_json done() { return ordered_json(nullptr); }

}  // namespace

void register_library_commands(commands::CommandTable& table) {
    // Every body reads or writes files: all of them run on the blocking pool.
    table.blocking("browser_trace_sessions", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto key = TRY(args.get<std::string>("wsKey"));
        return list_json(list_trace_sessions(key));
    });
    table.blocking("browser_trace_brief", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto key = TRY(args.get<std::string>("wsKey"));
        auto start = TRY(args.get<std::int64_t>("start"));
        auto substitute = TRY(args.opt<std::string>("substitute"));
        return ordered_json(TRY(trace_brief(key, start, substitute)));
    });
    table.blocking("browser_trace_rename", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto key = TRY(args.get<std::string>("wsKey"));
        auto start = TRY(args.get<std::int64_t>("start"));
        auto title = TRY(args.get<std::string>("title"));
        TRY(rename_trace_session(key, start, title));
        return done();
    });
    table.blocking("browser_trace_forget", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto key = TRY(args.get<std::string>("wsKey"));
        auto start = TRY(args.get<std::int64_t>("start"));
        auto end = TRY(args.get<std::int64_t>("end"));
        return ordered_json(TRY(forget_trace_session(key, start, end)));
    });

    table.blocking("browser_bookmarks_list", [](const Args&, const CallContext&) -> Result<ordered_json> {
        return list_json(load_bookmarks());
    });
    table.blocking("browser_bookmark_add", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto url = TRY(args.get<std::string>("url"));
        auto title = TRY(args.get<std::string>("title"));
        bookmark_add(url, title);
        return done();
    });
    table.blocking("browser_bookmark_remove", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        bookmark_remove(TRY(args.get<std::string>("url")));
        return done();
    });
    table.blocking("browser_bookmark_set_folder", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto url = TRY(args.get<std::string>("url"));
        auto folder = TRY(args.opt<std::string>("folder"));
        bookmark_set_folder(url, folder);
        return done();
    });
    table.blocking("browser_bookmarks_save", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        store_bookmarks(TRY(args.get<std::vector<Bookmark>>("items")));
        return done();
    });
    table.blocking("browser_history_add", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        auto url = TRY(args.get<std::string>("url"));
        auto title = TRY(args.get<std::string>("title"));
        record_history(url, title);
        return done();
    });
    table.blocking("browser_history_list", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        return list_json(history_newest_first(TRY(args.get<std::uint64_t>("limit"))));
    });
    table.blocking("browser_history_clear", [](const Args&, const CallContext&) -> Result<ordered_json> {
        store_history({});
        return done();
    });
    table.blocking("browser_home_get", [](const Args&, const CallContext&) -> Result<ordered_json> {
        return ordered_json(home_page());
    });
    table.blocking("browser_home_set", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        set_home_page(TRY(args.get<std::string>("url")));
        return done();
    });

    table.blocking("browser_bookmarks_export", [](const Args& args, const CallContext&) -> Result<ordered_json> {
        TRY(export_bookmarks(TRY(args.get<std::string>("path"))));
        return done();
    });
    table.blocking("browser_bookmarks_import_chrome", [](const Args&, const CallContext&) -> Result<ordered_json> {
        return ordered_json(TRY(import_chrome_bookmarks()));
    });
}

void install_history_recorder() {
    set_record_history([](const AppHandle&, const std::string& url, const std::string& title, bool new_address) {
        if (new_address)
            record_history(url, title);
        else
            retitle_history(url, title);
    });
}

}  // namespace corvane::browser
