// @vitest-environment node
import { describe, expect, it } from "vitest";
import { kindForPath } from "./index";
import { clampZoom } from "./zoom";

describe("kindForPath", () => {
  it.each([
    ["/w/README.md", "markdown"],
    ["/w/notes.MARKDOWN", "markdown"],
    ["/w/site/index.html", "html"],
    ["/w/old.HTM", "html"],
    ["/w/a.png", "image"],
    ["/w/a.JPG", "image"],
    ["/w/a.jpeg", "image"],
    ["/w/a.gif", "image"],
    ["/w/logo.svg", "image"],
    ["/w/a.webp", "image"],
    ["/w/data.csv", "csv"],
    ["/w/src/main.ts", "code"],
    ["/w/src/app.js", "code"],
    ["/w/tool.py", "code"],
    ["/w/x.c", "code"],
    ["/w/x.cpp", "code"],
    ["/w/x.h", "code"],
    ["/w/lib.rs", "code"],
    ["/w/main.go", "code"],
    ["/w/A.java", "code"],
    ["/w/package.json", "code"],
    ["/w/ci.yaml", "code"],
    ["/w/ci.yml", "code"],
    ["/w/Cargo.toml", "code"],
    ["/w/run.sh", "code"],
    ["/w/style.css", "code"],
    ["/w/q.sql", "code"],
    ["/w/pom.xml", "code"],
    ["/w/Makefile", "code"],
    ["/w/notes.txt", "text"],
    ["/w/server.log", "text"],
    ["/w/LICENSE", "text"],
    ["/w/.env", "text"],
    ["/w/archive.unknownext", "text"],
    // The extension is the last one, and a folder's dots do not count.
    ["/w/page.html.txt", "text"],
    ["/w/v1.2/README", "text"],
    ["/w/.hidden/a.md", "markdown"],
  ])("%s opens as %s", (path, kind) => {
    expect(kindForPath(path)).toBe(kind);
  });
});

describe("clampZoom", () => {
  it.each([
    [100, 100],
    [50, 50],
    [200, 200],
    [49, 50],
    [10, 50],
    [201, 200],
    [1000, 200],
    [-5, 50],
    [125.4, 125],
    [125.5, 126],
    [Number.NaN, 100],
    [Number.POSITIVE_INFINITY, 100],
  ])("%s percent becomes %s", (given, expected) => {
    expect(clampZoom(given)).toBe(expected);
  });
});
