// @vitest-environment node
import { describe, expect, it } from "vitest";
import { edgeClass, edgeEnd, fitted, graphOf, layoutGraph, placeGraph, sameShape, type Point } from "./graph";
import { readMapData, type MapData } from "./model";

const map = (paths: string[], links: [string, string, string?][]): MapData =>
  readMapData({
    built: true,
    documents: paths.map((rel_path, id) => ({ id, rel_path })),
    relations: links.map(([from_path, to_path, rel_type]) => ({ from_path, to_path, rel_type: rel_type ?? "references", confidence: 0.5, source: "llm" })),
  });

const box = { width: 760, height: 520, margin: 36 };

describe("the relation graph", () => {
  it("shows the documents that take part in a relation, each relation once, no self links", () => {
    const graph = graphOf(
      map(["a.md", "b.md", "c.md", "lonely.md"], [
        ["a.md", "b.md", "supersedes"],
        ["b.md", "a.md", "references"],
        ["c.md", "c.md"],
        ["b.md", "c.md"],
      ]),
    );
    expect(graph.nodes.map((n) => [n.doc.rel_path, n.degree]).sort()).toEqual([["a.md", 2], ["b.md", 3], ["c.md", 1]]);
    expect(graph.edges.map((e) => `${e.from.doc.rel_path}>${e.to.doc.rel_path}:${e.relation.rel_type}`)).toEqual([
      "a.md>b.md:supersedes",
      "b.md>a.md:references",
      "b.md>c.md:references",
    ]);
    expect(graph.connected).toBe(3);
  });

  it("over the limit keeps the most connected documents and only the relations among them", () => {
    // hub links to everyone; x and y also link to each other; the rest hang on the hub alone.
    const leaves = ["x.md", "y.md", "p.md", "q.md"];
    const graph = graphOf(map(["hub.md", ...leaves], [...leaves.map((l) => ["hub.md", l] as [string, string]), ["x.md", "y.md"]]), 3);
    expect(graph.nodes.map((n) => n.doc.rel_path)).toEqual(["hub.md", "x.md", "y.md"]);
    expect(graph.edges).toHaveLength(3);
    expect(graph.connected).toBe(5);
  });

  it("places every document inside the box, apart from each other, the same way each time", () => {
    const paths = Array.from({ length: 40 }, (_, i) => `d${i}.md`);
    const links: [string, string][] = paths.slice(1).map((p, i) => [paths[Math.floor(i / 3)], p]);
    const place = () => {
      const graph = graphOf(map(paths, links));
      layoutGraph(graph);
      return fitted(graph.nodes, box).map((p) => [p.x, p.y]);
    };
    const first = place();
    for (const [x, y] of first) {
      expect(Number.isFinite(x) && Number.isFinite(y)).toBe(true);
      expect(x).toBeGreaterThanOrEqual(box.margin - 0.5);
      expect(x).toBeLessThanOrEqual(box.width - box.margin + 0.5);
      expect(y).toBeGreaterThanOrEqual(box.margin - 0.5);
      expect(y).toBeLessThanOrEqual(box.height - box.margin + 0.5);
    }
    const distinct = new Set(first.map(([x, y]) => `${Math.round(x)},${Math.round(y)}`));
    expect(distinct.size).toBe(first.length);
    expect(place()).toEqual(first);
  });

  it("a single pair sits in the middle, a readable distance apart", () => {
    const graph = graphOf(map(["a.md", "b.md"], [["a.md", "b.md"]]));
    layoutGraph(graph);
    for (const size of [box, { width: 2000, height: 1400, margin: 36 }]) {
      const [a, b] = fitted(graph.nodes, size);
      const gap = Math.hypot(a.x - b.x, a.y - b.y);
      expect(gap).toBeGreaterThan(30);
      expect(gap).toBeLessThan(200);
      expect((a.x + b.x) / 2).toBeCloseTo(size.width / 2, 5);
      expect((a.y + b.y) / 2).toBeCloseTo(size.height / 2, 5);
    }
  });

  it("draws known relation types their own way, others alike, a person's relations stronger", () => {
    const r = (rel_type: string, source = "llm") => ({ from_path: "a", to_path: "b", rel_type, confidence: 1, source });
    expect(edgeClass(r("derived-from"))).toBe("map-edge type-derived-from");
    expect(edgeClass(r("blocks"))).toBe("map-edge type-other");
    expect(edgeClass(r('x" onclick="y'))).toBe("map-edge type-other");
    expect(edgeClass(r("supersedes", "human"))).toBe("map-edge type-supersedes human");
  });

  it("ends an edge at the rim of its target", () => {
    const node = (x: number, y: number): Point => ({ x, y });
    expect(edgeEnd(node(0, 0), node(100, 0), 10)).toEqual({ x: 90, y: 0 });
    expect(edgeEnd(node(0, 0), node(0, -50), 10)).toEqual({ x: 0, y: -40 });
    // Closer than the rim: the target's centre.
    expect(edgeEnd(node(0, 0), node(5, 0), 10)).toEqual({ x: 5, y: 0 });
  });
});

describe("fitting the picture to its box", () => {
  it("turns a layout to run the way its box does", () => {
    const at = (x: number, y: number) => ({ x, y }) as Parameters<typeof fitted>[0][number];
    const column = [at(0, 0), at(0, 100), at(10, 200)];
    const span = (points: Point[]) => [
      Math.max(...points.map((p) => p.x)) - Math.min(...points.map((p) => p.x)),
      Math.max(...points.map((p) => p.y)) - Math.min(...points.map((p) => p.y)),
    ];
    const [wideW, wideH] = span(fitted(column, { width: 800, height: 200, margin: 20 }));
    expect(wideW).toBeGreaterThan(wideH);
    const [tallW, tallH] = span(fitted(column, { width: 200, height: 800, margin: 20 }));
    expect(tallH).toBeGreaterThan(tallW);
    // Neighbours stay neighbours: the middle node stays between the ends.
    const placed = fitted(column, { width: 800, height: 200, margin: 20 });
    expect(placed[0].x < placed[1].x && placed[1].x < placed[2].x).toBe(true);
  });
});

describe("keeping the picture", () => {
  it("a graph of the same shape keeps the places shown; a changed one is laid out anew", () => {
    const base = map(["a.md", "b.md", "c.md"], [["a.md", "b.md"], ["b.md", "c.md"]]);
    const shown = graphOf(base);
    layoutGraph(shown);
    // Fresh facts, same relations: nothing moves.
    const same = graphOf(map(["a.md", "b.md", "c.md"], [["a.md", "b.md"], ["b.md", "c.md"]]));
    same.nodes[0].x = undefined;
    placeGraph(shown, same);
    expect(same.nodes.map((n) => [n.x, n.y])).toEqual(shown.nodes.map((n) => [n.x, n.y]));
    // A relation of another type between the same documents is another picture.
    const retyped = graphOf(map(["a.md", "b.md", "c.md"], [["a.md", "b.md", "supersedes"], ["b.md", "c.md"]]));
    expect(sameShape(shown, retyped)).toBe(false);
    const grown = graphOf(map(["a.md", "b.md", "c.md", "d.md"], [["a.md", "b.md"], ["b.md", "c.md"], ["c.md", "d.md"]]));
    expect(sameShape(shown, grown)).toBe(false);
    placeGraph(shown, grown);
    expect(grown.nodes.every((n) => Number.isFinite(n.x) && Number.isFinite(n.y))).toBe(true);
  });
});

