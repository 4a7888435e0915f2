#pragma once
// The agent browser that agents and the person share: one Chromium per workspace key, driven
// over its DevTools pipe, shown in the browser panel through its screencast.
//
// Commands (all asynchronous unless marked):
//   agent_browser_start       {url, key?, width?, height?}  → null   (1280 × 800 when no size)
//   agent_browser_stop        {}                            → null   (the active key's session)
//   agent_browser_stop_key    {key}                         → null
//   agent_browser_set_active  {key}                         → null
//   agent_browser_status      {}                            → {key, running, recording}
//   agent_browser_new_tab     {url?}                        → tab id
//   agent_browser_switch_tab  {tabId}                       → null
//   agent_browser_close_tab   {tabId}                       → null
//   agent_browser_list_tabs   {}                            → [TabInfo]
//   agent_browser_tabs_for_key {key}                        → [TabInfo] ([] without a session)
//   agent_browser_load_tabs   {urls, activeIndex?}          → [TabInfo] (opened in the active session)
//   agent_browser_record_start {path?, fps?}                → the MP4's path
//   agent_browser_record_stop  {}                           → the MP4's path
//   agent_browser_relay_frame {since}                       → {running, seq, frame, title, url}
//   agent_browser_selection, agent_browser_select_all       → text, null
//   browser_control_get, browser_control_release (synchronous), browser_control_take,
//   browser_control_cancel_ai                               → Control, null
// TabInfo: {id, title, url, active, icon (only when not empty)}.
//
// Events: "browser:frame" {key, src (JPEG data URL), w, h}; "browser:tabs" {key, tabs};
// "browser:recording" {recording, path}; "browser:control" {owner, task, ai_waiting}.
#include "platform/commands/command_table.h"

namespace corvane::browser {

void register_commands(commands::CommandTable& table);

// Connects the bridge's browser kinds to these operations; before the bridge serves.
void install_bridge_operations();

// Ends every browser this process started (application exit).
void kill_all_browser_children();

}  // namespace corvane::browser
