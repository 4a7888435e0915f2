import { afterEach, describe, expect, it, vi } from "vitest";
import { computedStyleGet, cutText, layoutMap, selectElement, selectTextRange, shortSelector, visualOverlapCheck } from "./inspect";
import { resetPanes, showDocument } from "./inspectFixture";
import { clampIndex, collapseWhiteSpace, findTextMatches, matchIn } from "./inspectMatch";
import { getSelectedElement, setPushForTests, STYLE_PROPERTIES } from "./selection";

afterEach(() => {
  resetPanes();
  setPushForTests(undefined);
});

describe("text matching", () => {
  it("collapses white space and keeps where each character came from", () => {
    const { text, offsets } = collapseWhiteSpace("  a \n\t b  c ");
    expect(text).toBe("a b c");
    expect(offsets).toEqual([2, 3, 7, 8, 10]);
  });

  it("matches by mode", () => {
    const cases: [string, string, "contains" | "exact" | "fuzzy", [number, number] | undefined][] = [
      ["Hello world", "world", "contains", [6, 11]],
      ["Hello world", "World", "contains", undefined],
      ["Hello world", "World", "fuzzy", [6, 11]],
      ["Hello world", "Hello", "exact", undefined],
      ["Hello world", "Hello world", "exact", [0, 11]],
      ["Hello", "", "contains", undefined],
    ];
    for (const [text, query, mode, expected] of cases) expect(matchIn(text, query, mode), `${mode} ${query}`).toEqual(expected);
  });

  it("finds text outside script, style and noscript, with offsets into the node's own text", () => {
    document.body.innerHTML =
      "<p id=a>The  quick\n brown fox</p><script>var quick = 1</script><style>.quick{}</style><noscript>quick</noscript><p id=b>quick</p>";
    const found = findTextMatches(document.body, " quick   brown ", "contains");
    expect(found.map((m) => m.node.parentElement?.id)).toEqual(["a"]);
    // "The  quick\n brown": the passage runs from "quick" to the end of "brown" in the original.
    expect(found[0].node.data.slice(found[0].start, found[0].end)).toBe("quick\n brown");
    expect(findTextMatches(document.body, "quick", "contains").map((m) => m.node.parentElement?.id)).toEqual(["a", "b"]);
    expect(findTextMatches(document.body, "QUICK", "fuzzy")).toHaveLength(2);
    expect(findTextMatches(document.body, "quick", "exact").map((m) => m.node.parentElement?.id)).toEqual(["b"]);
  });

  it("keeps nth within the matches", () => {
    const cases: [number, number, number][] = [[0, 3, 0], [2, 3, 2], [9, 3, 2], [-4, 3, 0], [1.7, 3, 1]];
    for (const [nth, count, expected] of cases) expect(clampIndex(nth, count), `${nth} of ${count}`).toBe(expected);
  });
});

describe("layout map", () => {
  it("cuts texts to 80 characters followed by an ellipsis", () => {
    expect(cutText("x".repeat(80), 80)).toBe("x".repeat(80));
    expect(cutText("y".repeat(81), 80)).toBe(`${"y".repeat(80)}…`);
    // Whole characters: an emoji is not split.
    expect(cutText("😀".repeat(81), 80)).toBe(`${"😀".repeat(80)}…`);
  });

  it("names elements by id, else tag and first class, else tag", () => {
    const cases: [string, string][] = [
      ["<a id='top' class='x y'></a>", "#top"],
      ["<div class='  card  wide'></div>", "div.card"],
      ["<SECTION></SECTION>", "section"],
    ];
    for (const [html, expected] of cases) {
      document.body.innerHTML = html;
      expect(shortSelector(document.body.firstElementChild!)).toBe(expected);
    }
  });

  it("lists visible elements group by group in document order, with boxes, texts, links and pictures", () => {
    showDocument(`
      <h2 data-box="0,300,200,30">Later heading</h2>
      <nav data-box="0,0,800,40"><a href="#x" data-href="notes.md" data-box="10,10,50,20">Notes</a></nav>
      <h1 id="title" data-box="0,50,400,40.6">  Title  </h1>
      <h3 data-box="0,0,0,0">Empty box</h3>
      <h4 style="display:none" data-box="0,0,10,10">Hidden</h4>
      <h5 style="visibility:hidden" data-box="0,0,10,10">Invisible</h5>
      <button data-box="5,5,60,20">Go</button><div role="button" class="btn big" data-box="5,30,60,20">Also</div>
      <img src="p.png" alt="A picture" data-box="0,400,100,80">
      <a data-box="0,0,10,10">no address</a>`);
    const map = layoutMap({}) as { entries: Record<string, unknown>[]; total: number; truncated: boolean; pane: string };
    expect(map.pane).toBe("active");
    expect(map.entries.map((e) => [e.kind, e.tag, e.text])).toEqual([
      ["landmark", "nav", "Notes"],
      ["heading", "h2", "Later heading"],
      ["heading", "h1", "Title"],
      ["button", "button", "Go"],
      ["button", "div", "Also"],
      ["link", "a", "Notes"],
      ["image", "img", "A picture"],
    ]);
    const [, , h1, , also, link, image] = map.entries;
    expect(h1.bbox).toEqual({ x: 0, y: 50, w: 400, h: 41 });
    expect(h1.selector).toBe("#title");
    expect(also.selector).toBe("div.btn");
    expect(link.href).toBe("notes.md");
    expect(image.src).toBe("p.png");
    expect([map.total, map.truncated]).toEqual([7, false]);
  });

  it("stops at the limit (1 to 1000) and says so", () => {
    showDocument(Array.from({ length: 5 }, (_, i) => `<h2 data-box="0,${i * 20},100,20">H${i}</h2>`).join(""));
    const cases: [unknown, number, boolean][] = [[3, 3, true], [5, 5, false], [0, 1, true], ["2", 2, true], [null, 5, false]];
    for (const [limit, total, truncated] of cases) {
      const map = layoutMap({ limit }) as { total: number; truncated: boolean };
      expect([map.total, map.truncated], `limit ${String(limit)}`).toEqual([total, truncated]);
    }
  });

  it("answers the missing and the not-same-origin pane apart", () => {
    resetPanes();
    expect(layoutMap({ pane: "right" })).toEqual({ error: "no right viewer pane available — open a file first" });
    showDocument("<h1>x</h1>", { rendered: false });
    expect(layoutMap({})).toEqual({
      error: "active viewer is not same-origin (cross-origin srcdoc, asset:// load barrier). Fall back to a region capture for this view type.",
    });
  });
});

describe("choosing elements and passages", () => {
  it("selects the nth match, tells the bridge, and answers its description", () => {
    const pushes: [string, Record<string, unknown>][] = [];
    setPushForTests(async (cmd, args) => pushes.push([cmd, args]));
    showDocument(`<p class="a b" data-box="1,2,3,4">one</p><p id="two" data-box="10,20,30,40.4">two</p>`);
    const answer = selectElement({ selector: " p ", nth: 7 });
    expect(answer).toEqual({
      selector: "p", matched_index: 1, match_count: 2, tag: "p", id: "two", class: null, bbox: { x: 10, y: 20, w: 30, h: 40 },
    });
    expect(getSelectedElement()?.id).toBe("two");
    expect(pushes).toHaveLength(1);
    expect(pushes[0][0]).toBe("mcp_bridge_set_selected_element");
    const element = pushes[0][1].element as Record<string, unknown>;
    expect([element.tag, element.id, element.class, element.outer_html]).toEqual(["p", "two", null, '<p id="two" data-box="10,20,30,40.4">two</p>']);
    expect(Object.keys(element.computed_style as object)).toEqual([...STYLE_PROPERTIES]);
  });

  it("answers each refusal with its text", () => {
    showDocument("<p>text</p>");
    const cases: [Record<string, unknown>, unknown][] = [
      [{}, { error: "selector is required" }],
      [{ selector: "   " }, { error: "selector is required" }],
      [{ selector: "h9" }, { error: 'selector "h9" matched no elements' }],
      [{ selector: "p", pane: "right" }, { error: "no right pane available or cross-origin" }],
    ];
    for (const [args, expected] of cases) expect(selectElement(args), JSON.stringify(args)).toEqual(expected);
    expect(selectTextRange({ text: " " })).toEqual({ error: "text is required" });
    expect(selectTextRange({ text: "absent", match_mode: "fuzzy" })).toEqual({ error: 'text "absent" not found (mode=fuzzy)' });
    expect(computedStyleGet({})).toEqual({ error: "no active element — pass a selector or click an element in the viewer" });
  });

  it("selects the matched characters in the document", () => {
    showDocument("<p>first quick</p><p>Second  QUICK fox</p>");
    const answer = selectTextRange({ text: "quick fox", match_mode: "fuzzy", nth: 5 }) as Record<string, unknown>;
    expect([answer.text, answer.match_mode, answer.matched_index, answer.match_count]).toEqual(["quick fox", "fuzzy", 0, 1]);
    expect(document.getSelection()?.toString()).toBe("QUICK fox");
    selectTextRange({ text: "quick", nth: 1, match_mode: "other" });
    // Any other word compares by containment and is reported as given.
    expect(document.getSelection()?.toString()).toBe("quick");
  });

  it("reads 46 computed properties of the chosen or the selected element", () => {
    setPushForTests(async () => null);
    showDocument(`<h1 id="t" style="display:block; color: rgb(255, 0, 0)" data-box="0,0,10,10">T</h1>`);
    const byselector = computedStyleGet({ selector: "#t" }) as { tag: string; computed_style: Record<string, string> };
    expect(byselector.tag).toBe("h1");
    expect(Object.keys(byselector.computed_style)).toHaveLength(46);
    expect(byselector.computed_style.color).toBe("rgb(255, 0, 0)");
    selectElement({ selector: "h1" });
    expect((computedStyleGet({}) as { id: string }).id).toBe("t");
  });
});

describe("rendering issues", () => {
  function measures(element: Element, sizes: Record<string, number>): void {
    for (const [name, value] of Object.entries(sizes)) Object.defineProperty(element, name, { value, configurable: true });
  }

  it("reports zero-size text, clipped lines and cut-off blocks, skipping hidden elements", () => {
    showDocument(`
      <p id="zero" data-box="0,0,0,18">has text</p>
      <p id="empty" data-box="0,0,0,0"></p>
      <span id="cut" style="overflow-x:hidden" data-box="0,20,50,18">a long line of text</span>
      <span id="ell" style="text-overflow:ellipsis" data-box="0,40,50,18">ellipsis</span>
      <li id="tall" style="overflow-y:hidden" data-box="0,60,50,20">many lines</li>
      <label id="free" data-box="0,80,50,18">scrolls freely</label>
      <td style="display:none">hidden</td>`);
    const get = (id: string) => document.getElementById(id)!;
    measures(get("cut"), { scrollWidth: 120, clientWidth: 50 });
    measures(get("ell"), { scrollWidth: 52, clientWidth: 50 });
    measures(get("tall"), { scrollHeight: 90, clientHeight: 20 });
    measures(get("free"), { scrollWidth: 200, clientWidth: 50 });
    const answer = visualOverlapCheck({}) as { issues: Record<string, unknown>[]; scanned: number };
    expect(answer.issues.map((i) => [i.kind, i.tag, i.detail])).toEqual([
      ["zero-size", "p", "rendered as 0×18"],
      ["text-truncation", "span", "scrollWidth 120 > clientWidth 50"],
      ["text-truncation", "span", "scrollWidth 52 > clientWidth 50"],
      ["vertical-overflow", "li", "scrollHeight 90 > clientHeight 20"],
    ]);
    expect(answer.scanned).toBe(6);
    const limited = visualOverlapCheck({ limit: 2, selector: "p, span" }) as { scanned: number };
    expect(limited.scanned).toBe(2);
  });

  it("cuts issue texts to 60 characters", () => {
    showDocument(`<p data-box="0,0,0,10">${"w".repeat(70)}</p>`);
    const answer = visualOverlapCheck({ limit: 900 }) as { issues: { text: string }[] };
    expect(answer.issues[0].text).toBe("w".repeat(60));
  });
});

vi.setConfig({ testTimeout: 20000 });
