#!/usr/bin/python3
"""The HTTPS no-op on loopback, where the whole run is little more than the program's start and one
request: upd (this tree and a base revision, both with the test key) beside `wget2 -N` asking for
the same manifest, which it already holds, from the same nginx (TLS 1.3, HTTP/2):

    one   one small file: the program's start and the request alone
    lat   the bench's 300 files of 1–16 KB in 31 directories
    big   the bench's 2,000 files of 1–64 KB in 201 directories

    bench/run https-noop [--reps N] [--only one,lat,big] [--base REV]
                         (as root: installs the peers, then runs this script)

Every tool runs in a mount namespace of its own whose /etc/ssl/certs is a copy of the system's
with the tests' CA added as the system adds one (its file, its hash link, its certificate appended
to the bundle): upd trusts only the system's CAs, and wget2 (GnuTLS) is left to its default trust,
the same bundle. upd runs as `upd --no-window` and as the bench's other scripts run it (no
background image: the window mode's start with SDL's dummy driver). Before the repetitions each
tool runs once to bring its copy in; each repetition then runs every tool once, taking turns.
Every no-op must end well with one request answered 304 and leave the tree as it was. Beside the
times, one further run of each upd says how many shared libraries it loaded (LD_DEBUG) and which
files of the CA directory it opened (strace). Writes its section of bench/RESULTS.md.
"""

import argparse
import datetime
import os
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
import http_bench  # noqa: E402
import netlab  # noqa: E402
import trees  # noqa: E402
from benchlib import median, say  # noqa: E402

WORK = bench.WORK
RUNS = os.path.join(WORK, "https-noop-runs")
BUILD = http_bench.BUILD
SYSTEM_DIRECTORY = http_bench.SYSTEM_DIRECTORY
HEADING = "## HTTPS no-op on loopback beside wget2 -N (bench/https_noop.py)"
SCENARIOS = [("one", "one file: the start and the request alone"), ("lat", "300 files in 31 directories"),
             ("big", "2,000 files in 201 directories")]


def make_one_file_tree():
    """TREES/one: a tree of one small file, where a no-op is the start and one request."""
    dest = os.path.join(http_bench.TREES, "one")
    if os.path.exists(dest):
        shutil.rmtree(dest)
    os.makedirs(dest)
    with open(os.path.join(dest, "readme.txt"), "w") as f:
        f.write("one file\n")
    os.chmod(dest, 0o755)


def build(source, directory, key):
    """upd built in Release with the test key from `source` into `directory` (4 jobs)."""
    with open(directory + ".log", "w") as log:
        subprocess.run(["cmake", "-S", source, "-B", directory, "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
                        "-DUPD_PUBLISHER_KEY=" + key], stdout=log, stderr=subprocess.STDOUT, check=True)
        subprocess.run(["cmake", "--build", directory, "-j4", "--target", "upd"], stdout=log,
                       stderr=subprocess.STDOUT, check=True)


def build_base(rev, key):
    """upd built from revision `rev` (once); (its build directory, sha)."""
    sha = subprocess.run(["git", "-C", REPO, "rev-parse", "--short=12", rev], check=True, capture_output=True,
                         text=True).stdout.strip()
    source = os.path.join(WORK, "src-" + sha)
    directory = os.path.join(WORK, "build-testkey-" + sha)
    if not os.path.exists(os.path.join(directory, "upd")):
        say("https-noop: building upd at %s into %s" % (sha, directory))
        if os.path.exists(source):
            shutil.rmtree(source)
        os.makedirs(source)
        archive = subprocess.Popen(["git", "-C", REPO, "archive", sha], stdout=subprocess.PIPE)
        subprocess.run(["tar", "-x", "-C", source], stdin=archive.stdout, check=True)
        archive.wait()
        build(source, directory, key)
    return directory, sha


class Upd:
    def __init__(self, name, build, windowless):
        self.name, self.build, self.windowless = name, build, windowless
        self.upd = True

    def prepare(self, dest, base):
        os.makedirs(os.path.join(dest, "bin"), exist_ok=True)
        shutil.copy2(os.path.join(self.build, "upd"), os.path.join(dest, "upd"))
        with open(os.path.join(dest, "bin", "host.ini"), "w") as f:
            f.write(base + "\n")

    def command(self, dest, base):
        return [os.path.join(dest, "upd")] + (["--no-window"] if self.windowless else [])

    def env(self):
        env = bench.Tool().env()
        env.pop("DISPLAY", None)
        if not self.windowless:
            env["SDL_VIDEODRIVER"] = "dummy"
        return env

    def check(self, dest):
        log = netlab.read_text(os.path.join(dest, "debug.log")).splitlines()
        problems = [] if "downloadThread: done" in log else ['debug.log lacks "downloadThread: done"']
        return problems + [line for line in log if line.startswith("downloadThread: errors:")]


class Wget2:
    """wget2 -N: the manifest again, asked with If-Modified-Since for the copy it holds."""
    name = "wget2 -N"
    upd = False

    def prepare(self, dest, base):
        os.makedirs(dest, exist_ok=True)

    def command(self, dest, base):
        return ["wget2", "-N", "-q", "--no-config", "--no-hsts", "--no-hpkp", "-P", dest,
                base + http_bench.MANIFEST]

    def env(self):
        env = bench.Tool().env()
        env.pop("DISPLAY", None)
        return env

    def check(self, dest):
        return [] if os.path.exists(os.path.join(dest, http_bench.MANIFEST)) else ["no manifest"]


class Run:
    def __init__(self, scenario, tool, rep):
        self.scenario, self.tool, self.rep = scenario, tool, rep
        self.seconds = self.cpu = 0.0
        self.requests = []
        self.problems = []


def snapshot(dest):
    """Every file's size and modification time, for a no-op to leave as they were."""
    out = {}
    for dirpath, _, names in os.walk(dest):
        for name in names:
            if name in ("debug.log", "debug.log.1", "upd.lock", "upd.journal"):
                continue
            path = os.path.join(dirpath, name)
            status = os.lstat(path)
            out[os.path.relpath(path, dest)] = (status.st_size, status.st_mtime_ns)
    return out


def timed(command, env):
    """(wall seconds, CPU seconds user + system of it and what it waited for, exit status, stderr):
    from the kernel's own accounting, in microseconds, where /usr/bin/time rounds to 10 ms."""
    with open(os.path.join(WORK, "https-noop.stderr"), "w+b") as err:
        start = time.perf_counter()
        proc = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        # A run that does not end in time is ended, and its status says so.
        timer = threading.Timer(bench.RUN_TIMEOUT, proc.kill)
        timer.start()
        _, status, usage = os.wait4(proc.pid, 0)
        elapsed = time.perf_counter() - start
        timer.cancel()
        proc.returncode = os.waitstatus_to_exitcode(status)
        err.seek(0)
        text = err.read().decode("utf-8", "replace")
    return elapsed, usage.ru_utime + usage.ru_stime, proc.returncode, text


def measure(scenario, tool, rep, dest, base, nginx, prefix):
    run = Run(scenario, tool, rep)
    before_files = snapshot(dest)
    before = len(nginx.requests())
    elapsed, cpu, status, err = timed(list(prefix) + http_bench.with_test_ca(tool.command(dest, base)), tool.env())
    run.seconds, run.cpu = elapsed, cpu
    run.requests = nginx.requests()[before:]
    if status != 0:
        run.problems.append("exit status %s: %s" % (status, err.strip()[:200]))
    run.problems += tool.check(dest)
    if [q[2] for q in run.requests if len(q) > 2] != ["304"]:
        run.problems.append("not one request answered 304: %s" % [q[:3] for q in run.requests])
    if snapshot(dest) != before_files:
        run.problems.append("the no-op changed the tree")
    if run.problems:
        say("    %s %s %d: %s" % (tool.name, scenario, rep, "; ".join(run.problems)))
    return run


def start_up(tool, dest, base, prefix):
    """(shared libraries loaded, files of the CA directory opened) in one more run of `tool`."""
    trace = os.path.join(WORK, "https-noop-trace")
    if os.path.exists(trace):
        shutil.rmtree(trace)
    os.makedirs(trace)
    env = tool.env()
    env["LD_DEBUG"] = "files"
    env["LD_DEBUG_OUTPUT"] = os.path.join(trace, "ld")
    strace = os.path.join(trace, "strace")
    command = http_bench.with_test_ca(["strace", "-f", "-qq", "-e", "trace=openat", "-o", strace] + tool.command(dest, base))
    subprocess.run(list(prefix) + command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=bench.RUN_TIMEOUT)
    # One file per process: the program's is the one that loads libcurl (mount and sh load theirs).
    libraries = set()
    for name in os.listdir(trace):
        if name.startswith("ld."):
            mine = {line.split("calling init:", 1)[1].strip()
                    for line in netlab.read_text(os.path.join(trace, name)).splitlines() if "calling init:" in line}
            if any("libcurl" in path for path in mine):
                libraries = mine
    opened = set()
    for line in netlab.read_text(strace).splitlines():
        if '"%s/' % SYSTEM_DIRECTORY in line and "= -1" not in line:
            opened.add(line.split('"')[1][len(SYSTEM_DIRECTORY) + 1:])
    return len(libraries), sorted(opened)


def run_all(chosen, tools, reps):
    space = netlab.Namespace("hn")
    nginx = None
    runs, starts = [], {}
    try:
        say("HTTPS no-op on loopback (namespace %s):" % space.name)
        nginx = http_bench.Nginx(space.prefix(), "127.0.0.1", 0, "server")
        for key, title in chosen:
            http_bench.publish(http_bench.Scenario(key, title, key, False))
            base = nginx.url(key + "/")
            dests = {}
            for tool in tools:
                dest = os.path.join(RUNS, key, bench.slug(tool))
                if os.path.exists(dest):
                    shutil.rmtree(dest)
                tool.prepare(dest, base)
                # The copy each no-op starts from: what the tool's own first run brought in.
                bench.timed(http_bench.with_test_ca(tool.command(dest, base)), tool.env(), prefix=space.prefix())
                dests[tool.name] = dest
                if tool.upd:
                    problems = bench.compare_trees(os.path.join(http_bench.TREES, key), dest,
                                                   http_bench.Upd(tool.name, True), False)
                    if problems:
                        raise RuntimeError("%s did not bring in %s: %s" % (tool.name, key, "; ".join(problems)))
            for rep, order in benchlib.repetitions(tools, reps):
                for tool in order:
                    runs.append(measure(key, tool, rep, dests[tool.name], base, nginx, space.prefix()))
            for tool in tools:
                if tool.upd:
                    starts[(key, tool.name)] = start_up(tool, dests[tool.name], base, space.prefix())
        return runs, starts
    finally:
        if nginx is not None:
            nginx.stop()
        bench.end_all()
        space.remove()


def report(runs, starts, chosen, tools, started, reps, base_sha, problems):
    lines = [HEADING, ""]
    lines.append("- date: %s UTC; machine: %s; load average (1 min) %s at the start, %s at the end" % (
        started.strftime("%Y-%m-%d %H:%M"), bench.machine(), LOAD[0], bench.load_average()))
    lines.append("- upd: %s and the base %s, both Release with the test key; wget2 %s (GnuTLS), nginx %s" % (
        bench.upd_revision(), base_sha, http_bench.package("wget2"), http_bench.package("nginx")))
    lines.append("- %d repetition(s), the tools taking turns, each a no-op over the copy the tool's own first run "
                 "brought in: one request each, answered 304; wall time of the whole process, CPU time user + "
                 "system from the kernel's accounting (with the mount of the namespace); medians. Every tool in a mount namespace whose /etc/ssl/certs is the system's with the "
                 "tests' CA added (its file, its hash link, the bundle)" % reps)
    lines.append("- `upd --no-window` is the windowless update; `upd, no background` starts as the other sections' "
                 "upd runs (no bin/bg.sys: SDL's dummy video driver, then one update)")
    lines.append("")
    for key, title in chosen:
        lines.append("### %s" % title)
        lines.append("")
        lines.append("| tool | time (s) | fastest (s) | CPU (s) | ÷ wget2 -N | libraries loaded | CA files opened "
                     "| good runs |")
        lines.append("|---|---:|---:|---:|---:|---:|---|---:|")
        peer = [r.seconds for r in runs if r.scenario == key and r.tool.name == Wget2.name and not r.problems]
        for tool in tools:
            mine = [r for r in runs if r.scenario == key and r.tool is tool]
            good = [r for r in mine if not r.problems]
            if not mine:
                continue
            seconds = median([r.seconds for r in good])
            libraries, opened = starts.get((key, tool.name), (None, []))
            shown = ", ".join(opened[:3]) + (" and %d more" % (len(opened) - 3) if len(opened) > 3 else "")
            lines.append("| %s | %.3f | %.3f | %.3f | %.2f | %s | %s | %d/%d |" % (
                tool.name, seconds, min([r.seconds for r in good], default=float("nan")),
                median([r.cpu for r in good]), seconds / median(peer) if peer else float("nan"),
                "—" if libraries is None else "%d" % libraries, shown if tool.upd else "—",
                len(good), len(mine)))
        lines.append("")
    if problems:
        lines.append("Problems: " + "; ".join(problems))
        lines.append("")
    return lines


LOAD = ["?"]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--only", default="", help="comma-separated: one, lat, big")
    parser.add_argument("--base", default="main", help="the revision whose build is the anchor")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("https_noop: run as root (mount and network namespaces need it)")
    wanted = [w for w in args.only.split(",") if w]
    chosen = [s for s in SCENARIOS if not wanted or s[0] in wanted]
    os.umask(0o022)
    for d in (WORK, RUNS, http_bench.LOGS, http_bench.CERTS, http_bench.ROOT, bench.HOME, bench.LOGS):
        os.makedirs(d, exist_ok=True)
    os.chmod(http_bench.ROOT, 0o755)
    started = datetime.datetime.now(datetime.timezone.utc)
    LOAD[0] = bench.load_average()
    netlab.remove_stale(say)
    trees.generate(http_bench.TREES, os.path.join(WORK, "expected"), say=say)
    make_one_file_tree()
    with open(os.path.join(http_bench.KEYS, "test.pub")) as f:
        key = f.read().splitlines()[1]
    say("building %s" % BUILD)
    build(REPO, BUILD, key)
    base_build, base_sha = build_base(args.base, key)
    http_bench.make_certs([])
    tools = [Upd("upd --no-window", BUILD, True), Upd("upd --no-window, %s" % base_sha[:7], base_build, True),
             Upd("upd, no background", BUILD, False), Upd("upd, no background, %s" % base_sha[:7], base_build, False),
             Wget2()]
    runs, starts, problems = [], {}, []
    try:
        runs, starts = run_all(chosen, tools, args.reps)
    except Exception as error:  # reported with whatever was measured
        problems.append(str(error))
        say("problem: %s" % error)
    finally:
        bench.end_all()
    section = benchlib.write_section(report(runs, starts, chosen, tools, started, args.reps, base_sha, problems))
    say("")
    say(section)
    say("written to %s" % benchlib.RESULTS)
    return 1 if problems or any(r.problems for r in runs) else 0


if __name__ == "__main__":
    bench.run_script(main)
