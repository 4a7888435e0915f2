// The agent's terminal calls: a session's text, and the processes running in this window's
// terminals.

import { invoke } from "../ipc";
import { registerCall } from "./registry";
import { processTree, terminalBuffer } from "./terminalLogic";
import { terminalSource } from "./terminalSessions";

registerCall("terminal_buffer_get", (args) =>
  terminalBuffer(terminalSource(), args, (sessionId) => invoke<string | null>("terminal_cwd_for", { sessionId })),
);

registerCall("terminal_process_tree", (args) => processTree(args, () => invoke("terminal_active_processes_for_window")));
