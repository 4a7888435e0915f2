import JSZip from "jszip";

// The page's own reader of a ".pptx" package, for when LibreOffice cannot convert it: the
// slides in the deck's order, each with its text paragraphs and its pictures. Pictures come
// out as data addresses shown with <img> (an SVG stays a picture, never markup of the page);
// no markup of the deck is ever inserted.

export interface SlidePicture {
  name: string;
  dataUrl: string;
}

export interface Slide {
  number: number;
  paragraphs: string[];
  pictures: SlidePicture[];
}

const pictureTypes: Record<string, string> = {
  png: "image/png",
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  gif: "image/gif",
  svg: "image/svg+xml",
  webp: "image/webp",
  bmp: "image/bmp",
};

// At most this much picture data per deck goes into the page.
const PICTURE_BUDGET = 64 * 1024 * 1024;

function parseXml(text: string, name: string): Document {
  const doc = new DOMParser().parseFromString(text, "application/xml");
  if (doc.getElementsByTagName("parsererror").length > 0) throw new Error(`${name} is not well-formed XML`);
  return doc;
}

function elements(root: Document | Element, localName: string): Element[] {
  return Array.from(root.getElementsByTagName("*")).filter((e) => e.localName === localName);
}

// The relationship ids of the slide list, in order. Read from the text: the entries carry both
// an "id" and an "r:id", which not every DOM keeps apart.
export function slideOrder(presentationXml: string): string[] {
  const list = /<(?:\w+:)?sldIdLst\b[^>]*>([\s\S]*?)<\/(?:\w+:)?sldIdLst>/.exec(presentationXml)?.[1] ?? "";
  const ids: string[] = [];
  for (const entry of list.matchAll(/<(?:\w+:)?sldId\b([^>]*)>/g)) {
    const rel = /\s\w+:id\s*=\s*"([^"]*)"/.exec(entry[1]);
    if (rel) ids.push(rel[1]);
  }
  return ids;
}

// The relationship ids of a slide's pictures ("r:embed" of each blip), in order.
function pictureIds(slideXml: string): string[] {
  return [...slideXml.matchAll(/<(?:\w+:)?blip\b[^>]*?\s\w+:embed\s*=\s*"([^"]*)"/g)].map((m) => m[1]);
}

// A part's relationships: id → target resolved against the part's folder.
async function relationships(zip: JSZip, partPath: string): Promise<Map<string, string>> {
  const slash = partPath.lastIndexOf("/");
  const folder = partPath.slice(0, slash);
  const relsPath = `${folder}/_rels/${partPath.slice(slash + 1)}.rels`;
  const file = zip.file(relsPath);
  const map = new Map<string, string>();
  if (!file) return map;
  const doc = parseXml(await file.async("string"), relsPath);
  for (const rel of elements(doc, "Relationship")) {
    const id = rel.getAttribute("Id");
    const target = rel.getAttribute("Target");
    if (!id || !target || rel.getAttribute("TargetMode") === "External") continue;
    map.set(id, resolvePart(folder, target));
  }
  return map;
}

// "ppt/slides" + "../media/image1.png" → "ppt/media/image1.png"; never above the package root.
export function resolvePart(folder: string, target: string): string {
  const parts = target.startsWith("/") ? [] : folder.split("/").filter(Boolean);
  for (const part of target.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") parts.pop();
    else parts.push(part);
  }
  return parts.join("/");
}

function base64Of(bytes: Uint8Array): string {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}

export async function readSlides(data: Uint8Array | ArrayBuffer): Promise<Slide[]> {
  const zip = await JSZip.loadAsync(data);
  const presentationPath = "ppt/presentation.xml";
  const presentation = zip.file(presentationPath);
  if (!presentation) throw new Error("this file is not a PowerPoint deck (no ppt/presentation.xml)");
  const presentationText = await presentation.async("string");
  parseXml(presentationText, presentationPath);
  const rels = await relationships(zip, presentationPath);
  let budget = PICTURE_BUDGET;
  const slides: Slide[] = [];
  for (const relId of slideOrder(presentationText)) {
    const partPath = relId ? rels.get(relId) : undefined;
    const part = partPath ? zip.file(partPath) : null;
    if (!partPath || !part) continue;
    const slideText = await part.async("string");
    const slideDoc = parseXml(slideText, partPath);
    const paragraphs = elements(slideDoc, "p")
      .filter((p) => p.namespaceURI?.includes("drawingml"))
      .map((p) => elements(p, "t").map((t) => t.textContent ?? "").join(""))
      .filter((text) => text.trim() !== "");
    const slideRels = await relationships(zip, partPath);
    const pictures: SlidePicture[] = [];
    for (const embed of pictureIds(slideText)) {
      const target = embed ? slideRels.get(embed) : undefined;
      const file = target ? zip.file(target) : null;
      const ext = target?.slice(target.lastIndexOf(".") + 1).toLowerCase() ?? "";
      const type = pictureTypes[ext];
      if (!file || !type || !target) continue;
      const bytes = await file.async("uint8array");
      if (bytes.length > budget) continue;
      budget -= bytes.length;
      pictures.push({ name: target.slice(target.lastIndexOf("/") + 1), dataUrl: `data:${type};base64,${base64Of(bytes)}` });
    }
    slides.push({ number: slides.length + 1, paragraphs, pictures });
  }
  return slides;
}
