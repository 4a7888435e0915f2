"""What the page's job strip showed while a window check ran.

A page observer keeps, in `window.__strip`, every value the strip showed for the named fields (in
the order first seen), so that a check reads a job's whole course after it ended rather than
racing a strip that moves on. With `tabs`, the titles of every tab shown are kept in
`window.__tabs`.
"""

# How each field is read from the shown strip `s`: `push` keeps a value when it differs from the
# last one kept (a sequence of states), `add` keeps each value once.
_READ = {
    "phases": "push(w.phases, s.dataset.phase);",
    "states": "push(w.states, s.dataset.state);",
    "titles": "add(w.titles, s.querySelector('.job-strip-title')?.textContent);",
    "lines": "for (const li of s.querySelectorAll('{lines}')) add(w.lines, li.textContent);",
    "notes": "for (const n of s.querySelectorAll('.job-strip-note')) add(w.notes, n.textContent);",
    "errors": "for (const e of s.querySelectorAll('.job-strip-error')) add(w.errors, e.textContent);",
    "remarks": "for (const r of s.querySelectorAll('.job-strip-remark')) add(w.remarks, r.textContent);",
    "bars": "for (const b of s.querySelectorAll('.job-strip-progress-label')) add(w.bars, b.textContent);",
}

LINES = ".job-strip-lines li"


def reset_strip(*fields):
    """Script that empties what was kept of the named fields."""
    return "window.__strip = { " + ", ".join(f"{name}: []" for name in fields) + " }; null"


def watch_strip(*fields, lines=LINES, tabs=False):
    """Script that starts keeping the named fields (and the tab titles, with `tabs`)."""
    unknown = [name for name in fields if name not in _READ]
    if unknown:
        raise ValueError(f"no strip field {unknown}")
    reads = "\n".join("    " + _READ[name].replace("{lines}", lines) for name in fields)
    tab_setup = "window.__tabs = [];\n" if tabs else ""
    tab_read = "  for (const t of document.querySelectorAll('.tab .tab-title')) add(window.__tabs, t.textContent);\n" if tabs else ""
    return (
        "\n" + reset_strip(*fields)[: -len(" null")] + "\n" + tab_setup
        + "const push = (list, value) => { if (value && list[list.length - 1] !== value) list.push(value); };\n"
        "const add = (list, value) => { if (value && !list.includes(value)) list.push(value); };\n"
        "new MutationObserver(() => {\n"
        "  const s = document.getElementById('job-strip');\n"
        "  const w = window.__strip;\n"
        "  if (s && !s.hidden) {\n" + reads + "\n  }\n" + tab_read
        + "}).observe(document.body, { childList: true, subtree: true, attributes: true, characterData: true });\n"
        "null\n"
    )
