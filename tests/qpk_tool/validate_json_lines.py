#!/usr/bin/python3
"""Validates every line of a JSON lines file against a JSON Schema.

    validate_json_lines.py SCHEMA FILE

Each line is parsed with Python's own JSON parser (strict: no NaN, no duplicate
handling beyond the standard) and validated as Draft 2020-12, with references to
the other schemas beside SCHEMA resolved from their files. Prints one line per
failure and exits 1 when there is any, 0 when every line is valid.
"""
import json
import pathlib
import sys

import jsonschema


def reject_constant(name):
    raise ValueError(f"not JSON: {name}")


def main():
    schema_path = pathlib.Path(sys.argv[1]).resolve()
    store = {}
    for path in schema_path.parent.glob("*.schema.json"):
        store[path.as_uri()] = json.loads(path.read_text(encoding="utf-8"))
    schema = store[schema_path.as_uri()]
    jsonschema.Draft202012Validator.check_schema(schema)
    resolver = jsonschema.RefResolver(base_uri=schema_path.as_uri(), referrer=schema, store=store)
    validator = jsonschema.Draft202012Validator(schema, resolver=resolver)
    failures = 0
    text = pathlib.Path(sys.argv[2]).read_bytes().decode("utf-8")
    lines = text.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    if not lines:
        print("no lines to validate")
        return 1
    for number, line in enumerate(lines, 1):
        try:
            value = json.loads(line, parse_constant=reject_constant)
        except ValueError as error:
            print(f"line {number}: does not parse: {error}: {line[:200]}")
            failures += 1
            continue
        for error in validator.iter_errors(value):
            print(f"line {number}: {error.message} at {list(error.absolute_path)}: {line[:200]}")
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
