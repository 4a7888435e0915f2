import {
  Document as WordDocument,
  ExternalHyperlink,
  HeadingLevel,
  ImageRun,
  Packer,
  Paragraph,
  Table,
  TableCell,
  TableRow,
  TextRun,
  WidthType,
  type ParagraphChild,
} from "docx";
import type { FetchBytes } from "./document";

// A Word document from a rendered HTML document: headings, paragraphs, lists, quotes, code,
// tables and pictures (PNG, JPEG, GIF, BMP) with the text's bold, italic and code runs.

const HEADINGS = [HeadingLevel.HEADING_1, HeadingLevel.HEADING_2, HeadingLevel.HEADING_3, HeadingLevel.HEADING_4, HeadingLevel.HEADING_5, HeadingLevel.HEADING_6];
const PICTURE_TYPES: Record<string, "png" | "jpg" | "gif" | "bmp"> = {
  "image/png": "png",
  "image/jpeg": "jpg",
  "image/gif": "gif",
  "image/bmp": "bmp",
};
const MAX_PICTURE_WIDTH = 600;

interface Style {
  bold?: boolean;
  italics?: boolean;
  code?: boolean;
}

type Block = Paragraph | Table;

function pictureSize(img: HTMLImageElement): { width: number; height: number } {
  const width = Number(img.getAttribute("width")) || img.naturalWidth || 320;
  const height = Number(img.getAttribute("height")) || img.naturalHeight || 240;
  const scale = Math.min(1, MAX_PICTURE_WIDTH / width);
  return { width: Math.round(width * scale), height: Math.round(height * scale) };
}

class Converter {
  constructor(private readonly fetchBytes: FetchBytes, private readonly baseUrl: string) {}

  private async picture(img: HTMLImageElement): Promise<ParagraphChild | undefined> {
    const src = img.getAttribute("src") ?? "";
    let url: string;
    try {
      url = new URL(src, this.baseUrl).href;
    } catch {
      return undefined;
    }
    const got = await this.fetchBytes(url).catch(() => undefined);
    const type = got ? PICTURE_TYPES[got.type] : undefined;
    if (!got || !type) return img.alt ? new TextRun({ text: `[${img.alt}]`, italics: true }) : undefined;
    return new ImageRun({ type, data: got.bytes, transformation: pictureSize(img), altText: { name: img.alt || "picture", description: img.alt, title: img.alt } });
  }

  // The runs of an element's inline content.
  async runs(node: Node, style: Style = {}): Promise<ParagraphChild[]> {
    const out: ParagraphChild[] = [];
    for (const child of Array.from(node.childNodes)) {
      if (child.nodeType === Node.TEXT_NODE) {
        const text = (child.textContent ?? "").replace(/\s+/g, " ");
        if (text !== "") out.push(new TextRun({ text, bold: style.bold, italics: style.italics, font: style.code ? "Courier New" : undefined }));
        continue;
      }
      // Checked by node type: a preview frame's nodes belong to another window's realm.
      if (child.nodeType !== Node.ELEMENT_NODE) continue;
      const element = child as Element;
      const tag = element.tagName.toLowerCase();
      if (tag === "br") out.push(new TextRun({ text: "", break: 1 }));
      else if (tag === "img") {
        const picture = await this.picture(element as HTMLImageElement);
        if (picture) out.push(picture);
      } else if (tag === "a" && /^(https?:|mailto:)/i.test(element.getAttribute("href") ?? "")) {
        const inner = (await this.runs(element, style)).filter((r): r is TextRun => r instanceof TextRun);
        out.push(new ExternalHyperlink({ link: element.getAttribute("href")!, children: inner.length ? inner : [new TextRun(element.textContent ?? "")] }));
      } else {
        const next: Style = {
          bold: style.bold || tag === "strong" || tag === "b" || tag === "th",
          italics: style.italics || tag === "em" || tag === "i",
          code: style.code || tag === "code" || tag === "kbd" || tag === "samp",
        };
        out.push(...(await this.runs(element, next)));
      }
    }
    return out;
  }

  async blocks(root: Element, listLevel = -1): Promise<Block[]> {
    const out: Block[] = [];
    let inline: Node[] = [];
    const flush = async () => {
      if (inline.length === 0) return;
      const holder = root.ownerDocument.createElement("span");
      for (const node of inline) holder.append(node.cloneNode(true));
      inline = [];
      if ((holder.textContent ?? "").trim() === "" && !holder.querySelector("img")) return;
      out.push(new Paragraph({ children: await this.runs(holder) }));
    };
    for (const node of Array.from(root.childNodes)) {
      if (node.nodeType !== Node.ELEMENT_NODE) {
        inline.push(node);
        continue;
      }
      const child = node as Element;
      const tag = child.tagName.toLowerCase();
      const heading = /^h([1-6])$/.exec(tag);
      if (heading) {
        await flush();
        out.push(new Paragraph({ heading: HEADINGS[Number(heading[1]) - 1], children: await this.runs(child) }));
      } else if (tag === "p") {
        await flush();
        out.push(new Paragraph({ children: await this.runs(child) }));
      } else if (tag === "ul" || tag === "ol") {
        await flush();
        let index = 0;
        for (const item of Array.from(child.children)) {
          if (item.tagName.toLowerCase() !== "li") continue;
          index += 1;
          const nested = Array.from(item.children).filter((c) => /^(ul|ol)$/i.test(c.tagName));
          const own = item.cloneNode(true) as Element;
          for (const list of Array.from(own.children)) if (/^(ul|ol)$/i.test(list.tagName)) list.remove();
          const runs = await this.runs(own);
          if (tag === "ol") runs.unshift(new TextRun(`${index}. `));
          out.push(new Paragraph({ children: runs, ...(tag === "ul" ? { bullet: { level: Math.min(8, listLevel + 1) } } : { indent: { left: 360 * (listLevel + 2) } }) }));
          for (const list of nested) {
            const holder = root.ownerDocument.createElement("div");
            holder.append(list.cloneNode(true));
            out.push(...(await this.blocks(holder, listLevel + 1)));
          }
        }
      } else if (tag === "pre") {
        await flush();
        const lines = (child.textContent ?? "").replace(/\n$/, "").split("\n");
        out.push(new Paragraph({ children: lines.map((line, i) => new TextRun({ text: line, font: "Courier New", break: i > 0 ? 1 : 0 })) }));
      } else if (tag === "blockquote") {
        await flush();
        out.push(...(await this.blocks(child, listLevel)));
      } else if (tag === "table") {
        await flush();
        const rows: TableRow[] = [];
        for (const row of Array.from(child.querySelectorAll("tr"))) {
          const cells: TableCell[] = [];
          for (const cell of Array.from(row.children)) {
            const header = cell.tagName.toLowerCase() === "th";
            cells.push(new TableCell({ children: [new Paragraph({ children: await this.runs(cell, { bold: header }) })] }));
          }
          if (cells.length) rows.push(new TableRow({ children: cells }));
        }
        if (rows.length) out.push(new Table({ rows, width: { size: 100, type: WidthType.PERCENTAGE } }));
      } else if (tag === "hr") {
        await flush();
        out.push(new Paragraph({ text: "", border: { bottom: { style: "single", size: 6, color: "999999", space: 1 } } }));
      } else if (/^(div|section|article|main|header|footer|aside|nav|figure|figcaption|details|summary|body|dl|dd|dt)$/.test(tag)) {
        await flush();
        out.push(...(await this.blocks(child, listLevel)));
      } else if (/^(style|script|template|head|title|meta|link|noscript)$/.test(tag)) {
        continue;
      } else {
        inline.push(child);
      }
    }
    await flush();
    return out;
  }
}

export async function htmlToDocx(source: Document, title: string, fetchBytes: FetchBytes, baseUrl = source.baseURI): Promise<Uint8Array> {
  const body = source.body ?? source.documentElement;
  const children = await new Converter(fetchBytes, baseUrl).blocks(body);
  const doc = new WordDocument({ title, creator: "Corvane", sections: [{ children: children.length ? children : [new Paragraph("")] }] });
  const blob = await Packer.toBlob(doc);
  return new Uint8Array(await blob.arrayBuffer());
}
