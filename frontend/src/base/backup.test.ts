// @vitest-environment node
import { describe, expect, it } from "vitest";
import { backupPathFor } from "./backup";
import { sha256, toHex } from "./sha256";

const hex = (text: string) => toHex(sha256(new TextEncoder().encode(text)));

describe("sha256", () => {
  // Standard vectors, and lengths around the 55/56/64-byte padding edges.
  it.each([
    ["", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"],
    ["abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"],
    ["abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"],
  ])("%j", (input, digest) => {
    expect(hex(input)).toBe(digest);
  });

  // Digests from Python's hashlib, around the block and padding edges, and multi-byte text.
  it.each([
    [55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"],
    [56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"],
    [63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"],
    [64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"],
    [65, "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"],
    [1000, "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"],
  ])("%i bytes", (n, digest) => {
    expect(hex("a".repeat(n))).toBe(digest);
  });

  it("hashes text as UTF-8", () => {
    expect(hex("한글".repeat(100))).toBe("081592dc3ca0061d4c36022587a7a1d177d2939cfc2bf9e02b54fa66918b17de");
  });
});

describe("backup names", () => {
  const at = new Date(Date.UTC(2026, 11, 17, 7, 47, 50, 123));

  it("puts the copy under the folder's hash with the time and .predisk", () => {
    // The first 8 hex digits of SHA-256("/home/me/My Notes").
    expect(backupPathFor("/home/me", "/home/me/My Notes/todo list.md", at)).toBe(
      "/home/me/.corvane-backup/54929c0f/todo list.md.2026-12-17T07-47-50-123Z.predisk",
    );
  });

  it("hashes the folder's bytes as UTF-8, so NFD and NFC folders differ", () => {
    const nfd = backupPathFor("/h", "/w/\u1112\u1161\u11ab/a.md", at);
    const nfc = backupPathFor("/h", "/w/한/a.md", at);
    expect(nfd.split("/")[3]).toBe("2aa65157");
    expect(nfd).not.toBe(nfc);
  });

  it("keeps same-named files of different folders apart", () => {
    expect(backupPathFor("/h", "/a/x.md", at)).not.toBe(backupPathFor("/h", "/b/x.md", at));
  });
});
