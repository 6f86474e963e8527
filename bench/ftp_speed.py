#!/usr/bin/python3
"""How close upd's FTP comes to what the link allows: the no-op and cold mirrors across an
emulated 20 ms link and on loopback, in clear text and over explicit TLS (ftpes://), beside
`lftp mirror --parallel=4` (with `--ignore-time` for the no-op, which compares sizes as upd does)
and beside upd built from an earlier revision (the anchor of "what a change bought"):

    lat20-noop      300 files in 31 directories, nothing to do, across 20 ms
    lat20-cold5     155 files, 5 in each of 31 directories, into an empty directory, across 20 ms
    lat20-tls-cold  the 300 files over ftpes:// (lftp: ftp:ssl-force), across 20 ms
    lo-tls-cold     the 300 files over ftpes:// on loopback, with the CPU time of each run
    lo-noop         2,000 files in 201 directories, nothing to do, on loopback

    bench/run ftp-speed [--reps N] [--only KEY,...] [--base REV]
                        (as root: installs the peers, builds, then runs this script)

vsftpd serves every scenario from a network namespace of its own (`bench/netlab.py`; the link's
delay from vde2's wirefilter), with `log_ftp_protocol`, whose log gives each run's commands. For
TLS it offers and requires it on the login and on every data connection (require_ssl_reuse, as
tests/ftp/serve_vsftpd.py sets it); its certificate comes from the tests' CA, which lftp is told
to trust and upd (which trusts only the system's CAs) finds among the system's CAs of a mount
namespace of its own (their directory and their bundle). Each repetition runs every tool once, starting with the next tool each
time. Every run is checked: exit status, upd's "downloadThread: done" and no errors, and the
destination holding every file at its size. Writes its section of bench/RESULTS.md (the rest stays
as it is) and prints it. Not part of the tests.
"""

import argparse
import datetime
import os
import shutil
import statistics
import subprocess
import sys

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

WORK = os.path.join(bench.WORK, "ftp-speed")
TREES = os.path.join(WORK, "trees")
RUNS = os.path.join(WORK, "runs")
CERTS = os.path.join(WORK, "certs")
HEADING = "## FTP: listings in parallel, TLS without its CPU tax (bench/ftp_speed.py)"
RUN_SECONDS = 300

# name: (directories below the top, files, least and most bytes, seed)
TREE_SHAPES = {
    "lat": (30, 300, 1024, 16 * 1024, 31),
    "five": (30, 155, 1024, 16 * 1024, 55),
    "big": (200, 2000, 1024, 64 * 1024, 21),
}


def make_trees():
    """TREES/<name> for each shape, made again when its shape changed."""
    for name, shape in TREE_SHAPES.items():
        dest = os.path.join(TREES, name)
        stamp = os.path.join(TREES, name + ".shape")
        if netlab.read_text(stamp) == repr(shape) and os.path.isdir(dest):
            continue
        say("ftp-speed: making the tree %s" % name)
        if os.path.exists(dest):
            shutil.rmtree(dest)
        dirs, files, least, most, seed = shape
        trees.make_file_tree(dest, dirs, files, least, most, seed)
        with open(stamp, "w") as f:
            f.write(repr(shape))
    for dirpath, dirnames, filenames in os.walk(WORK):
        os.chmod(dirpath, 0o755)


def build_base(rev):
    """upd built in Release from revision `rev` of this repository; its directory."""
    sha = subprocess.run(["git", "-C", REPO, "rev-parse", "--short=12", rev], check=True, capture_output=True,
                         text=True).stdout.strip()
    source = os.path.join(WORK, "src-" + sha)
    build = os.path.join(WORK, "build-" + sha)
    if not os.path.exists(os.path.join(build, "upd")):
        say("ftp-speed: building upd at %s into %s" % (sha, build))
        if os.path.exists(source):
            shutil.rmtree(source)
        os.makedirs(source)
        archive = subprocess.Popen(["git", "-C", REPO, "archive", sha], stdout=subprocess.PIPE)
        subprocess.run(["tar", "-x", "-C", source], stdin=archive.stdout, check=True)
        archive.wait()
        log = open(os.path.join(WORK, "build-%s.log" % sha), "w")
        subprocess.run(["cmake", "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF"],
                       stdout=log, stderr=subprocess.STDOUT, check=True)
        jobs = str(min(6, os.cpu_count() or 1))
        subprocess.run(["cmake", "--build", build, "-j" + jobs, "--target", "upd"], stdout=log,
                       stderr=subprocess.STDOUT, check=True)
    return build, sha


class Loopback:
    """A namespace with only loopback, in which the server and the tools run: what Vsftpd needs
    of a link."""

    def __init__(self):
        self.ns = netlab.Namespace("fs")
        self.server_ns = self.client_ns = self.ns.name
        self.server_ip = "127.0.0.1"
        self.workdir = os.path.join(WORK, "loopback")
        os.makedirs(self.workdir, exist_ok=True)
        self.delay_ms = 0

    def stop(self):
        self.ns.remove()


def tls_settings(address):
    name = os.path.join(CERTS, "host-" + address)
    return [("ssl_enable", "YES"), ("implicit_ssl", "NO"), ("rsa_cert_file", name + ".pem"),
            ("rsa_private_key_file", name + ".key"), ("allow_anon_ssl", "YES"), ("force_anon_logins_ssl", "YES"),
            ("force_anon_data_ssl", "YES"), ("require_ssl_reuse", "YES"), ("ssl_ciphers", "HIGH")]


# ---------------------------------------------------------------------------------------------
# The tools.

class Upd:
    own = bench.UPD_OWN

    def __init__(self, name, build):
        self.name, self.build = name, build

    def prepare(self, dest, url):
        os.makedirs(os.path.join(dest, "bin"), exist_ok=True)
        shutil.copy2(os.path.join(self.build, "upd"), os.path.join(dest, "upd"))
        with open(os.path.join(dest, "bin", "host.ini"), "w") as f:
            f.write(url + "\n")

    def command(self, server, remote, dest, tls):
        # The URL, ftpes:// for TLS, is in bin/host.ini. The system's CAs with the test CA added, in this process's own mount namespace.
        return http_bench.with_test_ca([os.path.join(dest, "upd")])

    def env(self):
        env = bench.Tool().env()
        env["SDL_VIDEODRIVER"] = "dummy"
        return env

    def check(self, dest):
        log = netlab.read_text(os.path.join(dest, "debug.log")).splitlines()
        problems = [] if "downloadThread: done" in log else ['debug.log lacks "downloadThread: done"']
        return problems + [line for line in log if line.startswith("downloadThread: errors:")]


class Lftp:
    own = set()

    def __init__(self, ignore_time, parallel):
        self.ignore_time, self.parallel = ignore_time, parallel
        self.name = "lftp mirror" + (" --parallel=%d" % parallel if parallel else "") + (
            " --ignore-time" if ignore_time else "")

    def prepare(self, dest, url):
        os.makedirs(dest, exist_ok=True)

    def command(self, server, remote, dest, tls):
        options = ("--ignore-time " if self.ignore_time else "") + (
            "--parallel=%d " % self.parallel if self.parallel else "")
        settings = ""
        if tls:
            settings = ("set ftp:ssl-allow-anonymous true; set ftp:ssl-force true; set ftp:ssl-protect-data true; "
                        "set ftp:ssl-protect-list true; "
                        "set ssl:ca-file %s; " % os.path.join(CERTS, "ca.pem"))
        # lftp takes a host's TLS settings when it opens it: they come first.
        script = settings + bench.lftp_script(server, 'mirror %s"/%s" "%s"' % (options, remote, dest))
        return ["lftp", "-c", script]

    def env(self):
        return bench.Tool().env()

    def check(self, dest):
        return []


class Scenario:
    def __init__(self, key, title, tree, rtt, tls, noop, tools, most_reps=100):
        self.key, self.title, self.tree, self.rtt, self.tls, self.noop = key, title, tree, rtt, tls, noop
        self.tools = tools  # peers beside the two builds of upd
        self.most_reps = most_reps  # fewer where one repetition takes minutes


LFTP_P4 = Lftp(False, 4)
LFTP_P4_IT = Lftp(True, 4)
LFTP_IT = Lftp(True, 0)

SCENARIOS = [
    Scenario("lat20-noop", "20 ms link, no-op: 300 files in 31 directories", "lat", 20, False, True, [LFTP_P4_IT]),
    Scenario("lat20-cold5", "20 ms link, cold: 155 files, 5 in each of 31 directories", "five", 20, False, False,
             [LFTP_P4]),
    Scenario("lat20-tls-cold", "20 ms link, cold over ftpes://: 300 files in 31 directories", "lat", 20, True,
             False, [LFTP_P4], most_reps=3),
    Scenario("lo-tls-cold", "loopback, cold over ftpes://: 300 files in 31 directories", "lat", 0, True, False,
             [LFTP_P4]),
    Scenario("lo-noop", "loopback, no-op: 2,000 files in 201 directories", "big", 0, False, True,
             [LFTP_IT, LFTP_P4_IT]),
]


class Run:
    def __init__(self, scenario, tool, rep):
        self.scenario, self.tool, self.rep = scenario, tool, rep
        self.seconds = 0.0
        self.cpu = 0.0
        self.commands = []
        self.problems = []


def directories_and_files(tree):
    dirs = files = 0
    for _, dirnames, filenames in os.walk(tree):
        dirs += 1
        files += len(filenames)
    return dirs, files


def measure(scenario, tool, rep, server, prefix):
    tree = os.path.join(TREES, scenario.tree)
    dest = os.path.join(RUNS, scenario.key, tool.name.replace(" ", "_").replace("=", ""), str(rep))
    if os.path.exists(dest):
        shutil.rmtree(dest)
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    if scenario.noop:
        # What a good earlier run left: the tree with its times, so that no tool fetches anything.
        subprocess.run(["cp", "-a", tree, dest], check=True)
    else:
        os.makedirs(dest)
    url = ("ftpes" if scenario.tls else "ftp") + "://%s/%s/" % (server.host, scenario.tree)
    tool.prepare(dest, url)
    run = Run(scenario, tool, rep)
    before = len(server.commands_logged())
    usage = {}
    elapsed, _, status, _, _, err = bench.timed(tool.command(server, scenario.tree + "/", dest, scenario.tls),
                                                tool.env(), seconds=RUN_SECONDS, prefix=prefix, usage=usage)
    run.seconds = elapsed
    run.cpu = usage.get("user", 0.0) + usage.get("sys", 0.0)
    run.commands = [command for _, command in server.commands_logged()[before:]]
    if status != 0:
        run.problems.append("exit status %s: %s" % (status, err.strip()[-300:]))
    run.problems += tool.check(dest)
    own = bench.Tool()
    own.own_top = tool.own
    run.problems += bench.compare_trees(tree, dest, own, contents=rep == 0 and not scenario.noop)
    for problem in run.problems:
        say("  PROBLEM %s, %s, run %d: %s" % (scenario.key, tool.name, rep + 1, problem))
    shutil.rmtree(dest, ignore_errors=True)
    return run


def run_scenario(scenario, tools, reps):
    say("ftp-speed: %s" % scenario.title)
    link = Loopback() if scenario.rtt == 0 else netlab.Link(90, scenario.rtt // 2, os.path.join(WORK, "link"))
    server = None
    runs, rtt = [], 0.0
    try:
        if scenario.rtt:
            link.start()
            rtt = statistics.median(link.ping(10))
        server = netlab.Vsftpd(link, TREES, tls_settings(link.server_ip) if scenario.tls else ())
        bench.warm(os.path.join(TREES, scenario.tree))
        prefix = netlab.netns_command(link.client_ns)
        for rep, order in benchlib.repetitions(tools, min(reps, scenario.most_reps)):
            for tool in order:
                runs.append(measure(scenario, tool, rep, server, prefix))
    finally:
        if server is not None:
            server.stop()
        link.stop()
    return runs, rtt


# ---------------------------------------------------------------------------------------------
# The report.

def summary(runs, scenario, tool):
    mine = [r for r in runs if r.scenario is scenario and r.tool is tool]
    good = [r for r in mine if not r.problems]
    commands = mine[-1].commands if mine else []
    return {
        "seconds": median([r.seconds for r in good]),
        "cpu": median([r.cpu for r in good]),
        "runs": len(good),
        "failed": len(mine) - len(good),
        "min": min((r.seconds for r in good), default=float("nan")),
        "max": max((r.seconds for r in good), default=float("nan")),
        "commands": len(commands),
        "list": sum(1 for c in commands if c.split(" ")[0] == "LIST"),
        "retr": sum(1 for c in commands if c.split(" ")[0] == "RETR"),
        "logins": sum(1 for c in commands if c.split(" ")[0] == "USER"),
        "verbs": ", ".join("%s %d" % item for item in sorted(bench.verb_counts(commands).items(),
                                                                key=lambda item: -item[1])),
    }


# (scenario, what is judged, limit): "ratio" is upd's median over the scenario's first peer's,
# "trips" upd's round trips per directory, "cpu" upd's CPU milliseconds per file.
TARGETS = [
    ("lat20-noop", "ratio", 0.6), ("lat20-noop", "trips", 1.2), ("lat20-cold5", "ratio", 0.9),
    ("lat20-tls-cold", "ratio", 1.0), ("lat20-tls-cold", "cpu", 3.0), ("lo-tls-cold", "ratio", 1.0),
    ("lo-tls-cold", "cpu", 3.0), ("lo-noop", "ratio", 0.6),
]


def targets(results, upd):
    lines = ["| target | upd | limit | |", "|---|---|---|---|"]
    for scenario, runs, rtt in results:
        dirs, files = directories_and_files(os.path.join(TREES, scenario.tree))
        mine = summary(runs, scenario, upd)
        for key, judged, limit in TARGETS:
            if key != scenario.key:
                continue
            if judged == "ratio":
                peer = summary(runs, scenario, scenario.tools[0])
                value, what = mine["seconds"] / peer["seconds"], "%s ÷ %s" % (key, scenario.tools[0].name)
            elif judged == "trips":
                value, what = mine["seconds"] * 1000 / rtt / dirs, "%s round trips per directory" % key
            else:
                value, what = 1000 * mine["cpu"] / files, "%s CPU ms per file" % key
            lines.append("| %s | %.2f | %.1f | %s |" % (what, value, limit, "met" if value <= limit else "**missed**"))
    return lines


def report(results, args, started, upd, base):
    lines = [HEADING, ""]
    lines.append("- date: %s; machine: %s; load average (1 min) at the end %s" % (
        started.strftime("%Y-%m-%d %H:%M UTC"), bench.machine(), bench.load_average()))
    lines.append("- `%s` is this tree (%s), `%s` the build of revision %s; both Release, at most %s "
                 "connections" % (upd.name, bench.upd_revision(), base.name, args.base_sha, bench.connection_setting()))
    lines.append("- command: `bench/run ftp-speed --reps %d%s%s`; %d repetitions, tools taking turns, each "
                 "repetition starting with the next; wall time and CPU time (user + system, "
                 "`/usr/bin/time -v`) of the whole process; medians; commands from vsftpd's log (last run); "
                 "lat20-tls-cold at most 3 repetitions"
                 % (args.reps, " --only " + args.only if args.only else "", " --base " + args.base if args.base != "main"
                    else "", args.reps))
    lines.append("- round trips: wall time divided by the link's round trip (idle ping median); the floor is "
                 "about 3 per listing or file over one connection (a command with its reply, the data "
                 "connection's handshake, LIST or RETR with its data), divided by the 4 connections in use")
    lines.append("")
    lines += targets(results, upd)
    lines.append("")
    lines.append("| scenario | tool | median s (min–max) | ratio to lftp | CPU s | CPU ms / file | round trips / dir "
                 "| round trips / file | floor / dir or file | commands (LIST, RETR, logins) | runs (failed) |")
    lines.append("|---|---|---|---|---|---|---|---|---|---|---|")
    for scenario, runs, rtt in results:
        dirs, files = directories_and_files(os.path.join(TREES, scenario.tree))
        peer = summary(runs, scenario, scenario.tools[0])
        for tool in [upd, base] + scenario.tools:
            s = summary(runs, scenario, tool)
            ratio = s["seconds"] / peer["seconds"] if peer["seconds"] else float("nan")
            per_dir = per_file = "–"
            if rtt:
                trips = s["seconds"] * 1000 / rtt
                per_dir = "%.2f" % (trips / dirs)
                per_file = "%.2f" % (trips / files)
            lines.append("| %s | %s | %.3f (%.3f–%.3f) | %.2f | %.2f | %.1f | %s | %s | %s | %d (%d, %d, %d) | %d (%d) |" % (
                scenario.key, tool.name, s["seconds"], s["min"], s["max"], ratio, s["cpu"],
                1000 * s["cpu"] / files, per_dir, per_file, "%.2f" % (3 / 4) if rtt else "–", s["commands"],
                s["list"], s["retr"], s["logins"], s["runs"], s["failed"]))
    lines.append("")
    lines.append("Round trip of each link (idle ping median): " + ", ".join(
        "%s %.1f ms" % (sc.key, rtt) for sc, _, rtt in results if rtt) + ". Trees: " + ", ".join(
        "%s %d directories and %d files" % ((sc.key,) + directories_and_files(os.path.join(TREES, sc.tree)))
        for sc, _, _ in results) + ".")
    lines.append("")
    lines.append("Commands by verb (last run of each tool):")
    lines.append("")
    for scenario, runs, _ in results:
        for tool in [upd, base] + scenario.tools:
            lines.append("- %s, %s: %s" % (scenario.key, tool.name, summary(runs, scenario, tool)["verbs"]))
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--only", default="", help="scenario keys, comma-separated")
    parser.add_argument("--base", default="main", help="the revision whose build is the anchor")
    args = parser.parse_args()
    started = datetime.datetime.now(datetime.timezone.utc)
    keys = [k for k in args.only.split(",") if k]
    chosen = [sc for sc in SCENARIOS if not keys or sc.key in keys]
    if keys and len(chosen) != len(keys):
        parser.error("unknown scenario in --only (known: %s)" % ", ".join(sc.key for sc in SCENARIOS))
    os.makedirs(WORK, exist_ok=True)
    netlab.remove_stale(say)
    make_trees()
    base_build, args.base_sha = build_base(args.base)
    http_bench.CERTS = CERTS
    os.makedirs(CERTS, exist_ok=True)
    http_bench.make_certs(["127.0.0.1", "169.254.190.1"])
    upd = Upd("upd", bench.BUILD)
    base = Upd("upd " + args.base_sha[:7], base_build)
    results = []
    try:
        for scenario in chosen:
            runs, rtt = run_scenario(scenario, [upd, base] + scenario.tools, args.reps)
            results.append((scenario, runs, rtt))
    finally:
        bench.end_all()
    section = benchlib.write_section(report(results, args, started, upd, base))
    say(section)
    say("written to %s" % benchlib.RESULTS)
    return 1 if any(r.problems for _, runs, _ in results for r in runs) else 0


if __name__ == "__main__":
    sys.exit(main())
