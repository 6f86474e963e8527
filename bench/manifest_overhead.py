#!/usr/bin/python3
"""What the signed manifest costs: the cold mirror and the 256 MiB file of the bench, each run by
a build without a publisher key over the plain tree and by a build with one over the same tree
published with its manifest, interleaved, on vsftpd.

    bench/manifest_overhead.py [--reps N]        (as root, after bench/run has built its trees)

Builds both programs in Release into bench/work/, makes the published copies of the trees with
hard links (the files are the same ones), signs them with a throwaway key, and prints the medians
and their ratio. A run counts only when its debug.log ends without errors and the mirror holds
every file at its size. Not part of the tests.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import benchlib  # noqa: E402
import trees  # noqa: E402

WORK = os.path.join(HERE, "work")
TREES = os.path.join(WORK, "trees")
ROOT = os.path.join(WORK, "manifest-root")
RUNS = os.path.join(WORK, "manifest-runs")
SCENARIOS = (("cold", "big"), ("huge", "huge"))


def build(directory, key):
    subprocess.run(["cmake", "-S", REPO, "-B", directory, "-DCMAKE_BUILD_TYPE=Release",
                    "-DBUILD_TESTING=OFF", "-DUPD_PUBLISHER_KEY=" + key],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", directory, "-j6", "--target", "upd", "upd-manifest"],
                   check=True, stdout=subprocess.DEVNULL)


def publish(tree, key_dir, tool):
    """ROOT/plain/<tree> and ROOT/signed/<tree>: the same files, the second with a manifest."""
    for kind in ("plain", "signed"):
        dest = os.path.join(ROOT, kind, tree)
        if os.path.exists(dest):
            shutil.rmtree(dest)
        subprocess.run(["cp", "-al", os.path.join(TREES, tree), dest], check=True)
    signed = os.path.join(ROOT, "signed", tree)
    subprocess.run([tool, "--version", "1", signed], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["minisign", "-S", "-s", os.path.join(key_dir, "k.key"), "-m",
                    os.path.join(signed, "upd-manifest.txt")], check=True, stdout=subprocess.DEVNULL)
    for dirpath, dirnames, filenames in os.walk(os.path.join(ROOT, "signed")):
        for name in dirnames + filenames:
            os.chmod(os.path.join(dirpath, name), 0o755 if name in dirnames else 0o644)


def sizes(root):
    out = {}
    for dirpath, _, filenames in os.walk(root):
        for name in filenames:
            path = os.path.join(dirpath, name)
            out[os.path.relpath(path, root)] = os.path.getsize(path)
    return out


def run_once(program, url, dest, expected):
    if os.path.exists(dest):
        shutil.rmtree(dest)
    os.makedirs(os.path.join(dest, "bin"))
    shutil.copy2(program, os.path.join(dest, "upd"))
    with open(os.path.join(dest, "bin", "host.ini"), "w") as f:
        f.write(url + "\n")
    env = dict(os.environ, SDL_VIDEODRIVER="dummy")
    start = time.monotonic()
    subprocess.run([os.path.join(dest, "upd")], env=env, check=True, timeout=300,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    took = time.monotonic() - start
    with open(os.path.join(dest, "debug.log")) as f:
        log = f.read().splitlines()
    if log[-1:] != ["downloadThread: done"] or any(l.startswith("downloadThread: errors") for l in log):
        raise RuntimeError("a failed run in %s" % dest)
    got = sizes(dest)
    for path, size in expected.items():
        if got.get(path) != size:
            raise RuntimeError("%s: %s missing or of another size" % (dest, path))
    return took


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--reps", type=int, default=5)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("manifest_overhead: run as root (vsftpd needs it)")
    trees.generate(TREES, os.path.join(WORK, "expected"), say=lambda text: print(text, flush=True))
    key_dir = tempfile.mkdtemp(prefix="upd-bench-key-")
    try:
        subprocess.run(["minisign", "-G", "-W", "-p", os.path.join(key_dir, "k.pub"), "-s",
                        os.path.join(key_dir, "k.key")], check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(key_dir, "k.pub")) as f:
            key = f.read().splitlines()[1]
        plain_build = os.path.join(WORK, "build-plain")
        keyed_build = os.path.join(WORK, "build-keyed")
        print("building %s and %s" % (plain_build, keyed_build), flush=True)
        build(plain_build, "")
        build(keyed_build, key)
        os.makedirs(os.path.join(ROOT, "plain"), exist_ok=True)
        os.makedirs(os.path.join(ROOT, "signed"), exist_ok=True)
        for directory in (ROOT, os.path.join(ROOT, "plain"), os.path.join(ROOT, "signed")):
            os.chmod(directory, 0o755)
        for _, tree in SCENARIOS:
            publish(tree, key_dir, os.path.join(keyed_build, "upd-manifest"))
    finally:
        shutil.rmtree(key_dir)

    server = subprocess.Popen(["/usr/bin/python3", os.path.join(REPO, "tests", "ftp", "serve_vsftpd.py"),
                               "--root", ROOT], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        port = int(server.stdout.readline().split()[1])
        print("| scenario | without a manifest, median s | with one, median s | ratio | runs |")
        print("|---|---:|---:|---:|---:|")
        for scenario, tree in SCENARIOS:
            expected = sizes(os.path.join(ROOT, "plain", tree))
            times = {"plain": [], "signed": []}
            for _, order in benchlib.repetitions(("plain", "signed"), args.reps):
                for kind in order:
                    program = os.path.join(WORK, "build-" + ("keyed" if kind == "signed" else "plain"), "upd")
                    url = "ftp://127.0.0.1:%d/%s/%s/" % (port, kind, tree)
                    dest = os.path.join(RUNS, scenario, kind)
                    times[kind].append(run_once(program, url, dest, expected))
            plain = benchlib.median(times["plain"])
            signed = benchlib.median(times["signed"])
            print("| %s | %.3f | %.3f | %.2f | %d + %d |" % (scenario, plain, signed, signed / plain,
                                                           len(times["plain"]), len(times["signed"])),
                  flush=True)
    finally:
        server.stdin.close()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.terminate()
            server.wait(timeout=10)


if __name__ == "__main__":
    main()
