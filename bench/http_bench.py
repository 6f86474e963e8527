#!/usr/bin/python3
"""upd over HTTPS from the real nginx (TLS, HTTP/2), cold and no-op, beside curl --parallel and
wget -r on the same tree from the same nginx, and beside upd over FTP from vsftpd on the same
tree:

    loopback   the bench's 2,000 files of 1–64 KB in 201 directories, on loopback of a namespace
    lat20      the bench's 300 files of 1–16 KB in 31 directories, across an emulated 20 ms link
    lat20big   the 2,000 files of loopback, across the same link (only when named in --only)

    bench/run http [--reps N] [--only loopback,lat20,lat20big] [--tools NAME,...]
                   [--base REV] [--gzip-static]
                   (as root: installs the peers, then runs this script)

Builds upd in Release with the test key of tests/fixtures/minisign (bench/work/build-testkey),
publishes the tree with a manifest signed by that key, and serves it from nginx
(tests/http/serve_nginx.py, with directory listings for wget) and vsftpd. The test CA signs the
servers' certificates: curl and wget are told to trust it, upd (which has no such option) runs in
a mount namespace of its own where the system's CA directory and bundle have the test CA added. Every run's
result is checked (names and sizes, bytes on each tool's first run). Writes its section of
bench/RESULTS.md (the rest of the file stays as it is) and prints it. Not part of the tests.

--base REV adds upd built from REV as a tool of its own ("upd https, <sha>"), for a before and
after in the same run; --tools keeps only the tools whose names start with one of NAME (e.g.
"upd https,curl --parallel"); --gzip-static lays upd-manifest.txt.gz (gzip -9) beside the manifest
and serves it with nginx's gzip_static to a client that accepts gzip, curl asking with
--compressed as upd asks with Accept-Encoding. With any of the three the section written is a
section of its own ("HTTPS cold across 20 ms, the manifest compressed"), leaving the main one as it is.
"""

import argparse
import datetime
import os
import shutil
import subprocess
import sys
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True

import bench  # noqa: E402
import benchlib  # noqa: E402
import manifest_overhead  # noqa: E402
import netlab  # noqa: E402
import trees  # noqa: E402
from benchlib import middle_value, say  # noqa: E402

WORK = bench.WORK
TREES = os.path.join(WORK, "trees")
ROOT = os.path.join(WORK, "http-root")
RUNS = os.path.join(WORK, "http-runs")
LOGS = os.path.join(WORK, "http-logs")
CERTS = os.path.join(WORK, "http-certs")
BUILD = os.path.join(WORK, "build-testkey")
KEYS = os.path.join(REPO, "tests", "fixtures", "minisign")
HEADING = "## HTTPS beside FTP, curl and wget (bench/http_bench.py)"
RTT = 20
MANIFEST = "upd-manifest.txt"
HTTPS_PORT = 443
SYSTEM_DIRECTORY = "/etc/ssl/certs"
SYSTEM_BUNDLE = os.path.join(SYSTEM_DIRECTORY, "ca-certificates.crt")
OWN = bench.UPD_OWN | {"upd-index.txt", "upd-version.txt", "upd-manifest.txt", "upd-manifest.txt.minisig",
                       "upd-manifest-validator.txt", "upd-previous"}


def with_test_ca(command):
    """`command` in a mount namespace of its own, where the system's CA directory has the test CA
    added as the system adds one (make_certs): upd trusts only the system's CAs, and finds them
    in that directory by their hash names, or in its bundle."""
    script = 'mount --bind "$0" %s && exec "$@"' % SYSTEM_DIRECTORY
    return ["unshare", "-m", "sh", "-c", script, os.path.join(CERTS, "system-certs")] + list(command)


class Scenario:
    def __init__(self, key, title, tree, linked):
        self.key, self.title, self.tree, self.linked = key, title, tree, linked

    def expected(self):
        return os.path.join(TREES, self.tree)


SCENARIOS = [
    Scenario("loopback", "loopback: 2,000 files in 201 directories", "big", False),
    Scenario("lat20", "%d ms link: 300 files in 31 directories" % RTT, "lat", True),
    Scenario("lat20big", "%d ms link: 2,000 files in 201 directories" % RTT, "big", True),
]
# Named in --only or not at all: across the link, wget and FTP take minutes on this tree.
ON_REQUEST = {"lat20big"}
# Set by --gzip-static.
GZIP_STATIC = [False]
HEADING_COMPRESSED = "## HTTPS cold across 20 ms, the manifest compressed (bench/http_bench.py)"


class Tool:
    """One way of mirroring the tree; `noop` says whether it has a run with nothing to do."""
    name = ""
    noop = True
    http = True
    own_top = set(OWN)
    own_any = set()

    def prepare(self, dest, base):
        os.makedirs(dest, exist_ok=True)

    def env(self):
        env = dict(os.environ)
        env["HOME"] = bench.HOME
        env["LC_ALL"] = "C"
        for name in ("https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"):
            env.pop(name, None)
        return env

    def check(self, dest):
        return []


class Upd(Tool):
    def __init__(self, name, http, build=BUILD):
        self.name, self.http, self.build = name, http, build

    def prepare(self, dest, base):
        os.makedirs(os.path.join(dest, "bin"), exist_ok=True)
        shutil.copy2(os.path.join(self.build, "upd"), os.path.join(dest, "upd"))
        with open(os.path.join(dest, "bin", "host.ini"), "w") as f:
            f.write(base + "\n")

    def command(self, dest, base):
        return with_test_ca([os.path.join(dest, "upd")])

    def env(self):
        env = super().env()
        env["SDL_VIDEODRIVER"] = "dummy"
        return env

    def check(self, dest):
        log = netlab.read_text(os.path.join(dest, "debug.log")).splitlines()
        problems = [] if "downloadThread: done" in log else ['debug.log lacks "downloadThread: done"']
        return problems + [line for line in log if line.startswith("downloadThread: errors:")]


class CurlParallel(Tool):
    """curl -Z: every file of the manifest, as many at once as curl likes (HTTP/2 streams).

    As upd's peer (`like`), it fetches what upd fetches, the manifest and its signature as well,
    and runs as upd runs: in a mount namespace of its own whose system CA bundle has the test CA
    added, so that both trust the same CAs and pay for the same process around them. It still
    asks for everything at once, where upd must read the manifest before it knows the files: that
    round trip is upd's own. Without `like`, the files alone with the test CA alone (--cacert), as
    this bench first compared."""
    noop = False

    def __init__(self, like):
        self.like = like
        self.name = "curl --parallel" if like else "curl --parallel, files only"
        self.files = []

    def command(self, dest, base):
        config = os.path.join(dest + ".curlrc")
        names = ([MANIFEST, MANIFEST + ".minisig"] if self.like else []) + self.files
        with open(config, "w") as f:
            for path in names:
                f.write('url = "%s%s"\noutput = "%s"\n' % (base, urllib.parse.quote(path), os.path.join(dest, path)))
        compressed = ["--compressed"] if GZIP_STATIC[0] else []
        if not self.like:
            return ["curl", "-s", "-S", "-Z", "--create-dirs", "--cacert", os.path.join(CERTS, "ca.pem"), "-K",
                    config] + compressed
        return with_test_ca(["curl", "-s", "-S", "-Z", "--create-dirs", "-K", config] + compressed)


class WgetRecursive(Tool):
    """wget -r -N: crawls nginx's directory listings, one connection, and with -N asks for each file
    again only when its date or size changed."""
    name = "wget -r -N"

    def command(self, dest, base):
        cut = len([p for p in urllib.parse.urlsplit(base).path.split("/") if p])
        return ["wget", "-r", "-N", "-np", "-nH", "--cut-dirs=%d" % cut, "-q", "-R", "index.html*",
                "--ca-certificate=" + os.path.join(CERTS, "ca.pem"), "-P", dest, base]


UPD_HTTPS = Upd("upd https", True)
UPD_FTP = Upd("upd ftp (vsftpd)", False)
CURL = CurlParallel(like=True)
CURL_FILES = CurlParallel(like=False)
WGET = WgetRecursive()
TOOLS = [UPD_HTTPS, CURL, CURL_FILES, WGET, UPD_FTP]


class Run:
    def __init__(self, scenario, tool, kind, rep):
        self.scenario, self.tool, self.kind, self.rep = scenario, tool, kind, rep
        self.seconds = 0.0
        self.rss_kb = 0
        self.requests = []
        self.problems = []


# ---------------------------------------------------------------------------------------------
# What is served, and how it is trusted.

def openssl(*args):
    subprocess.run(["openssl"] + list(args), cwd=CERTS, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)


def make_system_directory():
    """CERTS/system-certs: a copy of the system's CA directory with the test CA added as
    update-ca-certificates adds one: its file, a link under its hash name, and its certificate
    at the end of the bundle."""
    directory = os.path.join(CERTS, "system-certs")
    if os.path.exists(directory):
        shutil.rmtree(directory)
    shutil.copytree(SYSTEM_DIRECTORY, directory, symlinks=True)
    ca = os.path.join(CERTS, "ca.pem")
    shutil.copy(ca, os.path.join(directory, "upd-bench-test-ca.pem"))
    subject = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", ca], check=True, capture_output=True,
                             text=True).stdout.strip()
    os.symlink("upd-bench-test-ca.pem", os.path.join(directory, subject + ".0"))
    bundle = os.path.join(directory, os.path.basename(SYSTEM_BUNDLE))
    os.remove(bundle)
    shutil.copy(os.path.join(CERTS, "bundle.crt"), bundle)


def make_certs(addresses):
    """The test CA (tests/ftp/make_test_certs.py), a certificate for each address of `addresses`,
    the system's bundle with the CA added, and the system's CA directory with it added
    (make_system_directory)."""
    subprocess.run(["/usr/bin/python3", os.path.join(REPO, "tests", "ftp", "make_test_certs.py"), "--out", CERTS],
                   check=True)
    for address in addresses:
        name = "host-" + address
        with open(os.path.join(CERTS, name + ".ext"), "w") as f:
            f.write("subjectAltName=IP:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n" % address)
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                name + ".key", "-out", name + ".csr", "-subj", "/CN=" + address)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                "-out", name + ".pem", "-days", "2", "-extfile", name + ".ext")
    with open(os.path.join(CERTS, "bundle.crt"), "w") as out:
        for path in (SYSTEM_BUNDLE, os.path.join(CERTS, "ca.pem")):
            with open(path) as f:
                out.write(f.read().rstrip("\n") + "\n")
    make_system_directory()


def publish(scenario):
    """ROOT/<tree>: the tree (hard links) with a manifest signed by the test key."""
    dest = os.path.join(ROOT, scenario.tree)
    if os.path.exists(dest):
        shutil.rmtree(dest)
    subprocess.run(["cp", "-al", scenario.expected(), dest], check=True)
    subprocess.run([os.path.join(BUILD, "upd-manifest"), "--version", "1", dest], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["minisign", "-S", "-s", os.path.join(KEYS, "test.key"), "-m",
                    os.path.join(dest, "upd-manifest.txt")], check=True, stdout=subprocess.DEVNULL)
    if GZIP_STATIC[0]:
        subprocess.run(["gzip", "-9", "-n", "-k", "-f", os.path.join(dest, "upd-manifest.txt")], check=True)
        os.chmod(os.path.join(dest, "upd-manifest.txt.gz"), 0o644)
    for name in ("upd-manifest.txt", "upd-manifest.txt.minisig"):
        os.chmod(os.path.join(dest, name), 0o644)
    files = []
    for line in netlab.read_text(os.path.join(dest, "upd-manifest.txt")).splitlines():
        if line[:1].isdigit():
            files.append(line.split("  ", 1)[1])
    return files


class Nginx:
    """tests/http/serve_nginx.py serving ROOT with TLS, HTTP/2 and directory listings, on
    `address` inside the namespace that `prefix` enters."""

    def __init__(self, prefix, address, port, cert):
        self.log = os.path.join(LOGS, "nginx-%s.log" % address)
        if os.path.exists(self.log):
            os.remove(self.log)
        self.err = open(os.path.join(LOGS, "nginx-%s.err" % address), "w")
        script = os.path.join(REPO, "tests", "http", "serve_nginx.py")
        args = ["--root", ROOT, "--log", self.log, "--work", os.path.join(LOGS, "nginx-work-" + address),
                "--cert", os.path.join(CERTS, cert + ".pem"), "--key", os.path.join(CERTS, cert + ".key"),
                "--autoindex", "--listen", address] + (["--gzip-static"] if GZIP_STATIC[0] else [])
        if port:
            args += ["--port", str(port)]
        self.proc = bench._track(subprocess.Popen(list(prefix) + ["/usr/bin/python3", script] + args,
                                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err))
        line = bench.read_line(self.proc.stdout, 20)
        if not line or not line.startswith("PORT "):
            self.stop()
            raise RuntimeError("nginx did not start: %s" % netlab.read_text(self.err.name))
        self.address, self.port = address, int(line.split()[1])

    def url(self, path):
        port = "" if self.port == HTTPS_PORT else ":%d" % self.port
        return "https://%s%s/%s" % (self.address, port, path)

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


# ---------------------------------------------------------------------------------------------
# Running the tools.

def measure(scenario, tool, kind, rep, dest, base, nginx, prefix, seconds, contents):
    run = Run(scenario, tool, kind, rep)
    before = len(nginx.requests())
    elapsed, rss, status, _, _, err = bench.timed(tool.command(dest, base), tool.env(), seconds=seconds,
                                                  prefix=prefix)
    run.seconds, run.rss_kb = elapsed, rss
    run.requests = nginx.requests()[before:] if tool.http else []
    if status != 0:
        run.problems.append("exit status %s: %s" % (status, err.strip()[:200]))
    run.problems += tool.check(dest)
    run.problems += bench.compare_trees(scenario.expected(), dest, tool, contents)
    for path in (dest + ".curlrc",):
        if os.path.exists(path):
            os.remove(path)
    if run.problems:
        say("    %s %s %d: %s" % (tool.name, kind, rep, "; ".join(run.problems)))
    return run


def run_scenario(scenario, nginx, ftp_base, prefix, reps, seconds):
    runs = []
    CURL.files = CURL_FILES.files = publish(scenario)
    first = set()
    for rep, order in benchlib.repetitions(TOOLS, reps):
        for tool in order:
            base = nginx.url(scenario.tree + "/") if tool.http else ftp_base + scenario.tree + "/"
            dest = os.path.join(RUNS, scenario.key, bench.slug(tool))
            if os.path.exists(dest):
                shutil.rmtree(dest)
            tool.prepare(dest, base)
            contents = tool.name not in first
            first.add(tool.name)
            runs.append(measure(scenario, tool, "cold", rep, dest, base, nginx, prefix, seconds, contents))
            if tool.noop:
                runs.append(measure(scenario, tool, "no-op", rep, dest, base, nginx, prefix, seconds, False))
    return runs


def run_loopback(scenario, reps):
    space = netlab.Namespace("0h")
    nginx = vsftpd = None
    try:
        say("%s (namespace %s):" % (scenario.title, space.name))
        nginx = Nginx(space.prefix(), "127.0.0.1", 0, "server")
        vsftpd = bench.Server("vsftpd", space.prefix(), root=ROOT)
        return run_scenario(scenario, nginx, vsftpd.url(""), space.prefix(), reps, bench.RUN_TIMEOUT), None
    finally:
        for server in (nginx, vsftpd):
            if server is not None:
                server.stop()
        bench.end_all()
        space.remove()


def run_linked(scenario, reps):
    link = netlab.Link(0, RTT // 2, os.path.join(WORK, "http-lat", "link0"))
    nginx = None
    try:
        say("%s (namespaces %s, %s, %s):" % (scenario.title, link.server_ns, link.client_ns, link.net_ns))
        link.start()
        idle = link.ping(count=20, interval=0.1)
        say("  idle round trip %s" % netlab.ping_summary(idle))
        vsftpd = netlab.Vsftpd(link, ROOT)
        nginx = Nginx(netlab.netns_command(link.server_ns), link.server_ip, HTTPS_PORT, "host-" + link.server_ip)
        runs = run_scenario(scenario, nginx, vsftpd.url(""), netlab.netns_command(link.client_ns), reps,
                            bench.LAT_RUN_TIMEOUT)
        return runs, idle
    finally:
        if nginx is not None:
            nginx.stop()
        bench.end_all()
        link.stop()


# ---------------------------------------------------------------------------------------------
# The report.

def summary(runs, scenario, tool, kind):
    mine = [r for r in runs if r.scenario is scenario and r.tool is tool and r.kind == kind]
    good = [r for r in mine if not r.problems]
    if not mine:
        return None
    requests = [len(r.requests) for r in good]
    protocols = sorted({q[4] + (" " + q[13] if len(q) > 13 and q[13] != "-" else "")
                        for r in good for q in r.requests if len(q) > 4})
    connections = [len({q[9] for q in r.requests if len(q) > 9}) for r in good]
    return {
        "seconds": middle_value([r.seconds for r in good]),
        "best": min([r.seconds for r in good], default=float("nan")),
        "rss": middle_value([r.rss_kb for r in good]) / 1024,
        "requests": middle_value(requests) if tool.http and good else None,
        "most": max(requests, default=0),
        "bytes": middle_value([sum(int(q[3]) for q in r.requests if len(q) > 3 and q[3].isdigit()) for r in good]),
        "protocols": ", ".join(protocols),
        "connections": middle_value(connections) if tool.http and good else None,
        "good": len(good),
        "all": len(mine),
    }


def report(runs, scenarios, started, reps, links, problems, heading=HEADING, base_sha=""):
    lines = [heading, ""]
    lines.append("- date: %s UTC; machine: %s; load average (1 min) %s at the start, %s at the end" % (
        started.strftime("%Y-%m-%d %H:%M"), bench.machine(), LOAD[0], bench.load_average()))
    lines.append("- upd: %s, Release, built with the test key (`UPD_PUBLISHER_KEY`); over HTTP/2 up to 100 "
                 "transfers at once as streams of one connection, over FTP 4 connections%s" % (
                     bench.upd_revision(), "; beside it the build of %s" % base_sha if base_sha else ""))
    lines.append("- peers: nginx %s (TLS 1.2 and 1.3 offered, `listen ... ssl http2`, autoindex for wget), curl %s, "
                 "wget %s, vsftpd %s" % (package("nginx"), package("curl"), package("wget"), package("vsftpd")))
    lines.append("- %d repetition(s), the tools taking turns; each cold run into an empty directory, each no-op "
                 "right after the same tool's cold run; wall time of the whole process; medians" % reps)
    lines.append("- requests, bytes and protocols from nginx's access log of each run; `curl --parallel` is upd's "
                 "peer: it fetches what upd fetches (the manifest, its signature and every file the manifest names, "
                 "from a list, all at once) and runs as upd runs (in a mount namespace of its own, trusting the same "
                 "system CA bundle with the test CA added); `curl --parallel, files only` fetches the files alone "
                 "and trusts the test CA alone (`--cacert`), as this section first compared; curl has no no-op of "
                 "its own; wget's requests include the directory listings it crawls; nginx ends an HTTP/2 "
                 "connection after 1,000 requests (`keepalive_requests`), so 2,002 requests take several "
                 "connections")
    for key, idle in links.items():
        lines.append("- %s: idle round trip %s" % (key, netlab.ping_summary(idle)))
    lines.append("")
    for scenario in scenarios:
        lines.append("### %s" % scenario.title)
        lines.append("")
        lines.append("| tool | run | time (s) | fastest (s) | peak RSS (MiB) | requests | body bytes | protocol | "
                     "connections | good runs |")
        lines.append("|---|---|---:|---:|---:|---:|---:|---|---:|---:|")
        for tool in TOOLS:
            for kind in ("cold", "no-op"):
                s = summary(runs, scenario, tool, kind)
                if s is None:
                    continue
                http = s["requests"] is not None
                lines.append("| %s | %s | %.3f | %.3f | %.1f | %s | %s | %s | %s | %d/%d |" % (
                    tool.name, kind, s["seconds"], s["best"], s["rss"],
                    "%d" % s["requests"] if http else "—", "%d" % s["bytes"] if http else "—",
                    s["protocols"] if http else "FTP", "%d" % s["connections"] if http else "—",
                    s["good"], s["all"]))
        lines.append("")
        cold = summary(runs, scenario, UPD_HTTPS, "cold")
        noop = summary(runs, scenario, UPD_HTTPS, "no-op")
        curl = summary(runs, scenario, CURL, "cold")
        curl_files = summary(runs, scenario, CURL_FILES, "cold")
        ftp = summary(runs, scenario, UPD_FTP, "cold")
        ftp_noop = summary(runs, scenario, UPD_FTP, "no-op")
        if cold and curl and curl_files and ftp and noop and ftp_noop:
            lines.append("upd over HTTPS: cold %.2f× curl --parallel's time (%.2f× that of curl fetching the files "
                         "alone with the test CA alone) and %.2f× its own over FTP; no-op %.2f× its own over FTP, "
                         "at most %d request(s) in %d runs." % (
                             cold["seconds"] / curl["seconds"], cold["seconds"] / curl_files["seconds"],
                             cold["seconds"] / ftp["seconds"], noop["seconds"] / ftp_noop["seconds"], noop["most"],
                             noop["good"]))
            lines.append("")
    if heading != HEADING:
        for scenario in scenarios:
            mine = {t.name: summary(runs, scenario, t, "cold") for t in TOOLS}
            curl = mine.get(CURL.name)
            if not curl:
                continue
            ratios = ["%s %.2f×" % (name, m["seconds"] / curl["seconds"]) for name, m in mine.items()
                      if m and name.startswith("upd https")]
            lines.append("%s: cold ÷ curl --parallel: %s." % (scenario.title, ", ".join(ratios)))
        lines.append("")
    if problems:
        lines.append("Problems: " + "; ".join(problems))
        lines.append("")
    return lines


def package(name):
    out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", name], capture_output=True, text=True)
    return out.stdout.strip() or "?"


LOAD = ["?"]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--only", default="", help="comma-separated: loopback, lat20, lat20big")
    parser.add_argument("--tools", default="", help="comma-separated beginnings of the tools' names")
    parser.add_argument("--base", default="", help="a revision whose build runs beside this one")
    parser.add_argument("--gzip-static", action="store_true")
    args = parser.parse_args()
    GZIP_STATIC[0] = args.gzip_static
    if os.geteuid() != 0:
        sys.exit("http_bench: run as root (vsftpd, mount and network namespaces need it)")
    wanted = [w for w in args.only.split(",") if w]
    chosen = [sc for sc in SCENARIOS if sc.key in wanted or (not wanted and sc.key not in ON_REQUEST)]
    os.umask(0o022)
    for d in (WORK, RUNS, LOGS, CERTS, ROOT, bench.HOME, bench.LOGS):
        os.makedirs(d, exist_ok=True)
    os.chmod(ROOT, 0o755)
    started = datetime.datetime.now(datetime.timezone.utc)
    LOAD[0] = bench.load_average()
    netlab.remove_stale(say)
    trees.generate(TREES, os.path.join(WORK, "expected"), say=say)
    with open(os.path.join(KEYS, "test.pub")) as f:
        key = f.read().splitlines()[1]
    say("building %s" % BUILD)
    manifest_overhead.build(BUILD, key)
    base_sha = ""
    if args.base:
        import https_noop  # noqa: E402  (its base build, shared)
        base_build, base_sha = https_noop.build_base(args.base, key)
        TOOLS.insert(1, Upd("upd https, %s" % base_sha[:7], True, base_build))
    if args.tools:
        starts = [t for t in args.tools.split(",") if t]
        TOOLS[:] = [t for t in TOOLS if any(t.name.startswith(b) for b in starts)]
    make_certs([netlab.Link(0, 0, WORK).server_ip])
    runs, links, problems = [], {}, []
    try:
        for scenario in chosen:
            if scenario.linked:
                got, idle = run_linked(scenario, args.reps)
                links[scenario.key] = idle
            else:
                got, _ = run_loopback(scenario, args.reps)
            runs += got
    except Exception as error:  # reported with whatever was measured
        problems.append(str(error))
        say("problem: %s" % error)
    finally:
        bench.end_all()
    own = args.base or args.tools or args.gzip_static
    heading = HEADING_COMPRESSED if own else HEADING
    section = benchlib.write_section(report(runs, chosen, started, args.reps, links, problems, heading, base_sha))
    say("")
    say(section)
    say("written to %s" % benchlib.RESULTS)
    return 1 if problems or any(r.problems for r in runs) else 0


if __name__ == "__main__":
    bench.run_script(main)
