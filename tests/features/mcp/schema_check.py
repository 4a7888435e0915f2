#!/usr/bin/python3
"""Checks published argument schemas with a real JSON Schema (draft 2020-12) validator.

Input (argv[1]): {"schemas": {name: schema}, "cases": [{"schema": name, "instance": value}]}.
Output (stdout): {"schema_errors": {name: message}, "verdicts": [bool per case]}.
"""
import json
import sys

from jsonschema import Draft202012Validator
from jsonschema.exceptions import SchemaError


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        data = json.load(f)
    schema_errors = {}
    for name, schema in data["schemas"].items():
        try:
            Draft202012Validator.check_schema(schema)
        except SchemaError as e:
            schema_errors[name] = e.message
    verdicts = []
    for case in data["cases"]:
        validator = Draft202012Validator(data["schemas"][case["schema"]])
        verdicts.append(validator.is_valid(case["instance"]))
    json.dump({"schema_errors": schema_errors, "verdicts": verdicts}, sys.stdout)


if __name__ == "__main__":
    main()
