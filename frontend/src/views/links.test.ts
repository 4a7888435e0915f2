// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { ViewDocument, ViewHost } from "../base/view";
import { resolveLink, type LinkContext, type LinkTarget } from "./links";
import { followLink } from "./route";

const context: LinkContext = {
  docPath: "/home/me/ws/docs/guide.md",
  workspaceRoot: "/home/me/ws",
  fileServerBase: "http://127.0.0.1:41234/",
};

describe("resolveLink", () => {
  it.each<[string, LinkTarget]>([
    // Relative links resolve against the document's folder.
    ["intro.md", { kind: "path", path: "/home/me/ws/docs/intro.md" }],
    ["./img/a.png", { kind: "path", path: "/home/me/ws/docs/img/a.png" }],
    ["../src/main.ts", { kind: "path", path: "/home/me/ws/src/main.ts" }],
    ["sub/../other.md", { kind: "path", path: "/home/me/ws/docs/other.md" }],
    ["My%20Notes.md", { kind: "path", path: "/home/me/ws/docs/My Notes.md" }],
    ["a.md?plain=1", { kind: "path", path: "/home/me/ws/docs/a.md" }],
    // Lines, in either form.
    ["../src/main.ts#L12", { kind: "path", path: "/home/me/ws/src/main.ts", line: 12 }],
    ["../src/main.ts#L12-L20", { kind: "path", path: "/home/me/ws/src/main.ts", line: 12 }],
    ["../src/main.ts:12", { kind: "path", path: "/home/me/ws/src/main.ts", line: 12 }],
    ["../src/main.ts:12:5", { kind: "path", path: "/home/me/ws/src/main.ts", line: 12 }],
    ["intro.md#setup", { kind: "path", path: "/home/me/ws/docs/intro.md" }],
    ["main.ts#L0", { kind: "path", path: "/home/me/ws/docs/main.ts" }],
    // Rooted links name workspace files, unless they spell the workspace out.
    ["/README.md", { kind: "path", path: "/home/me/ws/README.md" }],
    ["/home/me/ws/README.md", { kind: "path", path: "/home/me/ws/README.md" }],
    // The workspace's own file server and file addresses are files too.
    ["http://127.0.0.1:41234/src/a%20b.ts#L3", { kind: "path", path: "/home/me/ws/src/a b.ts", line: 3 }],
    ["file:///etc/hosts", { kind: "path", path: "/etc/hosts" }],
    ["file://example.com/share/x", { kind: "none" }],
    // The web.
    ["https://example.com/a?b=1#c", { kind: "external", url: "https://example.com/a?b=1#c" }],
    ["HTTP://Example.com", { kind: "external", url: "http://example.com/" }],
    ["http://127.0.0.1:9999/x", { kind: "external", url: "http://127.0.0.1:9999/x" }],
    ["mailto:me@example.com", { kind: "external", url: "mailto:me@example.com" }],
    ["tel:+4930123", { kind: "external", url: "tel:+4930123" }],
    // Places in the document.
    ["#setup", { kind: "fragment", id: "setup" }],
    ["#caf%C3%A9", { kind: "fragment", id: "café" }],
    // Nothing for everything else.
    ["javascript:alert(1)", { kind: "none" }],
    ["JavaScript:alert(1)", { kind: "none" }],
    [" javascript:alert(1)", { kind: "none" }],
    ["java\tscript:alert(1)", { kind: "none" }],
    ["java\nscript:alert(1)", { kind: "none" }],
    ["\u0001javascript:alert(1)", { kind: "none" }],
    ["vbscript:msgbox(1)", { kind: "none" }],
    ["data:text/html,<script>alert(1)</script>", { kind: "none" }],
    ["corvane://localhost/index.html", { kind: "none" }],
    ["asset://localhost/etc/passwd", { kind: "none" }],
    ["blob:corvane://localhost/1234", { kind: "none" }],
    ["//example.com/x", { kind: "none" }],
    ["", { kind: "none" }],
    ["#", { kind: "none" }],
    ["?q=1", { kind: "none" }],
  ])("%j", (href, expected) => {
    expect(resolveLink(href, context)).toEqual(expected);
  });

  it("resolves relative links of a file outside any workspace against its folder", () => {
    const outside = { docPath: "/tmp/notes/a.md", workspaceRoot: "" };
    expect(resolveLink("b.md:3", outside)).toEqual({ kind: "path", path: "/tmp/notes/b.md", line: 3 });
    expect(resolveLink("/etc/motd", outside)).toEqual({ kind: "path", path: "/etc/motd" });
    // Without a workspace there is no file server to map back.
    expect(resolveLink("http://127.0.0.1:41234/x.md", { ...outside, fileServerBase: "http://127.0.0.1:41234/" })).toEqual(
      { kind: "none" },
    );
  });

  it("gives relative links of an unsaved document nowhere to go", () => {
    const unsaved = { docPath: "", workspaceRoot: "/home/me/ws" };
    expect(resolveLink("a.md", unsaved)).toEqual({ kind: "none" });
    expect(resolveLink("/a.md", unsaved)).toEqual({ kind: "path", path: "/home/me/ws/a.md" });
    expect(resolveLink("https://example.com/", unsaved)).toEqual({ kind: "external", url: "https://example.com/" });
  });

  it("never climbs above the file system's root", () => {
    expect(resolveLink("../../../../../../etc/passwd", context)).toEqual({ kind: "path", path: "/etc/passwd" });
  });
});

describe("resolveLink with bare file names", () => {
  it.each<[string, LinkTarget]>([
    // A name with a line looks like a scheme ("main.ts:"), and is still a file.
    ["main.ts:12", { kind: "path", path: "/home/me/ws/docs/main.ts", line: 12 }],
    ["main.ts:12:3", { kind: "path", path: "/home/me/ws/docs/main.ts", line: 12 }],
    ["tel:12", { kind: "external", url: "tel:12" }],
    ["javascript:12", { kind: "none" }],
  ])("%j", (href, expected) => {
    expect(resolveLink(href, context)).toEqual(expected);
  });
});

describe("followLink", () => {
  const doc: ViewDocument = { path: "/home/me/ws/docs/guide.md", kind: "markdown", workspaceRoot: "/home/me/ws" };

  it.each<[string, unknown[]]>([
    ["../src/main.ts#L12", ["openPath", "/home/me/ws/src/main.ts", 12]],
    ["intro.md", ["openPath", "/home/me/ws/docs/intro.md"]],
    ["https://example.com/", ["openExternal", "https://example.com/"]],
    ["#setup", ["fragment", "setup"]],
    ["javascript:alert(1)", []],
    ["data:text/html,x", []],
  ])("%j", (href, expected) => {
    const calls: unknown[][] = [];
    const host: ViewHost = {
      onTextChange: () => {},
      openPath: (...args) => calls.push(["openPath", ...args]),
      openExternal: (url) => calls.push(["openExternal", url]),
      onScroll: () => {},
      notice: (text) => calls.push(["notice", text]),
    };
    followLink(href, doc, host, (id) => calls.push(["fragment", id]));
    expect(calls).toEqual(expected.length ? [expected] : []);
  });
});
