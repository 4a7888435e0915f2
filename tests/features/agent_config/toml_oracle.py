#!/usr/bin/python3
"""Says whether our edit of a Codex settings file means what the same edit means when made on
the parsed document (tomllib), and what tomlkit (a format-keeping TOML library) makes of it.

usage: toml_oracle.py ORIGINAL OURS set-server NAME JSON_TABLE
       toml_oracle.py ORIGINAL OURS remove-server NAME
       toml_oracle.py ORIGINAL OURS set-hook COMMAND
       toml_oracle.py ORIGINAL OURS remove-hook
"""
import json
import sys
import tomllib

import tomlkit

MARKER = "com.velmora.corvane.snapshot"


def own(group):
    hooks = group.get("hooks")
    return isinstance(hooks, list) and any(isinstance(h, dict) and h.get("_corvane") == MARKER for h in hooks)


def apply(doc, op, rest, new_table):
    if op == "set-server":
        doc.setdefault("mcp_servers", new_table())[rest[0]] = json.loads(rest[1])
    elif op == "remove-server":
        servers = doc.get("mcp_servers")
        if servers is not None and rest[0] in servers:
            del servers[rest[0]]
            if len(servers) == 0:
                del doc["mcp_servers"]
    elif op == "set-hook":
        hooks = doc.setdefault("hooks", new_table())
        kept = [g for g in hooks.get("UserPromptSubmit", []) if not own(g)]
        kept.append({"matcher": ".*", "hooks": [{"type": "command", "command": rest[0], "timeout": 5, "_corvane": MARKER}]})
        hooks["UserPromptSubmit"] = kept
    elif op == "remove-hook":
        hooks = doc.get("hooks")
        if hooks is not None and "UserPromptSubmit" in hooks:
            kept = [g for g in hooks["UserPromptSubmit"] if not own(g)]
            if kept:
                hooks["UserPromptSubmit"] = kept
            else:
                del hooks["UserPromptSubmit"]
            if len(hooks) == 0:
                del doc["hooks"]


def differences(expected, actual):
    differ = sorted(k for k in set(expected) | set(actual) if expected.get(k) != actual.get(k))
    return json.dumps({k: {"expected": expected.get(k), "actual": actual.get(k)} for k in differ}, indent=1, default=str)


def main():
    original, ours, op, *rest = sys.argv[1:]
    with open(original, encoding="utf-8-sig") as f:
        text = f.read()
    with open(ours, encoding="utf-8-sig") as f:
        actual = tomllib.loads(f.read())

    expected = tomllib.loads(text)
    apply(expected, op, rest, dict)
    if expected != actual:
        print("tomllib:", differences(expected, actual))
        return 1

    kit = tomlkit.parse(text)
    apply(kit, op, rest, tomlkit.table)
    try:
        by_kit = tomllib.loads(tomlkit.dumps(kit))
    except tomllib.TOMLDecodeError:
        by_kit = None
    if by_kit != expected:
        # tomlkit 0.11 mis-renders some arrays of tables written after other tables; then it
        # is no judge of this edit.
        print("note: tomlkit's own result differs from the edit's meaning; not compared", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
