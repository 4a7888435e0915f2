import { describe, expect, it } from "vitest";
import { FakeTimers } from "./fakeTimers";
import { AUTO_SNAPSHOT_MS, AutoSnapshot, IDENTITY_COMMANDS, identityProblemText, missingIdentity, RestoreGuard, type BackupStatus } from "./backups";

describe("restoring a snapshot", () => {
  it("needs two clicks on the same snapshot", () => {
    const guard = new RestoreGuard();
    expect(guard.click("aaa")).toBe(false);
    expect(guard.armed).toBe("aaa");
    expect(guard.click("aaa")).toBe(true);
    // After a restore the next click arms again.
    expect(guard.click("aaa")).toBe(false);
  });

  it("a click on another snapshot arms that one instead", () => {
    const guard = new RestoreGuard();
    guard.click("aaa");
    expect(guard.click("bbb")).toBe(false);
    expect(guard.click("aaa")).toBe(false);
    expect(guard.click("aaa")).toBe(true);
  });

  it("forgets the armed snapshot when reset (another section shown)", () => {
    const guard = new RestoreGuard();
    guard.click("aaa");
    guard.reset();
    expect(guard.click("aaa")).toBe(false);
  });
});

// What git answers a commit when it has no identity of the person (as git 2.39 words it).
const NO_EMAIL = `git commit-tree: Author identity unknown

*** Please tell me who you are.

Run

  git config --global user.email "you@example.com"
  git config --global user.name "Your Name"

to set your account's default identity.
Omit --global to set the identity only in this repository.

fatal: unable to auto-detect email address (got 'root@vm.(none)')`;

describe("a snapshot git refuses for want of an identity", () => {
  it.each([
    [NO_EMAIL, "email"],
    ["fatal: empty ident name (for <me@example.com>) not allowed", "name"],
    // user.useConfigOnly: git does not guess.
    ["Author identity unknown\n...\nfatal: no email was given and auto-detection is disabled", "email"],
    ["fatal: no name was given and auto-detection is disabled", "name"],
    ["Committer identity unknown\n\n*** Please tell me who you are.", "both"],
    ["fatal: not a git repository (or any of the parent directories): .git", undefined],
    ["NEEDS_GIT", undefined],
  ])("%#: names what is missing", (text, missing) => {
    expect(missingIdentity(text)).toBe(missing);
  });

  it("says so in the interface language, with the two commands that set it", () => {
    expect(identityProblemText(NO_EMAIL)).toBe(
      "Git does not know your e-mail address yet. Snapshots are saved under your own name and e-mail address: set them once in a terminal, then try again.",
    );
    expect(identityProblemText("disk full")).toBeUndefined();
    expect(IDENTITY_COMMANDS).toEqual(['git config --global user.name "Your Name"', 'git config --global user.email "you@example.com"']);
  });
});

describe("the automatic snapshot", () => {
  const status = (enabled: boolean): BackupStatus => ({ isRepo: true, hasCommits: true, enabled, count: 1, lastIso: null });
  const flush = async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  };

  function setup(over: { root?: string; visible?: boolean; enabled?: boolean; failStatus?: boolean } = {}) {
    const timers = new FakeTimers();
    const snapshots: [string, string][] = [];
    const auto = new AutoSnapshot({
      workspace: () => ("root" in over ? over.root : "/work/ws"),
      isLocal: (root) => root.startsWith("/"),
      visible: () => over.visible ?? true,
      commands: {
        status: async () => {
          if (over.failStatus) throw new Error("git failed");
          return status(over.enabled ?? true);
        },
        snapshot: async (cwd, label) => {
          snapshots.push([cwd, label]);
          return "sha";
        },
      },
      timers,
    });
    return { timers, snapshots, auto };
  }

  it("takes an \"auto\" snapshot every five minutes", async () => {
    const { timers, snapshots, auto } = setup();
    auto.start();
    timers.advance(AUTO_SNAPSHOT_MS - 1);
    await flush();
    expect(snapshots).toEqual([]);
    timers.advance(1);
    await flush();
    timers.advance(AUTO_SNAPSHOT_MS);
    await flush();
    expect(snapshots).toEqual([["/work/ws", "auto"], ["/work/ws", "auto"]]);
    auto.stop();
    timers.advance(AUTO_SNAPSHOT_MS * 3);
    await flush();
    expect(snapshots).toHaveLength(2);
  });

  it.each([
    ["the window is hidden", { visible: false }],
    ["there is no workspace", { root: undefined }],
    ["the workspace is not local", { root: "sftp://host/ws" }],
    ["backups are off", { enabled: false }],
    ["the status fails", { failStatus: true }],
  ])("takes none while %s, and keeps its timer", async (_, over) => {
    const { timers, snapshots, auto } = setup(over);
    auto.start();
    timers.advance(AUTO_SNAPSHOT_MS);
    await flush();
    expect(snapshots).toEqual([]);
    expect(timers.pending).toBe(1);
  });
});
