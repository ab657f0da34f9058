#!/usr/bin/env python3
"""Fails when a compiled object of the product defines a C++ symbol outside the namespace `ravaviza`.

Every strong external C++ symbol of the product's objects must lie in `ravaviza` (or be a
specialisation in `std`). Inline and template code is emitted weak, so the headers of outside
libraries don't count. Objects of generated code (protobuf messages, Qt resources) are skipped.
    root_namespace.py BUILD_DIR
"""
import os
import re
import subprocess
import sys

GENERATED = re.compile(r"\.pb\.cc\.o$|/qrc_[^/]*\.o$|/_deps/|CMakeFiles/CMake[^/]*/|/CompilerId")
SPECIAL = re.compile(r"^(T[VITS]|GV|GR|TH|TW|Th\d+_|Thn\d+_|Tv\d+_n?\d+_|Tvn\d+_n?\d+_|Tc.*?_.*?_|Z)")
ROOTED = re.compile(r"^N[KVRO]*(8ravaviza|St)")


def rooted(mangled):
    rest = mangled[2:]
    while True:
        m = SPECIAL.match(rest)
        if not m:
            break
        rest = rest[m.end():]
    return bool(ROOTED.match(rest))


def main():
    build = sys.argv[1]
    objects = []
    for folder, _, names in os.walk(build):
        for name in names:
            path = os.path.join(folder, name)
            if name.endswith(".o") and not GENERATED.search(path):
                objects.append(path)
    if not objects:
        print(f"no object files under {build}", file=sys.stderr)
        return 1
    stray = []
    for i in range(0, len(objects), 200):
        out = subprocess.run(["nm", "-A", "--defined-only", "--extern-only", *objects[i:i + 200]],
                             capture_output=True, text=True, check=True).stdout
        for line in out.splitlines():
            parts = line.split()
            if len(parts) < 3:
                continue
            kind, sym = parts[-2], parts[-1]
            if kind in "TDBR" and sym.startswith("_Z") and not rooted(sym):
                stray.append((parts[0].rsplit(":", 1)[0], sym))
    if stray:
        names = subprocess.run(["c++filt"], input="\n".join(s for _, s in stray), capture_output=True,
                               text=True, check=True).stdout.splitlines()
        print("Defined outside the namespace ravaviza:", file=sys.stderr)
        for (obj, _), name in zip(stray, names):
            print(f"  {name}    ({os.path.relpath(obj, build)})", file=sys.stderr)
        return 1
    print(f"{len(objects)} objects: every C++ symbol they define lies in ravaviza.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
