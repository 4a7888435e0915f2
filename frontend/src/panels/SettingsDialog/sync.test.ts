import { afterEach, describe, expect, it, vi } from "vitest";
import { settle } from "../../base/textsTesting";

// Settings ▸ Sync and the relay part of Backups against a native side kept by the test: every
// call recorded, answers and failures chosen per command, relay events delivered by hand.

const calls: [string, Record<string, unknown>][] = [];
const answers: Record<string, unknown> = {};
const failures: Record<string, string> = {};
const handlers = new Map<string, (payload: unknown) => void>();
const PHRASE = "legal winner thank year wave sausage worth useful legal winner thank yellow";

vi.mock("../../ipc", () => ({
  invoke: (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push([cmd, args]);
    if (cmd in failures) return Promise.reject(new Error(failures[cmd]));
    return Promise.resolve(cmd in answers ? answers[cmd] : null);
  },
  listen: (name: string, handler: (payload: unknown) => void) => {
    handlers.set(name, handler);
    return () => handlers.delete(name);
  },
  windowLabel: () => "main",
}));
vi.mock("../../base/shell", () => ({ saveDialog: () => Promise.resolve("/home/me/phrase.txt") }));

const { mountSync, mountRelayBackups, mountFeedback } = await import("./sync");
const { relayCredential } = await import("../../base/relay");

let destroy: (() => void) | undefined;
afterEach(() => {
  destroy?.();
  destroy = undefined;
  calls.length = 0;
  for (const k of Object.keys(answers)) delete answers[k];
  for (const k of Object.keys(failures)) delete failures[k];
  relayCredential.set("");
  document.body.replaceChildren();
});

function mountSection() {
  const page = document.createElement("div");
  document.body.append(page);
  const section = mountSync(page, () => "/ws");
  destroy = () => section.destroy();
  return page;
}

const click = async (root: HTMLElement, selector: string) => {
  root.querySelector<HTMLButtonElement>(selector)!.click();
  await settle();
};
const type = (root: HTMLElement, selector: string, value: string) => {
  const input = root.querySelector<HTMLInputElement | HTMLTextAreaElement>(selector)!;
  input.value = value;
  input.dispatchEvent(new Event("input"));
};

describe("the Sync section", () => {
  it("shows a new phrase once, asks four words back and then offers the ways to keep it", async () => {
    answers.sync_key_status = { hasKey: false };
    answers.sync_key_create = PHRASE;
    answers.sync_phrase_print = "/run/user/0/corvane-x/Corvane-recovery-phrase.html";
    const page = mountSection();
    await settle();
    expect(page.querySelector("#sync-status")!.textContent).toBe("This device has no sync key yet.");
    await click(page, "#sync-create");
    const words = [...page.querySelectorAll(".sync-word")].map((w) => w.textContent);
    expect(words).toEqual(PHRASE.split(" "));
    expect(page.querySelector("#sync-save")).toBeNull();

    const asked = [...page.querySelectorAll(".sync-confirm")].map((l) => Number(/\d+/.exec(l.textContent ?? "")![0]) - 1);
    expect(asked).toHaveLength(4);
    asked.forEach((p, i) => type(page, `#sync-confirm-${i}`, i === 0 ? "wrong" : PHRASE.split(" ")[p]));
    await click(page, "#sync-check");
    expect(page.querySelector("#sync-message")!.textContent).toBe("Those words don't match — look at the phrase again.");
    expect(page.querySelector("#sync-save")).toBeNull();
    type(page, "#sync-confirm-0", PHRASE.split(" ")[asked[0]].toUpperCase());
    await click(page, "#sync-check");
    expect(page.querySelector("#sync-save")).not.toBeNull();

    await click(page, "#sync-save");
    const save = calls.find(([cmd]) => cmd === "sync_phrase_save")!;
    expect(save[1]).toEqual({ path: "/home/me/phrase.txt", phrase: PHRASE, body: expect.stringContaining("keep it private") });
    await click(page, "#sync-print");
    const html = String(calls.find(([cmd]) => cmd === "sync_phrase_print")![1].html);
    expect(html).toContain("<li>12. yellow</li>");
    expect(page.querySelector("#sync-message")!.textContent).toContain("Corvane-recovery-phrase.html");

    relayCredential.set("tok");
    type(page, "#sync-mail-address", " me@example.org ");
    await click(page, "#sync-mail");
    expect(calls.find(([cmd]) => cmd === "recovery_send_mail")![1]).toEqual({ email: "me@example.org", phrase: PHRASE, token: "tok" });

    await click(page, "#sync-done");
    expect(page.textContent).not.toContain("sausage");
    expect(page.querySelector("#sync-status")!.textContent).toBe("This device has a sync key.");
  });

  it("imports a phrase, shows the native refusal as it comes, and forgets on the second click", async () => {
    answers.sync_key_status = { hasKey: true };
    const page = mountSection();
    await settle();
    await click(page, "#sync-import-open");
    failures.sync_key_import = "That phrase isn't right — check the spelling and the word order.";
    type(page, "#sync-import-text", "<b>not</b> a phrase");
    await click(page, "#sync-import-go");
    expect(page.querySelector("#sync-message")!.textContent).toBe(failures.sync_key_import);
    expect(page.querySelector("#sync-message b")).toBeNull();
    delete failures.sync_key_import;
    type(page, "#sync-import-text", PHRASE);
    await click(page, "#sync-import-go");
    expect(calls.filter(([cmd]) => cmd === "sync_key_import").at(-1)![1]).toEqual({ phrase: PHRASE });
    expect(page.querySelector("#sync-import-text")).toBeNull();

    await click(page, "#sync-forget");
    expect(calls.some(([cmd]) => cmd === "sync_key_forget")).toBe(false);
    expect(page.querySelector("#sync-forget")!.textContent).toBe("Click again to forget the key");
    await click(page, "#sync-forget");
    expect(calls.some(([cmd]) => cmd === "sync_key_forget")).toBe(true);
    expect(page.querySelector("#sync-status")!.textContent).toBe("This device has no sync key yet.");
  });

  it("lists the relay's workspaces with the window's credential and adopts one here", async () => {
    answers.sync_key_status = { hasKey: true };
    answers.relay_list_workspaces = [{ id: "<i>ab</i>", lastAt: 0, bytes: 1048576, versions: 3 }];
    const page = mountSection();
    await settle();
    await click(page, "#sync-ws-refresh");
    expect(calls.some(([cmd]) => cmd === "relay_list_workspaces")).toBe(false);
    expect(page.querySelector("#sync-message")!.textContent).toContain("service credential");
    type(page, "#sync-token", " secret ");
    await click(page, "#sync-ws-refresh");
    expect(calls.find(([cmd]) => cmd === "relay_list_workspaces")![1]).toEqual({ token: "secret" });
    expect(page.querySelector(".sync-ws-id")!.textContent).toBe("<i>ab</i>");
    expect(page.querySelector(".sync-ws i")).toBeNull();
    await click(page, ".sync-use");
    expect(calls.find(([cmd]) => cmd === "relay_adopt_workspace")![1]).toEqual({ workspaceRoot: "/ws", workspaceId: "<i>ab</i>" });
  });
});

describe("the relay part of Backups", () => {
  it("pushes, shows the bar until 1.2 s after the last byte, and pulls a version", async () => {
    vi.useFakeTimers();
    try {
      relayCredential.set("tok");
      answers.relay_list_backups = [{ version: 2, at: 1700000000, bytes: 2097152 }];
      answers.relay_push_backup = { workspaceId: "w1", version: 3, bytes: 1572864 + 28, dropped: 0 };
      answers.relay_pull_backup = 12;
      const page = document.createElement("div");
      document.body.append(page);
      let pulled = 0;
      const part = mountRelayBackups(page, "/ws", () => pulled++);
      destroy = () => part.destroy();
      await vi.runOnlyPendingTimersAsync();
      expect(page.querySelector(".relay-version")!.textContent).toContain("Version 2");
      const emit = handlers.get("relay:progress")!;
      emit({ ws: "w1", kind: "backup", sentBytes: 0, totalBytes: 100, part: 0, parts: 1 });
      expect(page.querySelector("#relay-progress")!.textContent).toContain("0%");
      emit({ ws: "w1", kind: "backup", sentBytes: 100, totalBytes: 100, part: 1, parts: 1 });
      expect(page.querySelector("#relay-progress")!.textContent).toContain("100%");
      await vi.advanceTimersByTimeAsync(1100);
      expect(page.querySelector("#relay-progress")).not.toBeNull();
      await vi.advanceTimersByTimeAsync(200);
      expect(page.querySelector("#relay-progress")).toBeNull();

      page.querySelector<HTMLButtonElement>("#relay-push")!.click();
      await vi.runOnlyPendingTimersAsync();
      expect(page.querySelector("#relay-message")!.textContent).toBe("Pushed version 3 (1.5 MB)");
      page.querySelector<HTMLButtonElement>(".relay-pull")!.click();
      await vi.runOnlyPendingTimersAsync();
      expect(calls.find(([cmd]) => cmd === "relay_pull_backup")![1]).toEqual({ workspaceRoot: "/ws", token: "tok", version: 2 });
      expect(page.querySelector("#relay-message")!.textContent).toBe("Pulled: 12 snapshots");
      expect(pulled).toBe(1);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("the feedback form", () => {
  it("counts characters against 4,000, refuses more without a call and sends a blank address as null", async () => {
    const page = document.createElement("div");
    document.body.append(page);
    const form = mountFeedback(page, "1.2.3");
    destroy = () => form.destroy();
    type(page, "#feedback-body", "한".repeat(4001));
    expect(page.querySelector("#feedback-count")!.textContent).toBe("4001 / 4000");
    await click(page, "#feedback-send");
    expect(page.querySelector("#feedback-status")!.textContent).toBe("The message is over 4,000 characters.");
    expect(calls.some(([cmd]) => cmd === "feedback_send")).toBe(false);

    type(page, "#feedback-body", "  It works  ");
    type(page, "#feedback-email", "   ");
    await click(page, "#feedback-send");
    const [, args] = calls.find(([cmd]) => cmd === "feedback_send")!;
    expect(args.body).toBe("  It works  ");
    expect(args.email).toBeNull();
    expect(JSON.parse(String(args.context))).toMatchObject({ app: "1.2.3", window: "main" });
    expect(page.querySelector("#feedback-status")!.textContent).toBe("Thank you — your feedback was sent.");

    failures.feedback_send = "server said 500 Internal Server Error";
    type(page, "#feedback-body", "again");
    await click(page, "#feedback-send");
    expect(page.querySelector("#feedback-status")!.textContent).toBe("server said 500 Internal Server Error");
  });
});
