// Where pdf.js finds the files it loads on demand. The build copies them from the package into
// these folders of the page's own address space with their plain names (the packed character
// maps, the standard fonts, the WebAssembly decoders and the colour profiles).
export const PDF_RESOURCE_ROOT = "/pdfjs/";
export const PDF_RESOURCE_FOLDERS = ["cmaps", "standard_fonts", "wasm", "iccs"] as const;

// Resource files the page never loads: the script sandbox (documents' scripts stay off).
export function isExcludedResource(folder: string, name: string): boolean {
  return folder === "wasm" && name.startsWith("quickjs");
}

// The loading options every document is opened with: resources from the page's own address
// (absolute, so a worker or a nested frame resolves them alike); forms of the XFA kind stay
// unrendered and a damaged part is skipped rather than failing the whole document.
export function documentOptions(origin: string): {
  cMapUrl: string;
  cMapPacked: true;
  standardFontDataUrl: string;
  wasmUrl: string;
  iccUrl: string;
  enableXfa: false;
  stopAtErrors: false;
  useSystemFonts: false;
} {
  const at = (folder: string) => new URL(`${PDF_RESOURCE_ROOT}${folder}/`, origin).href;
  return {
    cMapUrl: at("cmaps"),
    cMapPacked: true,
    standardFontDataUrl: at("standard_fonts"),
    wasmUrl: at("wasm"),
    iccUrl: at("iccs"),
    enableXfa: false,
    stopAtErrors: false,
    // The standard fonts a document names without embedding them come from pdf.js's own font
    // files, so a page looks the same on every machine.
    useSystemFonts: false,
  };
}
