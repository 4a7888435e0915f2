import { describe, expect, it } from "vitest";
import { utf8Base64, type LiveFsCalls } from "../../base/liveFiles";
import { LiveConnection, pairedToken, parseStatus, STORAGE_KEY, type ConnectionDeps } from "./connection";
import { LiveSession } from "./session";

// The live connection of the page and a workspace of the home desktop opened under "live:",
// against a home desktop played here: its files with their hashes, and every call it was sent.

async function sha(text: string): Promise<string> {
  const digest = await crypto.subtle.digest("SHA-256", new TextEncoder().encode(text));
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, "0")).join("");
}

function homeDesktop(files: Record<string, string>, options: { readOnly?: boolean } = {}) {
  const writes: { path: string; text: string; baseSha: string | undefined }[] = [];
  const decode = (b64: string) => new TextDecoder().decode(Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)));
  const calls: LiveFsCalls = {
    list: async (path) => ({
      path,
      entries: Object.keys(files)
        .filter((p) => p.startsWith(`${path}/`) && !p.slice(path.length + 1).includes("/"))
        .map((p) => ({ name: p.slice(path.length + 1), kind: "file", size: files[p]!.length, mtime: 0 })),
    }),
    read: async (path) => {
      if (!(path in files)) throw new Error(`resolve failed: No such file or directory: ${path}`);
      return { size: files[path]!.length, base64: utf8Base64(files[path]!), sha: await sha(files[path]!) };
    },
    // The other side's write rules: read-only refusal, then the base check, then the write.
    write: async (path, contentsB64, baseSha) => {
      if (options.readOnly) throw new Error("this workspace is read-only over live (owner has not enabled iPad writes)");
      writes.push({ path, text: decode(contentsB64), baseSha });
      if (baseSha) {
        const current = path in files ? await sha(files[path]!) : null;
        if (current !== baseSha) return { conflict: true, currentSha: current };
      }
      files[path] = decode(contentsB64);
      return { ok: true, size: files[path]!.length, sha: await sha(files[path]!) };
    },
    ensureDir: async (path) => ({ ok: true, created: path !== "" }),
    workspaces: async () => ({ workspaces: [{ name: "ws", path: "/h/ws" }] }),
  };
  return { calls, files, writes };
}

describe("a workspace of the home desktop", () => {
  it("lists its folder under live: addresses", async () => {
    const desktop = homeDesktop({ "/h/ws/a.md": "# A", "/h/ws/sub/b.md": "b" });
    const session = new LiveSession("/h/ws", "ws", desktop.calls);
    expect(session.root).toBe("live:/h/ws");
    expect((await session.list(session.root)).map((f) => f.path)).toEqual(["live:/h/ws/a.md"]);
  });

  it("saves based on the copy it read, and the next save on what it wrote", async () => {
    const desktop = homeDesktop({ "/h/ws/a.md": "# A" });
    const session = new LiveSession("/h/ws", "ws", desktop.calls);
    expect(await session.readText("live:/h/ws/a.md")).toBe("# A");
    await expect(session.save("live:/h/ws/a.md", "# A\nmore")).resolves.toEqual({ saved: true });
    await expect(session.save("live:/h/ws/a.md", "# A\nmore\nand more")).resolves.toEqual({ saved: true });
    expect(desktop.writes.map((w) => w.baseSha)).toEqual([await sha("# A"), await sha("# A\nmore")]);
    expect(desktop.files["/h/ws/a.md"]).toBe("# A\nmore\nand more");
  });

  it("a file changed there since it was read is not overwritten; the answer brings what is there", async () => {
    const desktop = homeDesktop({ "/h/ws/a.md": "# A" });
    const session = new LiveSession("/h/ws", "ws", desktop.calls);
    await session.readText("live:/h/ws/a.md");
    desktop.files["/h/ws/a.md"] = "# A, edited there";
    await expect(session.save("live:/h/ws/a.md", "# A, edited here")).resolves.toEqual({ conflict: true, text: "# A, edited there" });
    expect(desktop.files["/h/ws/a.md"]).toBe("# A, edited there");
    // Saving again after the person chose to keep theirs overwrites what they saw.
    await expect(session.save("live:/h/ws/a.md", "# A, edited here")).resolves.toEqual({ saved: true });
    expect(desktop.files["/h/ws/a.md"]).toBe("# A, edited here");
  });

  it("a read-only workspace's refusal is the save's error", async () => {
    const desktop = homeDesktop({ "/h/ws/a.md": "# A" }, { readOnly: true });
    const session = new LiveSession("/h/ws", "ws", desktop.calls);
    await session.readText("live:/h/ws/a.md");
    await expect(session.save("live:/h/ws/a.md", "x")).rejects.toThrow("this workspace is read-only over live (owner has not enabled iPad writes)");
  });

  it("a binary file is not opened as text", async () => {
    const desktop = homeDesktop({ "/h/ws/a.bin": "a\0b" });
    const session = new LiveSession("/h/ws", "ws", desktop.calls);
    await expect(session.readText("live:/h/ws/a.bin")).rejects.toThrow("binary file (not opened as text): a.bin");
    await expect(session.readBase64("live:/h/ws/a.bin")).resolves.toBe(btoa("a\0b"));
  });
});

function memoryStorage() {
  const items = new Map<string, string>();
  return {
    items,
    getItem: (key: string) => items.get(key) ?? null,
    setItem: (key: string, value: string) => void items.set(key, value),
    removeItem: (key: string) => void items.delete(key),
  };
}

function connection(answers: Record<string, (args: Record<string, unknown>) => unknown>) {
  const storage = memoryStorage();
  const sent: [string, Record<string, unknown>][] = [];
  const opened: string[] = [];
  const deps: ConnectionDeps = {
    storage,
    invoke: async (cmd, args) => {
      sent.push([cmd, args]);
      const answer = answers[cmd];
      if (!answer) throw new Error(`unexpected ${cmd}`);
      return answer(args);
    },
    open: async (root) => void opened.push(root),
    notConnected: () => "not connected",
  };
  return { live: new LiveConnection(deps), storage, sent, opened };
}

const TOKEN = "0123456789abcdef".repeat(4);

describe("the live connection", () => {
  it("pairs as a linux device and keeps the address and token, showing only the address", async () => {
    const c = connection({ live_pair_exchange: () => ({ ok: true, deviceId: "d".repeat(32), token: TOKEN, name: "laptop", platform: "linux" }) });
    let told = 0;
    c.live.subscribe(() => told++);
    await expect(c.live.pair(" 100.64.0.2:8788 ", " c0de ", "laptop")).resolves.toEqual({ addr: "100.64.0.2:8788", name: "laptop" });
    expect(c.sent).toEqual([["live_pair_exchange", { addr: "100.64.0.2:8788", code: "c0de", name: "laptop", platform: "linux" }]]);
    expect(c.live.route()).toEqual({ addr: "100.64.0.2:8788", token: TOKEN });
    expect(JSON.stringify(c.live.current())).not.toContain(TOKEN);
    expect(told).toBe(1);
  });

  it("a refused pairing keeps nothing", async () => {
    const c = connection({ live_pair_exchange: () => Promise.reject(new Error("pair request failed: Could not resolve host: http")) });
    await expect(c.live.pair("http://100.64.0.2:8788", "c0de", "laptop")).rejects.toThrow("pair request failed:");
    expect(c.storage.items.size).toBe(0);
    expect(c.live.current()).toBeUndefined();
  });

  it.each([{}, { ok: true }, { token: "" }, { token: "<b>x</b>" }, null, "token"])("refuses the pairing answer %j", (answer) => {
    expect(() => pairedToken(answer)).toThrow("pairing answer without a token");
  });

  it("asks the status with the kept credential and forgets it on disconnect", async () => {
    const c = connection({
      live_pair_exchange: () => ({ token: TOKEN }),
      live_status: () => ({ liveAddr: "100.64.0.2:8788", ok: true, platform: "linux" }),
    });
    await expect(c.live.status()).rejects.toThrow("not connected");
    await c.live.pair("100.64.0.2:8788", "c0de", "laptop");
    await expect(c.live.status()).resolves.toEqual({ ok: true, platform: "linux", liveAddr: "100.64.0.2:8788" });
    expect(c.sent.at(-1)).toEqual(["live_status", { addr: "100.64.0.2:8788", token: TOKEN }]);
    c.live.disconnect();
    expect(c.live.route()).toBeUndefined();
    expect(c.storage.items.size).toBe(0);
  });

  it("a kept record that is damaged counts as no connection", () => {
    const c = connection({});
    for (const text of ["{", "null", '{"addr":"x"}', '{"addr":"","token":"t"}', '{"addr":1,"token":"t"}']) {
      c.storage.items.set(STORAGE_KEY, text);
      expect(c.live.route(), text).toBeUndefined();
    }
  });

  it("lists the workspaces there and opens one under its live: root", async () => {
    const c = connection({
      live_pair_exchange: () => ({ token: TOKEN }),
      live_fs_workspaces: () => ({ workspaces: [{ name: "ws", path: "/h/ws" }] }),
    });
    await c.live.pair("100.64.0.2:8788", "c0de", "laptop");
    await expect(c.live.workspaces()).resolves.toEqual([{ name: "ws", path: "/h/ws" }]);
    expect(c.sent.at(-1)).toEqual(["live_fs_workspaces", { addr: "100.64.0.2:8788", token: TOKEN }]);
    await c.live.openWorkspace("/h/ws");
    expect(c.opened).toEqual(["live:/h/ws"]);
  });

  it("reads a status answer defensively", () => {
    expect(parseStatus({ ok: true, platform: "linux", liveAddr: null })).toEqual({ ok: true, platform: "linux", liveAddr: null });
    expect(parseStatus(null)).toEqual({ ok: false, platform: "", liveAddr: null });
  });
});

describe("the file commands of the connection", () => {
  it("carry the kept credential, and a base only where one is known", async () => {
    const c = connection({ live_pair_exchange: () => ({ token: TOKEN }), live_fs_write: () => ({ ok: true, size: 0, sha: null }) });
    await c.live.pair("100.64.0.2:8788", "c0de", "laptop");
    await c.live.fs.write("/h/ws/a.md", "QQ==", "ab12");
    await c.live.fs.write("/h/ws/b.md", "");
    expect(c.sent.slice(1)).toEqual([
      ["live_fs_write", { addr: "100.64.0.2:8788", token: TOKEN, path: "/h/ws/a.md", contentsB64: "QQ==", baseSha: "ab12" }],
      ["live_fs_write", { addr: "100.64.0.2:8788", token: TOKEN, path: "/h/ws/b.md", contentsB64: "" }],
    ]);
  });
});
