#pragma once
// The one-command terminal of the front-end's dialogs: `sh -c CMD` on a pseudo-terminal of its
// own, its output streamed to the window that asked ("corvane:wizard-output"), then
// "corvane:wizard-exit". Ids count from 1, separately from terminal sessions.
#include "core/result.h"
#include "features/terminal/terminal.h"

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::terminal {

struct WizardRequest {
    std::string cmd;
    std::optional<std::string> cwd;
    uint16_t cols = 80;
    uint16_t rows = 24;
    std::string window_label;
};

Result<uint64_t> wizard_spawn_command(const WizardRequest& request, const EmitFn& emit);
Result<void> wizard_resize(uint64_t id, uint16_t cols, uint16_t rows);
// Writes the bytes to the command's terminal (3 is Ctrl-C); raises no signal itself.
void wizard_send_signal(uint64_t id, std::string_view bytes);
void wizard_drop_sessions_for_window(const std::string& label);

}  // namespace corvane::terminal
