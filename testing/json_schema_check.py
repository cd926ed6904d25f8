#!/usr/bin/env python3
"""Checks JSON values against JSON Schema files, for tests that must keep a peer's wire form.

    json_schema_check.py <schema dir> <cases.jsonl>

Each line of the cases file is {"schema": "<file under the schema dir>", "value": <any JSON>}.
Prints one line per failing case and exits 1 when any failed, 2 when the checker cannot run.
"""
import json
import pathlib
import sys

try:
    import jsonschema
except ImportError:
    print("json_schema_check: the python3 module 'jsonschema' is missing", file=sys.stderr)
    sys.exit(2)


def main() -> int:
    root = pathlib.Path(sys.argv[1])
    failed = 0
    checked = 0
    for n, line in enumerate(pathlib.Path(sys.argv[2]).read_text().splitlines(), 1):
        if not line.strip():
            continue
        case = json.loads(line)
        schema = json.loads((root / case["schema"]).read_text())
        cls = jsonschema.validators.validator_for(schema)
        errors = sorted(cls(schema).iter_errors(case["value"]), key=lambda e: list(e.path))
        checked += 1
        for e in errors:
            failed += 1
            print(f"case {n} ({case['schema']}): {e.message} at {list(e.path)}")
    if checked == 0:
        print("json_schema_check: no cases", file=sys.stderr)
        return 2
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
