// The page's one way of making elements. Children given as strings become text nodes and
// attributes are set one by one, so outside text (file names, file contents, error texts) can
// never turn into markup: there is no innerHTML anywhere in the page.

type Child = Node | string | number | null | undefined | false;

export interface Props {
  class?: string;
  title?: string;
  id?: string;
  role?: string;
  tabIndex?: number;
  hidden?: boolean;
  type?: string;
  draggable?: boolean;
  // data-* and aria-* and other plain attributes.
  attrs?: Record<string, string | number | boolean | undefined>;
  dataset?: Record<string, string>;
  style?: Partial<Record<string, string>>;
  on?: { [K in keyof HTMLElementEventMap]?: (event: HTMLElementEventMap[K]) => void };
}

export function el<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  props: Props | null = null,
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (props) applyProps(node, props);
  append(node, ...children);
  return node;
}

export function applyProps(node: HTMLElement, props: Props): void {
  if (props.class !== undefined) node.className = props.class;
  if (props.title !== undefined) node.title = props.title;
  if (props.id !== undefined) node.id = props.id;
  if (props.role !== undefined) node.setAttribute("role", props.role);
  if (props.tabIndex !== undefined) node.tabIndex = props.tabIndex;
  if (props.hidden !== undefined) node.hidden = props.hidden;
  if (props.type !== undefined) node.setAttribute("type", props.type);
  if (props.draggable !== undefined) node.draggable = props.draggable;
  if (props.attrs)
    for (const [name, value] of Object.entries(props.attrs)) {
      if (value === undefined || value === false) node.removeAttribute(name);
      else node.setAttribute(name, value === true ? "" : String(value));
    }
  if (props.dataset) for (const [name, value] of Object.entries(props.dataset)) node.dataset[name] = value;
  if (props.style) for (const [name, value] of Object.entries(props.style)) if (value !== undefined) node.style.setProperty(name, value);
  if (props.on)
    for (const [name, handler] of Object.entries(props.on))
      if (handler) node.addEventListener(name, handler as EventListener);
}

export function append(node: Node, ...children: Child[]): void {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    node.appendChild(typeof child === "string" || typeof child === "number" ? document.createTextNode(String(child)) : child);
  }
}

export function replaceChildren(node: Element, ...children: Child[]): void {
  node.replaceChildren();
  append(node, ...children);
}

export function button(label: string, onClick: (event: MouseEvent) => void, props: Props = {}): HTMLButtonElement {
  return el("button", { type: "button", ...props, on: { ...props.on, click: onClick } }, label);
}
