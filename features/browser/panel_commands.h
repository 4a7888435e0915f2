#pragma once
// The browser panel's navigation, view, pointer and keyboard commands (all asynchronous):
//   agent_browser_navigate  {url}                        → null (traces "navigate" and "page")
//   agent_browser_back, agent_browser_forward, agent_browser_reload {} → null
//   agent_browser_resize    {width, height}              → null (at least 320 × 240)
//   agent_browser_zoom      {factor}                     → null (0.3 … 5)
//   agent_browser_click     {x, y}                       → null (traces "click")
//   agent_browser_mouse     {kind, x, y}                 → null ("down", "up", "move", "dblclick")
//   agent_browser_move      {x, y}                       → the CSS cursor at the point
//   agent_browser_scroll    {x, y, dx, dy, modifiers}    → null
//   agent_browser_type      {text}                       → null (traces "type")
//   agent_browser_key       {key}                        → null
//   agent_browser_ime_replace {back, text}               → null
#include "platform/commands/command_table.h"

namespace corvane::browser {

void register_panel_commands(commands::CommandTable& table);

}  // namespace corvane::browser
