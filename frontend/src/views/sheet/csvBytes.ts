// The text of a CSV file's bytes, decoded exactly as the app's own file read decodes a text file
// (a UTF-8 byte-order mark dropped, UTF-16 with its mark, a NUL byte early on meaning a binary
// file), or why these bytes are left to that read: anything the read would have to repair
// (invalid UTF-8, a broken UTF-16 pair) or refuse. So a text decoded here is always the text
// the tab would get from the read.
export function decodeCsvBytes(bytes: Uint8Array): { text: string } | { refused: string } {
  const utf16 = bytes.length >= 2 && ((bytes[0] === 0xff && bytes[1] === 0xfe) || (bytes[0] === 0xfe && bytes[1] === 0xff));
  if (!utf16 && bytes.subarray(0, 8192).includes(0)) return { refused: "a binary file" };
  const encoding = !utf16 ? "utf-8" : bytes[0] === 0xff ? "utf-16le" : "utf-16be";
  try {
    return { text: new TextDecoder(encoding, { fatal: true }).decode(bytes) };
  } catch {
    return { refused: `not plain ${encoding}` };
  }
}
