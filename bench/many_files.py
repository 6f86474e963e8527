#!/usr/bin/python3
"""Many small files cold over HTTPS on loopback: upd beside curl --parallel, wget2 and rclone,
each fetching the same tree from the same nginx (TLS 1.3, HTTP/2) in a namespace of its own.

    bench/many_files.py [--reps N] [--files N] [--dirs N] [--tools NAME,...]
                        (as root: namespaces and mount namespaces; `bench/run many` installs
                        the peers)

The tree is --files (100,000) files of 1-16 KiB spread over --dirs (1,000) directories three
levels deep, made once into bench/work/many/trees (again only when its shape changes) and
published with a manifest signed by the test key. Every client writes into tmpfs
(/dev/shm/upd-bench-many), so that no run waits on the disk for the dirty pages of the one
before; the clients are what is compared.

    upd              the build with the test key, as the other scripts run it (SDL's dummy driver)
    curl --parallel  one list of every URL upd fetches (the manifest, its signature, every file),
                     `-Z --parallel-max 100`, HTTP/2; it does not have to read the manifest first
    wget2 -r         crawls nginx's directory listings (--max-threads 8) over HTTP/1.1: over HTTP/2
                     it stops once nginx ends its connections after their 1,000 requests (GOAWAY),
                     with some 7,000 of the 100,000 files
    rclone copy      from nginx's listings (`--http-url`, --transfers 32 --checkers 32)

upd and curl trust the system's CAs with the test CA added (a mount namespace); wget2 and rclone
are told the test CA. The tools take turns, each repetition starting with the next; wall time,
CPU time (user + system) and peak RSS from /usr/bin/time -v; medians. Each tool's first run is
compared with the tree byte for byte, every run by its names and sizes. One more run of upd under
`strace -f -c` says which system calls its time goes to. Writes its section of bench/RESULTS.md.
"""

import argparse
import datetime
import json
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
import http_bench  # noqa: E402
import netlab  # noqa: E402
import trees  # noqa: E402
from benchlib import median, say, verdict  # noqa: E402

WORK = os.path.join(bench.WORK, "many")
TREES = os.path.join(WORK, "trees")
ROOT = os.path.join(WORK, "root")
RUNS = "/dev/shm/upd-bench-many"
KEYS = os.path.join(REPO, "tests", "fixtures", "minisign")
HEADING = "## Many small files cold over HTTPS on loopback (bench/many_files.py)"
MIN_BYTES, MAX_BYTES = 1024, 16 * 1024
SEED = 100
# A cold run of 100,000 files takes some tens of seconds; ten times that is a hang.
RUN_SECONDS = 600


def build(directory, key):
    subprocess.run(["cmake", "-S", REPO, "-B", directory, "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF",
                    "-DUPD_PUBLISHER_KEY=" + key], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", directory, "-j4", "--target", "upd", "upd-manifest"], check=True,
                   stdout=subprocess.DEVNULL)


def make_tree(files, dirs):
    """TREES/<files>: the tree, made once for its shape."""
    dest = os.path.join(TREES, "t%d" % files)
    stamp = dest + ".stamp"
    want = json.dumps([files, dirs, MIN_BYTES, MAX_BYTES, SEED])
    if netlab.read_text(stamp) == want and os.path.isdir(dest):
        return dest
    if os.path.exists(dest):
        shutil.rmtree(dest)
    say("many: writing %d files in %d directories" % (files, dirs))
    trees.make_file_tree(dest, dirs, files, MIN_BYTES, MAX_BYTES, SEED)
    with open(stamp, "w") as f:
        f.write(want)
    return dest


def publish(tree, manifest_tool):
    """ROOT/<name>: the tree (hard links) with its signed manifest; the files the manifest names."""
    dest = os.path.join(ROOT, os.path.basename(tree))
    if os.path.exists(dest):
        shutil.rmtree(dest)
    subprocess.run(["cp", "-al", tree, dest], check=True)
    subprocess.run([manifest_tool, "--version", "1", dest], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["minisign", "-S", "-s", os.path.join(KEYS, "test.key"), "-m",
                    os.path.join(dest, "upd-manifest.txt")], check=True, stdout=subprocess.DEVNULL)
    for dirpath, _, filenames in os.walk(dest):
        os.chmod(dirpath, 0o755)
        for name in filenames:
            os.chmod(os.path.join(dirpath, name), 0o644)
    files = []
    for line in netlab.read_text(os.path.join(dest, "upd-manifest.txt")).splitlines():
        if line[:1].isdigit():
            files.append(line.split("  ", 1)[1])
    return dest, files


# ---------------------------------------------------------------------------------------------
# The tools.

class Tool(http_bench.Tool):
    def __init__(self, name):
        self.name = name

    def env(self):
        env = super().env()
        env["SDL_VIDEODRIVER"] = "dummy"
        env["RCLONE_CONFIG"] = os.path.join(WORK, "rclone.conf")
        return env


class Upd(Tool):
    # The release before, kept for --restore-previous (empty after a cold run).
    own_top = set(http_bench.OWN) | {"upd-previous"}

    def __init__(self, name, build):
        super().__init__(name)
        self.build = build

    def prepare(self, dest, base):
        os.makedirs(os.path.join(dest, "bin"), exist_ok=True)
        shutil.copy2(os.path.join(self.build, "upd"), os.path.join(dest, "upd"))
        with open(os.path.join(dest, "bin", "host.ini"), "w") as f:
            f.write(base + "\n")

    def command(self, dest, base):
        return http_bench.with_test_ca([os.path.join(dest, "upd")])

    def check(self, dest):
        log = netlab.read_text(os.path.join(dest, "debug.log")).splitlines()
        problems = [] if "downloadThread: done" in log else ['debug.log lacks "downloadThread: done"']
        return problems + [line for line in log if line.startswith("downloadThread: errors:")]


class Curl(Tool):
    def __init__(self):
        super().__init__("curl --parallel")
        self.files = []

    def command(self, dest, base):
        config = dest + ".curlrc"
        with open(config, "w") as f:
            for path in ["upd-manifest.txt", "upd-manifest.txt.minisig"] + self.files:
                f.write('url = "%s%s"\noutput = "%s"\n' % (base, urllib.parse.quote(path), os.path.join(dest, path)))
        return http_bench.with_test_ca(["curl", "-s", "-S", "-Z", "--parallel-max", "100", "--create-dirs", "-K",
                                        config])


class Wget2(Tool):
    # It keeps the listings it crawled below the top, whatever --reject says.
    own_any = {"index.html"}

    def __init__(self):
        super().__init__("wget2 -r")

    def command(self, dest, base):
        cut = len([p for p in urllib.parse.urlsplit(base).path.split("/") if p])
        return ["wget2", "-r", "-np", "-nH", "--cut-dirs=%d" % cut, "-q", "--max-threads=8", "--no-http2", "--reject",
                "index.html*", "--no-robots", "--ca-certificate=" + os.path.join(http_bench.CERTS, "ca.pem"),
                "-P", dest, base]


class Rclone(Tool):
    def __init__(self):
        super().__init__("rclone copy")

    def command(self, dest, base):
        return ["rclone", "copy", "--ca-cert", os.path.join(http_bench.CERTS, "ca.pem"), "--http-url", base,
                "--transfers", "32", "--checkers", "32", ":http:", dest]


class Run:
    def __init__(self, tool, rep):
        self.tool, self.rep = tool, rep
        self.seconds = self.cpu = 0.0
        self.rss_kb = 0
        self.requests = 0
        self.problems = []


def measure(tool, rep, tree, base, nginx, prefix, contents):
    dest = os.path.join(RUNS, bench.slug(tool))
    if os.path.exists(dest):
        shutil.rmtree(dest)
    tool.prepare(dest, base)
    run = Run(tool, rep)
    before = len(nginx.requests())
    usage = {}
    elapsed, rss, status, _, _, err = bench.timed(tool.command(dest, base), tool.env(), seconds=RUN_SECONDS,
                                                  prefix=prefix, usage=usage)
    run.seconds, run.rss_kb, run.cpu = elapsed, rss, usage.get("user", 0) + usage.get("sys", 0)
    run.requests = len(nginx.requests()) - before
    if status != 0:
        run.problems.append("exit status %s: %s" % (status, err.strip()[:200]))
    run.problems += tool.check(dest)
    run.problems += bench.compare_trees(tree, dest, tool, contents)
    if os.path.exists(dest + ".curlrc"):
        os.remove(dest + ".curlrc")
    if run.problems:
        say("    %s %d: %s" % (tool.name, rep, "; ".join(run.problems)))
    else:
        say("    %s %d: %.2f s, CPU %.2f s" % (tool.name, rep, run.seconds, run.cpu))
    shutil.rmtree(dest)
    return run


def syscall_profile(tool, base, prefix):
    """One more cold run of upd under `strace -f -c`: its system calls by the time spent in them,
    the top lines of strace's table."""
    dest = os.path.join(RUNS, "strace")
    if os.path.exists(dest):
        shutil.rmtree(dest)
    tool.prepare(dest, base)
    out = os.path.join(WORK, "strace-c.txt")
    command = http_bench.with_test_ca(["strace", "-f", "-c", "-S", "time", "-o", out, os.path.join(dest, "upd")])
    bench.timed(command, tool.env(), seconds=RUN_SECONDS, prefix=prefix)
    shutil.rmtree(dest)
    lines = netlab.read_text(out).splitlines()
    return [line for line in lines[2:14] if line.strip() and not line.startswith("-")]


def stats(runs, tool):
    good = [r for r in runs if r.tool is tool and not r.problems]
    return {"seconds": median(r.seconds for r in good), "best": min([r.seconds for r in good], default=float("nan")),
            "worst": max([r.seconds for r in good], default=float("nan")), "cpu": median(r.cpu for r in good),
            "rss": median(r.rss_kb for r in good) / 1024, "requests": median(r.requests for r in good),
            "good": len(good), "all": len([r for r in runs if r.tool is tool])}


def report(runs, tools, started, load, args, profile, problems):
    lines = [HEADING, "",
             "- date: %s UTC; machine: %s; load average (1 min) %s at the start, %s at the end" % (
                 started.strftime("%Y-%m-%d %H:%M"), bench.machine(), load, bench.load_average()),
             "- upd: %s, Release with the test key; nginx %s on loopback of a namespace (TLS 1.3, HTTP/2, "
             "directory listings for the crawlers), the tree in the page cache, every client writing into tmpfs" % (
                 bench.upd_revision(), http_bench.package("nginx")),
             "- the tree: %d files of %d–%d bytes in %d directories; curl %s (`-Z --parallel-max 100`, the manifest, "
             "its signature and every file from one list), wget2 %s (`-r --max-threads=8 --no-http2`, crawling the listings: over HTTP/2 it stops after nginx's first GOAWAY), "
             "rclone %s (`copy --http-url`, `--transfers 32 --checkers 32`)" % (
                 args.files, MIN_BYTES, MAX_BYTES, args.dirs, http_bench.package("curl"), http_bench.package("wget2"),
                 http_bench.package("rclone")),
             "- %d repetition(s), the tools taking turns; wall and CPU time (user + system) and peak RSS from "
             "`/usr/bin/time -v`; requests from nginx's access log; medians" % args.reps,
             "", "| tool | median s | min–max s | CPU s | peak RSS MiB | requests | good runs |",
             "|---|---:|---:|---:|---:|---:|---:|"]
    for tool in tools:
        s = stats(runs, tool)
        lines.append("| %s | %.2f | %.2f–%.2f | %.2f | %.1f | %.0f | %d/%d |" % (
            tool.name, s["seconds"], s["best"], s["worst"], s["cpu"], s["rss"], s["requests"], s["good"], s["all"]))
    upd = stats(runs, tools[0])
    peers = [(t.name, stats(runs, t)["seconds"]) for t in tools[1:]]
    peers = [p for p in peers if p[1] == p[1]]
    if peers and upd["seconds"] == upd["seconds"]:
        best = min(peers, key=lambda p: p[1])
        ratio = upd["seconds"] / best[1]
        lines += ["", "| target | measured | limit | result |", "|---|---:|---:|---|",
                  "| upd ÷ the best peer (%s) | %.2f | ≤ 1.00 | %s |" % (best[0], ratio, verdict(ratio <= 1.0))]
        lines.append("")
        lines.append("upd ÷ each peer: " + ", ".join("%s %.2f" % (name, upd["seconds"] / s) for name, s in peers))
    if profile:
        lines += ["", "upd's system calls in one more cold run (`strace -f -c`, sorted by time; strace slows "
                      "the run, so the shares count, not the seconds):", "", "```"] + profile + ["```"]
    if problems:
        lines += ["", "Problems: " + "; ".join(problems)]
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--files", type=int, default=100000)
    parser.add_argument("--dirs", type=int, default=1000)
    parser.add_argument("--tools", default="", help="comma-separated beginnings of the peers' names")
    parser.add_argument("--no-profile", action="store_true", help="no strace run of upd")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("many_files: run as root (network and mount namespaces need it)")
    os.umask(0o022)
    for d in (WORK, TREES, ROOT, RUNS, bench.HOME, bench.LOGS, http_bench.CERTS, http_bench.LOGS):
        os.makedirs(d, exist_ok=True)
    os.chmod(ROOT, 0o755)
    started = datetime.datetime.now(datetime.timezone.utc)
    load = bench.load_average()
    netlab.remove_stale(say)
    with open(os.path.join(KEYS, "test.pub")) as f:
        key = f.read().splitlines()[1]
    upd_build = os.path.join(WORK, "build")
    say("many: building %s" % upd_build)
    build(upd_build, key)
    http_bench.make_certs([])
    with open(os.path.join(WORK, "rclone.conf"), "w"):
        pass
    tree = make_tree(args.files, args.dirs)
    served, files = publish(tree, os.path.join(upd_build, "upd-manifest"))
    curl = Curl()
    curl.files = files
    peers = [curl, Wget2(), Rclone()]
    if args.tools:
        peers = [t for t in peers if any(t.name.startswith(w) for w in args.tools.split(","))]
    tools = [Upd("upd", upd_build)] + peers
    http_bench.ROOT = ROOT
    space = netlab.Namespace("mf")
    nginx = None
    runs, problems, profile = [], [], []
    try:
        nginx = http_bench.Nginx(space.prefix(), "127.0.0.1", 0, "server")
        base = nginx.url(os.path.basename(served) + "/")
        checked = set()
        try:
            for rep, order in benchlib.repetitions(tools, args.reps):
                for tool in order:
                    runs.append(measure(tool, rep, tree, base, nginx, space.prefix(), tool.name not in checked))
                    checked.add(tool.name)
            if not args.no_profile:
                profile = syscall_profile(tools[0], base, space.prefix())
        except Exception as error:  # reported with whatever was measured
            problems.append(str(error))
    finally:
        if nginx is not None:
            nginx.stop()
        bench.end_all()
        space.remove()
        shutil.rmtree(RUNS, ignore_errors=True)
    say(benchlib.write_section(report(runs, tools, started, load, args, profile, problems)))
    say("written to %s" % benchlib.RESULTS)
    return 1 if problems or any(r.problems for r in runs) else 0


if __name__ == "__main__":
    bench.run_script(main)
