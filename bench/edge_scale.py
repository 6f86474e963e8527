#!/usr/bin/python3
"""A release day behind a caching edge: N installations at release 1 update to release 2 through
nginx's proxy cache (tests/http/serve_nginx.py --cache-of) in front of one origin nginx, both
plain HTTP on 127.0.0.1; once with the releases at their plain paths, once published by content
(upd-manifest --objects, both entry points), side by side.

    bench/run edge-scale [--installations N] [--parallel N] [--files N]

The origin serves a tree of --files small files published with a manifest signed by the test key
(tests/fixtures/minisign) to a build with that key. One program directory is brought to release 1
by a cold run through the edge (which so holds release 1: objects an hour, the manifest and its
signature 1 s), then copied N times. The publisher then publishes release 2 with 5 % of the files
changed (a new directory, switched in by renaming a symbolic link; the tool gives its entry points
a time later than release 1's, so no validator repeats), the bench waits past the
entry point's 1 s, and every installation runs `upd --no-window` once, at most --parallel at a
time. Reported: runs that failed (exit status != 0 or no end in time), mixed trees (an
installation that is not exactly release 2 after its run), the origin's requests and response
bytes ($bytes_sent of its access log) during the update, the edge's requests per installation, and
the wall time of all the runs. Writes its section of bench/RESULTS.md.
"""

import argparse
import datetime
import hashlib
import os
import random
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True

import bench  # noqa: E402
import benchlib  # noqa: E402
import netlab  # noqa: E402
from benchlib import median, say  # noqa: E402

WORK = os.path.join(bench.WORK, "edge-scale")
BUILD = os.path.join(bench.WORK, "build-testkey")
KEYS = os.path.join(REPO, "tests", "fixtures", "minisign")
HEADING = "## A release day behind a caching edge (bench/edge_scale.py)"
OWN = bench.UPD_OWN | {"upd-index.txt", "upd-version.txt", "upd-manifest.txt", "upd-manifest.txt.minisig",
                       "upd-manifest-validator.txt", "upd-manifest-objects.txt", "upd-manifest-objects.txt.minisig",
                       "upd-objects"}
MODES = (("plain", "plain paths", ()), ("objects", "objects by content", ("--objects",)))
ENTRY_SECONDS = 1
CHANGED_SHARE = 0.05
RUN_SECONDS = 120          # one upd run
ALL_RUNS_SECONDS = 1800    # every run together


def make_release(dest, files, version, previous=None, changed=(), options=()):
    """A release in `dest`: `files` files of 512 B-4 KiB in ten directories (the same bytes as
    `previous` except `changed`, which get new bytes of another size), with a signed manifest
    (each entry point signed, with `options` of upd-manifest)."""
    rng = random.Random(version)
    os.makedirs(dest)
    for i in range(files):
        name = os.path.join("d%d" % (i % 10), "f%04d.bin" % i)
        path = os.path.join(dest, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if previous and name not in changed:
            shutil.copy2(os.path.join(previous, name), path)
            continue
        with open(path, "wb") as f:
            f.write(rng.randbytes(rng.randint(512, 4096)))
    subprocess.run([os.path.join(BUILD, "upd-manifest"), "--version", str(version), *options, dest], check=True,
                   stdout=subprocess.DEVNULL)
    entries = [os.path.join(dest, name) for name in ("upd-manifest.txt", "upd-manifest-objects.txt")
               if os.path.exists(os.path.join(dest, name))]
    subprocess.run(["minisign", "-S", "-s", os.path.join(KEYS, "test.key"), "-m", *entries], check=True,
                   stdout=subprocess.DEVNULL)
    for dirpath, dirnames, filenames in os.walk(dest):
        os.chmod(dirpath, 0o755)
        for name in filenames:
            os.chmod(os.path.join(dirpath, name), 0o644)


def digests(root, own=()):
    """{relative path: sha256} of every file below `root`, leaving out `own` at its top."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        if rel == ".":
            dirnames[:] = [d for d in dirnames if d not in own]
            filenames = [n for n in filenames if n not in own]
        for name in filenames:
            path = os.path.join(dirpath, name)
            with open(path, "rb") as f:
                out[os.path.normpath(os.path.join(rel, name))] = hashlib.sha256(f.read()).hexdigest()
    return out


class Nginx:
    """tests/http/serve_nginx.py on 127.0.0.1, plain HTTP; with `origin`, an edge in front of it."""

    def __init__(self, name, root, origin=None):
        self.log = os.path.join(WORK, name + ".log")
        self.err = open(os.path.join(WORK, name + ".err"), "w")
        args = ["--root", root, "--log", self.log, "--work", os.path.join(WORK, name + "-work")]
        if origin:
            args += ["--cache-of", origin, "--entry-seconds", str(ENTRY_SECONDS)]
        script = os.path.join(REPO, "tests", "http", "serve_nginx.py")
        self.proc = bench._track(subprocess.Popen(["/usr/bin/python3", script] + args, stdin=subprocess.PIPE,
                                                  stdout=subprocess.PIPE, stderr=self.err))
        line = bench.read_line(self.proc.stdout, 20)
        if not line or not line.startswith("PORT "):
            self.stop()
            raise RuntimeError("nginx %s did not start: %s" % (name, netlab.read_text(self.err.name)))
        self.base = "http://127.0.0.1:%d" % int(line.split()[1])

    def requests(self):
        return [line.split("\t") for line in netlab.read_text(self.log).splitlines()]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.terminate()
                self.proc.wait(timeout=10)
        self.err.close()


def one_run(directory, args=()):
    """One run of upd in `directory`: (seconds, exit status or a text)."""
    env = dict(os.environ, SDL_VIDEODRIVER="dummy", HOME=bench.HOME, LC_ALL="C")
    begun = time.perf_counter()
    proc = bench._track(subprocess.Popen([os.path.join(directory, "upd")] + list(args), cwd=directory, env=env,
                                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL))
    try:
        status = proc.wait(timeout=RUN_SECONDS)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        status = "no end within %d s" % RUN_SECONDS
    bench._started.remove(proc)
    return time.perf_counter() - begun, status


def run_all(directories, parallel, deadline):
    """One `upd --no-window` in each of `directories`, `parallel` at a time, none started after
    `deadline` (time.monotonic()); {directory: (seconds, status)}."""
    todo = list(reversed(directories))
    results = {}
    lock = threading.Lock()

    def worker():
        for _ in range(len(directories)):
            with lock:
                if not todo or time.monotonic() > deadline:
                    return
                directory = todo.pop()
            outcome = one_run(directory, ["--no-window"])
            with lock:
                results[directory] = outcome

    threads = [threading.Thread(target=worker) for _ in range(parallel)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def measure(args, mode, options):
    """The release day of one way of publishing, in WORK/<mode>."""
    work = os.path.join(WORK, mode)
    os.makedirs(work)
    served = os.path.join(work, "origin")
    os.makedirs(served)
    rel1, rel2 = os.path.join(work, "release-1"), os.path.join(work, "release-2")
    make_release(rel1, args.files, 1, options=options)
    os.symlink(rel1, os.path.join(served, "app"))
    origin = edge = None
    try:
        origin = Nginx(mode + "-origin", served)
        edge = Nginx(mode + "-edge", served, origin.base)
        template = os.path.join(work, "template")
        os.makedirs(os.path.join(template, "bin"))
        shutil.copy2(os.path.join(BUILD, "upd"), os.path.join(template, "upd"))
        with open(os.path.join(template, "bin", "host.ini"), "w") as f:
            f.write(edge.base + "/app/\n")
        seconds, status = one_run(template, ["--no-window"])
        if status != 0 or digests(template, OWN) != digests(rel1, OWN):
            raise RuntimeError("the installation of release 1 failed (status %s): %s" % (
                status, netlab.read_text(os.path.join(template, "debug.log"))[-600:]))
        for name in ("debug.log", "upd.lock", "upd.journal"):
            if os.path.exists(os.path.join(template, name)):
                os.remove(os.path.join(template, name))
        directories = [os.path.join(work, "i%05d" % i) for i in range(args.installations)]
        for d in directories:
            subprocess.run(["cp", "-a", template, d], check=True)
        say("%d installations at release 1" % len(directories))

        rng = random.Random(37)
        names = sorted(digests(rel1, OWN))
        changed = set(rng.sample(names, max(1, round(CHANGED_SHARE * len(names)))))
        make_release(rel2, args.files, 2, previous=rel1, changed=changed, options=options)
        link = os.path.join(served, "app.new")
        os.symlink(rel2, link)
        os.rename(link, os.path.join(served, "app"))
        published = time.monotonic()
        time.sleep(ENTRY_SECONDS + 1.0)
        waited = time.monotonic() - published

        origin_before, edge_before = len(origin.requests()), len(edge.requests())
        begun = time.monotonic()
        results = run_all(directories, args.parallel, begun + ALL_RUNS_SECONDS)
        wall = time.monotonic() - begun
        time.sleep(1.0)  # nginx logs a request once its response has gone
        origin_lines = origin.requests()[origin_before:]
        edge_lines = edge.requests()[edge_before:]
        expected = digests(rel2, OWN)
        failed, mixed, statuses = [], [], {}
        for d in directories:
            if d not in results:
                failed.append((d, "not run (time is up)"))
                continue
            status = results[d][1]
            if status != 0:
                failed.append((d, "exit status %s" % status))
                statuses[str(status)] = statuses.get(str(status), 0) + 1
            if digests(d, OWN) != expected:
                mixed.append(d)
        # The installations are the bulk of the work directory: gone once judged.
        for d in directories:
            shutil.rmtree(d)
        return {
            "mode": mode, "installations": len(directories), "ran": len(results), "files": len(names), "changed": len(changed),
            "failed": failed, "statuses": statuses, "mixed": mixed, "wall": wall, "waited": waited,
            "run_median": median([s for s, _ in results.values()]),
            "run_slowest": max([s for s, _ in results.values()], default=float("nan")),
            "origin": summarise(origin_lines), "edge": summarise(edge_lines),
            "release2_bytes": sum(os.path.getsize(os.path.join(rel2, n)) for n in changed),
        }
    finally:
        for server in (edge, origin):
            if server is not None:
                server.stop()
        bench.end_all()


def measure_all(args):
    """Each way of publishing in turn; [(label, result or None, problem or None)]."""
    if os.path.exists(WORK):
        shutil.rmtree(WORK)
    os.makedirs(WORK)
    os.makedirs(bench.HOME, exist_ok=True)
    outcomes = []
    for mode, label, options in MODES:
        say("%s: a release day of %d installations" % (label, args.installations))
        try:
            outcomes.append((label, measure(args, mode, options), None))
        except Exception as error:  # reported with whatever was measured
            outcomes.append((label, None, "%s: %s" % (label, error)))
            say("problem: %s: %s" % (label, error))
    return outcomes


def summarise(lines):
    by_uri = {}
    for q in lines:
        if len(q) > 2:
            key = "manifest" if "upd-manifest" in q[1] else "file"
            by_uri[key] = by_uri.get(key, 0) + 1
    return {
        "requests": len(lines),
        "bytes": sum(int(q[12]) for q in lines if len(q) > 12 and q[12].isdigit()),
        "statuses": {s: sum(1 for q in lines if len(q) > 2 and q[2] == s) for s in sorted({q[2] for q in lines if len(q) > 2})},
        "kinds": by_uri,
    }


def report(outcomes, args, started, problems):
    lines = [HEADING, ""]
    lines.append("- date: %s UTC; machine: %s; upd: %s, Release, built with the test key" % (
        started.strftime("%Y-%m-%d %H:%M"), bench.machine(), bench.upd_revision()))
    measured = [(label, r) for label, r, _ in outcomes if r]
    if measured:
        r = measured[0][1]
        lines.append("- %d installations, at most %d at a time; a tree of %d files of 512 B-4 KiB in 10 "
                     "directories, release 2 with %d of them changed (%d bytes); origin and edge nginx on 127.0.0.1, "
                     "plain HTTP, the edge keeping objects an hour and each entry point (manifest and signature) "
                     "%d s, fetching an expired one from the origin by one request at a time (proxy_cache_lock); "
                     "each way of publishing on its own origin and edge, one after the other" % (
                         r["installations"], args.parallel, r["files"], r["changed"], r["release2_bytes"],
                         ENTRY_SECONDS))
        lines.append("")
        lines.append("| published by | ran | failed runs | mixed trees | origin requests | origin bytes "
                     "| edge requests / installation | run: median, slowest (s) | all runs took (s) |")
        lines.append("|---|---:|---:|---:|---:|---:|---:|---|---:|")
        for label, r in measured:
            n = max(1, r["installations"])
            lines.append("| %s | %d | %d | %d | %d | %d | %.2f | %.3f, %.3f | %.1f |" % (
                label, r["ran"], len(r["failed"]), len(r["mixed"]), r["origin"]["requests"], r["origin"]["bytes"],
                r["edge"]["requests"] / n, r["run_median"], r["run_slowest"], r["wall"]))
        lines.append("")
        lines.append("At the plain paths the edge still holds release 1's bytes under the changed files' names, so "
                     "every installation asks for each of them again past the cache and the origin's requests grow "
                     "with the installations; by content the changed files have names the edge has never seen, and "
                     "it asks the origin for each once (or a few times while the first answer is on its way).")
        lines.append("")
        for label, r in measured:
            lines.append("%s, the runs begun %.1f s after release 2 was published:" % (label, r["waited"]))
            lines.append("")
            for name in ("origin", "edge"):
                s = r[name]
                lines.append("- %s: statuses %s; %s; %d response bytes ($bytes_sent)." % (
                    name, ", ".join("%s × %d" % kv for kv in s["statuses"].items()) or "none",
                    ", ".join("%s requests %d" % kv for kv in sorted(s["kinds"].items())) or "no requests",
                    s["bytes"]))
            if r["failed"]:
                lines.append("- failed: " + "; ".join("%s: %s" % (os.path.basename(d), p) for d, p in r["failed"][:5]))
            if r["mixed"]:
                lines.append("- mixed: " + ", ".join(os.path.basename(d) for d in r["mixed"][:10]))
            lines.append("")
    if problems:
        lines.append("Problems: " + "; ".join(problems))
        lines.append("")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--installations", type=int, default=1000)
    parser.add_argument("--parallel", type=int, default=100)
    parser.add_argument("--files", type=int, default=100)
    parser.add_argument("--no-build", action="store_true", help="use the build in bench/work/build-testkey")
    args = parser.parse_args()
    args.parallel = max(1, min(args.parallel, 100))
    os.umask(0o022)
    started = datetime.datetime.now(datetime.timezone.utc)
    if not args.no_build:
        with open(os.path.join(KEYS, "test.pub")) as f:
            key = f.read().splitlines()[1]
        say("building %s" % BUILD)
        subprocess.run(["cmake", "-S", REPO, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
                        "-DUPD_PUBLISHER_KEY=" + key], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", BUILD, "-j4", "--target", "upd", "upd-manifest"], check=True,
                       stdout=subprocess.DEVNULL)
    outcomes = []
    try:
        outcomes = measure_all(args)
    finally:
        bench.end_all()
    problems = [problem for _, _, problem in outcomes if problem]
    section = benchlib.write_section(report(outcomes, args, started, problems))
    say("")
    say(section)
    bad = problems or any(r["failed"] or r["mixed"] for _, r, _ in outcomes if r)
    return 1 if bad else 0


if __name__ == "__main__":
    bench.run_script(main)
