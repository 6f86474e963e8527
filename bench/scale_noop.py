#!/usr/bin/python3
"""What a server pays for installations that find nothing to do: 2,000 no-op runs of upd, 200 at a
time, against one nginx (HTTPS, HTTP/2, TLS 1.3) and then against one vsftpd, each alone on
loopback of a network namespace of its own, serving the same tree (the bench's 2,000 files of
1-64 KB in 201 directories) published with a manifest signed by the test key, to a build with
that key, for which the manifest is the tree over both.

    bench/run scale [--runs N] [--at-once N]
                    (as root: installs the peers, then runs this script)

The 200 program directories are hard-linked copies of one cold run; each then has one no-op of
its own (not counted: the new links changed the files' stamps, so it hashes them once and
writes its index). Then every counted run must be a no-op: "downloadThread: done", no error and
no "Downloading" line in its debug.log. Per run, from the server's side:

    requests   nginx's access log; for vsftpd the commands of its protocol log
    bytes      the responses as nginx's access log counts them ($bytes_sent); for both, every
               byte the namespace's loopback carried (TCP and TLS included, both directions)
    connections  TCP connections the server accepted (the namespace's PassiveOpens)
    CPU        user + system time of the server's processes (nginx is one process here; vsftpd's
               sessions are reaped by its listener, so their time is in the listener's)

Writes its section of bench/RESULTS.md (the rest of the file stays as it is) and prints it.
"""

import argparse
import datetime
import json
import os
import queue
import resource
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
import manifest_overhead  # noqa: E402
import netlab  # noqa: E402
import trees  # noqa: E402
from benchlib import median, say  # noqa: E402

WORK = bench.WORK
RUNS = os.path.join(WORK, "scale-runs")
HEADING = "## No-op at scale: 2,000 runs against one nginx and one vsftpd (bench/scale_noop.py)"
TREE = "big"
RUN_SECONDS = 60
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


# ---------------------------------------------------------------------------------------------
# Inside the namespaces: the runs themselves (this script again, with --drive).

def one_run(directory):
    """One run of upd in `directory`: (seconds, problem or "", whether it fetched a file)."""
    env = dict(os.environ, SDL_VIDEODRIVER="dummy", HOME=bench.HOME, LC_ALL="C")
    begun = time.perf_counter()
    try:
        status = subprocess.run([os.path.join(directory, "upd")], env=env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=RUN_SECONDS).returncode
    except subprocess.TimeoutExpired:
        return time.perf_counter() - begun, "no end within %d s" % RUN_SECONDS, False
    seconds = time.perf_counter() - begun
    log = netlab.read_text(os.path.join(directory, "debug.log")).splitlines()
    fetched = any(line.startswith("Downloading ") for line in log)
    errors = [line for line in log if line.startswith("downloadThread: errors:")]
    if status != 0:
        return seconds, "exit status %d" % status, fetched
    if "downloadThread: done" not in log:
        return seconds, 'no "downloadThread: done"', fetched
    return seconds, errors[0] if errors else "", fetched


def drive(directories, runs, at_once):
    """`runs` runs over `directories`, `at_once` at a time, never two in one directory at once."""
    free = queue.Queue()
    for d in directories:
        free.put(d)
    left = [runs]
    results = []
    lock = threading.Lock()

    def worker():
        while True:
            with lock:
                if left[0] == 0:
                    return
                left[0] -= 1
            directory = free.get()
            outcome = one_run(directory)
            free.put(directory)
            with lock:
                results.append(outcome)

    begun = time.perf_counter()
    threads = [threading.Thread(target=worker) for _ in range(at_once)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return {"seconds": time.perf_counter() - begun, "runs": results, "cpu": usage.ru_utime + usage.ru_stime,
            "max_rss_kb": usage.ru_maxrss}


def drive_in(prefix, directories, runs, at_once):
    """drive() in the namespace `prefix` enters, in a mount namespace whose system CA bundle has the
    test CA added (upd trusts only the system's CAs)."""
    drive_file = os.path.join(WORK, "scale-drive.json")
    with open(drive_file, "w") as f:
        json.dump({"directories": directories, "runs": runs, "at_once": at_once}, f)
    command = list(prefix) + http_bench.with_test_ca(["/usr/bin/python3", os.path.abspath(__file__), "--drive", drive_file])
    out = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=RUN_SECONDS * (runs // max(1, at_once) + 2))
    if out.returncode != 0:
        raise RuntimeError("the runs could not be driven: %s" % out.stderr.strip()[-400:])
    return json.loads(out.stdout)


# ---------------------------------------------------------------------------------------------
# The servers' side.

def children(pid):
    """Every process below `pid`."""
    found = []
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            direct = [int(p) for p in f.read().split()]
    except OSError:
        return found
    for child in direct:
        found.append(child)
        found += children(child)
    return found


def named(pid, name):
    for p in children(pid):
        try:
            with open("/proc/%d/comm" % p) as f:
                if f.read().strip() == name:
                    return p
        except OSError:
            pass
    raise RuntimeError("no %s process below %d" % (name, pid))


def cpu_seconds(pid):
    """User and system time of `pid` and of its children it has waited for."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(v) for v in fields[11:15]) / CLOCK_TICKS


def loopback_bytes(pid):
    """Bytes the loopback of `pid`'s network namespace has carried (each byte once)."""
    with open("/proc/%d/net/dev" % pid) as f:
        for line in f:
            name, _, counters = line.partition(":")
            if name.strip() == "lo":
                return int(counters.split()[0])
    return 0


def passive_opens(pid):
    with open("/proc/%d/net/snmp" % pid) as f:
        tcp = [line.split() for line in f if line.startswith("Tcp:")]
    return int(tcp[1][tcp[0].index("PassiveOpens")])


class Snapshot:
    def __init__(self, server_pid, log_lines):
        self.cpu = cpu_seconds(server_pid)
        self.wire = loopback_bytes(server_pid)
        self.opens = passive_opens(server_pid)
        self.lines = log_lines


class Served:
    """One server for the scale runs, with what counts its work."""

    def __init__(self, kind, space):
        self.kind = kind
        if kind == "https":
            self.server = http_bench.Nginx(space.prefix(), "127.0.0.1", 0, "server")
            self.pid = named(self.server.proc.pid, "nginx")
            self.base = self.server.url(TREE + "/")
        else:
            self.server = bench.Server("vsftpd", space.prefix(), root=http_bench.ROOT)
            self.pid = named(self.server.proc.pid, "vsftpd")
            self.base = self.server.url(TREE + "/")

    def log_lines(self):
        if self.kind == "https":
            return [line.split("\t") for line in netlab.read_text(self.server.log).splitlines()]
        # The protocol log itself: the copy the script keeps lags behind it.
        raw = netlab.read_text(self.server.log + ".raw").splitlines()
        return [line for line in raw if "FTP command:" in line]

    def snapshot(self):
        return Snapshot(self.pid, self.log_lines())

    def stop(self):
        self.server.stop()


def prepare(served, directories, at_once, prefix):
    """`directories` in the state of a run with nothing to do, all from one cold run."""
    template = os.path.join(RUNS, served.kind, "template")
    if os.path.exists(os.path.dirname(template)):
        shutil.rmtree(os.path.dirname(template))
    os.makedirs(os.path.join(template, "bin"))
    shutil.copy2(os.path.join(http_bench.BUILD, "upd"), os.path.join(template, "upd"))
    with open(os.path.join(template, "bin", "host.ini"), "w") as f:
        f.write(served.base + "\n")
    cold = drive_in(prefix, [template], 1, 1)
    if cold["runs"][0][1]:
        raise RuntimeError("the cold run failed: %s" % cold["runs"][0][1])
    for d in directories:
        subprocess.run(["cp", "-al", template, d], check=True)
        # The lock and the journal are each program directory's own: shared, the runs would
        # wait for one another.
        for name in ("debug.log", "upd.lock", "upd.journal"):
            if os.path.exists(os.path.join(d, name)):
                os.remove(os.path.join(d, name))
    # Each copy hashes its files once, the new links having changed their stamps.
    warm = drive_in(prefix, directories, len(directories), at_once)
    bad = [p for _, p, _ in warm["runs"] if p]
    if bad:
        raise RuntimeError("a first no-op failed: %s" % bad[0])


def measure(kind, runs, at_once):
    space = netlab.Namespace("sc" + kind[0])
    served = None
    try:
        served = Served(kind, space)
        say("%s: %s (namespace %s)" % (kind, served.base, space.name))
        directories = [os.path.join(RUNS, kind, "p%03d" % i) for i in range(at_once)]
        prepare(served, directories, at_once, space.prefix())
        time.sleep(0.5)
        before = served.snapshot()
        driven = drive_in(space.prefix(), directories, runs, at_once)
        # nginx logs a request once its response has gone; vsftpd's sessions end after the client.
        time.sleep(1.0)
        after = served.snapshot()
        return summarise(kind, served, before, after, driven)
    finally:
        if served is not None:
            served.stop()
        bench.end_all()
        space.remove()


def summarise(kind, served, before, after, driven):
    runs = [(seconds, problem or ("fetched a file" if fetched else "")) for seconds, problem, fetched in driven["runs"]]
    n = len(runs)
    good = [s for s, p in runs if not p]
    problems = sorted({p for _, p in runs if p})
    lines = after.lines[len(before.lines):]
    out = {
        "kind": kind, "runs": n, "good": len(good), "problems": problems,
        "elapsed": driven["seconds"], "client_cpu": driven["cpu"],
        "median": median(good),
        "p95": sorted(good)[int(0.95 * (len(good) - 1))] if good else float("nan"),
        "slowest": max(good, default=float("nan")),
        "server_cpu": after.cpu - before.cpu,
        "wire": after.wire - before.wire,
        "connections": after.opens - before.opens,
        "requests": len(lines),
    }
    if kind == "https":
        out["log_bytes"] = sum(int(q[12]) for q in lines if len(q) > 12 and q[12].isdigit())
        out["body_bytes"] = sum(int(q[3]) for q in lines if len(q) > 3 and q[3].isdigit())
        out["statuses"] = {s: sum(1 for q in lines if len(q) > 2 and q[2] == s) for s in sorted({q[2] for q in lines})}
        out["tls"] = sorted({q[13] for q in lines if len(q) > 13})
        out["protocols"] = sorted({q[4] for q in lines if len(q) > 4})
    else:
        verbs = {}
        for line in lines:
            verb = line.rsplit('"', 2)[-2].split(" ")[0].upper() if line.count('"') >= 4 else "?"
            verbs[verb] = verbs.get(verb, 0) + 1
        out["verbs"] = verbs
    return out


# ---------------------------------------------------------------------------------------------
# The report.

INSTALLATIONS = 1_000_000
RUNS_PER_DAY = 1           # each installation starts its program, and so upd, once a day
BUSIEST_HOUR = 0.10        # the busiest hour carries a tenth of the day's runs
SMALL_UPLINK = 100e6 / 8   # bytes per second: a small server's 100 Mbit/s


def per_run(s, key):
    return s[key] / s["runs"] if s["runs"] else float("nan")


def day_lines(https, ftp):
    day = INSTALLATIONS * RUNS_PER_DAY
    peak = day * BUSIEST_HOUR / 3600
    lines = ["### A million installations a day", ""]
    lines.append("Assumptions: %s installations, each running upd %d time(s) a day with nothing to do (the "
                 "program's start); the busiest hour carries %d %% of the day's runs (%.0f runs/s); a small server "
                 "is one core for the server process and a %d Mbit/s uplink; every run is a new process, so every "
                 "HTTPS run makes a full TLS handshake (no session resumption across runs); the figures per run "
                 "are those above, from one machine shared with other work." % (
                     f"{INSTALLATIONS:,}", RUNS_PER_DAY, BUSIEST_HOUR * 100, peak, SMALL_UPLINK * 8 / 1e6))
    lines.append("")
    lines.append("| | per run: CPU (ms), bytes | a day: CPU (core-hours), bytes | busiest hour: cores, Mbit/s | "
                 "runs/s one core carries | runs/s 100 Mbit/s carries | installations one small server carries |")
    lines.append("|---|---|---|---|---:|---:|---:|")
    for s, name in ((https, "nginx, HTTPS"), (ftp, "vsftpd, FTP")):
        cpu = per_run(s, "server_cpu")
        wire = per_run(s, "wire")
        by_cpu = 1 / cpu if cpu > 0 else float("inf")
        by_link = SMALL_UPLINK / wire if wire > 0 else float("inf")
        # The busiest hour at whichever of the two runs out first.
        carried = min(by_cpu, by_link) * 3600 / BUSIEST_HOUR / RUNS_PER_DAY
        lines.append("| %s | %.2f, %s | %.1f, %s | %.2f, %.1f | %s | %s | %s (%s) |" % (
            name, cpu * 1000, human(wire), day * cpu / 3600, human(day * wire), peak * cpu, peak * wire * 8 / 1e6,
            f"{by_cpu:,.0f}", f"{by_link:,.0f}", f"{carried / 1e6:,.1f} million",
            "the core" if by_cpu < by_link else "the uplink"))
    lines.append("")
    lines.append("An HTTPS no-op is one 304 of 88 bytes; nearly all of its bytes and of nginx's time are the TLS "
                 "handshake of a new process. An FTP no-op of a build with a key fetches the manifest whole every "
                 "time (FTP has no conditional request) over two sessions at once, the manifest's and the "
                 "signature's, each with its data connection: 200 runs at a time kept 400 vsftpd sessions open.")
    lines.append("")
    return lines


def human(n):
    for unit, size in (("TB", 1e12), ("GB", 1e9), ("MB", 1e6), ("KB", 1e3)):
        if n >= size:
            return "%.1f %s" % (n / size, unit)
    return "%.0f B" % n


def report(results, started, runs, at_once, problems):
    lines = [HEADING, ""]
    lines.append("- date: %s UTC; machine: %s; load average (1 min) %s at the start, %s at the end" % (
        started.strftime("%Y-%m-%d %H:%M"), bench.machine(), LOAD[0], bench.load_average()))
    lines.append("- upd: %s, Release, built with the test key (`UPD_PUBLISHER_KEY`): the signed manifest is the tree "
                 "over both; tree: the bench's 2,000 files in 201 directories, its manifest signed by the test key"
                 % bench.upd_revision())
    lines.append("- %d no-op runs, %d at a time, each in one of %d program directories (hard-linked copies of one "
                 "cold run, each after one no-op of its own, not counted); servers: nginx %s alone (one process, "
                 "`worker_connections 512`, TLS 1.3, HTTP/2, `tests/http/serve_nginx.py`), then vsftpd %s alone "
                 "(anonymous, `tests/ftp/serve_vsftpd.py`: `max_clients=0` and `max_per_ip=0`, that is no limit, "
                 "so that 200 sessions from 127.0.0.1 are let in), each on loopback of a namespace of its own" % (
                     runs, at_once, at_once, http_bench.package("nginx"), http_bench.package("vsftpd")))
    lines.append("- requests: nginx's access log, vsftpd's protocol log (commands); bytes: the responses as nginx "
                 "logs them (`$bytes_sent`, headers included) and everything the namespace's loopback carried "
                 "(both directions, TCP and TLS included); connections: TCP connections the server accepted; CPU: "
                 "the server's user + system time (clock ticks of 10 ms, summed over all runs); client: wall time "
                 "of each run and upd's CPU time")
    lines.append("")
    lines.append("| server | good runs | requests / run | response bytes / run | bytes on loopback / run | "
                 "connections / run | server CPU / run (ms) | run: median, 95th pct, slowest (s) | upd CPU / run (ms) "
                 "| all runs took (s) |")
    lines.append("|---|---:|---:|---:|---:|---:|---:|---|---:|---:|")
    for s in results:
        name = "nginx (HTTPS)" if s["kind"] == "https" else "vsftpd (FTP)"
        lines.append("| %s | %d/%d | %.2f | %s | %.0f | %.2f | %.3f | %.3f, %.3f, %.3f | %.1f | %.1f |" % (
            name, s["good"], s["runs"], per_run(s, "requests"),
            "%.0f" % per_run(s, "log_bytes") if "log_bytes" in s else "—", per_run(s, "wire"),
            per_run(s, "connections"), per_run(s, "server_cpu") * 1000, s["median"], s["p95"], s["slowest"],
            per_run(s, "client_cpu") * 1000, s["elapsed"]))
    lines.append("")
    for s in results:
        if s["kind"] == "https":
            lines.append("nginx: statuses %s; %s; %s; response bodies %d bytes in all." % (
                ", ".join("%s × %d" % kv for kv in s["statuses"].items()), ", ".join(s["protocols"]),
                ", ".join(s["tls"]), s["body_bytes"]))
        else:
            lines.append("vsftpd: commands %s." % ", ".join(
                "%s × %d" % kv for kv in sorted(s["verbs"].items(), key=lambda kv: -kv[1])))
        if s["problems"]:
            lines.append("Failed runs (%s): %s" % (s["kind"], "; ".join(s["problems"][:5])))
    lines.append("")
    https = next((s for s in results if s["kind"] == "https"), None)
    ftp = next((s for s in results if s["kind"] == "ftp"), None)
    if https and ftp:
        lines += day_lines(https, ftp)
        lines += cdn_lines(os.path.getsize(os.path.join(http_bench.ROOT, TREE, http_bench.MANIFEST)))
    if problems:
        lines.append("Problems: " + "; ".join(problems))
        lines.append("")
    return lines


def cdn_lines(manifest_bytes):
    return [
        "Behind a CDN the origin is out of the no-op's way: the edge keeps the manifest and answers the "
        "conditional request itself (304), asking the origin once per edge and cache lifetime, so a million "
        "no-op runs a day cost the origin a few thousand requests and the CDN the loopback bytes above per run "
        "(its handshakes and 304s). No CDN or object store serves FTP: the one server carries every session. "
        "A release day is another matter for both: each installation fetches the new manifest whole (for this "
        "tree %s, %s for a million installations) and the files that changed, a CDN's work; a small server's "
        "100 Mbit/s uplink moves about 1.1 TB a day." % (human(manifest_bytes), human(manifest_bytes * INSTALLATIONS)),
        "",
    ]


LOAD = ["?"]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=2000)
    parser.add_argument("--at-once", type=int, default=200)
    parser.add_argument("--drive", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.drive:
        with open(args.drive) as f:
            plan = json.load(f)
        print(json.dumps(drive(plan["directories"], plan["runs"], plan["at_once"])))
        return 0
    if os.geteuid() != 0:
        sys.exit("scale_noop: run as root (vsftpd, mount and network namespaces need it)")
    os.umask(0o022)
    for d in (WORK, RUNS, http_bench.LOGS, http_bench.CERTS, http_bench.ROOT, bench.HOME, bench.LOGS):
        os.makedirs(d, exist_ok=True)
    os.chmod(http_bench.ROOT, 0o755)
    started = datetime.datetime.now(datetime.timezone.utc)
    LOAD[0] = bench.load_average()
    netlab.remove_stale(say)
    trees.generate(http_bench.TREES, os.path.join(WORK, "expected"), say=say)
    with open(os.path.join(http_bench.KEYS, "test.pub")) as f:
        key = f.read().splitlines()[1]
    say("building %s" % http_bench.BUILD)
    manifest_overhead.build(http_bench.BUILD, key)
    http_bench.make_certs([])
    http_bench.publish(http_bench.Scenario("scale", "", TREE, False))
    results, problems = [], []
    try:
        for kind in ("https", "ftp"):
            results.append(measure(kind, args.runs, args.at_once))
    except Exception as error:  # reported with whatever was measured
        problems.append(str(error))
        say("problem: %s" % error)
    finally:
        bench.end_all()
    section = benchlib.write_section(report(results, started, args.runs, args.at_once, problems))
    say("")
    say(section)
    say("written to %s" % benchlib.RESULTS)
    return 1 if problems or any(s["good"] != s["runs"] for s in results) else 0


if __name__ == "__main__":
    bench.run_script(main)
