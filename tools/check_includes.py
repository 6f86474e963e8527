#!/usr/bin/env python3
"""Checks that the program's own #include lines keep its modules in one-way layers.

A module is a .h/.cpp pair (the platform's per-system files belong to platform/platform). From the
top down the layers are: shell's composition root (everything in shell/ but its leaf services),
ui, update, the leaf services (the log, the configuration, the program directory, the signature
check), and platform.
A module may include its own layer's modules and those below it, never above; the graph of modules
and the graph of folders (the leaf services counted as a folder of their own) have no cycles; and
only the code that starts or stops the update includes update/worker.h.

Usage: check_includes.py [SRC_DIR]    (default: src/ beside this script's folder)
Prints each broken rule and exits 1, or exits 0 when all hold.
"""
import os
import re
import sys

LEAF_SERVICES = {"shell/config", "shell/debug_log", "shell/program_dir", "shell/signature"}
LAYERS = {"shell": 4, "ui": 3, "update": 2, "leaf": 1, "platform": 0}
WORKER = "update/worker"
WORKER_USERS = {"update/worker", "shell/startup", "shell/post_install", "ui/event_loop"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def module_of(relative_path):
    stem = os.path.splitext(relative_path.replace(os.sep, "/"))[0]
    folder, _, name = stem.rpartition("/")
    if folder == "platform" and name.startswith("platform_"):
        return "platform/platform"
    return stem


def group_of(module):
    if module in LEAF_SERVICES:
        return "leaf"
    return module.split("/", 1)[0]


def read_edges(src_dir):
    """{module: {included module: first file and line that includes it}}"""
    edges = {}
    for root, _, files in os.walk(src_dir):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(root, name)
            relative = os.path.relpath(path, src_dir)
            source = module_of(relative)
            edges.setdefault(source, {})
            with open(path, encoding="utf-8", errors="replace") as text:
                for number, line in enumerate(text, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    target = module_of(match.group(1))
                    if target != source:
                        edges[source].setdefault(target, f"{relative}:{number}")
    return edges


def find_cycle(graph):
    """One cycle of `graph` ({node: iterable of nodes}) as a list of nodes, or None."""
    state = {}
    stack = []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(graph.get(node, ())):
            if state.get(nxt) == "open":
                return stack[stack.index(nxt):] + [nxt]
            if nxt not in state:
                found = visit(nxt)
                if found:
                    return found
        stack.pop()
        state[node] = "done"
        return None

    for node in sorted(graph):
        if node not in state:
            found = visit(node)
            if found:
                return found
    return None


def check(src_dir):
    edges = read_edges(src_dir)
    problems = []
    for source, targets in sorted(edges.items()):
        for target, where in sorted(targets.items()):
            if target not in edges:
                continue  # a header of a library, not the program's own
            if LAYERS[group_of(target)] > LAYERS[group_of(source)]:
                problems.append(f"{where}: {source} ({group_of(source)}) includes {target} "
                                f"({group_of(target)}), a layer above it")
            if target == WORKER and source not in WORKER_USERS:
                problems.append(f"{where}: {source} includes {WORKER}, which only the code that "
                                f"starts or stops the update may include")

    cycle = find_cycle({m: [t for t in ts if t in edges] for m, ts in edges.items()})
    if cycle:
        problems.append("modules include each other in a circle: " + " -> ".join(cycle))

    folders = {}
    for source, targets in edges.items():
        for target in targets:
            if target in edges and group_of(target) != group_of(source):
                folders.setdefault(group_of(source), set()).add(group_of(target))
    cycle = find_cycle(folders)
    if cycle:
        problems.append("folders include each other in a circle: " + " -> ".join(cycle))
    return problems


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    src_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "src")
    problems = check(src_dir)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
