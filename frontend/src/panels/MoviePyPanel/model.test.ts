// @vitest-environment node
import { describe, expect, it } from "vitest";
import { TEMPLATE, isScriptableVideo, renderRequest, scriptPathOf, startingScript, stemOf } from "./model";

describe("the script beside the video", () => {
  it.each([
    ["/v/talk.mp4", "talk", "/v/talk_movie.py"],
    ["/v/my.talk.mov", "my.talk", "/v/my.talk_movie.py"],
    ["/v/.hidden", ".hidden", "/v/.hidden_movie.py"],
    ["/v/noext", "noext", "/v/noext_movie.py"],
    ["/clip.webm", "clip", "/clip_movie.py"],
  ])("%s: stem %s, script %s", (source, stem, script) => {
    expect(stemOf(source)).toBe(stem);
    expect(scriptPathOf(source)).toBe(script);
  });

  it.each([
    ["import sys\n", "import sys\n"],
    ["", TEMPLATE],
    ["  \n", TEMPLATE],
    [null, TEMPLATE],
    [undefined, TEMPLATE],
    [42, TEMPLATE],
  ])("a read that answers %j starts from %j", (text, script) => {
    expect(startingScript(text)).toBe(script);
  });

  it("a new script reads the source from its first argument and writes to its second", () => {
    expect(TEMPLATE).toContain("sys.argv[1], sys.argv[2]");
    expect(TEMPLATE).toContain("write_videofile(output)");
  });

  it("the render gets the script unchanged, white space and all", () => {
    expect(renderRequest("/v/a.mp4", "  x = 1\n\n")).toEqual({ input_path: "/v/a.mp4", script: "  x = 1\n\n" });
  });

  it.each([
    ["/v/a.mp4", true],
    ["/v/a.mkv", true],
    ["/v/a.py", false],
    ["v/a.mp4", false],
    [undefined, false],
  ])("%j is a video to script: %j", (path, yes) => {
    expect(isScriptableVideo(path)).toBe(yes);
  });
});
