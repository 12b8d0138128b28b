#!/usr/bin/env python3
"""Fails when an include under src/ runs up the layer order, or when the parts of src/ include
each other in a cycle.

The layers, the rule that puts a file into its layer and what each layer may link are read from
cmake/layers.cmake, so the build and this check cannot drift apart. A file may include a file of
its own layer or of a layer its layer links, directly or through another layer.

Cycles are counted between parts: a top-level folder of src/, or a subfolder of src/modules.

usage: check_layers.py <source dir>      check the tree
       check_layers.py --self-test <dir> build small trees under <dir> and check the checker
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def cmake_words(text, start=0):
    """The words of a CMake argument list from `start` up to its closing parenthesis, quotes
    removed and escapes undone."""
    words, i = [], start
    while i < len(text):
        c = text[i]
        if c == ")":
            break
        if c.isspace():
            i += 1
        elif c == '"':
            j = i + 1
            while text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            words.append(re.sub(r"\\(.)", r"\1", text[i + 1:j]))
            i = j + 1
        else:
            j = i
            while j < len(text) and not text[j].isspace() and text[j] not in '()"':
                j += 1
            words.append(text[i:j])
            i = j
    return words


def read_layers(cmake_file):
    """(rules, deps): rules is a list of (regex, layer) in order; deps maps a layer to the
    layers it links."""
    text = re.sub(r"(?m)#.*$", "", open(cmake_file, encoding="utf-8").read())
    block = re.search(r"set\(TOVREL_LAYER_RULES", text)
    if not block:
        raise SystemExit(f"{cmake_file}: no TOVREL_LAYER_RULES")
    words = cmake_words(text, block.end())
    rules = [(re.compile(words[i]), words[i + 1]) for i in range(0, len(words) - 1, 2)]
    deps = {}
    for call in re.finditer(r"(?<![(\w])tovrel_(?:program_)?layer\(", text):
        args = cmake_words(text, call.end())
        deps[args[0]] = [w[len("tovrel_"):] for w in args[1:] if w.startswith("tovrel_")]
    return rules, deps


def closure(deps):
    below = {}

    def walk(layer, seen):
        for d in deps.get(layer, []):
            if d not in seen:
                seen.add(d)
                walk(d, seen)
        return seen

    for layer in deps:
        below[layer] = walk(layer, set())
    return below


def layer_of(path, rules):
    for pattern, layer in rules:
        if pattern.search(path):
            return layer
    return None


def part_of(path):
    """src/x/... -> x; src/modules/y/... -> modules/y."""
    bits = path.split("/")[1:]
    if bits[0] == "modules" and len(bits) > 2:
        return "modules/" + bits[1]
    return bits[0]


def scan(root):
    """Every (file, included file) pair under src/, paths relative to root."""
    src = os.path.join(root, "src")
    pairs = []
    for folder, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".hpp", ".cpp", ".h")):
                continue
            full = os.path.join(folder, name)
            rel = os.path.relpath(full, root).replace(os.sep, "/")
            with open(full, encoding="utf-8", errors="replace") as f:
                for included in INCLUDE.findall(f.read()):
                    if os.path.isfile(os.path.join(src, included)):
                        pairs.append((rel, "src/" + included))
    return pairs


def cycles(edges):
    """The strongly connected parts of more than one node (Tarjan)."""
    index, low, on_stack, stack, out = {}, {}, set(), [], []
    counter = [0]
    graph = {}
    for a, b in edges:
        graph.setdefault(a, set()).add(b)
        graph.setdefault(b, set())

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                out.append(sorted(group))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return out


def check(root):
    """The problems found, one text each."""
    rules, deps = read_layers(os.path.join(root, "cmake", "layers.cmake"))
    below = closure(deps)
    problems = []
    part_edges = {}
    for source, target in scan(root):
        a, b = layer_of(source, rules), layer_of(target, rules)
        for path, layer in ((source, a), (target, b)):
            if layer is None or layer not in deps:
                problems.append(f"{path}: in no layer of cmake/layers.cmake")
        if a in deps and b in deps and a != b and b not in below[a]:
            problems.append(f"{source} ({a}) includes {target} ({b}): {a} does not link {b}")
        pa, pb = part_of(source), part_of(target)
        if pa != pb:
            part_edges.setdefault((pa, pb), f"{source} -> {target}")
    for group in cycles(part_edges):
        members = set(group)
        shown = [via for (a, b), via in sorted(part_edges.items()) if a in members and b in members]
        problems.append("include cycle between " + ", ".join(group) + ": " + "; ".join(shown))
    return sorted(set(problems))


def self_test(work):
    """The checker finds an upward include and a cycle, and passes a clean tree."""
    import shutil

    layers = (
        'set(TOVREL_LAYER_RULES\n  "^src/low/" low\n  "^src/high/" high\n  "^src/mid/" mid\n'
        '  "^src/modules/" mid)\n'
        "tovrel_layer(low DEPS fmt::fmt)\ntovrel_layer(mid DEPS tovrel_low)\n"
        "tovrel_layer(high DEPS tovrel_mid)\n"
    )
    cases = [
        ("clean", {"src/high/a.cpp": '#include "mid/b.hpp"\n#include "low/c.hpp"\n',
                   "src/mid/b.hpp": '#include "low/c.hpp"\n', "src/low/c.hpp": ""}, []),
        ("upward", {"src/low/c.hpp": '#include "high/a.hpp"\n', "src/high/a.hpp": ""},
         ["src/low/c.hpp (low) includes src/high/a.hpp (high): low does not link high"]),
        ("cycle", {"src/mid/b.hpp": '#include "low/c.hpp"\n',
                   "src/low/c.hpp": '#include "mid/b.hpp"\n'},
         ["src/low/c.hpp (low) includes src/mid/b.hpp (mid): low does not link mid",
          "include cycle between low, mid: src/low/c.hpp -> src/mid/b.hpp; "
          "src/mid/b.hpp -> src/low/c.hpp"]),
        # Two parts of one layer may not include each other either.
        ("cycle in a layer", {"src/modules/a/x.hpp": '#include "modules/b/y.hpp"\n',
                              "src/modules/b/y.hpp": '#include "modules/a/x.hpp"\n'},
         ["include cycle between modules/a, modules/b: src/modules/a/x.hpp -> "
          "src/modules/b/y.hpp; src/modules/b/y.hpp -> src/modules/a/x.hpp"]),
        ("unassigned", {"src/other/d.cpp": '#include "low/c.hpp"\n', "src/low/c.hpp": ""},
         ["src/other/d.cpp: in no layer of cmake/layers.cmake"]),
    ]
    failed = 0
    for name, files, expected in cases:
        root = os.path.join(work, name)
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(os.path.join(root, "cmake"))
        with open(os.path.join(root, "cmake", "layers.cmake"), "w") as f:
            f.write(layers)
        for path, body in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(body)
        found = check(root)
        if found != sorted(expected):
            failed += 1
            print(f"self-test {name}: expected {expected}, found {found}")
    return failed


def main(argv):
    if len(argv) == 3 and argv[1] == "--self-test":
        return 1 if self_test(argv[2]) else 0
    if len(argv) != 2:
        print(__doc__)
        return 2
    problems = check(argv[1])
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
