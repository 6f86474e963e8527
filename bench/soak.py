#!/usr/bin/python3
"""A soak: upd runs many updates in a row against a server that injects faults at random
(bench/soak_server.py: dropped connections, 421, 425/450/451, cut transfers, pauses), while the
published tree changes between the runs and during them.

    bench/soak.py [--runs 100] [--seed 1] [--rate 1.0] [--upd PROGRAM] [--label TEXT] [--work DIR]
                  [--no-write]

Builds upd (Release, no publisher key) into bench/work/soak/build unless --upd names a program,
publishes a seeded tree in bench/work/soak/root, and runs upd headless (no bin/bg.sys,
SDL_VIDEODRIVER=dummy) in one program directory, bench/work/soak/app, run after run, as an
installed copy would be updated. Every file is published whole, by a rename, and every version of
every path is remembered. After each run it checks:

  - every file in the program directory is some version the server published of that path whole:
    a file stitched from two versions, or cut short, is none;
  - a run that says "All files updated" (its debug.log ends without "downloadThread: errors:")
    holds every file that the server had at the run's start and that did not change during the
    run, at that version's size (upd compares sizes: a new version of the same size is not
    fetched, by design, and is only counted);
  - the run ended by itself within RUN_TIMEOUT seconds (else it is a hang, and it is killed).

Writes a "## Soak" section into bench/RESULTS.md, replacing the one before (bench/run rewrites the
whole file: run the soak after it), unless --no-write; prints it in any case. Exits 1 when a target
is missed. Not part of the tests. Everything it makes lies in bench/work/soak/ (or --work DIR).
"""

import argparse
import datetime
import hashlib
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import benchlib  # noqa: E402
from benchlib import say  # noqa: E402

WORK = os.path.join(HERE, "work", "soak")
PYTHON = "/usr/bin/python3"

RUN_TIMEOUT = 120.0
OWN = {"upd", "bin", "debug.log", "upd.lock"}
RESUMABLE_BYTES = 128 * 1024  # src/update/file_writers.h: the smallest file resumed after a cut
MIB = 1024 * 1024

# What the logs say, counted over all runs.
LOG_SIGNS = (
    ("file retries", "downloadFile: retrying "),
    ("  of them resumed after bytes already there", None),
    ("  started again: the file changed on the server", "the file changed on the server since the try before"),
    ("  started again: not resumed (small, no time, too recent)", "; not resumed: "),
    ("listing and manifest retries", "fetchIntoBuffer: retrying "),
    ("failed transfers (after their tries)", "transfer failed: "),
    ("connections lost as they were reused, replaced", "connection lost, trying a new one"),
    ("runs in which the pool shrank (\"refused another connection\")", "transferPool: the server refused another"),
)
RESUMED = re.compile(r"^downloadFile: retrying .* at [1-9][0-9]*: ")


def digest(data):
    return hashlib.sha256(data).hexdigest()


def file_digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(MIB), b""):
            h.update(chunk)
    return h.hexdigest()


# ---------------------------------------------------------------------------------------------
# The published tree: every change goes through here, and every version is remembered.

class Tree:
    def __init__(self, root, staging, rng):
        self.root, self.staging, self.rng = root, staging, rng
        self.versions = {}      # relative path: set of digests ever published whole
        self.lock = threading.Lock()
        self.touched = None     # paths changed while a run is on, when it is recorded
        self.changes = 0
        self.serial = 0

    def files(self):
        out = []
        for dirpath, _, names in os.walk(self.root):
            for name in names:
                out.append(os.path.relpath(os.path.join(dirpath, name), self.root))
        return sorted(out)

    def directories(self):
        out = []
        for dirpath, dirnames, _ in os.walk(self.root):
            for name in dirnames:
                out.append(os.path.relpath(os.path.join(dirpath, name), self.root))
        return sorted(out)

    def state(self):
        """{path: (digest, size)} as it is now."""
        return {rel: (file_digest(os.path.join(self.root, rel)), os.path.getsize(os.path.join(self.root, rel)))
                for rel in self.files()}

    def _note(self, rel):
        if self.touched is not None:
            self.touched.add(rel)

    def size(self):
        r = self.rng.random()
        if r < 0.05:
            return 0
        if r < 0.30:
            return self.rng.randint(1, 1000)
        if r < 0.70:
            return self.rng.randint(1000, 64 * 1024)
        if r < 0.92:
            return self.rng.randint(RESUMABLE_BYTES, 512 * 1024)
        return self.rng.randint(512 * 1024, 3 * MIB)

    def publish(self, rel, size):
        """Writes a new version of `rel` beside the tree and renames it into place: the server
        never shows a half-written file. Half the versions keep an older time, as a release
        unpacked with its own times would."""
        data = self.rng.randbytes(size)
        self.serial += 1
        staged = os.path.join(self.staging, "v%d" % self.serial)
        with open(staged, "wb") as f:
            f.write(data)
        if self.rng.random() < 0.5:
            past = time.time() - self.rng.uniform(3600, 400 * 86400)
            os.utime(staged, (past, past))
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with self.lock:
            self.versions.setdefault(rel, set()).add(digest(data))
            os.replace(staged, path)
            self._note(rel)
            self.changes += 1

    def remove(self, rel):
        with self.lock:
            path = os.path.join(self.root, rel)
            if os.path.isdir(path):
                for inner in self.files():
                    if inner.startswith(rel + os.sep):
                        self._note(inner)
                shutil.rmtree(path)
            else:
                os.remove(path)
                self._note(rel)
            self.changes += 1

    def build(self, directories=14, files=160):
        dirs = [""]
        for i in range(directories):
            parent = self.rng.choice(dirs) if self.rng.random() < 0.4 else ""
            dirs.append(os.path.join(parent, "d%02d" % i))
        for i in range(files):
            self.publish(os.path.join(self.rng.choice(dirs), "f%03d.bin" % i), self.size())

    def mutate(self, prefer_big=False):
        """One change, as a publisher might make it."""
        files = self.files()
        big = [rel for rel in files if os.path.getsize(os.path.join(self.root, rel)) >= RESUMABLE_BYTES]
        r = self.rng.random()
        if len(files) < 80:
            r = 0.6  # an addition
        if r < 0.35 and files:
            # Another version of the same size: only its bytes tell it from the last.
            rel = self.rng.choice(big if prefer_big and big else files)
            self.publish(rel, os.path.getsize(os.path.join(self.root, rel)))
        elif r < 0.55 and files:
            rel = self.rng.choice(big if prefer_big and big else files)
            self.publish(rel, self.size())
        elif r < 0.75:
            dirs = [""] + self.directories()
            self.serial += 1
            self.publish(os.path.join(self.rng.choice(dirs), "n%05d.bin" % self.serial), self.size())
        elif r < 0.87 and files:
            self.remove(self.rng.choice(files))
        elif r < 0.95:
            self.serial += 1
            new = os.path.join(self.rng.choice([""] + self.directories()), "nd%05d" % self.serial)
            for i in range(self.rng.randint(1, 3)):
                self.publish(os.path.join(new, "g%d.bin" % i), self.size())
        else:
            dirs = self.directories()
            if dirs:
                self.remove(self.rng.choice(dirs))


class DuringRun:
    """Changes the tree at random moments while a run is on, big files first, and half the files
    whose transfer the server has just cut (read from its record of faults) before they are tried
    again: the race in which a resumed try would stitch two versions together."""

    def __init__(self, tree, rng, faults, most=8):
        self.tree, self.rng, self.faults, self.most = tree, rng, faults, most
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.read = os.path.getsize(faults) if os.path.exists(faults) else 0
        self.after_cuts = 0

    def _cut_files(self):
        """Files the server cut since the last look."""
        if not os.path.exists(self.faults):
            return []
        with open(self.faults, "rb") as f:
            f.seek(self.read)
            data = f.read()
        end = data.rfind(b"\n") + 1
        self.read += end
        out = []
        for line in data[:end].decode("utf-8", "replace").splitlines():
            parts = line.split(" ", 2)
            if len(parts) == 3 and parts[0] == "cut" and parts[1] == "RETR":
                out.append(parts[2].lstrip("/"))
        return out

    def _run(self):
        changes = 0
        next_change = time.monotonic() + self.rng.uniform(0.05, 1.0)
        while not self.stop.wait(0.02):
            for rel in self._cut_files():
                path = os.path.join(self.tree.root, rel)
                if self.rng.random() < 0.5 and os.path.isfile(path):
                    self.tree.publish(rel, os.path.getsize(path))
                    self.after_cuts += 1
            if changes < self.most and time.monotonic() >= next_change:
                self.tree.mutate(prefer_big=self.rng.random() < 0.6)
                changes += 1
                next_change = time.monotonic() + self.rng.uniform(0.05, 1.0)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join(timeout=30)


# ---------------------------------------------------------------------------------------------
# The server and the program

class SoakServer:
    def __init__(self, root, seed, rate, faults, log):
        self.err = open(os.path.join(WORK, "server.err"), "w")
        self.proc = subprocess.Popen(
            [PYTHON, os.path.join(HERE, "soak_server.py"), "--root", root, "--seed", str(seed),
             "--rate", str(rate), "--faults", faults, "--log", log],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err, start_new_session=True)
        line = self.proc.stdout.readline().decode().strip()
        if not line.startswith("PORT "):
            self.stop()
            raise RuntimeError("soak_server.py did not start: %r" % line)
        self.port = int(line.split()[1])

    def url(self):
        return "ftp://127.0.0.1:%d/" % self.port

    def stop(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout=10)
        self.err.close()


def build_upd():
    build = os.path.join(WORK, "build")
    subprocess.run(["cmake", "-S", REPO, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "-j4", "--target", "upd"], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(build, "upd")


def lay_out(app, program, url):
    os.makedirs(os.path.join(app, "bin"), exist_ok=True)
    shutil.copy2(program, os.path.join(app, "upd"))
    with open(os.path.join(app, "bin", "host.ini"), "w") as f:
        f.write(url + "\n")


def run_upd(app):
    """(seconds, hung)."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "SDL_VIDEODRIVER": "dummy",
           "SDL_AUDIODRIVER": "dummy", "LC_ALL": "C"}
    started = time.monotonic()
    proc = subprocess.Popen([os.path.join(app, "upd")], cwd=app, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        proc.wait(timeout=RUN_TIMEOUT)
        return time.monotonic() - started, False
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(timeout=10)
        return time.monotonic() - started, True


def local_files(app):
    """{path: (digest, size)} of the program directory, the program's own files left out."""
    out = {}
    for dirpath, dirnames, names in os.walk(app):
        if dirpath == app:
            dirnames[:] = [d for d in dirnames if d not in OWN]
        for name in names:
            rel = os.path.relpath(os.path.join(dirpath, name), app)
            if dirpath == app and name in OWN:
                continue
            path = os.path.join(dirpath, name)
            out[rel] = (file_digest(path), os.path.getsize(path))
    return out


# ---------------------------------------------------------------------------------------------

class Outcome:
    def __init__(self, number):
        self.number = number
        self.seconds = 0.0
        self.hung = False
        self.clean = False
        self.done = False
        self.never_whole = []    # local files that are no version the server published whole
        self.missing = []        # after "All files updated": unchanged server files missing or at another size
        self.same_size = []      # after "All files updated": older bytes at the server's size
        self.touched = 0
        self.log = []


def check_run(outcome, tree, app, at_start, touched):
    log_path = os.path.join(app, "debug.log")
    try:
        with open(log_path, encoding="utf-8", errors="replace") as f:
            outcome.log = f.read().splitlines()
    except FileNotFoundError:
        outcome.log = []
    outcome.done = "downloadThread: done" in outcome.log
    outcome.clean = outcome.done and not any(l.startswith("downloadThread: errors:") for l in outcome.log)
    here = local_files(app)
    with tree.lock:
        versions = {rel: set(v) for rel, v in tree.versions.items()}
    outcome.never_whole = sorted((rel, h) for rel, (h, _) in here.items() if h not in versions.get(rel, ()))
    if outcome.clean:
        unchanged = {rel: v for rel, v in at_start.items() if rel not in touched}
        outcome.missing = sorted(rel for rel, (_, size) in unchanged.items()
                                 if rel not in here or here[rel][1] != size)
        outcome.same_size = sorted(rel for rel, (h, size) in unchanged.items()
                                   if rel in here and here[rel][1] == size and here[rel][0] != h)


def fault_counts(path):
    counts = {}
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                kind, cmd = parts[0], parts[1] if len(parts) > 1 else ""
                key = "%s to %s" % (kind, cmd) if kind in ("425", "450", "451", "cut") else kind
                counts[key] = counts.get(key, 0) + 1
    except FileNotFoundError:
        pass
    return counts


def revision():
    try:
        rev = subprocess.run(["git", "-C", REPO, "rev-parse", "--short", "HEAD"], capture_output=True,
                             text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", REPO, "status", "--porcelain", "--", "src"], capture_output=True,
                               text=True, check=True).stdout.strip()
        return rev + (" with changes in src/" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "?"


def heading(args, label):
    """The section's first line; a soak of another build (--upd) gets a section of its own."""
    # The script's name ends the heading, so that the other benches' rewrites of RESULTS.md keep
    # the section where it is.
    if args.upd:
        return "## Soak, for comparison: %s (bench/soak.py)" % label
    return "## Soak: %d updates against injected faults and a changing tree (bench/soak.py)" % args.runs


def report(args, outcomes, faults, tree, changes_between, changes_during, replaced_after_cuts, label):
    runs = len(outcomes)
    # A stitched file stays (its size is right), so it is counted once, not after every run.
    never_whole = len({pair for o in outcomes for pair in o.never_whole})
    false_clean = [o for o in outcomes if o.clean and o.missing]
    hangs = [o for o in outcomes if o.hung]
    clean = sum(1 for o in outcomes if o.clean)
    seconds = [o.seconds for o in outcomes if not o.hung]
    met = lambda value: "met" if value == 0 else "**missed**"
    lines = [
        heading(args, label),
        "",
        "- date: %s UTC; upd: %s" % (datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M"), label),
        "- `bench/soak.py --runs %d --seed %d --rate %g`: pyftpdlib with bench/soak_server.py's faults on loopback, "
        "one program directory updated run after run, each run ended within %d s or counted as a hang"
        % (runs, args.seed, args.rate, RUN_TIMEOUT),
        "- tree: %d files at the start (0 B to 3 MiB, %d of at least 128 KiB), %d changes between runs and %d "
        "during them (a new version of the same size, a new size, files and directories added and removed; "
        "half the versions keep an older time), %d of these a file replaced by one of its size just after the "
        "server cut its transfer; %d versions published in all"
        % (args.start_files, args.start_big, changes_between, changes_during, replaced_after_cuts,
           sum(len(v) for v in tree.versions.values())),
        "- faults injected: " + (", ".join("%s %d" % (k, v) for k, v in sorted(faults.items())) or "none"),
        "",
        "| target | measured | limit | result |",
        "|---|---:|---:|---|",
        "| files that are no version the server published whole, in the program directory after a run "
        "(each counted once) | %d | 0 | %s |" % (never_whole, met(never_whole)),
        "| runs that said \"All files updated\" with a file missing or at another size "
        "| %d | 0 | %s |" % (len(false_clean), met(len(false_clean))),
        "| hangs (a run not ended within %d s) | %d | 0 | %s |" % (RUN_TIMEOUT, len(hangs), met(len(hangs))),
        "",
        "| runs | \"All files updated\" | incomplete (said so) | median s | slowest s |",
        "|---:|---:|---:|---:|---:|",
        "| %d | %d | %d | %.2f | %.2f |" % (runs, clean, runs - clean - len(hangs),
                                          statistics.median(seconds) if seconds else 0,
                                          max(seconds) if seconds else 0),
        "",
        "After the runs that said \"All files updated\", %d files had, at some point, older bytes at the "
        "server's size: a new version of the same size, which a comparison of sizes cannot see (a build "
        "with a publisher key compares hashes)." % len({rel for o in outcomes for rel in o.same_size}),
        "",
        "What the logs say, over all runs:",
        "",
        "| | count |",
        "|---|---:|",
    ]
    for name, sign in LOG_SIGNS:
        if sign is None:
            count = sum(1 for o in outcomes for l in o.log if RESUMED.match(l))
        elif name.startswith("runs in which"):
            count = sum(1 for o in outcomes if any(sign in l for l in o.log))
        else:
            count = sum(1 for o in outcomes for l in o.log if sign in l)
        lines.append("| %s | %d |" % (name, count))
    # A run is named where a problem first shows: a wrong file stays from run to run.
    seen, problems = set(), []
    for o in outcomes:
        new = [pair for pair in o.never_whole if pair not in seen]
        seen.update(new)
        if new or (o.clean and o.missing) or o.hung:
            problems.append((o, new))
    if problems:
        lines += ["", "Runs where a target was missed first (their logs are in %s/logs/):"
                  % os.path.relpath(WORK, REPO), ""]
        for o, new in problems[:20]:
            stitched = ", ".join(rel for rel, _ in new[:5])
            lacks = ", ".join(o.missing[:5]) if o.clean else ""
            lines.append("- run %d: %s%s%s" % (o.number, "hung; " if o.hung else "",
                                               "not published whole: %s; " % stitched if stitched else "",
                                               "said all updated, lacks: %s" % lacks if lacks else ""))
    return lines, bool(never_whole or false_clean or hangs)


def main():
    global WORK
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--rate", type=float, default=1.0, help="scales every fault's chance")
    parser.add_argument("--upd", default=None, help="the program to soak (default: build this tree's)")
    parser.add_argument("--label", default=None, help="what --upd is, for the results")
    parser.add_argument("--work", default=WORK, help="where the tree, the program directory and the logs go")
    parser.add_argument("--no-write", action="store_true", help="print the results only")
    args = parser.parse_args()
    WORK = os.path.abspath(args.work)

    program = args.upd or build_upd()
    label = args.label or (args.upd if args.upd else revision() + ", Release build without a key")
    for name in ("root", "staging", "app", "logs"):
        shutil.rmtree(os.path.join(WORK, name), ignore_errors=True)
        os.makedirs(os.path.join(WORK, name))
    for name in ("faults.txt", "commands.log"):
        if os.path.exists(os.path.join(WORK, name)):
            os.remove(os.path.join(WORK, name))
    rng = random.Random(args.seed)
    tree = Tree(os.path.join(WORK, "root"), os.path.join(WORK, "staging"), rng)
    tree.build()
    args.start_files = len(tree.files())
    args.start_big = sum(1 for rel in tree.files()
                         if os.path.getsize(os.path.join(tree.root, rel)) >= RESUMABLE_BYTES)
    tree.changes = 0

    server = SoakServer(tree.root, args.seed, args.rate, os.path.join(WORK, "faults.txt"),
                        os.path.join(WORK, "commands.log"))
    outcomes = []
    changes_between = changes_during = replaced_after_cuts = 0
    app = os.path.join(WORK, "app")
    try:
        lay_out(app, program, server.url())
        for number in range(1, args.runs + 1):
            if number > 1:
                before = tree.changes
                for _ in range(rng.randint(1, 6)):
                    tree.mutate()
                changes_between += tree.changes - before
            at_start = tree.state()
            tree.touched = set()
            outcome = Outcome(number)
            before = tree.changes
            during = DuringRun(tree, random.Random(args.seed * 1000 + number), os.path.join(WORK, "faults.txt"))
            with during:
                outcome.seconds, outcome.hung = run_upd(app)
            changes_during += tree.changes - before
            replaced_after_cuts += during.after_cuts
            touched, tree.touched = tree.touched, None
            outcome.touched = len(touched)
            check_run(outcome, tree, app, at_start, touched)
            outcomes.append(outcome)
            if os.path.exists(os.path.join(app, "debug.log")):
                shutil.copy2(os.path.join(app, "debug.log"), os.path.join(WORK, "logs", "run-%03d.log" % number))
            say("run %3d: %5.2f s, %s%s%s" % (
                number, outcome.seconds,
                "HUNG" if outcome.hung else ("all updated" if outcome.clean else "incomplete"),
                ", %d not published whole" % len(outcome.never_whole) if outcome.never_whole else "",
                ", said all updated but lacks %d" % len(outcome.missing) if outcome.clean and outcome.missing else ""))
    finally:
        server.stop()
    lines, missed = report(args, outcomes, fault_counts(os.path.join(WORK, "faults.txt")), tree,
                           changes_between, changes_during, replaced_after_cuts, label)
    say("")
    say("\n".join(lines))
    if not args.no_write:
        # This build's soak (its heading carries the run count) goes before the soaks of other
        # builds it is compared with.
        if args.upd:
            benchlib.write_section(lines)
        else:
            benchlib.write_section(lines, key="## Soak:", before="## Soak, for comparison")
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
