// The sanitiser for HTML made from documents (rendered Markdown, diagrams): no scripts, no
// event handler attributes, no script or data addresses in links, nothing that loads a page.
export async function sanitizeHtml(): Promise<(html: string) => string> {
  const { default: DOMPurify } = await import("dompurify");
  return (html: string) => DOMPurify.sanitize(html);
}

// The same for an SVG drawing that goes into a document as markup.
export async function sanitizeSvg(): Promise<(svg: string) => string> {
  const { default: DOMPurify } = await import("dompurify");
  return (svg: string) => DOMPurify.sanitize(svg, { USE_PROFILES: { svg: true, svgFilters: true } });
}
