// @vitest-environment node
import { describe, expect, it } from "vitest";
import { memoCount, rosterDevice, rosterSessions, rosterWorkspaceList, sessionTitle } from "./roster";

describe("rosterDevice", () => {
  const identity = { id: "desk-a", defaultName: "Studio", platform: "linux" };
  it("takes the name setting trimmed, else the system's name, and rounds lastSeen down to two minutes", () => {
    expect(rosterDevice(identity, { deviceName: "  Desk  ", designatedNode: true }, { whisper: false, vision: true }, 250_001)).toEqual({
      id: "desk-a",
      name: "Desk",
      platform: "linux",
      designated: true,
      whisper: false,
      vision: true,
      lastSeen: 240_000,
    });
    expect(rosterDevice(identity, { deviceName: "   ", designatedNode: false }, { whisper: true, vision: false }, 119_999)).toMatchObject({
      name: "Studio",
      designated: false,
      lastSeen: 0,
    });
  });
});

describe("rosterWorkspaceList", () => {
  it("keeps the first ten, a path given again with trailing slashes counted once", () => {
    const recent = [{ name: "a", path: "/w/a" }, { name: "a again", path: "/w/a//" }, ...Array.from({ length: 12 }, (_, i) => ({ name: `n${i}`, path: `/w/${i}` }))];
    const list = rosterWorkspaceList(recent);
    expect(list).toHaveLength(10);
    expect(list[0]).toEqual({ name: "a", path: "/w/a" });
    expect(list[1]).toEqual({ name: "n0", path: "/w/0" });
    expect(list[9].path).toBe("/w/8");
  });
});

describe("memoCount", () => {
  it("counts .m4a names in any letter case", () => {
    expect(memoCount(["a.m4a", "b.M4A", "c.m4a.json", "d.wav", ".m4a"])).toBe(3);
  });
});

describe("sessionTitle", () => {
  it.each([
    ["Terminal 3", "/home/u/proj/", "proj"],
    ["Terminal 3", null, "Terminal 3"],
    ["vim", "/home/u/proj", "vim · proj"],
    ["proj", "/home/u/proj", "proj"],
    ["", "/", " · /"],
    ["", null, "shell"],
    ["Terminals 3", "/x", "Terminals 3 · x"],
  ])("%s in %s is %s", (title, cwd, expected) => {
    expect(sessionTitle(title, cwd)).toBe(expected);
  });

  it("leaves out ended sessions and fills the process and workspace", () => {
    expect(
      rosterSessions(
        [
          { id: 1, title: "Terminal 1", cwd: "/w/a", proc: "zsh", exited: false },
          { id: 2, title: "old", cwd: null, proc: null, exited: true },
          { id: 3, title: "top", cwd: null, proc: null, exited: false },
        ],
        "/w/a",
      ),
    ).toEqual([
      { id: 1, title: "a", proc: "zsh", ws: "/w/a" },
      { id: 3, title: "top", proc: "", ws: "/w/a" },
    ]);
    expect(rosterSessions([{ id: 3, title: "t", cwd: null, proc: null, exited: false }], undefined)[0].ws).toBe("");
  });
});
