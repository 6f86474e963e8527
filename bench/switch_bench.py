#!/usr/bin/python3
"""The switch under kills, and the restore of the release before.

    bench/run switch [--trials N] [--upd PATH] [--seed N] [--restores N]

A 300-file release (296 small files in ten directories, two 20 MB files, a .tgz of two members,
readme.txt) at release 1, updated to release 2 in which every file's bytes and size differ, by the
build without a key (which goes by the listings and sizes) from pyftpdlib on 127.0.0.1. A timing
run measures how long one whole update takes here; then each of --trials trials copies the release
1 program directory afresh, starts `upd --no-window`, and at a seeded moment within that time
freezes the program and everything it started (SIGSTOP by pid), kills them (SIGKILL), starts
`upd --check` once (the next start, which settles what the kill left and fetches no file), and
compares the tree with both releases byte for byte, archive members included. Reported: trials
that end as one release (target: all), how the kills fell (before, inside, after the switch, by the
journal), and the longest rename window the logs name ("renames took ..."). Then --restores times
`upd --restore-previous` of that tree from release 2 (target: at most 1 s, and no request to the
server), each after an update back to release 2. Writes its section of bench/RESULTS.md.
"""

import argparse
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tarfile
import io
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True

import benchlib  # noqa: E402
from benchlib import median, say  # noqa: E402

WORK = os.path.join(HERE, "work", "switch")
HEADING = "## The switch under kills, and the restore (bench/switch_bench.py)"
SMALL = 296
BIG = 20 << 20
OWN = {"upd", "debug.log", "debug.log.1", "upd.lock", "upd.journal", "upd.journal.new"}
TEMPORARY = re.compile(r"^\.upd-[A-Za-z0-9]{6}$")
RENAMES = re.compile(r"^switchRelease: .* renames took ([0-9.]+) ms$")
RUN_SECONDS = 120


def pseudo_random(size, seed):
    rng = random.Random(seed)
    block = rng.randbytes(1 << 20)
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += counter.to_bytes(8, "little") + block[8:]
        counter += 1
    return bytes(out[:size])


def tgz(members):
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w:gz", format=tarfile.GNU_FORMAT) as archive:
        for name, content in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(content)
            info.mtime = 1000000000
            archive.addfile(info, io.BytesIO(content))
    return out.getvalue()


def members(n):
    return {"maps/overview.txt": ("the maps of release %d\n" % n).encode() * n,
            "maps/level1.map": bytes([n]) * (50000 + n)}


def release(n):
    rng = random.Random(1000 + n)
    files = {"readme.txt": ("release %d\n" % n).encode() * n,
             "data/big1.bin": pseudo_random(BIG + n, n),
             "data/big2.bin": pseudo_random(BIG + 2 * n, 100 + n),
             "maps.tgz": tgz(members(n))}
    for i in range(SMALL):
        files["d%d/f%03d.bin" % (i % 10, i)] = rng.randbytes(1024 + (i * 37) % 7000 + n)
    return files


def view(n):
    out = dict(release(n))
    out.update(members(n))
    return out


def write_tree(root, files):
    for rel, content in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)


def tree_of(directory):
    files, temporaries = {}, []
    for dirpath, dirs, names in os.walk(directory):
        rel_dir = os.path.relpath(dirpath, directory)
        if rel_dir == ".":
            dirs[:] = [d for d in dirs if d not in ("bin", "upd-previous")]
        for name in names:
            rel = os.path.normpath(os.path.join(rel_dir, name))
            if TEMPORARY.match(name):
                temporaries.append(rel)
            elif rel not in OWN:
                with open(os.path.join(dirpath, name), "rb") as f:
                    files[rel] = f.read()
    return files, temporaries


def which(files, views):
    for n, v in views.items():
        if files == v:
            return n
    return None


def journal_state(directory):
    """"before", "inside" or "after/none" by what the journal holds."""
    try:
        with open(os.path.join(directory, "upd.journal"), errors="replace") as f:
            lines = f.read().split("\n")[:-1]
    except FileNotFoundError:
        return "none"
    inside, staged, unpacking = False, False, set()
    for line in lines:
        if line == "w in":
            inside = True
        elif line == "w end":
            inside, staged = False, False
        elif line.startswith("s "):
            staged = True
        elif line.startswith("u "):
            unpacking.add(line[2:])
        elif line.startswith("- "):
            unpacking.discard(line[2:])
    if inside:
        return "inside"
    if unpacking:
        return "unpacking"
    return "before" if staged else "none"


def children_of(pid):
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[1]) == pid:
            out.append(int(entry))
    return out


def quietly(pid, number):
    try:
        os.kill(pid, number)
    except ProcessLookupError:
        pass


def freeze_and_kill(pid):
    frozen, generation = [pid], [pid]
    quietly(pid, signal.SIGSTOP)
    for _ in range(8):
        generation = [c for p in generation for c in children_of(p)]
        if not generation:
            break
        for c in generation:
            quietly(c, signal.SIGSTOP)
        frozen += generation
    for p in frozen:
        quietly(p, signal.SIGKILL)
    return frozen[1:]


def gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (OSError, IndexError):
        return True


def env():
    return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "SDL_VIDEODRIVER": "dummy"}


def upd(directory, *options):
    done = subprocess.run([os.path.join(directory, "upd")] + list(options), cwd=directory, env=env(),
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=RUN_SECONDS)
    return done.returncode


def log_lines(directory):
    try:
        with open(os.path.join(directory, "debug.log"), errors="replace") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def renames_ms(directory):
    return [float(m.group(1)) for m in (RENAMES.match(l) for l in log_lines(directory)) if m]


class Server:
    def __init__(self, root, log):
        self.log = log
        self.proc = subprocess.Popen([sys.executable, os.path.join(REPO, "tests", "ftp", "serve_pyftpdlib.py"),
                                      "--root", root, "--log", log], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("PORT "):
            raise RuntimeError("pyftpdlib did not start: %r" % line)
        self.url = "ftp://127.0.0.1:%d/" % int(line.split()[1])

    def commands(self):
        try:
            with open(self.log, errors="replace") as f:
                return len(f.read().splitlines())
        except FileNotFoundError:
            return 0

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def lay_out(directory, program, url):
    os.makedirs(os.path.join(directory, "bin"))
    shutil.copy2(program, os.path.join(directory, "upd"))
    with open(os.path.join(directory, "bin", "host.ini"), "w") as f:
        f.write(url + "\n")


def point(directory, url):
    with open(os.path.join(directory, "bin", "host.ini"), "w") as f:
        f.write(url + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--trials", type=int, default=1000)
    parser.add_argument("--restores", type=int, default=5)
    parser.add_argument("--seed", type=int, default=38)
    parser.add_argument("--upd", default=os.path.join(REPO, "build", "upd"))
    parser.add_argument("--budget", type=float, default=3600.0)
    args = parser.parse_args()
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(WORK)
    views = {n: view(n) for n in (1, 2)}
    servers = {}
    for n in (1, 2):
        root = os.path.join(WORK, "remote-%d" % n)
        write_tree(root, release(n))
        servers[n] = Server(root, os.path.join(WORK, "ftp-%d.log" % n))
    try:
        return measure(args, views, servers)
    finally:
        for s in servers.values():
            s.stop()


def measure(args, views, servers):
    pristine = os.path.join(WORK, "pristine")
    lay_out(pristine, args.upd, servers[1].url)
    assert upd(pristine, "--no-window") == 0 and which(tree_of(pristine)[0], views) == 1, "release 1 not laid out"
    point(pristine, servers[2].url)

    timing = os.path.join(WORK, "timing")
    shutil.copytree(pristine, timing)
    began = time.monotonic()
    assert upd(timing, "--no-window") == 0
    took = time.monotonic() - began
    assert which(tree_of(timing)[0], views) == 2
    windows = renames_ms(timing)
    say("one update: %.3f s, renames %s ms" % (took, windows))

    rng = random.Random(args.seed)
    deadline = time.monotonic() + args.budget
    one_release, states, after_kill_mixed_outside, trials = 0, {}, 0, 0
    failures = []
    trial_dir = os.path.join(WORK, "trial")
    for trial in range(args.trials):
        if time.monotonic() > deadline:
            say("time is up after %d trials" % trial)
            break
        delay = rng.uniform(0.0, took * 1.05)
        shutil.rmtree(trial_dir, ignore_errors=True)
        shutil.copytree(pristine, trial_dir)
        proc = subprocess.Popen([os.path.join(trial_dir, "upd"), "--no-window"], cwd=trial_dir, env=env(),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                start_new_session=True)
        time.sleep(delay)
        started = freeze_and_kill(proc.pid)
        proc.wait(timeout=10)
        for pid in started:
            end = time.monotonic() + 10
            while not gone(pid) and time.monotonic() < end:
                time.sleep(0.01)
        state = journal_state(trial_dir)
        states[state] = states.get(state, 0) + 1
        killed_at = which(tree_of(trial_dir)[0], views)
        if killed_at is None and state not in ("inside", "unpacking"):
            after_kill_mixed_outside += 1
        windows += renames_ms(trial_dir)
        code = upd(trial_dir, "--check")
        files, temporaries = tree_of(trial_dir)
        settled = which(files, views)
        trials += 1
        if settled is not None and not temporaries and code in (0, 100):
            one_release += 1
        else:
            failures.append((trial, round(delay, 4), state, code, len(temporaries)))
        if trial % 100 == 99:
            say("%d trials: %d one release; %s" % (trial + 1, one_release, states))

    restore_times, restore_requests = [], []
    restoring = os.path.join(WORK, "restoring")
    shutil.copytree(timing, restoring)
    for _ in range(args.restores):
        before = {n: s.commands() for n, s in servers.items()}
        began = time.monotonic()
        code = upd(restoring, "--restore-previous")
        restore_times.append(time.monotonic() - began)
        restore_requests.append(sum(s.commands() - before[n] for n, s in servers.items()))
        assert code == 0 and which(tree_of(restoring)[0], views) == 1, "the restore did not bring release 1"
        assert upd(restoring, "--no-window") == 0 and which(tree_of(restoring)[0], views) == 2
    kept = [l for l in log_lines(restoring) if "keeps the release before" in l]

    share = 100.0 * one_release / trials if trials else float("nan")
    lines = [HEADING, "",
             "`bench/run switch --trials %d --seed %d`, the build without a key (`%s`), pyftpdlib on 127.0.0.1; "
             "a 300-file release (two 20 MB files, a .tgz, 297 small files), every file changed between "
             "releases 1 and 2; one whole update took %.3f s here." % (args.trials, args.seed,
                                                                       os.path.relpath(args.upd, REPO), took),
             "",
             "| | measured | target |",
             "|---|---|---|",
             "| trials that end as one release after the next start | %d of %d (%.1f %%) | 100 %% (%s) |"
             % (one_release, trials, share, benchlib.verdict(one_release == trials and trials > 0)),
             "| kills outside the switch that left a mix right after the kill | %d | 0 |" % after_kill_mixed_outside,
             "| longest rename window (the renames of 300 files and their removals) | %.1f ms (median %.1f ms, %d switches) | |"
             % (max(windows) if windows else float("nan"), median(windows), len(windows)),
             "| restore of the 300-file tree, `upd --restore-previous` wall time | median %.3f s, longest %.3f s | at most 1 s (%s) |"
             % (median(restore_times), max(restore_times) if restore_times else float("nan"),
                benchlib.verdict(bool(restore_times) and max(restore_times) <= 1.0)),
             "| requests to the servers during the restores | %d | 0 (%s) |"
             % (sum(restore_requests), benchlib.verdict(sum(restore_requests) == 0)),
             "",
             "Where the kills fell, by the journal right after each: %s (\"before\": files staged, none renamed; "
             "\"inside\": between the switch's first rename and its end; \"unpacking\": renamed, tar not done; "
             "\"none\": before anything was staged or after the run)." % ", ".join(
                 "%s %d" % (k, v) for k, v in sorted(states.items())),
             "",
             "What the release before takes on disk after the update: %s" % (kept[-1] if kept else "(not logged)"),
             ]
    if failures:
        lines += ["", "Trials that did not end as one release (trial, delay s, journal, --check status, "
                  "temporaries): %s" % failures[:20]]
    section = benchlib.write_section(lines)
    say(section)
    return 0 if not failures else 1


if __name__ == "__main__":
    sys.exit(main())
