// The output contracts of content generation: what file each profile's agent must produce and
// the rules that make it render. The caller checks the answer against the same rules.
#include "features/dispatch/dispatch.h"

namespace corvane::dispatch {

namespace {

constexpr std::string_view revideo = R"~(# Output contract — Revideo (code-based motion video)

You write the complete contents of a single `src/project.tsx` for a Revideo project (version 0.10.x). It defines one animated scene and exports a project that `npm run render` turns into an mp4. `package.json`, `tsconfig.json` and `src/render.ts` already exist: do not write them.

## Output rules (strict)
- Output only the raw TypeScript/TSX file content.
- No wrapping Markdown code fence, no prose before or after.
- The first line must be an `import` statement.

## Required shape (match this exactly)
```tsx
import {makeProject} from '@revideo/core';
import {makeScene2D, Txt, Rect, Layout, Circle, Line} from '@revideo/2d';
import {all, chain, createRef, waitFor, easeInOutCubic} from '@revideo/core';

const scene = makeScene2D('scene', function* (view) {
  // build the scene here, then animate with `yield*`
});

export default makeProject({
  scenes: [scene],
  settings: {
    shared: {
      size: {x: 1920, y: 1080},
    },
  },
});
```
- Exactly one `makeScene2D('scene', function* (view) { … })` and one `export default makeProject({ scenes: [scene], settings: {…} })`.
- The generator function uses `yield*` for every animation.

## Animation API (Revideo 0.10 — use ONLY these)
- Add nodes with `view.add(<Rect .../>)` or a fragment; animate them through a ref made with `createRef<Rect>()`.
- Property tween: `node().prop(targetValue, durationSeconds, easing?)`, e.g. `yield* r().opacity(1, 0.5);` and `yield* r().position([0, -100], 1, easeInOutCubic);`.
- Parallel: `yield* all(a().x(100, 1), b().opacity(1, 1));`
- Sequential: `yield* chain(a().scale(2, 1), a().scale(1, 1));` or successive `yield*` lines.
- Pause: `yield* waitFor(1.5);`
- Nodes from `@revideo/2d`: `Txt`, `Rect`, `Circle`, `Line`, `Layout`, `Gradient`, `Img`, `Video`, `Audio`.
- Common props: `fill`, `stroke`, `lineWidth`, `width`, `height`, `radius`, `x`, `y`, `position`, `scale`, `rotation`, `opacity`; for `Txt` also `text`, `fontFamily`, `fontSize`, `fontWeight`.

## Reliability (avoid a stalled / failed render)
- Prefer shapes and text over outside media; an `Img`, `Video` or `Audio` source must be a publicly reachable web address (a missing asset hangs the render).
- Name fonts directly from `Roboto`, `Inter`, `Arial`, `Helvetica`; no `@import` or `<link>` font loads.
- The scene must be finite (the generator returns).
- Design to 1920×1080; use 1080×1920 only for a vertical cut, with `size: {x: 1080, y: 1920}`.
- A clear background, large bold type, one idea per beat, smooth easing.
)~";

constexpr std::string_view hyperframes = R"~(# Output contract — hyperframes (kinetic-typography video)

You write the complete contents of a single self-contained `index.html` that both auto-plays a short kinetic-typography animation in a browser or webview and renders deterministically to mp4 with `hyperframes render`, from the same file.

## Output rules (strict)
- Output only the raw HTML: no code fence, no prose.
- The very first characters must be `<!DOCTYPE html>` (or `<html`).
- One file, no external build step, no local module imports.

## Required shape
1. A full HTML document with `<!DOCTYPE html>`, `<html>`, `<head>`, `<body>`.
2. A composition root that is both the stage and carries the render attributes, exactly `<div id="stage" data-composition-id="root" data-start="0" data-width="1920" data-height="1080">`. `data-start="0"` is required (without it the render stalls). Design the layout to that size; use 1080×1920 only for a portrait cut, with the attributes changed to match.
3. GSAP 3.12.5 from a public CDN (`https://cdnjs.cloudflare.com/ajax/libs/gsap/3.12.5/gsap.min.js`), then an inline `<script>` that builds one `gsap.timeline()`.
4. All CSS inline in one `<style>` block; dark background, large bold type, one idea per scene, smooth transitions.

## Render-engine hooks (MANDATORY — without these the mp4 render fails)
After building the timeline `tl`, run exactly:
```js
window.__timelines = window.__timelines || {};
window.__timelines["root"] = tl;
window.__hf = { duration: tl.duration(), seek: (t) => { tl.pause(); tl.seek(t); } };
```
- The key of `window.__timelines` equals `data-composition-id`.
- The timeline auto-plays: never `{ paused: true }`.
- `tl.duration()` must be finite: `repeat: -1` is forbidden; loop with a finite count such as `repeat: Math.floor(total / cycle) - 1`.
- A selector passed to `querySelector` is a hard-coded string, never a template literal with a variable.

## Fonts (critical — the wrong choice HANGS the render)
- No external font request of any kind: no stylesheet link to a web-font host such as fonts.googleapis.com, no font `@import`. The sandboxed renderer freezes at "Compiling" otherwise.
- Only these families, which the renderer resolves by itself: Inter, Montserrat, Poppins, Oswald, Playfair Display, Lato, Roboto, and Noto Sans JP for Japanese.
- Not Pretendard, Noto Sans KR or any other family; set Korean text in one of the allowed families and leave it to system fallback.

## Minimal valid example
```html
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8" />
<style>
  html, body { margin: 0; height: 100%; background: #0b0b0f; font-family: Inter, sans-serif; }
  #stage { position: absolute; inset: 0; display: flex; align-items: center; justify-content: center; }
  .line { position: absolute; color: #fff; font-size: 8vw; font-weight: 800; opacity: 0; }
</style>
</head>
<body>
<div id="stage" data-composition-id="root" data-start="0" data-width="1920" data-height="1080">
  <div class="line">Hook line</div>
  <div class="line">Key point</div>
  <div class="line">Call to action</div>
</div>
<script src="https://cdnjs.cloudflare.com/ajax/libs/gsap/3.12.5/gsap.min.js"></script>
<script>
  const tl = gsap.timeline({ defaults: { duration: 0.8, ease: "power3.out" } });
  document.querySelectorAll(".line").forEach((el, i) => {
    tl.fromTo(el, { opacity: 0, y: 40 }, { opacity: 1, y: 0 }, i * 1.6);
    tl.to(el, { opacity: 0, y: -40 }, i * 1.6 + 1.2);
  });
  window.__timelines = window.__timelines || {};
  window.__timelines["root"] = tl;
  window.__hf = { duration: tl.duration(), seek: (t) => { tl.pause(); tl.seek(t); } };
</script>
</body>
</html>
```

## Notes
- 3 to 6 scenes of one short line each.
- The GSAP script is the only external asset.
- The page auto-plays on load and renders to mp4 with `hyperframes render` because of the `window.__hf` hooks.
)~";

constexpr std::string_view quarto = R"~(# Output contract — quarto

You write the complete contents of a single `index.qmd` (a Quarto document).

## Output rules (strict)
- Output only the raw `.qmd` content: no code fence around the whole document, no prose.
- The very first line must be `---`.

## Required shape
1. A YAML front-matter block at the very top, between `---` lines, that includes at least `title:` (recommended: `format:` such as `html`, `author:`, `date:`).
2. The body in Pandoc Markdown after the closing `---`.

## Minimal valid example
```
---
title: "Analysis Report"
author: "Author Name"
date: today
format:
  html:
    toc: true
    theme: cosmo
---

## Introduction

What this report covers.

## Method

- First step
- Second step

## Results

What was found.
```

## Notes
- No executable code cells (`{python}`, `{r}`): the live preview renders with `--no-execute` and no packages are guaranteed.
- Tables as Markdown tables; plain `python` fences only for code that is shown, not run.
- Reference a `styles.css` that comes with the project only if it exists.
- Self-contained: no outside data files unless the user supplied them.
)~";

constexpr std::string_view slidev = R"~(# Output contract — slidev (rich, visual deck)

You write the complete `slides.md` of a Slidev deck: polished and visual, not a wall of bullet text.

## Output rules (strict)
- Output only the raw Markdown: no wrapping fence, no prose around it.
- The very first line must be `---` (the headmatter).

## Structure
1. Headmatter YAML between `---` lines with `theme: seriph`, `title:` and `transition: slide-left`; optionally `class: text-center` and `colorSchema: light`.
2. Slides separated by a line holding only `---`, with a blank line before and after.
3. The first slide is the title slide (`layout: cover`).

## Make it RICH — use these, don't just list bullets
- A per-slide options block right after a `---` separator (such as `layout: two-cols`); vary it across the deck.
- Layouts: `cover`, `section`, `two-cols` (columns split by a `::right::` marker), `center`, `quote`, `fact` (one big number or word with a caption), `statement`.
- Mermaid diagrams (`flowchart`, `sequenceDiagram` or `mindmap`) in preference to bullets for any process, architecture, flow or relationship, e.g.
  ```mermaid
  flowchart LR
    A[Input] --> B[Process] --> C[Output]
  ```
- Code in fenced blocks with a language and line highlights, optionally with click steps (`{all|1|2}`).
- Progressive reveal: wrap lists in `<v-clicks>` and `</v-clicks>`.
- Icons of the Iconify collections `mdi` and `carbon`, inline as elements with utility classes (e.g. `<mdi-rocket-launch class="text-3xl text-blue-500" />`), only from this safe set: `mdi-check-circle`, `mdi-close-circle`, `mdi-arrow-right`, `mdi-rocket-launch`, `mdi-lightbulb-on-outline`, `mdi-chart-line`, `mdi-database`, `mdi-cog`, `mdi-account-group`, `mdi-shield-check`, `mdi-clock-outline`, `mdi-flash`, `mdi-target-variant`, `mdi-trending-up`, `carbon-idea`, `carbon-chart-line`, `carbon-rocket`, `carbon-data-base`. An unknown icon name breaks the whole slide.
- Colour and layout with UnoCSS utility classes.
- KaTeX math such as `$$ E = mc^2 $$`.
- Optional speaker notes as a trailing HTML comment.

## Render-safety (the deck must render with no errors)
- Icons only from the safe set above, otherwise an emoji (a wrong name shows "An error occurred on this slide").
- The only themes are `seriph` and `default`.
- Mermaid diagrams simple and valid: a short left-to-right or top-down flowchart with plain labels.
- No external images, no custom Vue components, no `<script setup>` imports.

## Quality bar
- One idea per slide, a short headline, 3 to 5 bullets at most.
- Vary the layouts; prefer a Mermaid diagram to bullets for structure.
- Open with a cover, put `section` dividers between major parts, close with a summary or call-to-action slide.
- No local image files.

## Minimal valid skeleton (expand into a full, varied deck)
```
---
theme: seriph
title: Deck Title
class: text-center
transition: slide-left
---

# Deck Title

Presenter · context line

---
layout: section
---

# Part One

---
layout: two-cols
---

# The idea

<v-clicks>

- First point
- Second point
- Third point

</v-clicks>

::right::

```mermaid
flowchart TD
  Problem --> Insight --> Action
```

---
layout: fact
---

# 3×

faster than the manual process

---

# Summary

<v-clicks>

- What we learned
- What to do next

</v-clicks>
```

Output ONLY the `slides.md` content.
)~";

constexpr std::string_view excalidraw = R"~(# Output contract — excalidraw

You write the complete contents of a single `.excalidraw` file.

## Output rules (strict)
- Output only the raw JSON: no Markdown code fence, no prose, no explanation.
- The very first character must be `{` and the very last `}`.

## Required shape
A JSON object with at least these top-level keys:
- `type`: the string "excalidraw"
- `version`: an integer (2)
- `source`: a string ("https://excalidraw.com")
- `elements`: an array of element objects; it must exist and may be empty only when the request truly has no shapes
- `appState`: an object with `viewBackgroundColor` "#ffffff"

## Element objects
Each element has at least: `type` (one of "rectangle", "ellipse", "diamond", "text", "arrow", "line"), a unique `id`, numeric `x`, `y`, `width`, `height`, `angle` (0), `strokeColor`, `backgroundColor`, `fillStyle` ("solid"), `strokeWidth` (2), `strokeStyle` ("solid"), `roughness` (1), `opacity` (100), `seed` (any integer), `groupIds` (empty array), `frameId` (null), `roundness` (`{"type": 3}` for boxes, null for text and arrows), `boundElements` (empty, or the text binding), `version` (1), `versionNonce` (any integer), `isDeleted` (false).
- A labelled box is a box plus a "text" element whose `containerId` is the box's `id`; the box's `boundElements` lists that text as `{"type": "text", "id": …}`.
- A connector is an "arrow" element with `points` from the origin to the end offset, and optional `startBinding` and `endBinding` that name element ids.

## Minimal valid example
{"type":"excalidraw","version":2,"source":"https://excalidraw.com","elements":[{"type":"rectangle","id":"box-1","x":160,"y":80,"width":200,"height":80,"angle":0,"strokeColor":"#1e1e1e","backgroundColor":"#a5d8ff","fillStyle":"solid","strokeWidth":2,"strokeStyle":"solid","roughness":1,"opacity":100,"seed":1,"groupIds":[],"frameId":null,"roundness":{"type":3},"boundElements":[{"type":"text","id":"t-1"}],"version":1,"versionNonce":1,"isDeleted":false},{"type":"text","id":"t-1","x":170,"y":105,"width":180,"height":25,"angle":0,"strokeColor":"#1e1e1e","backgroundColor":"transparent","fillStyle":"solid","strokeWidth":2,"strokeStyle":"solid","roughness":1,"opacity":100,"seed":2,"groupIds":[],"frameId":null,"roundness":null,"boundElements":[],"version":1,"versionNonce":2,"isDeleted":false,"text":"Start here","fontSize":20,"fontFamily":1,"textAlign":"center","verticalAlign":"middle","containerId":"box-1","originalText":"Start here"}],"appState":{"viewBackgroundColor":"#ffffff"}}

Lay shapes out left to right or top to bottom with gaps of about 60 pixels so that they do not overlap, in a small palette of the Excalidraw default colours `#a5d8ff`, `#b2f2bb`, `#ffec99`, `#ffc9c9`.
)~";

}  // namespace

std::optional<std::string_view> contract_for(std::string_view profile) {
    if (profile == "revideo") return revideo;
    if (profile == "hyperframes") return hyperframes;
    if (profile == "quarto") return quarto;
    if (profile == "slidev") return slidev;
    if (profile == "excalidraw") return excalidraw;
    return std::nullopt;
}

}  // namespace corvane::dispatch
