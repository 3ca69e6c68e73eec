#!/usr/bin/env python3
"""Validate JSON documents against one of Hexvane's published schemas.

Usage: validate.py SCHEMA [--lines] [FILE...]

Each FILE (or standard input, for none or "-") holds one JSON document, or
with --lines one per line, as `hexvane flash --json` prints them. Every
problem is printed as "FILE[:LINE]: PATH: MESSAGE". Exit 0 when every
document is valid, 1 when one is not, 2 on a usage error or a schema that is
not itself valid. Needs python3-jsonschema (Debian's package).
"""

import json
import sys

try:
    import jsonschema
except ImportError:
    sys.stderr.write("validate.py: needs python3-jsonschema (apt-get install python3-jsonschema)\n")
    sys.exit(2)


def load_validator(path):
    with open(path, encoding="utf-8") as f:
        schema = json.load(f)
    cls = jsonschema.validators.validator_for(schema)
    cls.check_schema(schema)
    return cls(schema)


def problems(validator, document):
    for error in sorted(validator.iter_errors(document), key=lambda e: list(e.absolute_path)):
        where = "/".join(str(p) for p in error.absolute_path) or "(top)"
        yield "%s: %s" % (where, error.message)


def documents(name, text, lines):
    if not lines:
        yield name, json.loads(text)
        return
    for number, line in enumerate(text.splitlines(), 1):
        if line.strip():
            yield "%s:%d" % (name, number), json.loads(line)


def main(argv):
    args = argv[1:]
    lines = "--lines" in args
    args = [a for a in args if a != "--lines"]
    if not args or args[0] in ("-h", "--help"):
        sys.stderr.write(__doc__)
        return 2
    try:
        validator = load_validator(args[0])
    except (OSError, ValueError, jsonschema.SchemaError) as e:
        sys.stderr.write("validate.py: %s: %s\n" % (args[0], e))
        return 2
    status = 0
    for name in args[1:] or ["-"]:
        try:
            if name == "-":
                text = sys.stdin.read()
            else:
                with open(name, encoding="utf-8") as f:
                    text = f.read()
            for where, document in documents(name, text, lines):
                for problem in problems(validator, document):
                    print("%s: %s" % (where, problem))
                    status = 1
        except (OSError, ValueError) as e:
            print("%s: %s" % (name, e))
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
