#pragma once
// Desktop notices through libnotify (the freedesktop notification service on the session bus).
#include "platform/shell/shell.h"

namespace corvane::shell {

// Queues the notice for a worker thread of its own and returns at once, so a slow or missing
// notification service never holds up the caller. A notice that cannot be shown is dropped
// with one line on standard error.
void post_desktop_notification(const Notification& notice);
// Takes down the notice posted with this id, if it is still shown.
void withdraw_desktop_notification(std::uint64_t id);

// The freedesktop sound name for a notice's sound ("Glass" → "complete", …); empty when there is
// none to ask for.
std::string_view freedesktop_sound(std::string_view sound);

}  // namespace corvane::shell
