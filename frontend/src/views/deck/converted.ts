// The PDF each open deck was converted to, by the deck's path: print and PDF export of a deck
// use it.
const converted = new Map<string, string>();

export function setConvertedPdf(deckPath: string, pdfPath: string | undefined): void {
  if (pdfPath === undefined) converted.delete(deckPath);
  else converted.set(deckPath, pdfPath);
}

export function convertedPdf(deckPath: string): string | undefined {
  return converted.get(deckPath);
}
