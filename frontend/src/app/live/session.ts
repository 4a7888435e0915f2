import {
  isLivePath, listLive, liveAddress, livePath, parseRead, parseWrite, utf8Base64, type LiveFsCalls,
} from "../../base/liveFiles";
import type { FileInfo } from "../../base/native";
import { basename, joinPath } from "../../base/paths";
import { decodeHead } from "../../base/remote";

// One workspace of the home desktop open in this window, under the root "live:{path there}".
// Every document read keeps the hash the other desktop answered with, and a save sends it back:
// a file that changed there since is not overwritten unawares.

export type LiveSave = { saved: true } | { conflict: true; text: string | null };

export class LiveSession {
  private readonly bases = new Map<string, string>();

  constructor(
    readonly folder: string,
    readonly name: string,
    private readonly calls: LiveFsCalls,
  ) {}

  get root(): string {
    return liveAddress(this.folder);
  }

  owns(address: string): boolean {
    return isLivePath(address);
  }

  // The hash a save of this document is based on, when it was read.
  baseOf(address: string): string | undefined {
    return this.bases.get(address);
  }

  list(address: string): Promise<FileInfo[]> {
    return listLive(this.calls, address);
  }

  private async read(address: string) {
    const read = parseRead(await this.calls.read(livePath(address)));
    this.bases.set(address, read.sha);
    return read;
  }

  async readText(address: string): Promise<string> {
    const read = await this.read(address);
    if (read.text === null) throw new Error(`binary file (not opened as text): ${basename(livePath(address))}`);
    return read.text;
  }

  async readHead(address: string, bytes: number): Promise<string> {
    const read = parseRead(await this.calls.read(livePath(address)));
    return decodeHead(Uint8Array.from(atob(read.base64), (c) => c.charCodeAt(0)), bytes);
  }

  async readBase64(address: string): Promise<string> {
    return (parseRead(await this.calls.read(livePath(address)))).base64;
  }

  // Writes the text over the file, based on the copy that was read. A conflict writes nothing:
  // the answer carries what is there now (null when it cannot be read as text), and the hash of
  // that copy becomes the base, so that saving again after the person chose overwrites it.
  async save(address: string, text: string): Promise<LiveSave> {
    const answer = parseWrite(await this.calls.write(livePath(address), utf8Base64(text), this.bases.get(address)));
    if ("conflict" in answer) {
      let current: string | null = null;
      try {
        current = (await this.read(address)).text;
      } catch {
        // Gone or unreadable: the next save is based on nothing and creates it again.
        this.bases.delete(address);
      }
      return { conflict: true, text: current };
    }
    if (answer.sha !== null) this.bases.set(address, answer.sha);
    else this.bases.delete(address);
    return { saved: true };
  }

  // A new, empty file: written with no base, so refused by nothing but the other side's rules.
  async create(address: string): Promise<void> {
    const answer = parseWrite(await this.calls.write(livePath(address), ""));
    if ("ok" in answer && answer.sha !== null) this.bases.set(address, answer.sha);
  }

  async ensureDir(folder: string, name: string): Promise<string> {
    const address = joinPath(folder, name);
    await this.calls.ensureDir(livePath(address));
    return address;
  }

  forget(address: string): void {
    this.bases.delete(address);
  }
}
