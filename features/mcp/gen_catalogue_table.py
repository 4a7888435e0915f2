#!/usr/bin/env python3
"""Turns catalogue.json into C++ tables (the rows of catalogue.h), so the program reads its tool
catalogue without parsing JSON at start-up.

    gen_catalogue_table.py INPUT.json OUTPUT.cpp

Only the shape is checked here (objects, arrays, strings, booleans); what the rows mean is
checked by build_catalogue when the program first reads them, with the same texts as for data
read from JSON.
"""

import json
import os
import sys


def fail(message):
    sys.exit(f"{sys.argv[1]}: {message}")


def literal(text):
    """A C++ string literal holding exactly the UTF-8 bytes of `text`."""
    out = ['"']
    for byte in text.encode("utf-8"):
        char = chr(byte)
        if char in '"\\':
            out.append("\\" + char)
        elif 0x20 <= byte < 0x7F and char != "?":
            out.append(char)
        else:
            # Always three octal digits, so a digit after it is never read as part of it.
            out.append("\\%03o" % byte)
    out.append('"')
    return "".join(out)


def optional_text(value, where):
    if value is None:
        return "{}"
    if not isinstance(value, str):
        fail(f"{where} must be a string")
    return literal(value)


def flag(value, where):
    if value is None:
        return "false"
    if not isinstance(value, bool):
        fail(f"{where} must be true or false")
    return "true" if value else "false"


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        data = json.load(f)
    if not isinstance(data, dict) or not isinstance(data.get("types"), list) or not isinstance(data.get("tools"), list):
        fail('needs the arrays "types" and "tools"')

    lines = ["// Generated from features/mcp/catalogue.json by features/mcp/gen_catalogue_table.py. Do not edit.",
             '#include "features/mcp/catalogue.h"', "", "namespace corvane::mcp {", "namespace {", ""]
    type_rows = []
    for index, type_data in enumerate(data["types"]):
        if not isinstance(type_data, dict) or not isinstance(type_data.get("fields"), list):
            fail(f"type {index} needs an array \"fields\"")
        name = optional_text(type_data.get("name"), f"type {index}: \"name\"")
        fields = []
        for field in type_data["fields"]:
            if not isinstance(field, dict):
                fail(f"a field of type {index} is not an object")
            default = field.get("default", ...)
            fields.append("    {%s, %s, %s, %s, %s, %s}," % (
                optional_text(field.get("name"), "a field's \"name\""),
                optional_text(field.get("kind"), "a field's \"kind\""),
                flag(field.get("optional"), "a field's \"optional\""),
                "{}" if default is ... else literal(json.dumps(default, separators=(",", ":"))),
                optional_text(field.get("description"), "a field's \"description\""),
                optional_text(field.get("of"), "a field's \"of\"")))
        lines.append(f"constexpr CatalogueFieldRow kFields{index}[] = {{")
        lines.extend(fields or ["    {},"])
        lines.append("};")
        type_rows.append(f"    {{{name}, kFields{index}, {len(fields)}}},")
    lines.append("")
    lines.append("constexpr CatalogueTypeRow kTypes[] = {")
    lines.extend(type_rows or ["    {},"])
    lines.append("};")
    lines.append("")
    lines.append("constexpr CatalogueToolRow kTools[] = {")
    for index, tool in enumerate(data["tools"]):
        if not isinstance(tool, dict):
            fail(f"tool {index} is not an object")
        lines.append("    {%s, %s, %s, %s, %s}," % (
            optional_text(tool.get("name"), f"tool {index}: \"name\""),
            optional_text(tool.get("description"), f"tool {index}: \"description\""),
            optional_text(tool.get("arguments"), f"tool {index}: \"arguments\""),
            flag(tool.get("rate_limited"), f"tool {index}: \"rate_limited\""),
            flag(tool.get("in_process"), f"tool {index}: \"in_process\"")))
    lines.append("};")
    lines.append("")
    lines.append("}  // namespace")
    lines.append("")
    lines.append("CatalogueRows embedded_catalogue_rows() {")
    lines.append(f"    return {{{{kTypes, {len(data['types'])}}}, {{kTools, {len(data['tools'])}}}}};")
    lines.append("}")
    lines.append("")
    lines.append("}  // namespace corvane::mcp")

    output = sys.argv[2]
    with open(output + ".tmp", "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(output + ".tmp", output)


if __name__ == "__main__":
    main()
