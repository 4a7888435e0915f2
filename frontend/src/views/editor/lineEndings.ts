// The editor keeps its text with "\n" between lines; files keep theirs as they were written.
// `FileText` remembers how the file wrote them, so that saving an edited file changes only
// what the person changed: an untouched text comes back byte for byte (mixed endings too), an
// edited one with the file's dominant line ending. The final newline needs nothing: the editor
// keeps a last empty line exactly when the file ended with one.

export type LineEnding = "\n" | "\r\n" | "\r";

// The ending most lines use; "\n" for a text of one line. Ties go to "\n", then "\r\n".
export function dominantLineEnding(text: string): LineEnding {
  let crlf = 0;
  let lf = 0;
  let cr = 0;
  for (let i = 0; i < text.length; i += 1) {
    const c = text.charCodeAt(i);
    if (c === 13) {
      if (text.charCodeAt(i + 1) === 10) {
        crlf += 1;
        i += 1;
      } else {
        cr += 1;
      }
    } else if (c === 10) {
      lf += 1;
    }
  }
  if (crlf > lf && crlf >= cr) return "\r\n";
  if (cr > lf && cr > crlf) return "\r";
  return "\n";
}

// Every line ending as "\n", the form the editor works in.
export function toEditorText(text: string): string {
  return text.replace(/\r\n?/g, "\n");
}

export class FileText {
  private original: string;
  private originalEditorText: string;
  private ending: LineEnding;

  constructor(text: string) {
    this.original = text;
    this.originalEditorText = toEditorText(text);
    this.ending = dominantLineEnding(text);
  }

  // The text to hand to the editor.
  get editorText(): string {
    return this.originalEditorText;
  }

  get lineEnding(): LineEnding {
    return this.ending;
  }

  // The file's text for what the editor now holds.
  fileText(editorText: string): string {
    if (editorText === this.originalEditorText) return this.original;
    return this.ending === "\n" ? editorText : editorText.replace(/\n/g, this.ending);
  }
}
