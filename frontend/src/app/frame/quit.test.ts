import { describe, expect, it } from "vitest";
import { listen } from "../../ipc";
import { installQuitGuard, type QuitGuardDeps } from "./quit";

function deps(answer: boolean, calls: string[], over: Partial<QuitGuardDeps> = {}): QuitGuardDeps {
  return {
    ask: async () => {
      calls.push("ask");
      return answer;
    },
    cancelOwnJob: () => void calls.push("cancel"),
    suspendAutosave: () => void calls.push("suspend"),
    allowExit: async () => void calls.push("allow_app_exit"),
    exit: async () => void calls.push("exit"),
    log: (text) => calls.push(`log ${text}`),
    ...over,
  };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("the quit guard of a running transcription", () => {
  it("offers to quit and, agreed, ends the job, allows the exit and exits, in that order", async () => {
    const calls: string[] = [];
    const stop = installQuitGuard(listen, deps(true, calls));
    window.__corvane_emit!("corvane:quit-blocked-transcription", null);
    await settle();
    expect(calls).toEqual(["ask", "cancel", "suspend", "allow_app_exit", "exit"]);
    stop();
  });

  it("does nothing more when the person declines", async () => {
    const calls: string[] = [];
    const stop = installQuitGuard(listen, deps(false, calls));
    window.__corvane_emit!("corvane:quit-blocked-transcription", null);
    await settle();
    expect(calls).toEqual(["ask"]);
    stop();
  });

  it("still quits when the job cannot be cancelled, and asks once while the offer is open", async () => {
    const calls: string[] = [];
    let answer!: (yes: boolean) => void;
    const stop = installQuitGuard(
      listen,
      deps(true, calls, {
        ask: () => {
          calls.push("ask");
          return new Promise((resolve) => (answer = resolve));
        },
        cancelOwnJob: () => {
          throw new Error("job already ended");
        },
      }),
    );
    window.__corvane_emit!("corvane:quit-blocked-transcription", null);
    window.__corvane_emit!("corvane:quit-blocked-transcription", null);
    answer(true);
    await settle();
    expect(calls).toEqual(["ask", "log cancel: job already ended", "suspend", "allow_app_exit", "exit"]);
    stop();
  });
});
