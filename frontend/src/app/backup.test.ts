import { createHash } from "node:crypto";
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

  it.each([55, 56, 63, 64, 65, 1000])("agrees with node for %i bytes", (n) => {
    const text = "한".repeat(n);
    expect(hex(text)).toBe(createHash("sha256").update(text, "utf8").digest("hex"));
  });
});

describe("backup names", () => {
  const at = new Date(Date.UTC(2026, 11, 17, 7, 47, 50, 123));

  it("puts the copy under the folder's hash with the time and .predisk", () => {
    const folder = "/home/me/My Notes";
    const expected = createHash("sha256").update(folder, "utf8").digest("hex").slice(0, 8);
    expect(backupPathFor("/home/me", `${folder}/todo list.md`, at)).toBe(
      `/home/me/.corvane-backup/${expected}/todo list.md.2026-12-17T07-47-50-123Z.predisk`,
    );
  });

  it("hashes the folder's bytes as UTF-8, so NFD and NFC folders differ", () => {
    const nfd = backupPathFor("/h", "/w/\u1112\u1161\u11ab/a.md", at);
    const nfc = backupPathFor("/h", "/w/한/a.md", at);
    expect(nfd.split("/")[3]).toBe(createHash("sha256").update("/w/\u1112\u1161\u11ab", "utf8").digest("hex").slice(0, 8));
    expect(nfd).not.toBe(nfc);
  });

  it("keeps same-named files of different folders apart", () => {
    expect(backupPathFor("/h", "/a/x.md", at)).not.toBe(backupPathFor("/h", "/b/x.md", at));
  });
});
