#pragma once
// What the browser panel keeps of the person's browsing: the trace's runs with their recipes and
// agent briefs, bookmarks (with import and export), history and the home page.
//
// Commands (all asynchronous):
//   browser_trace_sessions {wsKey}                      → [Session], newest first
//   browser_trace_brief    {wsKey, start, substitute?}  → the brief (text)
//   browser_trace_rename   {wsKey, start, title}        → null
//   browser_trace_forget   {wsKey, start, end}          → number of trace lines removed
//   browser_bookmarks_list {}                           → [Bookmark]
//   browser_bookmark_add   {url, title}                 → null
//   browser_bookmark_remove {url}                       → null
//   browser_bookmark_set_folder {url, folder?}          → null
//   browser_bookmarks_save {items: [Bookmark]}          → null
//   browser_history_add    {url, title}                 → null
//   browser_history_list   {limit}                      → [HistoryEntry], newest first (0: all)
//   browser_history_clear  {}                           → null
//   browser_home_get       {}                           → the home page (text)
//   browser_home_set       {url}                        → null
//   browser_bookmarks_export {path}                     → null
//   browser_bookmarks_import_chrome {}                  → number of bookmarks added
#include "platform/commands/command_table.h"

namespace corvane::browser {

void register_library_commands(commands::CommandTable& table);

// Lets the page watcher record every changed address in the history.
void install_history_recorder();

}  // namespace corvane::browser
