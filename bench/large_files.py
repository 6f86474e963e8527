#!/usr/bin/python3
"""Large files: one 2 GiB file over HTTPS, and the peak memory of a patched update of a 28.7 MB
binary, each with upd as it is beside upd built from a base revision (the change's "before") and
beside the best peer doing the same work:

    big     one 2 GiB file (random bytes) from nginx on loopback of a namespace (TLS 1.3, HTTP/2):
            upd (its manifest, signature and the file), curl -Z fetching the same three, and
            rclone copy from nginx's directory listing (rclone's own parallel ranges)
    patch   npm's @biomejs/cli-linux-x64 1.9.3 -> 1.9.4 from the same nginx, published with
            `upd-manifest --previous` so that the binary comes as a patch; beside rsync
            --no-whole-file updating a copy of the old tree from the new one (its delta
            algorithm, both ends on this machine)

    bench/large_files.py [--reps N] [--only big,patch] [--base REV]
                         (as root: namespaces and mount namespaces; bench/run installs the peers)

Each build has the test key of tests/fixtures/minisign. The npm packages are fetched once with
`npm pack` into /var/cache/upd-bench/npm (outside the repository). The tools take turns, each
repetition starting with the next; wall time, CPU time and peak RSS from /usr/bin/time -v; medians.
Every run's result is checked (the file's bytes on each tool's first run, its size on every run;
for the patch, every file of the new release, and that the binary came as a patch). Writes two
sections of bench/RESULTS.md. Not part of the tests.
"""

import argparse
import datetime
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True

import bench  # noqa: E402
import benchlib  # noqa: E402
import http_bench  # noqa: E402
import netlab  # noqa: E402
from benchlib import median, say, verdict  # noqa: E402

WORK = os.path.join(bench.WORK, "large")
ROOT = os.path.join(WORK, "root")
RUNS = os.path.join(WORK, "runs")
# The 2 GiB file lands in memory (tmpfs): on the disk each run's 2 GiB of dirty pages would hold
# up the runs after it, and the clients are what is compared.
BIG_RUNS = "/dev/shm/upd-bench-large"
KEYS = os.path.join(REPO, "tests", "fixtures", "minisign")
NPM_CACHE = "/var/cache/upd-bench/npm"
BIG_BYTES = 2 * 1024 * 1024 * 1024
MIB = 1024 * 1024
BIG_HEADING = "## One 2 GiB file over HTTPS (bench/large_files.py)"
PATCH_HEADING = "## A patched update's peak memory (bench/large_files.py)"
BIOME = {"old": "1.9.3", "new": "1.9.4"}
BIOME_BINARY = "node_modules/@biomejs/cli-linux-x64/biome"


def build(directory, source, key):
    subprocess.run(["cmake", "-S", source, "-B", directory, "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=ON",
                    "-DUPD_PUBLISHER_KEY=" + key], check=True, stdout=subprocess.DEVNULL)
    targets = ["upd", "upd-manifest"] + (["upd_hash_speed"] if source == REPO else [])
    subprocess.run(["cmake", "--build", directory, "-j4", "--target"] + targets, check=True,
                   stdout=subprocess.DEVNULL)


def build_base(rev, key):
    """upd built with the test key from revision `rev`; (its build directory, its short hash)."""
    sha = subprocess.run(["git", "-C", REPO, "rev-parse", "--short=12", rev], check=True, capture_output=True,
                         text=True).stdout.strip()
    source = os.path.join(WORK, "src-" + sha)
    directory = os.path.join(WORK, "build-" + sha)
    if not os.path.exists(os.path.join(directory, "upd")):
        say("large: building upd at %s" % sha)
        if os.path.exists(source):
            shutil.rmtree(source)
        os.makedirs(source)
        archive = subprocess.Popen(["git", "-C", REPO, "archive", sha], stdout=subprocess.PIPE)
        subprocess.run(["tar", "-x", "-C", source], stdin=archive.stdout, check=True)
        archive.wait()
        build(directory, source, key)
    return directory, sha


def sign(dest, manifest_tool, version, previous=None):
    command = [manifest_tool, "--version", str(version)]
    if previous:
        command += ["--previous", previous]
    subprocess.run(command + [dest], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["minisign", "-S", "-s", os.path.join(KEYS, "test.key"), "-m",
                    os.path.join(dest, "upd-manifest.txt")], check=True, stdout=subprocess.DEVNULL)
    for dirpath, dirnames, filenames in os.walk(dest):
        os.chmod(dirpath, 0o755)
        for f in filenames:
            os.chmod(os.path.join(dirpath, f), 0o644)


# ---------------------------------------------------------------------------------------------
# The tools.

class Tool:
    def __init__(self, name, build=None):
        self.name, self.build = name, build

    def env(self):
        env = dict(os.environ)
        env["HOME"] = bench.HOME
        env["LC_ALL"] = "C"
        env["SDL_VIDEODRIVER"] = "dummy"
        env["RCLONE_CONFIG"] = os.path.join(WORK, "rclone.conf")
        for name in ("https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"):
            env.pop(name, None)
        return env


def upd_dir(dest, build, base):
    os.makedirs(os.path.join(dest, "bin"), exist_ok=True)
    shutil.copy2(os.path.join(build, "upd"), os.path.join(dest, "upd"))
    with open(os.path.join(dest, "bin", "host.ini"), "w") as f:
        f.write(base + "\n")


def upd_problems(dest):
    log = netlab.read_text(os.path.join(dest, "debug.log")).splitlines()
    problems = [] if "downloadThread: done" in log else ['debug.log lacks "downloadThread: done"']
    return problems + [line for line in log if line.startswith("downloadThread: errors:")]


class Run:
    def __init__(self, tool, rep):
        self.tool, self.rep = tool, rep
        self.seconds = self.cpu = 0.0
        self.rss_kb = 0
        self.problems = []


def timed(run, command, tool, prefix):
    usage = {}
    elapsed, rss, status, _, _, err = bench.timed(command, tool.env(), seconds=600, prefix=prefix, usage=usage)
    run.seconds, run.rss_kb, run.cpu = elapsed, rss, usage.get("user", 0) + usage.get("sys", 0)
    if status != 0:
        run.problems.append("exit status %s: %s" % (status, err.strip()[:200]))


# ---------------------------------------------------------------------------------------------
# One 2 GiB file.

def big_tree(manifest_tool):
    dest = os.path.join(ROOT, "big")
    stamp = dest + ".stamp"
    want = json.dumps([BIG_BYTES, hashlib.sha256(open(manifest_tool, "rb").read()).hexdigest()])
    if netlab.read_text(stamp) == want and os.path.isdir(dest):
        return dest
    if os.path.exists(dest):
        shutil.rmtree(dest)
    os.makedirs(dest)
    say("large: writing the 2 GiB file")
    with open("/dev/urandom", "rb") as src, open(os.path.join(dest, "big.bin"), "wb") as out:
        for _ in range(BIG_BYTES // (64 * MIB)):
            out.write(src.read(64 * MIB))
    sign(dest, manifest_tool, 1)
    with open(stamp, "w") as f:
        f.write(want)
    return dest


def run_big(tools, nginx, prefix, reps):
    source = os.path.join(ROOT, "big", "big.bin")
    base = nginx.url("big/")
    runs, checked = [], set()
    for rep, order in benchlib.repetitions(tools, reps):
        for tool in order:
            dest = os.path.join(BIG_RUNS, bench.slug(tool))
            if os.path.exists(dest):
                shutil.rmtree(dest)
            os.makedirs(dest)
            run = Run(tool, rep)
            if tool.build:
                upd_dir(dest, tool.build, base)
                command = http_bench.with_test_ca([os.path.join(dest, "upd")])
            elif tool.name.startswith("curl"):
                names = ["upd-manifest.txt", "upd-manifest.txt.minisig", "big.bin"]
                command = ["curl", "-s", "-S", "-Z"]
                for name in names:
                    command += ["-o", os.path.join(dest, name), base + name]
                command = http_bench.with_test_ca(command)
            else:
                command = ["rclone", "copy", "--ca-cert", os.path.join(http_bench.CERTS, "ca.pem"),
                           "--http-url", base, ":http:", dest, "--include", "big.bin"]
            timed(run, command, tool, prefix)
            got = os.path.join(dest, "big.bin")
            if tool.build:
                run.problems += upd_problems(dest)
            if not os.path.exists(got) or os.path.getsize(got) != BIG_BYTES:
                run.problems.append("big.bin missing or of another size")
            elif tool.name not in checked:
                checked.add(tool.name)
                if subprocess.run(["cmp", "-s", source, got]).returncode != 0:
                    run.problems.append("big.bin is not the file")
            if run.problems:
                say("    %s %d: %s" % (tool.name, rep, "; ".join(run.problems)))
            runs.append(run)
            shutil.rmtree(dest)
    shutil.rmtree(BIG_RUNS, ignore_errors=True)
    return runs


# ---------------------------------------------------------------------------------------------
# The patched update.

def biome_tree(version):
    """ROOT/biome-<version>: the package unpacked into node_modules/, fetched once."""
    pack = os.path.join(NPM_CACHE, "biomejs-cli-linux-x64-%s.tgz" % version)
    if not os.path.exists(pack):
        os.makedirs(NPM_CACHE, exist_ok=True)
        say("large: npm pack @biomejs/cli-linux-x64@%s into %s" % (version, NPM_CACHE))
        subprocess.run(["npm", "pack", "@biomejs/cli-linux-x64@" + version, "--silent"], cwd=NPM_CACHE, check=True,
                       stdout=subprocess.DEVNULL, timeout=300)
    top = os.path.join(WORK, "trees", "biome-" + version)
    if os.path.isdir(top):
        return top
    dest = os.path.join(top, "node_modules", "@biomejs", "cli-linux-x64")
    os.makedirs(dest)
    with tarfile.open(pack) as archive:
        for member in archive.getmembers():
            if not member.isfile() or not member.name.startswith("package/"):
                continue
            target = os.path.join(dest, member.name[len("package/"):])
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with archive.extractfile(member) as src, open(target, "wb") as out:
                shutil.copyfileobj(src, out)
            os.chmod(target, 0o755 if member.mode & 0o100 else 0o644)
    return top


def patch_releases(manifest_tool):
    old, new = biome_tree(BIOME["old"]), biome_tree(BIOME["new"])
    stamp = os.path.join(ROOT, "biome.stamp")
    want = json.dumps([hashlib.sha256(open(manifest_tool, "rb").read()).hexdigest(), BIOME])
    if netlab.read_text(stamp) != want:
        for name, tree, version, previous in (("biome-old", old, 1, None), ("biome-new", new, 2, old)):
            dest = os.path.join(ROOT, name)
            if os.path.exists(dest):
                shutil.rmtree(dest)
            subprocess.run(["cp", "-a", tree, dest], check=True)
            sign(dest, manifest_tool, version, previous)
        with open(stamp, "w") as f:
            f.write(want)
    return old, new


def same_tree(expected, dest, own):
    problems = []
    for dirpath, _, filenames in os.walk(expected):
        for name in filenames:
            rel = os.path.relpath(os.path.join(dirpath, name), expected)
            got = os.path.join(dest, rel)
            if not os.path.exists(got) or subprocess.run(["cmp", "-s", os.path.join(dirpath, name), got]).returncode:
                problems.append("%s is not the new release's" % rel)
    return problems


def run_patch(tools, nginx, prefix, reps, old, new):
    installed = {}
    for tool in tools:
        if not tool.build:
            continue
        dest = os.path.join(RUNS, "patch-installed", bench.slug(tool))
        if os.path.exists(dest):
            shutil.rmtree(dest)
        upd_dir(dest, tool.build, nginx.url("biome-old/"))
        run = Run(tool, -1)
        timed(run, http_bench.with_test_ca([os.path.join(dest, "upd")]), tool, prefix)
        problems = run.problems + upd_problems(dest) + same_tree(old, dest, set())
        if problems:
            raise RuntimeError("%s could not install the old release: %s" % (tool.name, "; ".join(problems)))
        installed[tool.name] = dest
    runs = []
    for rep, order in benchlib.repetitions(tools, reps):
        for tool in order:
            dest = os.path.join(RUNS, "patch", bench.slug(tool))
            if os.path.exists(dest):
                shutil.rmtree(dest)
            os.makedirs(os.path.dirname(dest), exist_ok=True)
            run = Run(tool, rep)
            if tool.build:
                subprocess.run(["cp", "-a", installed[tool.name], dest], check=True)
                with open(os.path.join(dest, "bin", "host.ini"), "w") as f:
                    f.write(nginx.url("biome-new/") + "\n")
                timed(run, http_bench.with_test_ca([os.path.join(dest, "upd")]), tool, prefix)
                run.problems += upd_problems(dest)
                log = netlab.read_text(os.path.join(dest, "debug.log"))
                if "downloadFile: biome came as a patch" not in log:
                    run.problems.append("the binary did not come as a patch")
            else:
                subprocess.run(["cp", "-a", old, dest], check=True)
                timed(run, ["rsync", "-rt", "--no-whole-file", new + "/", dest + "/"], tool, ())
            run.problems += same_tree(new, dest, set())
            if run.problems:
                say("    %s %d: %s" % (tool.name, rep, "; ".join(run.problems)))
            runs.append(run)
    return runs


# ---------------------------------------------------------------------------------------------
# The report.

def stats(runs, tool):
    good = [r for r in runs if r.tool is tool and not r.problems]
    mine = [r for r in runs if r.tool is tool]
    return {"seconds": median(r.seconds for r in good), "best": min([r.seconds for r in good], default=float("nan")),
            "worst": max([r.seconds for r in good], default=float("nan")), "cpu": median(r.cpu for r in good),
            "rss": median(r.rss_kb for r in good) / 1024, "most_rss": max([r.rss_kb for r in good], default=0) / 1024,
            "good": len(good), "all": len(mine)}


def head_lines(heading, started, args, base_sha):
    return [heading, "",
            "- date: %s UTC; machine: %s; load average (1 min) %s at the start, %s at the end" % (
                started.strftime("%Y-%m-%d %H:%M"), bench.machine(), LOAD[0], bench.load_average()),
            "- upd: %s (\"after\") and %s (\"before\", the base revision), both Release with the test key" % (
                bench.upd_revision(), base_sha),
            "- %d repetition(s), the tools taking turns; wall and CPU time (user + system) and peak RSS from "
            "`/usr/bin/time -v`; medians" % args.reps]


def big_report(runs, tools, started, args, base_sha, hash_speed, problems):
    lines = head_lines(BIG_HEADING, started, args, base_sha)
    lines.append("- nginx %s on loopback of a namespace (TLS 1.3, HTTP/2), the file in the page cache, each client "
                 "writing into tmpfs (/dev/shm), so that no run waits on the disk for the one before; upd and curl "
                 "trust the system bundle with the test CA added (a mount namespace), rclone %s the test CA; "
                 "curl %s fetches what upd fetches (the manifest, its signature and the file) at once" % (
                     http_bench.package("nginx"), http_bench.package("rclone"), http_bench.package("curl")))
    lines.append("- BLAKE2b-256 on this machine, 1 GiB in 1 MiB pieces (bench/hash_speed.cpp): %s" % hash_speed)
    lines += ["", "| tool | median s | min–max s | CPU s | peak RSS MiB | good runs |", "|---|---:|---:|---:|---:|---:|"]
    for tool in tools:
        s = stats(runs, tool)
        lines.append("| %s | %.3f | %.3f–%.3f | %.2f | %.1f | %d/%d |" % (
            tool.name, s["seconds"], s["best"], s["worst"], s["cpu"], s["rss"], s["good"], s["all"]))
    after, before, curl, rclone = (stats(runs, t) for t in tools)
    lines += ["", "| target | measured | limit | result |", "|---|---:|---:|---|"]
    ratio = after["seconds"] / curl["seconds"]
    lines.append("| upd ÷ curl | %.2f (before the change: %.2f) | ≤ 1.00 | %s |" % (
        ratio, before["seconds"] / curl["seconds"], verdict(ratio <= 1.0)))
    lines.append("| upd ÷ rclone (for comparison) | %.2f (before: %.2f) | | |" % (
        after["seconds"] / rclone["seconds"], before["seconds"] / rclone["seconds"]))
    if problems:
        lines += ["", "Problems: " + "; ".join(problems)]
    return lines


def patch_report(runs, tools, started, args, base_sha, old, problems):
    lines = head_lines(PATCH_HEADING, started, args, base_sha)
    old_bytes = os.path.getsize(os.path.join(old, BIOME_BINARY))
    limit = old_bytes / MIB + 32
    lines.append("- @biomejs/cli-linux-x64 %s → %s (npm), its binary %d bytes before; nginx %s on loopback of a "
                 "namespace; each upd run updates a copy of the old release as that build installed it; rsync %s "
                 "`-rt --no-whole-file` updates a copy of the old tree from the new one on this machine" % (
                     BIOME["old"], BIOME["new"], old_bytes, http_bench.package("nginx"), http_bench.package("rsync")))
    lines += ["", "| tool | median s | min–max s | CPU s | peak RSS MiB (median) | most | good runs |",
              "|---|---:|---:|---:|---:|---:|---:|"]
    for tool in tools:
        s = stats(runs, tool)
        lines.append("| %s | %.3f | %.3f–%.3f | %.2f | %.1f | %.1f | %d/%d |" % (
            tool.name, s["seconds"], s["best"], s["worst"], s["cpu"], s["rss"], s["most_rss"], s["good"], s["all"]))
    after, before, rsync = (stats(runs, t) for t in tools)
    lines += ["", "| target | measured | limit | result |", "|---|---:|---:|---|"]
    lines.append("| peak RSS of the patched update | %.1f MiB (before the change: %.1f MiB; rsync %.1f MiB) | the old "
                 "file + 32 MiB = %.1f MiB | %s |" % (after["most_rss"], before["most_rss"], rsync["most_rss"], limit,
                                                       verdict(after["most_rss"] <= limit)))
    if problems:
        lines += ["", "Problems: " + "; ".join(problems)]
    return lines


LOAD = ["?"]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--only", default="big,patch")
    parser.add_argument("--base", default="main", help="the revision whose build is the \"before\"")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("large_files: run as root (network and mount namespaces need it)")
    wanted = set(args.only.split(","))
    os.umask(0o022)
    for d in (WORK, ROOT, RUNS, bench.HOME, bench.LOGS, http_bench.CERTS, http_bench.LOGS):
        os.makedirs(d, exist_ok=True)
    os.chmod(ROOT, 0o755)
    started = datetime.datetime.now(datetime.timezone.utc)
    LOAD[0] = bench.load_average()
    netlab.remove_stale(say)
    with open(os.path.join(KEYS, "test.pub")) as f:
        key = f.read().splitlines()[1]
    after_build = os.path.join(WORK, "build")
    say("large: building %s" % after_build)
    build(after_build, REPO, key)
    base_build, base_sha = build_base(args.base, key)
    manifest_tool = os.path.join(after_build, "upd-manifest")
    http_bench.make_certs([])
    hash_speed = subprocess.run([os.path.join(after_build, "tests", "upd_hash_speed")], capture_output=True,
                                text=True).stdout.strip().replace("\n", "; ")
    say("large: %s" % hash_speed)
    if "big" in wanted:
        big_tree(manifest_tool)
    old = new = None
    if "patch" in wanted:
        old, new = patch_releases(manifest_tool)
    after = Tool("upd", after_build)
    before = Tool("upd %s" % base_sha[:7], base_build)
    http_bench.ROOT = ROOT
    space = netlab.Namespace("lg")
    nginx = None
    failed = False
    try:
        nginx = http_bench.Nginx(space.prefix(), "127.0.0.1", 0, "server")
        if "big" in wanted:
            tools = [after, before, Tool("curl -Z"), Tool("rclone copy")]
            problems = []
            try:
                runs = run_big(tools, nginx, space.prefix(), args.reps)
            except Exception as error:  # reported with whatever was measured
                runs, problems = [], [str(error)]
            failed = failed or bool(problems) or any(r.problems for r in runs)
            say(benchlib.write_section(big_report(runs, tools, started, args, base_sha, hash_speed, problems)))
        if "patch" in wanted:
            tools = [after, before, Tool("rsync --no-whole-file")]
            problems = []
            try:
                runs = run_patch(tools, nginx, space.prefix(), args.reps, old, new)
            except Exception as error:  # reported with whatever was measured
                runs, problems = [], [str(error)]
            failed = failed or bool(problems) or any(r.problems for r in runs)
            say(benchlib.write_section(patch_report(runs, tools, started, args, base_sha, old, problems)))
    finally:
        if nginx is not None:
            nginx.stop()
        bench.end_all()
        space.remove()
    say("written to %s" % benchlib.RESULTS)
    return 1 if failed else 0


if __name__ == "__main__":
    bench.run_script(main)
