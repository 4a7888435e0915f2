import { afterEach, describe, expect, it, vi } from "vitest";
import { translations } from "../base/i18n";
import { FakeTimers } from "../base/fakeTimers";
import {
  blockedFolder,
  CHECK_EVERY_MS,
  DownloadProgress,
  installUpdateNotice,
  RECHECK_WHILE_NONE_MS,
  UpdateChecker,
  type DownloadEvent,
  type UpdateInfo,
  type UpdaterCalls,
} from "./updateNotice";

// The main page's update notice with the update service answered by the test.

const settle = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

const update: UpdateInfo = { rid: 7, currentVersion: "1.1.6", version: "1.2.0", date: "2026-12-01T10:00:00Z", body: "Faster start.\nFewer crashes." };

function page() {
  const status = document.createElement("div");
  const overlay = document.createElement("div");
  document.body.replaceChildren(status, overlay);
  const wb = {
    statusExtras: [] as HTMLElement[],
    renderStatus: () => status.replaceChildren(...wb.statusExtras),
    layout: { overlay },
  };
  return { wb, status, overlay };
}

function service(answers: (UpdateInfo | null | Error)[]) {
  const asked: string[] = [];
  let emit: (event: DownloadEvent) => void = () => undefined;
  let finish: { resolve: () => void; reject: (error: Error) => void } | undefined;
  const shown: string[] = [];
  const calls: UpdaterCalls = {
    check: async () => {
      asked.push("check");
      const answer = answers.length > 1 ? answers.shift()! : answers[0];
      if (answer instanceof Error) throw answer;
      return answer;
    },
    downloadAndInstall: (rid) => {
      asked.push(`download_and_install ${rid}`);
      return new Promise<void>((resolve, reject) => (finish = { resolve, reject }));
    },
    listenDownload: (handler) => ((emit = handler), () => (emit = () => undefined)),
    showFolder: async (path) => void shown.push(path),
  };
  return { calls, asked, shown, emit: (event: DownloadEvent) => emit(event), finish: () => finish! };
}

afterEach(async () => {
  await translations.use("en");
});

describe("when the page asks for updates", () => {
  it("asks at once, every five minutes while none is known, and every hour", async () => {
    const timers = new FakeTimers();
    const { calls, asked } = service([null]);
    const checker = new UpdateChecker(calls, () => undefined, timers);
    checker.start();
    await settle();
    expect(asked).toHaveLength(1);
    timers.advance(RECHECK_WHILE_NONE_MS);
    await settle();
    expect(asked).toHaveLength(2);
    timers.advance(CHECK_EVERY_MS - RECHECK_WHILE_NONE_MS);
    await settle();
    // Twelve five-minute checks and the hourly one in the first hour, besides the first.
    expect(asked).toHaveLength(1 + 12 + 1);
  });

  it("stops the five-minute checks once an update is known, and keeps the hourly one", async () => {
    const timers = new FakeTimers();
    const { calls, asked } = service([null, update]);
    const found: string[] = [];
    const checker = new UpdateChecker(calls, (u) => found.push(u.version), timers);
    checker.start();
    await settle();
    timers.advance(RECHECK_WHILE_NONE_MS);
    await settle();
    expect(found).toEqual(["1.2.0"]);
    const before = asked.length;
    timers.advance(CHECK_EVERY_MS - RECHECK_WHILE_NONE_MS);
    await settle();
    expect(asked.length - before).toBe(1);
    timers.advance(CHECK_EVERY_MS);
    await settle();
    expect(asked.length - before).toBe(2);
  });

  it("only logs a failed check", async () => {
    const info = vi.spyOn(console, "info").mockImplementation(() => undefined);
    const timers = new FakeTimers();
    const { calls } = service([new Error("the release service did not answer")]);
    const { wb, status, overlay } = page();
    installUpdateNotice(wb, { calls, timers });
    await settle();
    expect(info.mock.calls.map((c) => String(c[0]))).toEqual([expect.stringContaining("[updater] check failed: the release service did not answer")]);
    expect(status.childElementCount).toBe(0);
    expect(overlay.childElementCount).toBe(0);
  });
});

describe("the download's progress", () => {
  it("adds the chunks up against the announced length and never passes 100", () => {
    const progress = new DownloadProgress();
    progress.apply({ event: "Started", data: { contentLength: 1000 } });
    progress.apply({ event: "Progress", data: { chunkLength: 250 } });
    expect(progress.percent).toBe(25);
    progress.apply({ event: "Progress", data: { chunkLength: 999 } });
    expect(progress.percent).toBe(100);
    const unknown = new DownloadProgress();
    unknown.apply({ event: "Started", data: { contentLength: null } });
    unknown.apply({ event: "Progress", data: { chunkLength: 10 } });
    expect(unknown.percent).toBe(0);
  });
});

describe("the update notice", () => {
  async function shown(answers: (UpdateInfo | null | Error)[] = [update]) {
    const timers = new FakeTimers();
    const svc = service(answers);
    const view = page();
    installUpdateNotice(view.wb, { calls: svc.calls, timers });
    await settle();
    const open = () => view.status.querySelector<HTMLButtonElement>("#update-available")!.click();
    const dialog = () => view.overlay.querySelector<HTMLElement>(".update-dialog");
    const click = async (label: string) => {
      const target = [...(dialog()?.querySelectorAll("button") ?? [])].find((b) => b.textContent === label);
      expect(target, label).toBeDefined();
      target!.click();
      await settle();
    };
    return { ...svc, ...view, open, dialog, click };
  }

  it("shows the button with the version, and the dialog with versions, notes and the choices", async () => {
    const { status, open, dialog, click } = await shown();
    expect(status.textContent).toBe("Update available v1.2.0");
    open();
    expect(dialog()!.querySelector("h2")!.textContent).toBe("Version 1.2.0 is available");
    expect(dialog()!.querySelector(".update-versions")!.textContent).toBe("v1.1.6 → v1.2.0");
    expect(dialog()!.querySelector(".update-notes")).toBeNull();
    await click("▸ Release notes");
    expect(dialog()!.querySelector(".update-notes")!.textContent).toBe("Faster start.\nFewer crashes.");
    expect([...dialog()!.querySelectorAll(".modal-buttons button")].map((b) => b.textContent)).toEqual(["Later", "Download + install"]);
    await click("Later");
    expect(dialog()).toBeNull();
  });

  it("shows no notes toggle when the release has no notes", async () => {
    const { open, dialog } = await shown([{ ...update, body: "" }]);
    open();
    expect(dialog()!.querySelector(".update-notes-toggle")).toBeNull();
  });

  it("installs with a progress bar and says it restarts", async () => {
    const { open, dialog, click, asked, emit, finish } = await shown();
    open();
    await click("Download + install");
    expect(asked).toContain("download_and_install 7");
    expect(dialog()!.querySelector(".update-progress-line")!.textContent).toBe("Installing…0%");
    emit({ event: "Started", data: { contentLength: 200 } });
    emit({ event: "Progress", data: { chunkLength: 100 } });
    expect(dialog()!.querySelector(".update-percent")!.textContent).toBe("50%");
    expect(dialog()!.querySelector("progress")!.getAttribute("value")).toBe("50");
    emit({ event: "Progress", data: { chunkLength: 100 } });
    emit({ event: "Finished" });
    finish().resolve();
    await settle();
    expect(dialog()!.textContent).toContain("Installed — restarting…");
    expect(dialog()!.querySelectorAll("button")).toHaveLength(1);
  });

  it("shows a failure with Later and Retry, and Retry tries again", async () => {
    const { open, dialog, click, asked, finish } = await shown();
    open();
    await click("Download + install");
    finish().reject(new Error("the signature does not match the package"));
    await settle();
    expect(dialog()!.querySelector(".update-failed")!.textContent).toBe("Failed: the signature does not match the package");
    expect([...dialog()!.querySelectorAll(".modal-buttons button")].map((b) => b.textContent)).toEqual(["Later", "Retry"]);
    await click("Retry");
    expect(asked.filter((a) => a.startsWith("download_and_install"))).toHaveLength(2);
  });

  it("names the folder that must be writable when the system refused the install", async () => {
    const { open, dialog, click, finish, shown: folders } = await shown();
    open();
    await click("Download + install");
    finish().reject(new Error("cannot write the app's folder /opt/corvane: Permission denied"));
    await settle();
    expect(dialog()!.querySelector(".update-blocked")!.textContent).toBe(
      "The update cannot write to the app's folder: /opt/corvane\nMake that folder writable for your user (or install Corvane in a folder of your own), then click Retry.",
    );
    expect(dialog()!.querySelector(".update-failed")).toBeNull();
    await click("Show the folder");
    expect(folders).toEqual(["/opt/corvane"]);
    expect([...dialog()!.querySelectorAll(".modal-buttons button")].map((b) => b.textContent)).toEqual(["Later", "Show the folder", "Retry"]);
  });

  it("follows the interface language", async () => {
    const { status, open, dialog } = await shown();
    await translations.use("ko");
    expect(status.textContent).toBe("업데이트 가능 v1.2.0");
    open();
    expect(dialog()!.querySelector("h2")!.textContent).toBe("버전 1.2.0을(를) 사용할 수 있습니다");
  });
});

describe("a refusal for want of permission", () => {
  it.each([
    ["cannot write the app's folder /opt/c: Permission denied", "/opt/c"],
    ["cannot write the app's folder /usr/lib/corvane: Read-only file system", "/usr/lib/corvane"],
    ["Operation not permitted (os error 1)", ""],
    ["the signature does not match the package", null],
  ])("%s", (error, folder) => {
    expect(blockedFolder(error)).toBe(folder);
  });
});
