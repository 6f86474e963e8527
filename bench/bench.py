#!/usr/bin/python3
"""Measures upd against lftp, wget, curl and tar on the same local FTP servers and trees.

Run through bench/run, which installs the peers and builds upd; see bench/README.md.
"""

import argparse
import datetime
import os
import platform
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import benchlib  # noqa: E402
import capture  # noqa: E402
import netlab  # noqa: E402
import trees  # noqa: E402
from benchlib import median, say  # noqa: E402

WORK = os.path.join(HERE, "work")
SERVER_ROOT = os.path.join(WORK, "trees")
EXPECTED_ROOT = os.path.join(WORK, "expected")
RUNS = os.path.join(WORK, "runs")
LOGS = os.path.join(WORK, "logs")
HOME = os.path.join(WORK, "home")
BUILD = os.path.join(WORK, "build")
RESULTS = benchlib.RESULTS

TIME_WAIT_AT_START = [-1]
LOAD_AT_START = ["?"]
RUN_TIMEOUT = 120.0       # seconds for one run of one tool
LAT_RUN_TIMEOUT = 400.0   # the same across an emulated link (a cold mirror there takes ~90 s)
LAT_RTTS = (20, 60)       # round trips of the emulated links, ms
UNPACK = "--no-same-owner --no-same-permissions --no-overwrite-dir"
MIB = 1024 * 1024


# ---------------------------------------------------------------------------------------------
# Processes: every one started here is ended here, whatever happens.

_started = []


def _track(proc):
    _started.append(proc)
    return proc


def end_all():
    for proc in reversed(_started):
        if proc.poll() is None:
            try:
                proc.terminate()
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(timeout=5)
    _started.clear()


def read_line(stream, seconds):
    """One line from a pipe, or None after `seconds`."""
    deadline = time.monotonic() + seconds
    data = b""
    fd = stream.fileno()
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        chunk = os.read(fd, 1)
        if not chunk:
            break
        if chunk == b"\n":
            return data.decode("utf-8", "replace")
        data += chunk
    return None


class Server:
    """One of the shared test servers (tests/ftp/serve_*.py) serving SERVER_ROOT on the loopback
    interface of the namespace that `prefix` enters (the tools run there too)."""

    def __init__(self, kind, prefix=(), root=SERVER_ROOT):
        self.kind = kind
        self.prefix = list(prefix)
        self.log = os.path.join(LOGS, "%s-commands.log" % kind)
        for path in (self.log, self.log + ".raw"):
            if os.path.exists(path):
                os.remove(path)
        script = os.path.join(REPO, "tests", "ftp", "serve_%s.py" % kind)
        self.err = open(os.path.join(LOGS, "%s.err" % kind), "w")
        self.proc = _track(subprocess.Popen(
            self.prefix + ["/usr/bin/python3", script, "--root", root, "--log", self.log],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err))
        line = read_line(self.proc.stdout, 20)
        if not line or not line.startswith("PORT "):
            self.stop()
            raise RuntimeError("%s did not start: %s" % (kind, netlab.read_text(self.err.name)))
        self.port = int(line.split()[1])
        self.host = "127.0.0.1"
        # The server's own view of its network namespace.
        self.sockstat = "/proc/%d/net/sockstat" % self.proc.pid

    def url(self, path):
        return "ftp://%s:%d/%s" % (self.host, self.port, path)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.terminate()
                self.proc.wait(timeout=10)
        self.err.close()


class Capture:
    """tcpdump on the loopback interface (or a namespace's interface: `prefix` runs it there), the
    server's control port only."""

    def __init__(self, port, path, interface="lo", prefix=()):
        self.port = port
        self.path = path
        # SYN/FIN/RST and segments that carry bytes: bare acknowledgements tell nothing.
        expression = ("tcp port %d and (tcp[tcpflags] & (tcp-syn|tcp-fin|tcp-rst) != 0 or "
                      "(ip[2:2] - ((ip[0]&0xf)<<2) - ((tcp[12]&0xf0)>>2)) != 0)" % port)
        self.proc = _track(subprocess.Popen(
            list(prefix) + ["tcpdump", "-i", interface, "-n", "-s", "2048", "-B", "65536", "-Z", "root",
             "--immediate-mode", "--time-stamp-precision=micro", "-w", path, expression],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE))
        line = read_line(self.proc.stderr, 10)
        if line is None or "listening on" not in line:
            self.proc.kill()
            raise RuntimeError("tcpdump did not start: %s" % line)

    def stop(self):
        """Ends the capture; returns the number of packets the kernel dropped."""
        # Packets of the last run may still be on their way through the capture buffer.
        time.sleep(0.3)
        self.proc.send_signal(signal.SIGINT)
        try:
            _, err = self.proc.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            _, err = self.proc.communicate()
        match = re.search(rb"(\d+) packets? dropped by kernel", err or b"")
        return int(match.group(1)) if match else 0


def time_wait_sockets(sockstat="/proc/net/sockstat"):
    """TCP sockets in TIME_WAIT in a network namespace (by default the bench's): every data
    connection leaves one for a minute, and a crowded port range makes binding a passive port
    slow (see bench/README.md)."""
    try:
        with open(sockstat) as f:
            for line in f:
                if line.startswith("TCP:"):
                    fields = line.split()
                    return int(fields[fields.index("tw") + 1])
    except (OSError, ValueError, IndexError):
        pass
    return -1


def timed(cmd, env, seconds=RUN_TIMEOUT, prefix=(), usage=None):
    """Runs cmd under /usr/bin/time -v: (wall seconds, peak RSS in KiB, exit status, start, end),
    start and end on the capture's clock (wall time). `prefix` runs it in another namespace. A
    dict as `usage` gets the CPU seconds the command used, "user" and "sys"."""
    fd, rusage = tempfile.mkstemp(prefix="time-", dir=WORK)
    os.close(fd)
    wall_start = time.time()
    start = time.perf_counter()
    proc = _track(subprocess.Popen(list(prefix) + ["/usr/bin/time", "-v", "-o", rusage] + cmd, env=env,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE))
    try:
        _, err = proc.communicate(timeout=seconds)
        status = proc.returncode
    except subprocess.TimeoutExpired:
        proc.kill()
        _, err = proc.communicate()
        status = "timeout after %d s" % seconds
    elapsed = time.perf_counter() - start
    wall_end = time.time()
    _started.remove(proc)
    text = netlab.read_text(rusage)
    os.remove(rusage)
    match = re.search(r"Maximum resident set size \(kbytes\): (\d+)", text)
    rss = int(match.group(1)) if match else 0
    if usage is not None:
        for key, label in (("user", "User time"), ("sys", "System time")):
            match = re.search(label + r" \(seconds\): ([0-9.]+)", text)
            usage[key] = float(match.group(1)) if match else float("nan")
    match = re.search(r"Exit status: (\d+)", text)
    if match and status == 0:
        status = int(match.group(1))
    return elapsed, rss, status, wall_start, wall_end, (err or b"").decode("utf-8", "replace")


# ---------------------------------------------------------------------------------------------
# The tools. Each knows how to run itself against a remote directory into a local one, which of
# the local files are its own, and how to check its run.

# The running program's own files: the log and the one of the run before, the lock and the journal
# of its temporaries.
UPD_OWN = {"upd", "bin", "debug.log", "debug.log.1", "upd.lock", "upd.journal"}


class Tool:
    name = ""
    own_top = set()     # names at the top of the destination that belong to the tool
    own_any = set()     # names anywhere in the destination that belong to the tool

    def prepare(self, dest, url):
        os.makedirs(dest, exist_ok=True)

    def command(self, server, remote, dest):
        raise NotImplementedError

    def env(self):
        env = dict(os.environ)
        env["HOME"] = HOME
        env["LC_ALL"] = "C"
        return env

    def check(self, dest):
        """Problems the tool reports about its own run (besides its exit status)."""
        return []


class Upd(Tool):
    name = "upd"
    own_top = UPD_OWN
    build = BUILD       # the build directory whose program runs

    def prepare(self, dest, url):
        os.makedirs(os.path.join(dest, "bin"), exist_ok=True)
        shutil.copy2(os.path.join(self.build, "upd"), os.path.join(dest, "upd"))
        # No bin/bg.sys: upd runs one update at once and exits.
        with open(os.path.join(dest, "bin", "host.ini"), "w") as f:
            f.write(url + "\n")

    def command(self, server, remote, dest):
        return [os.path.join(dest, "upd")]

    def env(self):
        env = super().env()
        env["SDL_VIDEODRIVER"] = "dummy"
        return env

    def check(self, dest):
        log = netlab.read_text(os.path.join(dest, "debug.log")).splitlines()
        problems = []
        if "downloadThread: done" not in log:
            problems.append('debug.log lacks "downloadThread: done"')
        problems += [line for line in log if line.startswith("downloadThread: errors:")]
        return problems


def lftp_script(server, body):
    return ("set cmd:fail-exit yes; set net:max-retries 2; set net:timeout 20; "
            "open -p %d %s; %s" % (server.port, server.host, body))


class LftpMirror(Tool):
    def __init__(self, ignore_time, parallel=0):
        self.ignore_time = ignore_time
        self.parallel = parallel
        self.name = "lftp mirror" + (" --ignore-time" if ignore_time else "") + (
            " --parallel=%d" % parallel if parallel else "")

    def command(self, server, remote, dest):
        options = ("--ignore-time " if self.ignore_time else "") + (
            "--parallel=%d " % self.parallel if self.parallel else "")
        return ["lftp", "-c", lftp_script(server, 'mirror %s"/%s" "%s"' % (options, remote, dest))]


class WgetMirror(Tool):
    name = "wget -m"
    own_any = {".listing"}

    def command(self, server, remote, dest):
        depth = remote.strip("/").count("/") + 1
        return ["wget", "-m", "-nH", "--cut-dirs=%d" % depth, "-q", "--tries=2", "--timeout=20",
                "-P", dest, server.url(remote)]


class CurlGet(Tool):
    name = "curl -o"

    def command(self, server, remote, dest):
        return ["curl", "-s", "-S", "-o", os.path.join(dest, "huge.bin"), server.url(remote + "huge.bin")]


class LftpGet(Tool):
    name = "lftp get"

    def command(self, server, remote, dest):
        return ["lftp", "-c", lftp_script(server, 'get "/%shuge.bin" -o "%s/huge.bin"' % (remote, dest))]


class LftpTar(Tool):
    name = "lftp mirror + tar"

    def command(self, server, remote, dest):
        script = (
            'set -e\n'
            'lftp -c "$1"\n'
            'cd "$2"\n'
            "find . -name '*tgz' -type f -print0 | while IFS= read -r -d '' f; do\n"
            '  (cd "${f%/*}" && tar xzmf "${f##*/}" ' + UNPACK + ')\n'
            'done\n')
        mirror = lftp_script(server, 'mirror "/%s" "%s"' % (remote, dest))
        return ["bash", "-c", script, "bash", mirror, dest]


UPD = Upd()
LFTP_IT = LftpMirror(ignore_time=True)
LFTP = LftpMirror(ignore_time=False)
LFTP_P4 = LftpMirror(ignore_time=False, parallel=4)
WGET = WgetMirror()
CURL = CurlGet()
LFTP_GET = LftpGet()
LFTP_TAR = LftpTar()


# ---------------------------------------------------------------------------------------------
# Comparing a destination with what it must hold.

def listing(top, own_top=(), own_any=()):
    """{relative path: size or None for a directory}, without the tool's own files."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(top):
        rel_dir = os.path.relpath(dirpath, top)
        at_top = rel_dir == "."
        keep = []
        for d in dirnames:
            if (at_top and d in own_top) or d in own_any:
                continue
            keep.append(d)
            out[os.path.normpath(os.path.join(rel_dir, d))] = None
        dirnames[:] = keep
        for name in filenames:
            if (at_top and name in own_top) or name in own_any:
                continue
            path = os.path.join(dirpath, name)
            out[os.path.normpath(os.path.join(rel_dir, name))] = os.lstat(path).st_size
    return out


def compare_trees(expected, dest, tool, contents):
    want = listing(expected)
    have = listing(dest, tool.own_top, tool.own_any)
    problems = []
    missing = sorted(set(want) - set(have))
    extra = sorted(set(have) - set(want))
    if missing:
        problems.append("%d missing (%s)" % (len(missing), missing[0]))
    if extra:
        problems.append("%d unexpected (%s)" % (len(extra), extra[0]))
    wrong = [p for p in want if p in have and want[p] != have[p]]
    if wrong:
        problems.append("%d of the wrong size (%s)" % (len(wrong), wrong[0]))
    elif contents and not missing:
        for p, size in want.items():
            if size is None:
                continue
            if not _same_bytes(os.path.join(expected, p), os.path.join(dest, p)):
                problems.append("content differs: %s" % p)
                break
    return problems


def _same_bytes(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


# ---------------------------------------------------------------------------------------------
# Scenarios.

class Scenario:
    def __init__(self, key, title, remote, tools, reference, expected, state,
                 big_transfers=False, archives=False, reps=5, group="main", rtt=0):
        self.key = key
        self.title = title
        self.remote = remote          # directory below the server root, ending in "/"
        self.tools = tools
        self.reference = reference    # {tool name: ratio target} for the targets table
        self.expected = expected      # tree name in trees.generate()
        self.state = state            # "empty", "keep:<scenario>", "copy:<scenario>", "remote"
        self.big_transfers = big_transfers
        self.archives = archives
        self.reps = reps
        self.group = group            # "main", "scaling" (both on loopback) or "latency"
        self.rtt = rtt                # ms, the emulated link's round trip (latency group)


LAT_TOOLS = [UPD, LFTP, LFTP_P4, WGET]


def scenarios(reps, huge_reps, lat_reps):
    s = [
        Scenario("cold", "cold mirror, 2,000 files in 201 directories", "big/",
                 [UPD, LFTP, WGET], {LFTP.name: 0.9, WGET.name: 1.0}, "big", "empty", reps=reps),
        Scenario("noop", "no-op, same tree, nothing changed", "big/",
                 [UPD, LFTP_IT, LFTP, WGET], {LFTP_IT.name: 1.0}, "big", "keep:cold", reps=reps),
        Scenario("changed", "10 changed files in the same tree", "big10/",
                 [UPD, LFTP_IT, LFTP, WGET], {}, "big10", "copy:cold", reps=reps),
        Scenario("huge", "one 256 MiB file", "huge/",
                 [UPD, CURL, LFTP_GET], {CURL.name: 1.3}, "huge", "empty", big_transfers=True,
                 reps=huge_reps),
        Scenario("arch", "5 archives of 2 MB and 200 small files, mirrored and unpacked", "arch/",
                 [UPD, LFTP_TAR], {LFTP_TAR.name: 1.0}, "arch", "empty", archives=True, reps=reps),
    ]
    for n in trees.SCALING_DIRS:
        s.append(Scenario("dirs%d" % n, "no-op, 2,000 files in %d directories" % n, "dirs%d/" % n,
                          [UPD, LFTP_IT], {}, "dirs%d" % n, "remote", reps=reps, group="scaling"))
    for rtt in LAT_RTTS:
        cold = "lat%d-cold" % rtt
        s += [
            Scenario(cold, "%d ms: cold mirror, %d files in %d directories" % (
                rtt, trees.LAT_FILES, trees.LAT_DIRS + 1), "lat/", LAT_TOOLS, {}, "lat", "empty",
                reps=lat_reps, group="latency", rtt=rtt),
            Scenario("lat%d-noop" % rtt, "%d ms: no-op, same tree, nothing changed" % rtt, "lat/",
                     LAT_TOOLS, {}, "lat", "keep:" + cold, reps=lat_reps, group="latency", rtt=rtt),
            Scenario("lat%d-20mb" % rtt, "%d ms: one 20 MB file" % rtt, "mid/", LAT_TOOLS, {}, "mid",
                     "empty", big_transfers=True, reps=lat_reps, group="latency", rtt=rtt),
        ]
    return s


def select_scenarios(all_scenarios, only):
    """The scenarios named in `only` (keys, or "lat20", "lat60", "lat" for a link's or every link's
    three), with those whose result they start from."""
    wanted = set()
    for word in filter(None, only.split(",")):
        hits = [sc.key for sc in all_scenarios
                if sc.key == word or (sc.group == "latency" and word in ("lat", "lat%d" % sc.rtt))]
        if not hits:
            sys.exit("bench: no scenario %r (keys: %s, lat, %s)" % (
                word, ", ".join(sc.key for sc in all_scenarios),
                ", ".join("lat%d" % r for r in LAT_RTTS)))
        wanted.update(hits)
    if not wanted:
        return all_scenarios
    for sc in all_scenarios:
        if sc.key in wanted and ":" in sc.state:
            wanted.add(sc.state.split(":", 1)[1])
    return [sc for sc in all_scenarios if sc.key in wanted]


class Run:
    def __init__(self, server, scenario, tool, rep):
        self.server, self.scenario, self.tool, self.rep = server, scenario, tool, rep
        self.seconds = 0.0
        self.rss_kb = 0
        self.problems = []
        self.start = self.end = 0.0
        self.sessions = []
        self.slow = []
        self.excused = []
        self.time_wait = -1


def slug(tool):
    return re.sub(r"[^a-z0-9]+", "-", tool.name.lower()).strip("-")


def dest_dir(server_kind, scenario_key, tool):
    return os.path.join(RUNS, server_kind, scenario_key, slug(tool))


def copy_tree(src, dst):
    if os.path.exists(dst):
        shutil.rmtree(dst)
    shutil.copytree(src, dst, symlinks=True)


# A tool that compares sizes only starts from the tree another tool mirrored: lftp's.
STARTS_FROM = {LFTP_IT.name: LFTP}


def prepare_state(server, scenario, tool, tree_paths):
    dest = dest_dir(server.kind, scenario.key, tool)
    url = server.url(scenario.remote)
    kind, _, source = scenario.state.partition(":")
    origin = STARTS_FROM.get(tool.name, tool)
    if kind == "empty":
        if os.path.exists(dest):
            shutil.rmtree(dest)
    elif kind == "keep":
        if origin is tool:
            dest = dest_dir(server.kind, source, tool)
        elif not os.path.isdir(dest):
            copy_tree(dest_dir(server.kind, source, origin), dest)
    elif kind == "copy":
        copy_tree(dest_dir(server.kind, source, origin), dest)
    elif kind == "remote":
        if not os.path.isdir(dest):
            copy_tree(tree_paths[scenario.expected], dest)
    tool.prepare(dest, url)
    return dest


def local_work(command):
    """The archive unpacking upd does after fetching an archive, before its next command."""
    if command.upper().startswith("RETR ") and command.endswith("tgz"):
        return "tar unpacks " + command[5:]
    return None


def warm(tree):
    """Reads every file of a tree once, so that no tool pays for the first read from disk."""
    for dirpath, _, filenames in os.walk(tree):
        for name in filenames:
            with open(os.path.join(dirpath, name), "rb") as f:
                while f.read(1 << 22):
                    pass


def count_lines(path):
    try:
        with open(path, "rb") as f:
            return sum(1 for _ in f)
    except OSError:
        return 0


def measure(server, scenario, tool, rep, tree_paths, prefix=(), seconds=RUN_TIMEOUT):
    """One run of one tool, checked; `prefix` runs the tool in the client's namespace."""
    run = Run(server.kind, scenario, tool, rep)
    dest = prepare_state(server, scenario, tool, tree_paths)
    cmd = tool.command(server, scenario.remote, dest)
    run.time_wait = time_wait_sockets(server.sockstat)
    (run.seconds, run.rss_kb, status, run.start, run.end, err) = timed(cmd, tool.env(), seconds, prefix)
    if status != 0:
        run.problems.append("exit status %s %s" % (status, err.strip()[:200]))
    run.problems += tool.check(dest)
    run.problems += compare_trees(tree_paths[scenario.expected], dest, tool, contents=(rep == 0))
    if run.problems:
        say("    %s %s run %d: %s" % (scenario.key, tool.name, rep + 1, "; ".join(run.problems)))
    return run


def run_scenario(server, scenario, tree_paths, deadline):
    pcap = os.path.join(LOGS, "%s-%s.pcap" % (server.kind, scenario.key))
    warm(os.path.join(SERVER_ROOT, scenario.remote))
    logged_before = count_lines(server.log)
    cap = Capture(server.port, pcap, prefix=server.prefix)
    runs = []
    try:
        for rep, tools in benchlib.repetitions(scenario.tools, scenario.reps, deadline, scenario.key):
            for tool in tools:
                runs.append(measure(server, scenario, tool, rep, tree_paths, prefix=server.prefix))
    finally:
        dropped = cap.stop()
    sessions = capture.read_sessions(pcap, server.port)
    for run in runs:
        run.sessions = [s for s in sessions if run.start - 0.005 <= s.start <= run.end + 0.005]
        run.slow, run.excused = capture.slow_gaps(
            run.sessions, allow_transfers=scenario.big_transfers,
            local_work=local_work if run.tool is UPD else None)
    if dropped:
        say("    warning: the capture lost %d packets; slow-request counts may be low" % dropped)
    # The server logged every command it got: the capture must have seen as many.
    logged = count_lines(server.log) - logged_before
    seen = sum(len(s.commands()) for s in sessions)
    if logged != seen:
        say("    warning: the server logged %d commands, the capture saw %d" % (logged, seen))
        dropped = dropped or abs(logged - seen)
    say("    " + benchlib.medians_line(runs, scenario.tools))
    return runs, dropped


# ---------------------------------------------------------------------------------------------
# Across an emulated link. The runs there wait on the link, not on the CPU, and a cold mirror at
# 60 ms takes a minute or two, so they run at once: every tool in every repetition ("lane") has
# its own link (netlab.Link) to its own vsftpd, and the pings on every link during the runs show
# the round trip they saw. Only the 20 MB file, which loads the link, runs its repetitions one
# after another (the tools of a repetition still at once, each on its own link).

class LatencySlot:
    """One tool's link, server, capture and pinger in one lane of one round trip."""

    def __init__(self, rtt, lane, tool, index):
        self.rtt, self.lane, self.tool = rtt, lane, tool
        self.link = netlab.Link(index, rtt // 2, os.path.join(WORK, "lat", "link%d" % index))
        self.server = self.capture = self.pinger = None
        self.idle = []
        self.pcap = os.path.join(LOGS, "lat%d-%d-%s.pcap" % (rtt, lane, slug(tool)))
        self.pings = self.pcap[:-5] + "-ping.txt"

    def start(self):
        self.link.start()
        self.server = netlab.Vsftpd(self.link, SERVER_ROOT)
        # Where the tool's destinations lie: bench/work/runs/lat<rtt>/<lane>/<scenario>/<tool>.
        self.server.kind = "lat%d/%d" % (self.rtt, self.lane)
        self.capture = Capture(self.server.port, self.pcap, interface="c0",
                               prefix=netlab.netns_command(self.link.client_ns))

    def start_pinging(self):
        self.idle = self.link.ping(count=20, interval=0.1)
        self.pinger = _track(self.link.start_pinger(self.pings))

    def stop(self):
        """Ends everything of the slot; returns the packets the capture lost."""
        dropped = 0
        if self.pinger is not None and self.pinger.poll() is None:
            self.pinger.send_signal(signal.SIGINT)
            try:
                self.pinger.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.pinger.kill()
        if self.capture is not None and self.capture.proc.poll() is None:
            dropped = self.capture.stop()
        if self.server is not None:
            self.server.stop()
        self.link.stop()
        return dropped

    def pings_during(self, runs):
        """(round trips in ms, pings unanswered) of the pings sent while one of `runs` ran."""
        windows = [(r.start, r.end) for r in runs]
        rtts, lost = [], 0
        for stamp, rtt in netlab.parse_stamped_pings(netlab.read_text(self.pings)):
            if any(a <= stamp <= b for a, b in windows):
                if rtt is None:
                    lost += 1
                else:
                    rtts.append(rtt)
        return rtts, lost


# Set when the bench is stopped: no lane starts another run, so that none starts in a namespace
# that is being taken down.
STOPPING = threading.Event()


def start_threads(jobs):
    threads = [threading.Thread(target=job, daemon=True) for job in jobs]
    for t in threads:
        t.start()
    return threads


def at_once(jobs):
    """Runs the callables in threads and waits for all of them."""
    for t in start_threads(jobs):
        t.join()


def run_lane(slots, lane, scenarios_here, tree_paths, runs, errors):
    """One lane of one round trip: its scenarios in order, the tools of each at once."""
    def one(slot, scenario, rep):
        if STOPPING.is_set():
            return
        runs.append(measure(slot.server, scenario, slot.tool, rep, tree_paths,
                            prefix=netlab.netns_command(slot.link.client_ns), seconds=LAT_RUN_TIMEOUT))

    try:
        for scenario in scenarios_here:
            if scenario.big_transfers:
                if lane != 0:
                    continue
                reps = range(scenario.reps)
            else:
                reps = [lane]
            for rep in reps:
                if STOPPING.is_set():
                    return
                at_once([lambda slot=slot, rep=rep: one(slot, scenario, rep) for slot in slots])
    except Exception as error:  # reported with the results; the other lanes go on
        errors.append("%d ms, lane %d: %s" % (scenarios_here[0].rtt, lane, error))


def run_latency(lat_scenarios, tree_paths, lanes):
    """Runs, link reports {rtt: {...}}, errors and lost capture packets of the latency scenarios."""
    rtts = sorted(set(sc.rtt for sc in lat_scenarios))
    slots = []
    for rtt in rtts:
        for lane in range(lanes):
            for tool in LAT_TOOLS:
                slots.append(LatencySlot(rtt, lane, tool, len(slots)))
    runs, errors, dropped, reports, lanes_running = [], [], {}, {}, []
    finished = False
    try:
        for slot in slots:
            slot.start()
        at_once([slot.start_pinging for slot in slots])
        for rtt in rtts:
            say("  %d links at %d ms up: idle round trip %s" % (
                sum(1 for s in slots if s.rtt == rtt), rtt,
                netlab.ping_summary([x for s in slots if s.rtt == rtt for x in s.idle])))
        for sc in lat_scenarios:
            warm(os.path.join(SERVER_ROOT, sc.remote))
        lanes_running += start_threads([lambda rtt=rtt, lane=lane: run_lane(
            [s for s in slots if s.rtt == rtt and s.lane == lane], lane,
            [sc for sc in lat_scenarios if sc.rtt == rtt], tree_paths, runs, errors)
            for rtt in rtts for lane in range(lanes)])
        for t in lanes_running:
            t.join()
        finished = True
        for sc in lat_scenarios:
            say("    %s: %s" % (sc.key, ", ".join("%s %.2f s" % (tool.name, median(
                [r.seconds for r in runs if r.scenario is sc and r.tool is tool])) for tool in sc.tools)))
    except Exception as error:
        errors.append(str(error))
    finally:
        if not finished:
            # Stopped early: end the runs in flight and let the lanes return before the links go.
            # (A join cut short by a signal can leave is_alive() false, so it is not asked.)
            STOPPING.set()
            for slot in slots:
                slot.link.end_clients()
            for t in lanes_running:
                t.join(timeout=20)
        for slot in slots:
            try:
                lost = slot.stop()
            except Exception as error:  # the other links must still go
                errors.append("stopping link %d: %s" % (slot.link.index, error))
                lost = 0
            if lost:
                dropped["lat%d lane %d %s" % (slot.rtt, slot.lane, slot.tool.name)] = lost
    for rtt in rtts:
        load, unanswered, idle = [], 0, []
        for slot in [s for s in slots if s.rtt == rtt]:
            mine = [r for r in runs if r.server == slot.server.kind and r.tool is slot.tool] \
                if slot.server else []
            attach_sessions(slot, mine, errors)
            got, lost = slot.pings_during(mine)
            load += got
            unanswered += lost
            idle += slot.idle
        reports[rtt] = {"delay": rtt // 2, "idle": idle, "load": load, "lost": unanswered,
                        "links": sum(1 for s in slots if s.rtt == rtt)}
    return runs, reports, errors, dropped


def attach_sessions(slot, runs, errors):
    """The control connections of each run from its link's capture; the capture must have seen
    every command vsftpd logged."""
    if slot.server is None or not os.path.exists(slot.pcap):
        return
    sessions = capture.read_sessions(slot.pcap, slot.server.port)
    for run in runs:
        run.sessions = [s for s in sessions if run.start - 0.005 <= s.start <= run.end + 0.005]
    logged = len(slot.server.commands_logged())
    seen = sum(len(s.commands()) for s in sessions)
    if logged != seen:
        errors.append("lat%d lane %d %s: vsftpd logged %d commands, the capture saw %d" % (
            slot.rtt, slot.lane, slot.tool.name, logged, seen))


# ---------------------------------------------------------------------------------------------
# The report.

def fmt_s(x):
    return "%.3f" % x if x == x else "-"


def commands_of(run):
    return [c for s in run.sessions for c in s.commands()]


def verb_counts(commands):
    counts = {}
    for c in commands:
        v = capture.command_verb(c)
        counts[v] = counts.get(v, 0) + 1
    return counts


def summarize(runs, scenario, tool):
    mine = [r for r in runs if r.scenario is scenario and r.tool is tool]
    if not mine:
        return None
    times = [r.seconds for r in mine]
    cmds = [len(commands_of(r)) for r in mine]
    retrs = [verb_counts(commands_of(r)).get("RETR", 0) for r in mine]
    requests = sum(sum(1 for e in s.events if e.kind == "command") for r in mine for s in r.sessions)
    return {
        "runs": mine,
        "median": median(times),
        "min": min(times),
        "max": max(times),
        "rss_mb": median([r.rss_kb for r in mine]) / 1024.0,
        "commands": median(cmds),
        "retr": median(retrs),
        "sessions": median([len(r.sessions) for r in mine]),
        "at_once": median([most_at_once(r.sessions) for r in mine]),
        "slow": sum(len(r.slow) for r in mine),
        "slow_max": max((len(r.slow) for r in mine), default=0),
        "requests": requests,
        "failed": sum(1 for r in mine if r.problems),
        "time_wait": median([r.time_wait for r in mine]),
    }


def server_tables(kind, runs, all_scenarios, lines):
    lines.append("| scenario | tool | median s | min–max s | upd ÷ tool | peak RSS MB | commands/run "
                 "| RETR/run | connections (at once) | slow gaps >100 ms (all runs) | failed runs "
                 "| TIME_WAIT at start |")
    lines.append("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for scenario in all_scenarios:
        if scenario.group != "main":
            continue
        upd = summarize(runs, scenario, UPD)
        for tool in scenario.tools:
            s = summarize(runs, scenario, tool)
            if s is None:
                continue
            ratio = "—" if tool is UPD or upd is None else "%.2f" % (upd["median"] / s["median"])
            lines.append("| %s | %s | %s | %s–%s | %s | %.1f | %d | %d | %d (%d) | %d | %d/%d | %d |" % (
                scenario.key, tool.name, fmt_s(s["median"]), fmt_s(s["min"]), fmt_s(s["max"]), ratio,
                s["rss_mb"], s["commands"], s["retr"], s["sessions"], s["at_once"], s["slow"],
                s["failed"], len(s["runs"]), s["time_wait"]))
    lines.append("")


def scaling_table(runs, all_scenarios, lines):
    if not any(sc.group == "scaling" for sc in all_scenarios):
        lines.append("Not measured in this run.")
        lines.append("")
        return
    lines.append("| directories | upd median s | lftp --ignore-time median s | upd ÷ lftp | upd commands "
                 "| lftp commands |")
    lines.append("|---:|---:|---:|---:|---:|---:|")
    points = []
    for scenario in all_scenarios:
        if scenario.group != "scaling":
            continue
        u = summarize(runs, scenario, UPD)
        l = summarize(runs, scenario, LFTP_IT)
        if u is None or l is None:
            continue
        n = int(scenario.key[4:])
        points.append((n + 1, u["median"], l["median"]))
        lines.append("| %d | %s | %s | %.2f | %d | %d |" % (
            n + 1, fmt_s(u["median"]), fmt_s(l["median"]), u["median"] / l["median"],
            u["commands"], l["commands"]))
    if len(points) >= 2:
        (n0, u0, l0), (n1, u1, l1) = points[0], points[-1]
        lines.append("")
        lines.append("Growth from %d to %d directories: upd %.2f ms per directory, lftp %.2f ms per "
                     "directory (same 2,000 files throughout)." % (
                         n0, n1, (u1 - u0) / (n1 - n0) * 1000, (l1 - l0) / (n1 - n0) * 1000))
    lines.append("")


def most_at_once(sessions):
    """The most control connections open at the same moment (first to last event of each)."""
    edges = []
    for s in sessions:
        end = s.events[-1].time if s.events else s.start
        edges += [(s.start, 1), (end, -1)]
    best = now = 0
    for _, step in sorted(edges, key=lambda e: (e[0], e[1])):
        now += step
        best = max(best, now)
    return best


def connections_used(runs):
    """"N connections, M at once" for upd's runs (medians)."""
    if not runs:
        return "?"
    total = median([len(r.sessions) for r in runs])
    at_once = median([most_at_once(r.sessions) for r in runs])
    return "%d connection%s, %d at once" % (total, "" if total == 1 else "s", at_once)


def ratio_row(lines, runs, scenario, peer, limit, label, note=""):
    """One target row: upd's median over the peer's median in the same run."""
    u = summarize(runs, scenario, UPD) if scenario else None
    p = summarize(runs, scenario, peer) if scenario else None
    if u is None or p is None:
        lines.append("| %s | not measured | ≤ %.2f | — |" % (label, limit))
        return
    r = u["median"] / p["median"]
    ok = r <= limit and not u["failed"] and not p["failed"]
    extra = "; %s" % note if note else ""
    lines.append("| %s | %.2f (%s s vs %s s; fastest runs %.2f%s) | ≤ %.2f | %s |" % (
        label, r, fmt_s(u["median"]), fmt_s(p["median"]), u["min"] / p["min"], extra, limit,
        "met" if ok else "**missed**"))


def memory_row(lines, runs, label, limit_mb):
    if not runs:
        lines.append("| %s | not measured | ≤ %d MiB | — |" % (label, limit_mb))
        return
    peak = max(r.rss_kb for r in runs) / 1024.0
    lines.append("| %s | %.1f MiB (highest of %d runs) | ≤ %d MiB | %s |" % (
        label, peak, len(runs), limit_mb, "met" if peak <= limit_mb else "**missed**"))


def loopback_targets(runs, all_scenarios, lines):
    """The targets on loopback, on one server's runs."""
    by_key = {s.key: s for s in all_scenarios}

    def used(key):
        scenario = by_key.get(key)
        return "upd: %s" % connections_used([r for r in runs if r.scenario is scenario and r.tool is UPD])

    ratio_row(lines, runs, by_key.get("cold"), LFTP, 0.6, "loopback cold, 2,000 files ÷ lftp mirror",
              used("cold"))
    ratio_row(lines, runs, by_key.get("cold"), WGET, 0.7, "loopback cold, 2,000 files ÷ wget -m")
    ratio_row(lines, runs, by_key.get("noop"), LFTP_IT, 0.6, "loopback no-op ÷ lftp mirror --ignore-time",
              used("noop"))
    ratio_row(lines, runs, by_key.get("huge"), CURL, 1.1, "loopback 256 MiB file ÷ curl -o", used("huge"))
    memory_row(lines, [r for r in runs if r.tool is UPD and r.scenario.key == "huge"],
               "256 MiB file: upd peak memory", 32)
    upd_runs = [r for r in runs if r.tool is UPD and r.scenario.group != "latency"]
    if upd_runs:
        slow = sum(len(r.slow) for r in upd_runs)
        requests = sum(len(commands_of(r)) for r in upd_runs)
        lines.append("| no request over 100 ms (every upd run on loopback) | %d slow gaps in %d runs, "
                     "%d commands | 0 | %s |" % (slow, len(upd_runs), requests,
                                                 "met" if slow == 0 else "**missed**"))
    else:
        lines.append("| no request over 100 ms (every upd run on loopback) | not measured | 0 | — |")


def stop_rows(lines):
    for case, label in (("stalled-transfer", "during a stalled transfer"), ("tar-wait", "during the wait for tar")):
        found = stop_latency().get(case)
        if found is None:
            lines.append("| stop %s | not measured | ≤ 100 ms | — |" % label)
        else:
            count, middle, worst = found
            lines.append("| stop %s | median %.1f ms, at most %.1f ms (%d stops) | ≤ 100 ms | %s |"
                         % (label, middle, worst, count, "met" if worst <= 100 else "**missed**"))


def latency_targets(runs, all_scenarios, lines):
    by_key = {s.key: s for s in all_scenarios}
    for rtt in sorted(LAT_RTTS, reverse=True):
        cold, noop = by_key.get("lat%d-cold" % rtt), by_key.get("lat%d-noop" % rtt)
        used = {sc: connections_used([r for r in runs if r.scenario is sc and r.tool is UPD])
                for sc in (cold, noop) if sc}
        ratio_row(lines, runs, cold, WGET, 1.0, "%d ms cold ÷ wget -m" % rtt, "upd: %s" % used.get(cold))
        ratio_row(lines, runs, cold, WGET, 0.35, "%d ms cold ÷ wget -m (several connections)" % rtt)
        ratio_row(lines, runs, cold, LFTP_P4, 1.0, "%d ms cold ÷ lftp mirror --parallel=4" % rtt)
        ratio_row(lines, runs, noop, WGET, 0.7, "%d ms no-op ÷ wget -m" % rtt, "upd: %s" % used.get(noop))
        ratio_row(lines, runs, noop, LFTP_P4, 0.6, "%d ms no-op ÷ lftp mirror --parallel=4" % rtt)


def targets_table(runs, all_scenarios, lines):
    """Every target, judged on vsftpd: on loopback and across the emulated links."""
    lines.append("| target | measured | limit | result |")
    lines.append("|---|---:|---:|---|")
    loopback_targets([r for r in runs if r.server == "vsftpd"], all_scenarios, lines)
    cold = [r for r in runs if r.tool is UPD and (
        (r.scenario.key == "cold" and r.server == "vsftpd") or r.scenario.key.endswith("-cold"))]
    memory_row(lines, cold, "cold run: upd peak memory (loopback and emulated links)", 40)
    stop_rows(lines)
    latency_targets(runs, all_scenarios, lines)
    lines.append("")


def stop_latency():
    """What bench/run's stop probe (bench/stop_latency.cpp) measured: case -> (runs, median, max)."""
    found = {}
    try:
        with open(os.path.join(WORK, "stop-latency.txt")) as f:
            for line in f:
                words = line.split()
                fields = dict(w.split("=", 1) for w in words[1:] if "=" in w)
                if words and "median_ms" in fields:
                    found[words[0]] = (int(fields["runs"]), float(fields["median_ms"]), float(fields["max_ms"]))
    except OSError:
        pass
    return found


def command_mix(runs, all_scenarios, lines):
    lines.append("| scenario | tool | commands in one run (the last), by verb | data connections "
                 "| median wall ms per command |")
    lines.append("|---|---|---|---:|---:|")
    for scenario in all_scenarios:
        for tool in scenario.tools:
            mine = [r for r in runs if r.scenario is scenario and r.tool is tool]
            if not mine:
                continue
            counts = verb_counts(commands_of(mine[-1]))
            text = ", ".join("%s %d" % (v, n) for v, n in sorted(counts.items(), key=lambda x: -x[1]))
            per = median([r.seconds * 1000 / max(1, len(commands_of(r))) for r in mine])
            lines.append("| %s | %s | %s | %d | %.2f |" % (
                scenario.key, tool.name, text or "none", counts.get("EPSV", 0) + counts.get("PASV", 0), per))
    lines.append("")


def time_split(run):
    """Seconds of one run by what the control connection was waiting for (see capture.py)."""
    split = {"start": 0.0, "reply wait": 0.0, "transfer": 0.0, "client idle": 0.0, "end": 0.0}
    if not run.sessions:
        return None
    first = min(s.start for s in run.sessions)
    last = max((s.events[-1].time for s in run.sessions if s.events), default=first)
    split["start"] = max(0.0, first - run.start)
    split["end"] = max(0.0, run.end - last)
    for session in run.sessions:
        for gap in capture.session_gaps(session):
            kind = "reply wait" if gap.kind == "greeting" else gap.kind
            split[kind] += gap.seconds
    return split


def time_table(runs, all_scenarios, lines):
    lines.append("Medians over the runs, in seconds. start: process start to its first connection; "
                 "reply wait: commands waiting for the server's answer; transfer: a listing or file "
                 "on its data connection (1xx to final reply); client idle: a final reply to the "
                 "client's next command; end: the last reply to the process's exit (with more than "
                 "one connection the parts overlap).")
    lines.append("")
    lines.append("| scenario | tool | wall | start | reply wait | transfer | client idle | end |")
    lines.append("|---|---|---:|---:|---:|---:|---:|---:|")
    for scenario in all_scenarios:
        if scenario.group == "scaling":
            continue
        for tool in scenario.tools:
            splits = [time_split(r) for r in runs if r.scenario is scenario and r.tool is tool]
            splits = [x for x in splits if x]
            if not splits:
                continue
            wall = median([r.seconds for r in runs if r.scenario is scenario and r.tool is tool])
            cells = ["%.3f" % median([x[k] for x in splits])
                     for k in ("start", "reply wait", "transfer", "client idle", "end")]
            lines.append("| %s | %s | %.3f | %s |" % (scenario.key, tool.name, wall, " | ".join(cells)))
    lines.append("")


def slow_details(runs, lines):
    gaps = [(g, r) for r in runs for g in r.slow]
    excused = [(g, r) for r in runs if r.tool is UPD for g in r.excused]
    if not gaps:
        lines.append("No slow gaps in any run.")
    else:
        by_tool = {}
        for g, r in gaps:
            by_tool.setdefault((r.scenario.key, r.tool.name, g.kind), []).append(g.seconds)
        lines.append("| scenario | tool | kind | count | longest ms |")
        lines.append("|---|---|---|---:|---:|")
        for (key, name, kind), values in sorted(by_tool.items()):
            lines.append("| %s | %s | %s | %d | %.0f |" % (key, name, kind, len(values), max(values) * 1000))
        mine = sorted([x for x in gaps if x[1].tool is UPD], key=lambda x: -x[0].seconds)[:8]
        if mine:
            lines.append("")
            lines.append("Longest upd gaps:")
            lines.append("")
        for g, r in mine:
            lines.append("- %s run %d: %s" % (r.scenario.key, r.rep + 1, g.describe()))
    if excused:
        by_kind = {}
        for g, _ in excused:
            kind = "tar unpacking" if "tar" in g.kind else g.kind
            by_kind.setdefault(kind, []).append(g.seconds)
        lines.append("")
        lines.append("Gaps over 100 ms not counted as slow requests in upd runs: %s." % "; ".join(
            "%s %d (longest %.0f ms)" % (kind, len(v), max(v) * 1000) for kind, v in sorted(by_kind.items())))
    lines.append("")


def versions():
    def first_line(cmd):
        try:
            out = subprocess.run(cmd, capture_output=True, text=True, timeout=10)
            return (out.stdout or out.stderr).strip().splitlines()[0]
        except (OSError, IndexError, subprocess.TimeoutExpired):
            return "?"

    def package(name):
        return first_line(["dpkg-query", "-W", "-f=${Version}", name])

    return ("libcurl %s, lftp %s, wget %s, curl %s, vsftpd %s, pyftpdlib %s, tar %s, vde2 %s" % (
        package("libcurl4"), package("lftp"), package("wget"), package("curl"), package("vsftpd"),
        package("python3-pyftpdlib"), package("tar"), package("vde-wirefilter")))


def machine():
    cpu = "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    mem = "?"
    try:
        with open("/proc/meminfo") as f:
            kb = int(f.readline().split()[1])
            mem = "%.0f GiB" % (kb / 1024 / 1024)
    except (OSError, ValueError, IndexError):
        pass
    return "nproc %d, %s, kernel %s, %s memory" % (os.cpu_count(), cpu, platform.release(), mem)


def upd_revision():
    """The checked-out commit and the last one that changed the program's code (a branch that
    changes only the bench builds the same upd)."""
    def git(*args):
        return subprocess.run(["git", "-C", REPO] + list(args), capture_output=True, text=True,
                              timeout=10).stdout.strip()

    try:
        head = git("rev-parse", "--short", "HEAD")
        code = git("log", "-1", "--format=%h", "--", "src", "CMakeLists.txt")
        dirty = git("status", "--porcelain", "--", "src")
        return "%s (src/ as of %s)%s" % (head, code, " with uncommitted changes in src/" if dirty else "")
    except (OSError, subprocess.TimeoutExpired):
        return "?"


def connection_setting():
    """UPD_CONNECTIONS of the build the bench measured."""
    try:
        with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("UPD_CONNECTIONS:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return "?"


def load_average():
    try:
        return "%.1f" % os.getloadavg()[0]
    except OSError:
        return "?"


def latency_links(reports, lines):
    lines.append("| round trip | wirefilter delay, each way | links | ping, idle (20 per link, before the runs) "
                 "| ping during the runs (every 0.5 s on every link) | pings unanswered during the runs |")
    lines.append("|---:|---:|---:|---|---|---:|")
    for rtt in sorted(reports):
        r = reports[rtt]
        lines.append("| %d ms | %d ms | %d | %s | %s | %d of %d |" % (
            rtt, r["delay"], r["links"], netlab.ping_summary(r["idle"]), netlab.ping_summary(r["load"]),
            r["lost"], r["lost"] + len(r["load"])))
    lines.append("")


def latency_tables(runs, lat_scenarios, lines):
    lines.append("| scenario | tool | median s | min–max s | upd ÷ tool | peak RSS MB | commands/run "
                 "| LIST/run | RETR/run | data connections/run | control connections (at once) | failed runs |")
    lines.append("|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for scenario in lat_scenarios:
        upd = summarize(runs, scenario, UPD)
        for tool in scenario.tools:
            s = summarize(runs, scenario, tool)
            if s is None:
                continue
            counts = [verb_counts(commands_of(r)) for r in s["runs"]]
            per = lambda *verbs: median([sum(c.get(v, 0) for v in verbs) for c in counts])
            ratio = "—" if tool is UPD or upd is None else "%.2f" % (upd["median"] / s["median"])
            lines.append("| %s | %s | %s | %s–%s | %s | %.1f | %d | %d | %d | %d | %d (%d) | %d/%d |" % (
                scenario.key, tool.name, fmt_s(s["median"]), fmt_s(s["min"]), fmt_s(s["max"]), ratio,
                s["rss_mb"], s["commands"], per("LIST", "NLST", "MLSD"), s["retr"], per("EPSV", "PASV"),
                s["sessions"], s["at_once"], s["failed"],
                len(s["runs"])))
    lines.append("")


def write_results(all_runs, all_scenarios, servers, started, dropped, args, lat):
    loopback = [sc for sc in all_scenarios if sc.group != "latency"]
    linked = [sc for sc in all_scenarios if sc.group == "latency"]
    lines = ["# Bench results", ""]
    lines.append("- date: %s" % started.strftime("%Y-%m-%d %H:%M UTC"))
    lines.append("- machine: %s; load average (1 min) %s when the bench started, %s when it ended"
                 % (machine(), LOAD_AT_START[0], load_average()))
    lines.append("- upd: %s, Release build, at most %s connections (`UPD_CONNECTIONS`)" % (
        upd_revision(), connection_setting()))
    lines.append("- peers: %s" % versions())
    lines.append("- repetitions: loopback %d (256 MiB file: %d), tools one after another, each "
                 "repetition starting with the next tool; emulated links %d, every run at once on its "
                 "own link (the 20 MB file: one repetition after another, its tools at once); wall "
                 "time of the whole process; medians"
                 % (args.reps, args.huge_reps, args.lat_reps))
    lines.append("- loopback runs in a network namespace of their own for each server, so the "
                 "TIME_WAIT sockets of the rest of the machine (%d when the bench started) do not "
                 "crowd their port range; the column \"TIME_WAIT at start\" counts the bench's own "
                 "(see bench/README.md)" % TIME_WAIT_AT_START[0])
    if dropped:
        lines.append("- the capture lost packets (%s): slow-gap counts may be low" % dropped)
    for error in lat["errors"]:
        lines.append("- problem across the emulated links: %s" % error)
    lines.append("")
    lines.append("Ratios are upd's median divided by the tool's median in the same run: below 1.0 "
                 "upd is faster; a target is judged on the medians (\"fastest runs\" divides the two "
                 "minima, the runs least disturbed by the rest of the machine). See bench/README.md "
                 "for how each number is taken.")
    lines.append("")
    lines.append("## Targets (vsftpd)")
    lines.append("")
    targets_table(all_runs, all_scenarios, lines)

    for kind in servers:
        runs = [r for r in all_runs if r.server == kind]
        if not runs:
            continue
        main = "main row" if kind == "vsftpd" else "second row: the server itself is CPU-bound"
        lines.append("## %s on loopback (%s)" % (kind, main))
        lines.append("")
        if kind != "vsftpd":
            lines.append("### Targets on loopback (they apply to vsftpd; shown for comparison)")
            lines.append("")
            lines.append("| target | measured | limit | result |")
            lines.append("|---|---:|---:|---|")
            loopback_targets(runs, loopback, lines)
            lines.append("")
        lines.append("### All measurements")
        lines.append("")
        server_tables(kind, runs, loopback, lines)
        lines.append("### No-op time against the number of directories")
        lines.append("")
        scaling_table(runs, loopback, lines)
        lines.append("### Commands sent")
        lines.append("")
        command_mix(runs, loopback, lines)
        lines.append("### Where the time goes")
        lines.append("")
        time_table(runs, loopback, lines)
        lines.append("### Slow gaps (over 100 ms) on the control connection")
        lines.append("")
        slow_details(runs, lines)

    runs = [r for r in all_runs if r.scenario.group == "latency"]
    if linked:
        lines.append("## vsftpd across an emulated link")
        lines.append("")
        lines.append("Network namespaces joined through vde2, `wirefilter -d` delaying both directions "
                     "(see bench/README.md). The runs take place at the same time, each against its "
                     "own vsftpd over its own link; the pings below ran on every link throughout, so "
                     "they show the round trip the tools saw.")
        lines.append("")
        lines.append("### The links")
        lines.append("")
        latency_links(lat["reports"], lines)
        lines.append("### All measurements")
        lines.append("")
        latency_tables(runs, linked, lines)
        lines.append("### Commands sent")
        lines.append("")
        command_mix(runs, linked, lines)
        lines.append("### Where the time goes")
        lines.append("")
        time_table(runs, linked, lines)
    return benchlib.write_head(lines)


def start_server(kind, prefix, attempts=5):
    """A server; a crowded port range can make its first bind fail."""
    for attempt in range(attempts):
        try:
            return Server(kind, prefix)
        except RuntimeError as error:
            if attempt == attempts - 1 or "Address already in use" not in str(error):
                raise
            say("  %s could not bind a port; again in 3 s" % kind)
            time.sleep(3)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--huge-reps", type=int, default=3)
    parser.add_argument("--lat-reps", type=int, default=3,
                        help="repetitions of each scenario across the emulated links")
    parser.add_argument("--servers", default="vsftpd,pyftpdlib")
    parser.add_argument("--only", default="",
                        help="comma-separated scenario keys; lat20, lat60 or lat for the linked ones")
    parser.add_argument("--budget", type=float, default=420.0,
                        help="seconds on loopback after which the remaining repetitions are skipped")
    args = parser.parse_args()

    os.umask(0o022)
    for d in (WORK, RUNS, LOGS, HOME):
        os.makedirs(d, exist_ok=True)
    if not os.access(os.path.join(BUILD, "upd"), os.X_OK):
        sys.exit("bench: %s/upd is missing; run bench/run" % BUILD)
    started = datetime.datetime.now(datetime.timezone.utc)
    TIME_WAIT_AT_START[0] = time_wait_sockets()
    LOAD_AT_START[0] = load_average()
    begin = time.monotonic()
    tree_paths = trees.generate(SERVER_ROOT, EXPECTED_ROOT, say=say)
    netlab.remove_stale(say)

    all_scenarios = select_scenarios(scenarios(args.reps, args.huge_reps, args.lat_reps), args.only)
    loopback = [sc for sc in all_scenarios if sc.group != "latency"]
    linked = [sc for sc in all_scenarios if sc.group == "latency"]
    servers = [k for k in args.servers.split(",") if k] if loopback else []
    all_runs, dropped, spaces = [], {}, []
    lat = {"reports": {}, "errors": []}
    try:
        if linked:
            for rtt in sorted(set(sc.rtt for sc in linked)):
                if os.path.isdir(os.path.join(RUNS, "lat%d" % rtt)):
                    shutil.rmtree(os.path.join(RUNS, "lat%d" % rtt))
            say("emulated links (%s ms), every tool and repetition on its own link, at %.0f s:" % (
                ", ".join(str(r) for r in sorted(set(sc.rtt for sc in linked))), time.monotonic() - begin))
            runs, lat["reports"], lat["errors"], lost = run_latency(linked, tree_paths, args.lat_reps)
            all_runs += runs
            dropped.update(lost)
            for error in lat["errors"]:
                say("  problem: %s" % error)
        deadline = time.monotonic() + args.budget
        for kind in servers:
            if os.path.isdir(os.path.join(RUNS, kind)):
                shutil.rmtree(os.path.join(RUNS, kind))
            # A namespace of its own: other processes' TIME_WAIT sockets, and those of the
            # previous server's runs, do not crowd its port range.
            space = netlab.Namespace("%dl" % len(spaces))
            spaces.append(space)
            say("%s (loopback of namespace %s):" % (kind, space.name))
            server = start_server(kind, space.prefix())
            try:
                for scenario in loopback:
                    say("  %s (%d x %d runs) at %.0f s" % (scenario.title, scenario.reps,
                                                          len(scenario.tools), time.monotonic() - begin))
                    runs, lost = run_scenario(server, scenario, tree_paths, deadline)
                    all_runs += runs
                    if lost:
                        dropped["%s %s" % (kind, scenario.key)] = lost
            finally:
                server.stop()
    finally:
        end_all()
        for space in spaces:
            space.remove()
    text = write_results(all_runs, all_scenarios, servers, started,
                         ", ".join("%s: %d" % kv for kv in dropped.items()), args, lat)
    say("")
    say(text)
    say("written to %s (%.0f s)" % (RESULTS, time.monotonic() - begin))
    failed = sum(1 for r in all_runs if r.problems)
    return 1 if failed or lat["errors"] else 0


def _terminated(signum, frame):
    # A SIGTERM or SIGHUP unwinds like Ctrl-C, through every cleanup on the way.
    raise KeyboardInterrupt


def run_script(main):
    """Runs a bench script's `main` and exits with its status; a SIGTERM, SIGHUP or Ctrl-C ends
    every process the bench started before the script exits."""
    signal.signal(signal.SIGTERM, _terminated)
    signal.signal(signal.SIGHUP, _terminated)
    try:
        sys.exit(main())
    except KeyboardInterrupt:
        end_all()
        sys.exit(130)


if __name__ == "__main__":
    run_script(main)
