import {
  forceCollide,
  forceLink,
  forceManyBody,
  forceSimulation,
  forceX,
  forceY,
  type SimulationLinkDatum,
  type SimulationNodeDatum,
} from "d3-force";
import type { MapData, MapDoc, MapRelation } from "./model";

// The relations between documents as a graph to draw: the documents that take part in a
// relation, placed by a force layout (linked documents pull together, all others push apart).
// The layout runs to its end before anything is drawn and starts from the same places each
// time, so one map always gives one picture.

export interface GraphNode extends SimulationNodeDatum {
  doc: MapDoc;
  // Relations the document takes part in, either end.
  degree: number;
}

export interface GraphEdge {
  from: GraphNode;
  to: GraphNode;
  relation: MapRelation;
}

export interface Graph {
  nodes: GraphNode[];
  edges: GraphEdge[];
  // Documents that take part in a relation, shown or not.
  connected: number;
}

// Beyond this many documents the picture is unreadable and the layout slow: the most connected
// ones are drawn.
export const GRAPH_NODE_LIMIT = 200;

export function graphOf(data: MapData, limit = GRAPH_NODE_LIMIT): Graph {
  const docs = new Map(data.documents.map((d) => [d.rel_path, d]));
  const relations = data.relations.filter(
    (r) => r.from_path !== r.to_path && docs.has(r.from_path) && docs.has(r.to_path),
  );
  const degree = new Map<string, number>();
  for (const r of relations)
    for (const path of [r.from_path, r.to_path]) degree.set(path, (degree.get(path) ?? 0) + 1);
  // Snapshot order breaks ties, so the choice is stable.
  const order = new Map(data.documents.map((d, i) => [d.rel_path, i]));
  const kept = [...degree.keys()]
    .sort((a, b) => degree.get(b)! - degree.get(a)! || order.get(a)! - order.get(b)!)
    .slice(0, Math.max(0, limit));
  const nodes = new Map<string, GraphNode>();
  for (const path of kept) nodes.set(path, { doc: docs.get(path)!, degree: degree.get(path)! });
  const edges: GraphEdge[] = [];
  for (const relation of relations) {
    const from = nodes.get(relation.from_path);
    const to = nodes.get(relation.to_path);
    if (from && to) edges.push({ from, to, relation });
  }
  return { nodes: [...nodes.values()], edges, connected: degree.size };
}

export interface Box {
  width: number;
  height: number;
  margin: number;
}

// Lays the nodes out around the origin (x and y set on the nodes, in pixels between linked
// documents); `fitted` then places them in the drawing's box.
export function layoutGraph(graph: Graph, ticks = 300): void {
  const { nodes } = graph;
  if (nodes.length === 0) return;
  const index = new Map(nodes.map((n, i) => [n, i]));
  const links: SimulationLinkDatum<GraphNode>[] = graph.edges.map((e) => ({ source: index.get(e.from)!, target: index.get(e.to)! }));
  for (const n of nodes) {
    // The simulation's own start: a spiral in node order.
    n.x = undefined;
    n.y = undefined;
    n.vx = undefined;
    n.vy = undefined;
  }
  const simulation = forceSimulation(nodes)
    .force("link", forceLink<GraphNode, SimulationLinkDatum<GraphNode>>(links).distance(70).strength(0.5))
    .force("charge", forceManyBody<GraphNode>().strength(-180))
    .force("collide", forceCollide<GraphNode>(20))
    // Weak pulls to the middle keep separate groups on the page.
    .force("x", forceX<GraphNode>(0).strength(0.06))
    .force("y", forceY<GraphNode>(0).strength(0.06))
    .stop();
  for (let i = 0; i < ticks; i++) simulation.tick();
}

export interface Point {
  x: number;
  y: number;
}

// The laid-out nodes placed in the box, centred, shrunk to fit and never enlarged much: two
// documents stay a readable distance apart instead of going to opposite edges. Text and
// circles keep their size whatever the box.
export function fitted(nodes: readonly GraphNode[], box: Box): Point[] {
  if (nodes.length === 0) return [];
  let xs = nodes.map((n) => n.x ?? 0);
  let ys = nodes.map((n) => n.y ?? 0);
  // A layout has no up or down: one that runs across a tall box, or down a wide one, is turned
  // (mirrored on its diagonal) to use the room.
  const tallLayout = Math.max(...ys) - Math.min(...ys) > Math.max(...xs) - Math.min(...xs);
  if (tallLayout !== box.height > box.width) [xs, ys] = [ys, xs];
  const minX = Math.min(...xs);
  const maxX = Math.max(...xs);
  const minY = Math.min(...ys);
  const maxY = Math.max(...ys);
  const innerW = Math.max(1, box.width - 2 * box.margin);
  const innerH = Math.max(1, box.height - 2 * box.margin);
  const spanX = maxX - minX;
  const spanY = maxY - minY;
  const scale = Math.min(spanX > 0 ? innerW / spanX : Infinity, spanY > 0 ? innerH / spanY : Infinity, 1.5);
  const s = Number.isFinite(scale) ? scale : 1;
  const midX = (minX + maxX) / 2;
  const midY = (minY + maxY) / 2;
  return xs.map((x, i) => ({ x: box.width / 2 + (x - midX) * s, y: box.height / 2 + (ys[i] - midY) * s }));
}

// The relation types the stylesheet draws in their own way; any other type the model named is
// drawn as "other".
const KNOWN_TYPES = new Set(["supersedes", "responds-to", "derived-from", "references", "shares-topic"]);

export function edgeClass(relation: MapRelation): string {
  const type = KNOWN_TYPES.has(relation.rel_type) ? relation.rel_type : "other";
  return `map-edge type-${type}${relation.source === "human" ? " human" : ""}`;
}

// Node radius: a little larger for documents with more relations.
export function nodeRadius(node: GraphNode): number {
  return Math.min(14, 6 + 2 * Math.log2(1 + node.degree));
}

// The end of an edge drawn at the rim of the target's circle, so its arrow stays visible.
export function edgeEnd(from: Point, to: Point, gap: number): Point {
  const dx = to.x - from.x;
  const dy = to.y - from.y;
  const length = Math.hypot(dx, dy);
  if (length <= gap || length === 0) return { x: to.x, y: to.y };
  return { x: to.x - (dx / length) * gap, y: to.y - (dy / length) * gap };
}

// Whether two graphs have the same documents and relations in the same order, so the places
// of the one shown can be kept instead of laying the other out again (a reload while a build
// reads documents changes facts, rarely relations).
export function sameShape(a: Graph, b: Graph): boolean {
  if (a.nodes.length !== b.nodes.length || a.edges.length !== b.edges.length) return false;
  for (let i = 0; i < a.nodes.length; i++) if (a.nodes[i].doc.rel_path !== b.nodes[i].doc.rel_path) return false;
  for (let i = 0; i < a.edges.length; i++) {
    const x = a.edges[i].relation;
    const y = b.edges[i].relation;
    if (x.from_path !== y.from_path || x.to_path !== y.to_path || x.rel_type !== y.rel_type) return false;
  }
  return true;
}

// Lays `next` out, or gives it the places of `shown` when both have the same shape.
export function placeGraph(shown: Graph, next: Graph): void {
  if (shown.nodes.length > 0 && sameShape(shown, next)) {
    next.nodes.forEach((n, i) => {
      n.x = shown.nodes[i].x;
      n.y = shown.nodes[i].y;
    });
    return;
  }
  layoutGraph(next);
}

