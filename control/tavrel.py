#!/usr/bin/env python3
"""The Tavrel control component: reports its runtime and manages model engines.

Run by the App Host and by the desktop shell's self-test with the Python
runtime shipped in this folder (python/bin/python3).
"""

import argparse
import json
import os
import sys

VERSION = "0.2.19"
BACKENDS = ("cpu", "cuda", "rocm", "vulkan", "metal")

EXIT_OK = 0
EXIT_USAGE = 2
EXIT_ENGINE_MISSING = 4
EXIT_ACQUIRE_FORBIDDEN = 5


def own_folder():
    """This program's folder as it was named on the command line.

    Not resolved: a caller that started us through a path with ".." or a link
    finds the same text in our answer.
    """
    script = sys.argv[0]
    if not os.path.isabs(script):
        script = os.path.join(os.getcwd(), script)
    return os.path.dirname(script)


def print_version():
    major, minor = sys.version_info[:2]
    print(f"tavrel-control {VERSION} on python {major}.{minor} in {own_folder()}")
    return EXIT_OK


def engine_folder(components_dir, backend):
    return os.path.join(components_dir, "engines", backend)


def report(output, fields, text):
    if output == "json":
        print(json.dumps(fields, sort_keys=True))
    else:
        print(text)


def components_engine(args):
    folder = engine_folder(args.components_dir, args.backend)
    if os.path.isfile(os.path.join(folder, "engine.json")):
        report(args.output, {"backend": args.backend, "installed": True, "path": folder},
               f"the {args.backend} engine is installed at {folder}")
        return EXIT_OK

    # Nothing below writes: a missing engine leaves the components folder as it was.
    if os.environ.get("TAVREL_NO_ACQUIRE") == "1":
        notice = (f"The {args.backend} engine is not installed, and this Tavrel build never downloads an engine "
                  "(TAVREL_NO_ACQUIRE=1). Install the engine with the Tavrel installer.")
        report(args.output, {"backend": args.backend, "installed": False, "notice": notice}, notice)
        return EXIT_ACQUIRE_FORBIDDEN

    error = f"The {args.backend} engine is not installed in {args.components_dir}, and no engine source is configured."
    report(args.output, {"backend": args.backend, "error": error, "installed": False}, error)
    return EXIT_ENGINE_MISSING


def parser():
    p = argparse.ArgumentParser(prog="tavrel.py", description="The Tavrel control component.")
    p.add_argument("--version", action="store_true", help="print the version, the Python version and this folder")
    commands = p.add_subparsers(dest="command")
    components = commands.add_parser("components", help="model engines and other components")
    kinds = components.add_subparsers(dest="kind", required=True)
    engine = kinds.add_parser("engine", help="look for an engine; report when it is missing")
    engine.add_argument("--backend", choices=BACKENDS, required=True)
    engine.add_argument("--output", choices=("text", "json"), default="text")
    engine.add_argument("--components-dir", required=True)
    return p


def main(argv):
    p = parser()
    args = p.parse_args(argv)
    if args.version:
        return print_version()
    if args.command == "components" and args.kind == "engine":
        return components_engine(args)
    p.print_usage(sys.stderr)
    return EXIT_USAGE


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
