#!/usr/bin/env python3
"""Checks that the program's own #include lines keep src/'s folders in one-way layers.

A file's folder is its directory relative to src ("source/ftp", not "source"); a module is a .h/.cpp
pair (the platform's per-system files platform/platform_*.cpp belong to platform/platform). An
include is the program's own when it names a file of the tree: "..." looked up beside the including
file and then under src, <...> under src; any other is a library's header.

The rules, with no exceptions:
1. A file includes only headers of its own folder and of the folders its folder may use:
     app          (composition root)  ui, update, source, source/ftp, source/http, trust, base,
                                      platform
     ui           (the window)        update, base, platform
     update       (the engine)        source, trust, base, platform
     source/ftp   (a transport)       source, base, platform
     source/http  (a transport)       source, base, platform
     source       (the seam)          base, platform
     trust        (manifest, signature, hashing, version store)   base, platform
     base         (log, configuration, program directory)         platform
     platform     (the OS calls)      nothing
   So the FTP and HTTP sources never include each other, trust includes nothing of source, and the
   seam knows no protocol. A folder of src that is not one of these, or a source file in src
   itself, is an error too. A folder may be missing.
2. Neither the folders nor the modules include each other in a circle.
3. Only the transports and the composition root (source/ftp, source/http, app) include libcurl's
   headers (<curl/...>), and source/curl_words, what libcurl's codes mean to both transports.
4. Only the code that starts or stops the update (update/worker, app/startup, app/post_install,
   ui/event_loop) includes update/worker.h.
5. Only the transports include source/curl_words.h: the rest of the seam stays free of libcurl.

Usage: check_includes.py [SRC_DIR]    (default: src/ beside this script's folder)
Prints one line per broken rule, naming the file and line (or the folder), and exits 1; or exits 0
when all hold.
"""
import os
import re
import sys

ALLOWED = {  # folder: the other folders its files may include
    "app": {"ui", "update", "source", "source/ftp", "source/http", "trust", "base", "platform"},
    "ui": {"update", "base", "platform"},
    "update": {"source", "trust", "base", "platform"},
    "source/ftp": {"source", "base", "platform"},
    "source/http": {"source", "base", "platform"},
    "source": {"base", "platform"},
    "trust": {"base", "platform"},
    "base": {"platform"},
    "platform": set(),
}
TRANSPORTS = {"source/ftp", "source/http"}
CURL_USERS = TRANSPORTS | {"app"}
CURL_WORDS = "source/curl_words"
WORKER = "update/worker"
WORKER_USERS = {"update/worker", "app/startup", "app/post_install", "ui/event_loop"}
SOURCE_FILE = (".h", ".hh", ".hpp", ".c", ".cc", ".cpp", ".cxx", ".inc", ".inl", ".ipp")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def folder_of(path):
    """The folder of a path relative to src, "/"-separated; "" for src itself."""
    return path.rpartition("/")[0]


def shown(folder):
    return folder or "src itself"


def module_of(path):
    stem = os.path.splitext(path)[0]
    folder, _, name = stem.rpartition("/")
    if folder == "platform" and name.startswith("platform_"):
        return "platform/platform"
    return stem


def resolve(src_dir, including, bracket, name):
    """The program's own file an include names, relative to src; None for a library's header."""
    places = [os.path.dirname(including)] if bracket == '"' else []
    for place in places + [""]:
        candidate = os.path.normpath(os.path.join(place, name)).replace(os.sep, "/")
        if candidate.startswith("../") or candidate == "..":
            continue
        if os.path.isfile(os.path.join(src_dir, candidate)):
            return candidate
    return None


def scan(src_dir):
    """(the source files relative to src, [(file, line, named header, own file or None)],
    the folders of src that hold files at any depth)."""
    files, includes, folders = [], [], []
    for root, dirs, names in os.walk(src_dir):
        dirs.sort()
        relative_root = os.path.relpath(root, src_dir).replace(os.sep, "/")
        relative_root = "" if relative_root == "." else relative_root
        if names and relative_root:
            parts = relative_root.split("/")
            folders.extend("/".join(parts[:n]) for n in range(1, len(parts) + 1))
        for name in sorted(names):
            if not name.endswith(SOURCE_FILE):
                continue
            relative = f"{relative_root}/{name}" if relative_root else name
            files.append(relative)
            with open(os.path.join(root, name), encoding="utf-8", errors="replace") as text:
                for number, line in enumerate(text, 1):
                    match = INCLUDE.match(line)
                    if match:
                        bracket, header = match.groups()
                        own = resolve(src_dir, relative, bracket, header)
                        includes.append((relative, number, header, own))
    return files, includes, sorted(set(folders))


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


def why_not(source, target):
    """What is wrong with folder `source` including folder `target`, or None if it may."""
    if target == source or target in ALLOWED.get(source, ()):
        return None
    if source in TRANSPORTS and target in TRANSPORTS:
        return "the FTP and HTTP sources never include each other"
    if source == "trust" and (target == "source" or target.startswith("source/")):
        return "trust includes nothing of source: it judges what arrived, not how it came"
    if source == "source" and target.startswith("source/"):
        return "the seam knows no protocol"
    allowed = ", ".join(sorted(ALLOWED[source]))
    return f"{source} may include only its own folder" + (f" and {allowed}" if allowed else "")


def check(src_dir):
    if not os.path.isdir(src_dir):
        return [f"{src_dir}: no such folder"]
    files, includes, folders = scan(src_dir)
    if not files:
        return [f"{src_dir}: holds no source files"]
    problems = []

    reported = []
    for folder in folders:
        if folder not in ALLOWED and not any(folder.startswith(f + "/") for f in reported):
            reported.append(folder)
            problems.append(f"{folder}/: {folder} is not one of src's folders "
                            f"({', '.join(sorted(ALLOWED))})")
    for path in files:
        if folder_of(path) == "":
            problems.append(f"{path}: lies in src itself, outside every folder of src")

    module_graph, folder_graph = {}, {}
    for path, number, header, own in includes:
        where = f"{path}:{number}"
        source_folder = folder_of(path)
        curl_allowed = source_folder in CURL_USERS or module_of(path) == CURL_WORDS
        if header.startswith("curl/") and not curl_allowed:
            problems.append(f"{where}: includes libcurl's header, which only the transports and "
                            f"the composition root may")
        if own is None:
            continue  # a header of a library, not the program's own
        target_folder = folder_of(own)
        if source_folder in ALLOWED:  # a file outside the folders is reported above
            reason = why_not(source_folder, target_folder)
            if reason:
                problems.append(f"{where}: folder {source_folder} includes {own} of folder "
                                f"{shown(target_folder)}, which is not allowed: {reason}")
        source, target = module_of(path), module_of(own)
        if target == WORKER and source not in WORKER_USERS:
            problems.append(f"{where}: {source} includes {WORKER}.h, which only the code that "
                            f"starts or stops the update may include")
        if target == CURL_WORDS and source != CURL_WORDS and source_folder not in TRANSPORTS:
            problems.append(f"{where}: {source} includes {CURL_WORDS}.h, which only the transports "
                            f"may include")
        if target != source:
            module_graph.setdefault(source, set()).add(target)
        if target_folder != source_folder:
            folder_graph.setdefault(shown(source_folder), set()).add(shown(target_folder))

    cycle = find_cycle(folder_graph)
    if cycle:
        problems.append("folders include each other in a circle: " + " -> ".join(cycle))
    cycle = find_cycle(module_graph)
    if cycle:
        problems.append("modules include each other in a circle: " + " -> ".join(cycle))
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
