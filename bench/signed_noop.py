#!/usr/bin/python3
"""The no-op of a signed build, where the verified manifest is the tree, side by side with a build
without a publisher key (which lists every directory and compares sizes) and `lftp mirror
--parallel=4 --ignore-time` (sizes only), each over its own mirror of the same tree:

    loopback   the bench's 2,000 files in 201 directories, vsftpd on loopback of a namespace
    lat20      the bench's 300 files in 31 directories, across an emulated 20 ms link
    many       10,000 files in 1,001 directories on loopback, for the signed build's CPU time

    bench/run signed-noop [--reps N] [--only loopback,lat20,many]
                          (as root: installs the peers, then runs this script)

Builds both programs in Release into bench/work/ (the keyed one with the test key of
tests/fixtures/minisign), publishes each tree twice with hard links (as it is, and with a manifest
signed by that key), mirrors it once with each tool, then times the no-ops, the tools taking turns,
with a capture of the control connections to count their commands. Writes its section of
bench/RESULTS.md (the rest of the file stays as it is) and prints it. Not part of the tests.
"""

import argparse
import datetime
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import bench  # noqa: E402
import benchlib  # noqa: E402
import capture  # noqa: E402
import manifest_overhead  # noqa: E402
import netlab  # noqa: E402
import trees  # noqa: E402
from benchlib import median, say, verdict  # noqa: E402

WORK = bench.WORK
TREES = os.path.join(WORK, "trees")
OWN_TREES = os.path.join(WORK, "signed-noop-trees")
ROOT = os.path.join(WORK, "signed-noop-root")
RUNS = os.path.join(WORK, "signed-noop-runs")
LOGS = os.path.join(WORK, "signed-noop-logs")
PLAIN_BUILD = os.path.join(WORK, "build-plain")
KEYED_BUILD = os.path.join(WORK, "build-testkey")
KEYS = os.path.join(REPO, "tests", "fixtures", "minisign")
HEADING = "## Signed no-op (bench/signed_noop.py)"

# The large tree: as many files as a big program has, over many directories.
MANY_FILES, MANY_DIRS, MANY_MIN_BYTES, MANY_MAX_BYTES, MANY_SEED = 10000, 1000, 1024, 4096, 801
RTT = 20
# What each scenario's no-op is held to (see the targets table).
MOST_COMMANDS = 20
LAT_RATIO = 0.2
CPU_LIMIT = 0.5
# Files the signed build keeps at the top of its directory, besides the program's.
SIGNED_OWN = bench.UPD_OWN | {"upd-index.txt", "upd-version.txt", "upd-manifest.txt",
                              "upd-manifest.txt.minisig"}


class BuiltUpd(bench.Upd):
    """upd from one of the two builds, over the plain or the signed copy of a tree."""

    def __init__(self, name, build, signed):
        self.name = name
        self.build = build
        self.signed = signed
        self.own_top = SIGNED_OWN if signed else bench.UPD_OWN


SIGNED = BuiltUpd("upd signed", KEYED_BUILD, True)
UNSIGNED = BuiltUpd("upd unsigned", PLAIN_BUILD, False)
LFTP = bench.LftpMirror(ignore_time=True, parallel=4)
TOOLS = [SIGNED, UNSIGNED, LFTP]


class Scenario:
    def __init__(self, key, title, tree, source, linked):
        self.key, self.title, self.tree, self.source, self.linked = key, title, tree, source, linked

    def remote(self, tool):
        """The tool's copy of the tree below the server's root."""
        return "%s/%s/" % ("signed" if getattr(tool, "signed", False) else "plain", self.tree)

    def expected(self):
        return os.path.join(ROOT, "plain", self.tree)


SCENARIOS = [
    Scenario("loopback", "loopback: 2,000 files in 201 directories", "big",
             os.path.join(TREES, "big"), False),
    Scenario("lat20", "%d ms link: 300 files in 31 directories" % RTT, "lat",
             os.path.join(TREES, "lat"), True),
    Scenario("many", "loopback: 10,000 files in 1,001 directories", "many",
             os.path.join(OWN_TREES, "many"), False),
]


class NoopRun:
    def __init__(self, scenario, tool, rep):
        self.scenario, self.tool, self.rep = scenario, tool, rep
        self.seconds = self.cpu = 0.0
        self.rss_kb = 0
        self.start = self.end = 0.0
        self.problems = []
        self.sessions = []
        self.index_kept = None     # the signed build's: upd-index.txt as it was before the run


# ---------------------------------------------------------------------------------------------
# The trees, the builds and what the server serves.

def make_many_tree():
    """OWN_TREES/many, made once (again when its description changes)."""
    want = {"files": MANY_FILES, "dirs": MANY_DIRS, "bytes": [MANY_MIN_BYTES, MANY_MAX_BYTES],
            "seed": MANY_SEED}
    stamp = os.path.join(OWN_TREES, ".stamp.json")
    try:
        with open(stamp) as f:
            if json.load(f) == want:
                return
    except (OSError, ValueError):
        pass
    say("generating %d files in %d directories in %s (once)" % (MANY_FILES, MANY_DIRS + 1, OWN_TREES))
    if os.path.isdir(OWN_TREES):
        shutil.rmtree(OWN_TREES)
    os.makedirs(OWN_TREES)
    trees.make_file_tree(os.path.join(OWN_TREES, "many"), MANY_DIRS, MANY_FILES, MANY_MIN_BYTES,
                         MANY_MAX_BYTES, seed=MANY_SEED)
    with open(stamp, "w") as f:
        json.dump(want, f)


def publish(scenario):
    """ROOT/plain/<tree> and ROOT/signed/<tree>: the same files (hard links), the second with a
    manifest signed by the test key."""
    for kind in ("plain", "signed"):
        dest = os.path.join(ROOT, kind, scenario.tree)
        if os.path.exists(dest):
            shutil.rmtree(dest)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        os.chmod(os.path.dirname(dest), 0o755)
        subprocess.run(["cp", "-al", scenario.source, dest], check=True)
    signed = os.path.join(ROOT, "signed", scenario.tree)
    subprocess.run([os.path.join(KEYED_BUILD, "upd-manifest"), "--version", "1", signed], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["minisign", "-S", "-s", os.path.join(KEYS, "test.key"), "-m",
                    os.path.join(signed, "upd-manifest.txt")], check=True, stdout=subprocess.DEVNULL)
    for name in ("upd-manifest.txt", "upd-manifest.txt.minisig"):
        os.chmod(os.path.join(signed, name), 0o644)


def file_names(top):
    """The base names of every file of a tree."""
    return {name for _, _, filenames in os.walk(top) for name in filenames}


# ---------------------------------------------------------------------------------------------
# Runs.

def index_state(dest):
    """The signed build's index as it stands: file number, write time and content hash."""
    path = os.path.join(dest, "upd-index.txt")
    try:
        st = os.stat(path)
        with open(path, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
    except OSError:
        return None
    return (st.st_ino, st.st_mtime_ns, st.st_size, digest)


def run_tool(server, scenario, tool, dest, prefix, seconds, contents, rep=-1):
    """One run of a tool into `dest`, checked like the bench's runs."""
    run = NoopRun(scenario, tool, rep)
    tool.prepare(dest, server.url(scenario.remote(tool)))
    before = index_state(dest) if tool is SIGNED else None
    usage = {}
    (run.seconds, run.rss_kb, status, run.start, run.end, err) = bench.timed(
        tool.command(server, scenario.remote(tool), dest), tool.env(), seconds, prefix, usage=usage)
    run.cpu = usage.get("user", float("nan")) + usage.get("sys", float("nan"))
    if status != 0:
        run.problems.append("exit status %s %s" % (status, err.strip()[:200]))
    run.problems += tool.check(dest)
    run.problems += bench.compare_trees(scenario.expected(), dest, tool, contents=contents)
    if tool is SIGNED:
        after = index_state(dest)
        run.index_kept = before is not None and before == after
    if run.problems:
        say("    %s %s run %d: %s" % (scenario.key, tool.name, rep + 1, "; ".join(run.problems)))
    return run


OPEN_RE = re.compile(r'\bopen(?:at2?)?\((?:[^,"]*, )?"((?:[^"\\]|\\.)*)"')


def files_opened(server, scenario, dest, prefix, seconds, tag):
    """(files of the tree the signed build opened in one more no-op, traced with strace, whether
    that run wrote the index anew, its problems): a no-op whose index is current opens none of
    them, so hashes none."""
    names = file_names(scenario.expected())
    trace = os.path.join(LOGS, "%s-%s-strace.txt" % (scenario.key, tag))
    SIGNED.prepare(dest, server.url(scenario.remote(SIGNED)))
    before = index_state(dest)
    cmd = list(prefix) + ["strace", "-f", "-qq", "-e", "trace=open,openat,openat2", "-o", trace] + \
        SIGNED.command(server, scenario.remote(SIGNED), dest)
    result = subprocess.run(cmd, env=SIGNED.env(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, timeout=seconds)
    problems = ["exit status %d %s" % (result.returncode, result.stderr.decode()[:200])] \
        if result.returncode else []
    problems += SIGNED.check(dest)
    opened = [m.group(1) for m in OPEN_RE.finditer(netlab.read_text(trace))
              if os.path.basename(m.group(1)) in names]
    return len(opened), index_state(dest) != before, problems


def touch_one(dest, scenario):
    """Moves the write time of one file of the signed mirror on by a second: its stamp no longer
    matches the index."""
    for dirpath, dirnames, filenames in os.walk(scenario.expected()):
        dirnames.sort()
        if filenames:
            path = os.path.join(dest, os.path.relpath(dirpath, scenario.expected()), sorted(filenames)[0])
            st = os.stat(path)
            os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 1000000000))
            return


def run_scenario(scenario, server, capture_port, capture_prefix, interface, prefix, reps, seconds,
                 commands_logged):
    """The cold mirrors that make each tool's state, then `reps` no-ops of each tool, taking
    turns, under a capture. Returns (runs, problems, {"opened": files of the tree the traced
    signed no-op opened, "control": (files opened, index written anew) after one was touched})."""
    bench.warm(scenario.expected())
    dests = {}
    problems = []
    for tool in TOOLS:
        dest = os.path.join(RUNS, scenario.key, bench.slug(tool))
        if os.path.exists(dest):
            shutil.rmtree(dest)
        dests[tool] = dest
        cold = run_tool(server, scenario, tool, dest, prefix, seconds, contents=True)
        say("    %s: cold mirror %.2f s" % (tool.name, cold.seconds))
        if cold.problems:
            raise RuntimeError("%s: the cold mirror of %s failed: %s" % (
                scenario.key, tool.name, "; ".join(cold.problems)))
    # The loopback server's command log lags by up to 20 ms.
    time.sleep(0.3)
    logged_before = commands_logged()
    pcap = os.path.join(LOGS, "%s.pcap" % scenario.key)
    cap = bench.Capture(capture_port, pcap, interface=interface, prefix=capture_prefix)
    runs = []
    try:
        for rep, order in benchlib.repetitions(TOOLS, reps):
            for tool in order:
                runs.append(run_tool(server, scenario, tool, dests[tool], prefix, seconds,
                                     contents=False, rep=rep))
    finally:
        dropped = cap.stop()
    sessions = capture.read_sessions(pcap, capture_port)
    for run in runs:
        run.sessions = [s for s in sessions if run.start - 0.005 <= s.start <= run.end + 0.005]
    logged = commands_logged() - logged_before
    seen = sum(len(s.commands()) for s in sessions)
    if dropped:
        problems.append("the capture lost %d packets" % dropped)
    if logged != seen:
        problems.append("the server logged %d commands, the capture saw %d" % (logged, seen))
    # Once as measured, then after one file's stamp moved: the control, in which the index must
    # say that file is to be hashed again, and is written anew.
    opened, rewritten, traced = files_opened(server, scenario, dests[SIGNED], prefix, seconds, "noop")
    touch_one(dests[SIGNED], scenario)
    control = files_opened(server, scenario, dests[SIGNED], prefix, seconds, "touched")
    for name, (_, _, found) in (("traced", (opened, rewritten, traced)), ("control", control)):
        if found:
            problems.append("the %s signed no-op: %s" % (name, "; ".join(found)))
    if rewritten:
        problems.append("the traced signed no-op wrote the index anew")
    say("    no-op medians: %s" % benchlib.medians_line(runs, TOOLS))
    return runs, problems, {"opened": opened, "control": control[:2]}


def run_loopback(scenarios, reps, runs, done):
    """The loopback scenarios on one vsftpd; their runs go into `runs`, the rest into `done`."""
    space = netlab.Namespace("0l")
    server = None
    try:
        say("vsftpd on loopback of namespace %s:" % space.name)
        server = bench.Server("vsftpd", space.prefix(), root=ROOT)
        for scenario in scenarios:
            say("  %s" % scenario.title)
            got, problems, traced = run_scenario(
                scenario, server, server.port, space.prefix(), "lo", space.prefix(), reps,
                bench.RUN_TIMEOUT, lambda: bench.count_lines(server.log))
            runs += got
            done[scenario.key] = dict(traced, problems=problems)
    finally:
        if server is not None:
            server.stop()
        bench.end_all()
        space.remove()


def run_linked(scenario, reps):
    """The scenario across one emulated link, with pings on it throughout: (runs, problems,
    what the traced no-ops opened, the link's round trips)."""
    link = netlab.Link(0, RTT // 2, os.path.join(WORK, "signed-noop-lat", "link0"))
    pinger = None
    pings = os.path.join(LOGS, "%s-ping.txt" % scenario.key)
    try:
        say("%s (namespaces %s, %s, %s):" % (scenario.title, link.server_ns, link.client_ns, link.net_ns))
        link.start()
        server = netlab.Vsftpd(link, ROOT)
        idle = link.ping(count=20, interval=0.1)
        say("  idle round trip %s" % netlab.ping_summary(idle))
        pinger = bench._track(link.start_pinger(pings))
        client = netlab.netns_command(link.client_ns)
        runs, problems, traced = run_scenario(
            scenario, server, server.port, client, "c0", client, reps, bench.LAT_RUN_TIMEOUT,
            lambda: len(server.commands_logged()))
    finally:
        if pinger is not None and pinger.poll() is None:
            pinger.send_signal(signal.SIGINT)
            try:
                pinger.wait(timeout=5)
            except subprocess.TimeoutExpired:
                pinger.kill()
        bench.end_all()
        link.stop()
    windows = [(r.start, r.end) for r in runs]
    during, lost = [], 0
    for stamp, rtt in netlab.parse_stamped_pings(netlab.read_text(pings)):
        if any(a <= stamp <= b for a, b in windows):
            if rtt is None:
                lost += 1
            else:
                during.append(rtt)
    return runs, problems, traced, {"idle": idle, "during": during, "lost": lost}


# ---------------------------------------------------------------------------------------------
# The report.

def summary(runs, scenario, tool):
    mine = [r for r in runs if r.scenario is scenario and r.tool is tool]
    if not mine:
        return None
    counts = [bench.verb_counts(bench.commands_of(r)) for r in mine]
    commands = [sum(c.values()) for c in counts]
    return {
        "runs": mine,
        "median": median([r.seconds for r in mine]),
        "min": min(r.seconds for r in mine),
        "max": max(r.seconds for r in mine),
        "cpu": median([r.cpu for r in mine]),
        "cpu_max": max(r.cpu for r in mine),
        "rss_mb": median([r.rss_kb for r in mine]) / 1024.0,
        "commands": median(commands),
        "commands_max": max(commands),
        "list": median([c.get("LIST", 0) + c.get("NLST", 0) + c.get("MLSD", 0) for c in counts]),
        "list_max": max(c.get("LIST", 0) + c.get("NLST", 0) + c.get("MLSD", 0) for c in counts),
        "retr": median([c.get("RETR", 0) for c in counts]),
        "sessions": median([len(r.sessions) for r in mine]),
        "at_once": median([bench.most_at_once(r.sessions) for r in mine]),
        "failed": sum(1 for r in mine if r.problems),
        "kept": sum(1 for r in mine if r.index_kept),
    }


def targets(runs, done, lines):
    lines.append("| target | measured | limit | result |")
    lines.append("|---|---:|---:|---|")
    for scenario in SCENARIOS:
        s = summary(runs, scenario, SIGNED)
        label = "%s: commands per signed no-op" % scenario.title
        if s is None:
            lines.append("| %s | not measured | ≤ %d, no LIST | — |" % (label, MOST_COMMANDS))
            continue
        lines.append("| %s | %d (at most %d in %d runs), LIST %d | ≤ %d, no LIST | %s |" % (
            label, s["commands"], s["commands_max"], len(s["runs"]), s["list_max"], MOST_COMMANDS,
            verdict(s["commands_max"] <= MOST_COMMANDS and s["list_max"] == 0 and not s["failed"])))
    lat = next(sc for sc in SCENARIOS if sc.key == "lat20")
    s, p = summary(runs, lat, SIGNED), summary(runs, lat, LFTP)
    label = "%d ms no-op: upd signed ÷ %s" % (RTT, LFTP.name)
    if s is None or p is None:
        lines.append("| %s | not measured | ≤ %.2f | — |" % (label, LAT_RATIO))
    else:
        r = s["median"] / p["median"]
        lines.append("| %s | %.2f (%.3f s vs %.3f s; fastest runs %.2f) | ≤ %.2f | %s |" % (
            label, r, s["median"], p["median"], s["min"] / p["min"], LAT_RATIO,
            verdict(r <= LAT_RATIO and not s["failed"] and not p["failed"])))
    many = next(sc for sc in SCENARIOS if sc.key == "many")
    s = summary(runs, many, SIGNED)
    label = "10,000 files, index current: signed no-op CPU, user + sys"
    if s is None:
        lines.append("| %s | not measured | < %.1f s | — |" % (label, CPU_LIMIT))
    else:
        lines.append("| %s | median %.2f s, at most %.2f s (%d runs; wall %.3f s) | < %.1f s | %s |" % (
            label, s["cpu"], s["cpu_max"], len(s["runs"]), s["median"], CPU_LIMIT,
            verdict(s["cpu_max"] < CPU_LIMIT and not s["failed"])))
    for scenario in SCENARIOS:
        s = summary(runs, scenario, SIGNED)
        label = "%s: the signed no-op hashes nothing" % scenario.title
        if s is None:
            lines.append("| %s | not measured | index unchanged, no file opened | — |" % label)
            continue
        opened = done[scenario.key]["opened"]
        touched, rewritten = done[scenario.key]["control"]
        lines.append("| %s | upd-index.txt unchanged after %d of %d runs; %d files of the tree "
                     "opened in a traced run (control, one file touched: %d opened, index %s) "
                     "| index unchanged, no file opened | %s |" % (
                         label, s["kept"], len(s["runs"]), opened, touched,
                         "written anew" if rewritten else "**not written**",
                         verdict(s["kept"] == len(s["runs"]) and opened == 0 and touched >= 1
                                 and rewritten)))
    lines.append("")


def measurements(runs, lines):
    lines.append("| scenario | tool | median s | min–max s | upd signed ÷ tool | CPU user+sys s "
                 "(median, max) | peak RSS MB | commands/run | LIST/run | RETR/run "
                 "| connections (at once) | failed runs |")
    lines.append("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for scenario in SCENARIOS:
        signed = summary(runs, scenario, SIGNED)
        for tool in TOOLS:
            s = summary(runs, scenario, tool)
            if s is None:
                continue
            ratio = "—" if tool is SIGNED or signed is None else "%.3f" % (signed["median"] / s["median"])
            lines.append("| %s | %s | %.3f | %.3f–%.3f | %s | %.2f, %.2f | %.1f | %d | %d | %d | %d (%d) "
                         "| %d/%d |" % (
                             scenario.key, tool.name, s["median"], s["min"], s["max"], ratio, s["cpu"],
                             s["cpu_max"], s["rss_mb"], s["commands"], s["list"], s["retr"],
                             s["sessions"], s["at_once"], s["failed"], len(s["runs"])))
    lines.append("")
    lines.append("| scenario | upd signed ÷ upd unsigned | upd signed ÷ lftp | upd unsigned ÷ lftp |")
    lines.append("|---|---:|---:|---:|")
    for scenario in SCENARIOS:
        s, u, l = (summary(runs, scenario, t) for t in TOOLS)
        if s is None or u is None or l is None:
            continue
        lines.append("| %s | %.3f | %.3f | %.3f |" % (
            scenario.key, s["median"] / u["median"], s["median"] / l["median"], u["median"] / l["median"]))
    lines.append("")


def command_mix(runs, lines):
    lines.append("| scenario | tool | commands in one run (the last), by verb |")
    lines.append("|---|---|---|")
    for scenario in SCENARIOS:
        for tool in TOOLS:
            mine = [r for r in runs if r.scenario is scenario and r.tool is tool]
            if not mine:
                continue
            counts = bench.verb_counts(bench.commands_of(mine[-1]))
            lines.append("| %s | %s | %s |" % (scenario.key, tool.name, ", ".join(
                "%s %d" % (v, n) for v, n in sorted(counts.items(), key=lambda x: (-x[1], x[0]))) or "none"))
    lines.append("")


def time_table(runs, lines):
    lines.append("Medians over the runs, in seconds, split as in the bench's own tables (with more than "
                 "one connection the parts overlap).")
    lines.append("")
    lines.append("| scenario | tool | wall | start | reply wait | transfer | client idle | end |")
    lines.append("|---|---|---:|---:|---:|---:|---:|---:|")
    for scenario in SCENARIOS:
        for tool in TOOLS:
            mine = [r for r in runs if r.scenario is scenario and r.tool is tool]
            splits = [x for x in (bench.time_split(r) for r in mine) if x]
            if not splits:
                continue
            cells = ["%.3f" % median([x[k] for x in splits])
                     for k in ("start", "reply wait", "transfer", "client idle", "end")]
            lines.append("| %s | %s | %.3f | %s |" % (scenario.key, tool.name,
                                                     median([r.seconds for r in mine]), " | ".join(cells)))
    lines.append("")


def signed_sequence(runs, lines):
    """The signed build's last no-op across the link, event by event."""
    lat = next(sc for sc in SCENARIOS if sc.key == "lat20")
    mine = [r for r in runs if r.scenario is lat and r.tool is SIGNED]
    if not mine or not mine[-1].sessions:
        return
    run = mine[-1]
    lines.append("The signed build's last no-op across the %d ms link, every event of its control "
                 "connections (ms from the process's start):" % RTT)
    lines.append("")
    lines.append("| ms | connection | event |")
    lines.append("|---:|---:|---|")
    events = []
    for n, session in enumerate(run.sessions):
        if session.connect_time is not None:
            events.append((session.connect_time, n + 1, "connect"))
        events += [(e.time, n + 1, e.text[:60]) for e in session.events]
    for t, n, text in sorted(events):
        lines.append("| %.1f | %d | %s |" % ((t - run.start) * 1000, n, text.replace("|", "\\|")))
    lines.append("| %.1f | — | process exit |" % ((run.end - run.start) * 1000))
    lines.append("")
    lines.append(signed_breakdown(run, runs, lat))
    lines.append("")


def fetches(run):
    """(name, session number, time of its EPSV/PASV, time of its final reply) of each RETR."""
    out = []
    for n, session in enumerate(run.sessions):
        passive = None
        events = session.events
        for i, e in enumerate(events):
            if e.kind != "command":
                continue
            verb = capture.command_verb(e.text)
            if verb in ("EPSV", "PASV"):
                passive = e.time
            elif verb == "RETR":
                final = next((x.time for x in events[i + 1:] if x.kind == "reply" and x.text[:1] != "1"), None)
                out.append((e.text.split("/")[-1], n, passive if passive is not None else e.time, final))
                passive = None
    return out


def signed_breakdown(run, runs, scenario):
    """Where the signed no-op's time went across the link, and what the target leaves it."""
    ms = lambda seconds: seconds * 1000
    first = min(s.start for s in run.sessions)
    got = fetches(run)
    parts = ["start to the first connect %.1f ms" % ms(first - run.start)]
    if got:
        parts.append("connect, greeting and login until the first EPSV %.1f ms" % ms(got[0][2] - first))
    for i, (name, n, begun, final) in enumerate(got):
        if final is None:
            continue
        text = "%s (EPSV to its final reply) %.1f ms" % (name, ms(final - begun))
        if i > 0 and got[i - 1][3] is not None and begun >= got[i - 1][3]:
            text += (", begun only once %s had arrived, on the %s connection" % (
                got[i - 1][0], "same" if got[i - 1][1] == n else "other"))
        parts.append(text)
    for session in run.sessions:
        quit_at = [e.time for e in session.events if e.kind == "command" and e.text.upper() == "QUIT"]
        if quit_at:
            reply = [e.time for e in session.events if e.kind == "reply" and e.time > quit_at[-1]]
            last_final = max(f for _, _, _, f in got if f is not None) if got else quit_at[-1]
            parts.append("local work after the last file %.1f ms" % ms(quit_at[-1] - last_final))
            if reply:
                parts.append("QUIT to its reply %.1f ms" % ms(reply[-1] - quit_at[-1]))
    last = max(e.time for s in run.sessions for e in s.events)
    parts.append("the last reply to the exit %.1f ms" % ms(run.end - last))
    text = "Of that run's %.1f ms: %s." % (ms(run.end - run.start), "; ".join(parts))
    s, p = summary(runs, scenario, SIGNED), summary(runs, scenario, LFTP)
    if s is not None and p is not None:
        allowed = LAT_RATIO * p["median"]
        if s["median"] > allowed:
            text += (" The target leaves the signed no-op %.3f s (%.2f × %.3f s): %.1f ms less than its "
                     "median, about %.1f round trips of the link." % (
                         allowed, LAT_RATIO, p["median"], ms(s["median"] - allowed),
                         (s["median"] - allowed) * 1000 / RTT))
    return text


def keyed_connections():
    try:
        with open(os.path.join(KEYED_BUILD, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("UPD_CONNECTIONS:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return "?"


def report(runs, done, started, args):
    lines = [HEADING, ""]
    lines.append("- date: %s; machine: %s; load average (1 min) %s at the start, %s at the end" % (
        started.strftime("%Y-%m-%d %H:%M UTC"), bench.machine(), done["load"], bench.load_average()))
    lines.append("- upd: %s, Release; `upd signed` built with `UPD_PUBLISHER_KEY` the test key of "
                 "tests/fixtures/minisign, `upd unsigned` without; at most %s connections" % (
                     bench.upd_revision(), keyed_connections()))
    lines.append("- peers: %s" % bench.versions())
    lines.append("- %d no-op repetition(s) of each tool in each scenario, the tools taking turns (each "
                 "repetition starting with the next), each over its own cold mirror made just before; "
                 "wall time of the whole process, CPU from /usr/bin/time -v; medians" % args.reps)
    for key, d in sorted(done.items()):
        if isinstance(d, dict):
            for problem in d.get("problems", []):
                lines.append("- problem in %s: %s" % (key, problem))
    for error in done["errors"]:
        lines.append("- problem: %s" % error)
    lines.append("")
    lines.append("The signed build fetches the manifest and its signature and, for each file the "
                 "manifest holds, compares the local file's stamp with upd-index.txt; the unsigned "
                 "one lists every directory and compares sizes; lftp lists every directory (4 at "
                 "once) and compares sizes. \"Hashes nothing\": upd-index.txt (its file number, "
                 "write time and bytes) is the same after each signed no-op as before it (a file "
                 "hashed again would be noted and the index written anew), and one more no-op run "
                 "under strace opened no file of the tree. The control: after the write time of one "
                 "file is moved on by a second, the next traced no-op opens (hashes) that file and "
                 "writes the index anew, as it must.")
    lines.append("")
    lines.append("### Targets")
    lines.append("")
    targets(runs, done, lines)
    lines.append("### All measurements")
    lines.append("")
    measurements(runs, lines)
    if "lat20" in done:
        links = done["lat20"]["link"]
        lines.append("The %d ms link: ping idle %s; during the no-op runs %s, %d unanswered." % (
            RTT, netlab.ping_summary(links["idle"]), netlab.ping_summary(links["during"]), links["lost"]))
        lines.append("")
    lines.append("### Commands sent")
    lines.append("")
    command_mix(runs, lines)
    lines.append("### Where the time goes")
    lines.append("")
    time_table(runs, lines)
    signed_sequence(runs, lines)
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--only", default="", help="comma-separated: loopback, lat20, many")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("signed_noop: run as root (vsftpd, tcpdump and namespaces need it)")
    wanted = [w for w in args.only.split(",") if w]
    unknown = [w for w in wanted if w not in [sc.key for sc in SCENARIOS]]
    if unknown:
        sys.exit("signed_noop: no scenario %s (loopback, lat20, many)" % ", ".join(unknown))
    chosen = [sc for sc in SCENARIOS if not wanted or sc.key in wanted]
    os.umask(0o022)
    for d in (WORK, RUNS, LOGS, bench.HOME, bench.LOGS):
        os.makedirs(d, exist_ok=True)
    started = datetime.datetime.now(datetime.timezone.utc)
    done = {"load": bench.load_average(), "errors": []}
    trees.generate(TREES, os.path.join(WORK, "expected"), say=say)
    make_many_tree()
    say("building %s and %s" % (PLAIN_BUILD, KEYED_BUILD))
    with open(os.path.join(KEYS, "test.pub")) as f:
        key = f.read().splitlines()[1]
    manifest_overhead.build(PLAIN_BUILD, "")
    manifest_overhead.build(KEYED_BUILD, key)
    os.makedirs(ROOT, exist_ok=True)
    os.chmod(ROOT, 0o755)
    for scenario in chosen:
        publish(scenario)
    runs = []
    try:
        loopback = [sc for sc in chosen if not sc.linked]
        if loopback:
            run_loopback(loopback, args.reps, runs, done)
        for scenario in [sc for sc in chosen if sc.linked]:
            got, problems, traced, link = run_linked(scenario, args.reps)
            runs += got
            done[scenario.key] = dict(traced, problems=problems, link=link)
    except Exception as error:  # reported with whatever was measured
        done["errors"].append(str(error))
        say("problem: %s" % error)
    finally:
        bench.end_all()
    section = benchlib.write_section(report(runs, done, started, args))
    say("")
    say(section)
    say("written to %s" % benchlib.RESULTS)
    failed = sum(1 for r in runs if r.problems)
    return 1 if failed or done["errors"] or any(
        isinstance(d, dict) and d.get("problems") for d in done.values()) else 0


if __name__ == "__main__":
    bench.run_script(main)
