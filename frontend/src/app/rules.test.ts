// @vitest-environment node
import { describe, expect, it } from "vitest";
import { CLIPBOARD_LIMIT, FileClipboard } from "./fileClipboard";
import { fileTypeForPath } from "../base/fileKinds";
import { basename, dirname, extensionOf, isInside, relativeTo } from "../base/paths";
import { foldersToRelist, foldersToWatch, watchChanges } from "./watchSet";
import { stepZoom } from "../base/zoom";
import { creationErrorText } from "../ui/newWorkspaceForm";
import { parseLayout, PanelRegistry } from "./panels";

describe("paths", () => {
  it.each([
    ["/w/a", "/w/a/b.md", true],
    ["/w/a/", "/w/a", true],
    ["/w/a", "/w/ab/c.md", false],
    ["/", "/etc", true],
  ])("%s holds %s: %s", (root, path, inside) => {
    expect(isInside(root, path)).toBe(inside);
  });

  it("splits and names paths as the listing does", () => {
    expect([basename("/w/a/"), dirname("/w/a/b"), dirname("/x"), relativeTo("/w", "/w/a/b"), relativeTo("/w", "/v/a")]).toEqual([
      "a", "/w/a", "/", "a/b", undefined,
    ]);
    expect([extensionOf("/w/.env"), extensionOf("/w/PHOTO.JPG"), extensionOf("/w/archive.tar.gz"), extensionOf("/w/Makefile")]).toEqual([
      "", "jpg", "gz", "",
    ]);
    expect(["/a/slides.PPT", "/a/config.yml", "/a/page.htmlnote", "/a/song.mp3"].map(fileTypeForPath)).toEqual(["pptx", "code", "notebook", "other"]);
  });
});

describe("file clipboard", () => {
  it("writes at most 200 paths and says when it cut the selection", () => {
    const c = new FileClipboard();
    const many = Array.from({ length: 201 }, (_, i) => `/w/${i}`);
    const taken = c.take(many, false);
    expect([taken.paths.length, taken.truncated]).toEqual([CLIPBOARD_LIMIT, true]);
    expect(c.take(many.slice(0, 200), false).truncated).toBe(false);
  });

  it("moves only when every pasted path was cut here, and forgets the cut after a paste", () => {
    const c = new FileClipboard();
    c.take(["/w/a", "/w/b"], true);
    expect(c.modeFor(["/w/a"])).toBe("move");
    expect(c.modeFor(["/w/a", "/w/c"])).toBe("copy");
    expect(c.modeFor([])).toBe("copy");
    c.pasted();
    expect(c.modeFor(["/w/a"])).toBe("copy");
    c.take(["/w/a"], false);
    expect(c.modeFor(["/w/a"])).toBe("copy");
  });

  it("a later copy replaces an earlier cut", () => {
    const c = new FileClipboard();
    c.take(["/w/a"], true);
    c.take(["/w/a"], false);
    expect(c.modeFor(["/w/a"])).toBe("copy");
  });
});

describe("watching", () => {
  it("watches expanded folders and the folders of open documents, each once", () => {
    const wanted = foldersToWatch(["/w", "/w/sub"], ["/w/sub/a.md", "/tmp/x.log", ""]);
    expect([...wanted].sort()).toEqual(["/tmp", "/w", "/w/sub"]);
    expect(watchChanges(new Set(["/w", "/old"]), wanted)).toEqual({ start: ["/w/sub", "/tmp"], stop: ["/old"] });
  });

  it("lists again only shown folders that hold a changed path", () => {
    expect(foldersToRelist(["/w/a.md", "/w/hidden/b.md", "/w/c.md"], new Set(["/w", "/w/sub"]))).toEqual(["/w"]);
  });
});

describe("zoom", () => {
  it.each([
    [100, 1, 110],
    [200, 1, 200],
    [50, -1, 50],
    [105, 1, 110],
    [105, -1, 100],
    [7, 1, 60],
  ])("%i stepped %i is %i", (from, direction, to) => {
    expect(stepZoom(from, direction as 1 | -1)).toBe(to);
  });
});

describe("new workspace errors", () => {
  it.each([
    ["ALREADY_EXISTS: /p/x exists but is not a directory", "/p/x exists but is not a directory"],
    ["INVALID_NAME: name must not be empty", "name must not be empty"],
    ["NOT_FOUND: parent_dir is not a directory: /nope", "NOT_FOUND: parent_dir is not a directory: /nope"],
    ["READ_ONLY: create workspace dir (/p/x): Permission denied", "READ_ONLY: create workspace dir (/p/x): Permission denied"],
  ])("%s", (error, shown) => {
    expect(creationErrorText(error)).toBe(shown);
  });
});

describe("panel layout", () => {
  const registry = new PanelRegistry([{ id: "TerminalPanel", title: "Terminal", dock: "bottom", menuIds: ["toggle_terminal"] }]);

  it("keeps what it knows from a stored layout and drops the rest", () => {
    const layout = parseLayout(JSON.stringify({ open: ["TerminalPanel", "Gone"], docks: { TerminalPanel: "right", Gone: "right", X: "up" }, sizes: { bottom: 5, right: 400, up: 3 } }), registry);
    expect(layout).toEqual({ open: ["TerminalPanel"], docks: { TerminalPanel: "right" }, sizes: { bottom: 120, right: 400 } });
    expect(parseLayout("{not json", registry)).toEqual({ open: [], docks: {}, sizes: {} });
    expect(registry.byMenuId("toggle_terminal")?.id).toBe("TerminalPanel");
  });
});
