import { afterEach, describe, expect, it } from "vitest";
import { deleteCharBackward, insertNewlineAndIndent } from "@codemirror/commands";
import { TextEditor } from "./editor";
import { dominantLineEnding, FileText } from "./lineEndings";

describe("dominantLineEnding", () => {
  it.each([
    ["", "\n"],
    ["one line", "\n"],
    ["a\nb\n", "\n"],
    ["a\r\nb\r\n", "\r\n"],
    ["a\rb\r", "\r"],
    ["a\r\nb\r\nc\n", "\r\n"],
    ["a\nb\nc\r\n", "\n"],
    ["a\r\nb\n", "\n"],
  ])("%j ends its lines with %j", (text, ending) => {
    expect(dominantLineEnding(text)).toBe(ending);
  });
});

describe("FileText", () => {
  it.each([
    ["a\r\nb\r\n"],
    ["a\r\nb"],
    ["a\nb"],
    ["a\rb\r"],
    ["mixed\r\nendings\nand\rmore\r\n"],
    [""],
    ["\r\n"],
  ])("gives %j back unchanged when nothing was edited", (text) => {
    const file = new FileText(text);
    expect(file.editorText).not.toMatch(/\r/);
    expect(file.fileText(file.editorText)).toBe(text);
  });

  it("writes edited text with the file's own ending", () => {
    expect(new FileText("a\r\nb\r\n").fileText("a\nX\nb\n")).toBe("a\r\nX\r\nb\r\n");
    expect(new FileText("a\rb").fileText("a\nb\nc")).toBe("a\rb\rc");
    expect(new FileText("a\nb").fileText("a\nb\nc")).toBe("a\nb\nc");
  });
});

describe("TextEditor", () => {
  const editors: TextEditor[] = [];
  afterEach(() => {
    for (const editor of editors.splice(0)) editor.destroy();
    document.body.replaceChildren();
  });

  async function open(text: string, path = "/w/notes.txt", onChange?: (text: string) => void, readOnly = false) {
    const parent = document.createElement("div");
    document.body.append(parent);
    const editor = await TextEditor.create(parent, { text, path, theme: "light", wrap: false, onChange, readOnly });
    editors.push(editor);
    return editor;
  }

  function type(editor: TextEditor, at: number, insert: string) {
    editor.view.dispatch({ changes: { from: at, insert }, userEvent: "input.type" });
  }

  it("refuses the person's editing commands on a read-only copy", async () => {
    const changes: string[] = [];
    const editor = await open("a\nb\n", "/tmp/x/a.txt", (text) => changes.push(text), true);
    editor.view.dispatch({ selection: { anchor: 1 } });
    expect(insertNewlineAndIndent(editor.view)).toBe(false);
    expect(deleteCharBackward(editor.view)).toBe(false);
    expect(editor.getText()).toBe("a\nb\n");
    expect(changes).toEqual([]);
    const editable = await open("a\nb\n");
    editable.view.dispatch({ selection: { anchor: 1 } });
    expect(insertNewlineAndIndent(editable.view)).toBe(true);
  });

  it("keeps CRLF endings and the missing final newline through an edit", async () => {
    const changes: string[] = [];
    const editor = await open("first\r\nsecond\r\nlast", "/w/a.txt", (text) => changes.push(text));
    expect(editor.getText()).toBe("first\r\nsecond\r\nlast");
    type(editor, "first\n".length, "new\n");
    expect(editor.getText()).toBe("first\r\nnew\r\nsecond\r\nlast");
    expect(changes).toEqual(["first\r\nnew\r\nsecond\r\nlast"]);
  });

  it("keeps a final newline, and adds none where the file had none", async () => {
    const withNewline = await open("a\nb\n");
    type(withNewline, 0, "x");
    expect(withNewline.getText()).toBe("xa\nb\n");
    const without = await open("a\nb");
    type(without, 3, "!");
    expect(without.getText()).toBe("a\nb!");
  });

  it("gives a mixed-ending file back byte for byte after an edit is undone", async () => {
    const text = "a\r\nb\nc\r\n";
    const editor = await open(text);
    type(editor, 0, "zz");
    expect(editor.undoDepth()).toEqual({ undo: 1, redo: 0 });
    expect(editor.command("undo")).toBe(true);
    expect(editor.undoDepth()).toEqual({ undo: 0, redo: 1 });
    expect(editor.getText()).toBe(text);
    editor.command("redo");
    expect(editor.getText()).toBe("zza\r\nb\r\nc\r\n");
  });

  it("takes a reload from disk without reporting it as an edit, and can undo it", async () => {
    const changes: string[] = [];
    const editor = await open("one\r\ntwo\r\n", "/w/a.ts", (text) => changes.push(text));
    editor.setText("one\nTWO\nthree\n");
    expect(changes).toEqual([]);
    expect(editor.getText()).toBe("one\nTWO\nthree\n");
    expect(editor.view.state.doc.toString()).toBe("one\nTWO\nthree\n");
    // Only the differing middle was replaced: the first line kept its place.
    editor.command("undo");
    expect(editor.view.state.doc.toString()).toBe("one\ntwo\n");
  });

  it("moves the cursor to a line, clamped to the text", async () => {
    const editor = await open("a\nbb\nccc\n");
    editor.gotoLine(3);
    expect(editor.view.state.selection.main.head).toBe("a\nbb\n".length);
    editor.gotoLine(99);
    expect(editor.view.state.doc.lineAt(editor.view.state.selection.main.head).number).toBe(4);
    editor.gotoLine(0);
    expect(editor.view.state.selection.main.head).toBe(0);
  });

  it("opens its find and go-to-line panels", async () => {
    const editor = await open("alpha\nbeta\n");
    expect(editor.command("find")).toBe(true);
    expect(editor.view.dom.querySelector(".cm-search")).not.toBeNull();
    expect(editor.command("goto_line")).toBe(true);
    expect(editor.view.dom.querySelector(".cm-panel input[name=line]")).not.toBeNull();
  });
});
