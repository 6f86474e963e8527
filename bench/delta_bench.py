#!/usr/bin/python3
"""Updates that fetch compressed copies and patches, beside the whole-file update of the same
build, across an emulated 60 ms link:

    typescript   typescript 5.4.4 -> 5.4.5 (npm), 116 files, 5 of them changed
    esbuild      @esbuild/linux-x64 0.28.1 -> 0.28.2 (npm), one 11 MB native binary
    pack         a game-like 50 MiB pack of records, 1 % of them changed (generated)
    cold         typescript 5.4.5 into an empty directory

    bench/run delta [--reps N] [--only typescript,esbuild,pack,cold]
                    (as root: installs the peers, then runs this script)

The npm packages are fetched once with `npm pack NAME@VERSION` into ~/.cache/upd/npm and unpacked
into bench/work/delta/trees. Each release is published twice with the built upd-manifest: under
whole/ with a manifest that names no variant (what every update fetched before), under delta/
with `--compress` (the old release) or `--previous OLD` (the new one); both signed with the test
key of tests/fixtures/minisign, which the bench's build of upd trusts. Per scenario and mode the
old release is installed once by a real update; each repetition starts from a copy of that
install, points it at the new release and updates. vsftpd serves across the link; the bytes it
sent come from its transfer log (every RETR, whole or cut), checked against the client side's
interface counter. Writes its section of bench/RESULTS.md and prints it. Not part of the tests.
"""

import argparse
import datetime
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tarfile

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import bench  # noqa: E402
import benchlib  # noqa: E402
import manifest_overhead  # noqa: E402
import netlab  # noqa: E402
from benchlib import median, say, verdict  # noqa: E402

WORK = os.path.join(bench.WORK, "delta")
TREES = os.path.join(WORK, "trees")
ROOT = os.path.join(WORK, "root")
RUNS = os.path.join(WORK, "runs")
BUILD = os.path.join(bench.WORK, "build-delta")
KEYS = os.path.join(REPO, "tests", "fixtures", "minisign")
NPM_CACHE = os.path.join(os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "upd", "npm")
HEADING = "## Compressed and patched updates (bench/delta_bench.py)"
RTT = 60
MIB = 1024 * 1024

# The program's own files at the top of its directory once a signed update ran.
OWN = bench.UPD_OWN | {"upd-index.txt", "upd-version.txt", "upd-manifest.txt", "upd-manifest.txt.minisig",
                       "upd-keys.txt", "upd-manifest-validator.txt"}

# The pack: records of 4-60 KiB, some like compressed textures (random bytes), some like meshes
# and tables (a few values repeated); 1 % of them replaced, some with other sizes, so that every
# record after them moves.
PACK_BYTES = 50 * MIB
PACK_SEED = 2027
PACK_CHANGED = 0.01

TARGETS = {"typescript": 0.01, "esbuild": 0.15, "pack": 0.03, "cold": 0.40}
PEAK_MIB = 256


class Scenario:
    def __init__(self, key, title, old, new, what, previous=None):
        self.key, self.title, self.old, self.new, self.what = key, title, old, new, what
        # The release the new one is published with patches from: the old one, or for a cold
        # install the one before, as a publisher keeps it for the programs that update.
        self.previous = previous or old


SCENARIOS = [
    Scenario("typescript", "typescript 5.4.4 → 5.4.5", "typescript-5.4.4", "typescript-5.4.5",
             "the changed files' raw bytes"),
    Scenario("esbuild", "@esbuild/linux-x64 0.28.1 → 0.28.2", "esbuild-0.28.1", "esbuild-0.28.2",
             "the changed files' raw bytes (the binary)"),
    Scenario("pack", "50 MiB pack, 1 % of its records changed", "pack-1", "pack-2",
             "the changed files' raw bytes (the pack)"),
    Scenario("cold", "typescript 5.4.5 into an empty directory", None, "typescript-5.4.5",
             "the release's raw bytes", previous="typescript-5.4.4"),
]
NPM = {"typescript-5.4.4": "typescript@5.4.4", "typescript-5.4.5": "typescript@5.4.5",
       "esbuild-0.28.1": "@esbuild/linux-x64@0.28.1", "esbuild-0.28.2": "@esbuild/linux-x64@0.28.2"}
MODES = ("whole", "delta")


# ---------------------------------------------------------------------------------------------
# The releases.

def npm_tree(name):
    """TREES/<name>: the npm package unpacked into node_modules/, fetched once into NPM_CACHE."""
    package = NPM[name]
    os.makedirs(NPM_CACHE, exist_ok=True)
    pack = os.path.join(NPM_CACHE, package.lstrip("@").replace("/", "-").replace("@", "-") + ".tgz")
    if not os.path.exists(pack):
        say("fetching %s into %s" % (package, NPM_CACHE))
        out = subprocess.run(["npm", "pack", package, "--silent"], cwd=NPM_CACHE, check=True, capture_output=True,
                             text=True, timeout=300).stdout.strip().splitlines()[-1]
        if os.path.join(NPM_CACHE, out) != pack:
            os.replace(os.path.join(NPM_CACHE, out), pack)
    # Where an application holds the package; its bin/ would lie where upd keeps its own.
    top = os.path.join(TREES, name)
    dest = os.path.join(top, "node_modules", package.rsplit("@", 1)[0])
    stamp = top + ".stamp"
    want = json.dumps([pack, dest])
    if os.path.exists(stamp) and netlab.read_text(stamp) == want:
        return top
    if os.path.exists(top):
        shutil.rmtree(top)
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
    with open(stamp, "w") as f:
        f.write(want)
    return top


def pack_records(seed):
    """The records of the first pack, deterministic."""
    rng = random.Random(seed)
    few = bytes(range(16)) * 16
    records, total = [], 0
    while total < PACK_BYTES - 64 * 1024:
        records.append(record(rng, few))
        total += len(records[-1]) + 8
    return records, rng


def record(rng, few):
    size = rng.randrange(4096, 61440)
    data = rng.randbytes(size)
    if rng.random() < 0.4:
        # Few distinct values: compresses to about half, as tables and meshes do.
        data = data.translate(bytes(few[b] for b in range(256)))
    return data


def write_pack(path, records):
    """A header of record offsets, then the records, then padding to PACK_BYTES."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    offset = 16 + 8 * len(records)
    header = [b"UPDPACK1", len(records).to_bytes(8, "little")]
    for r in records:
        header.append(offset.to_bytes(4, "little") + len(r).to_bytes(4, "little"))
        offset += len(r)
    body = b"".join(header) + b"".join(records)
    with open(path, "wb") as f:
        f.write(body + bytes(PACK_BYTES - len(body)))


def pack_trees():
    """TREES/pack-1 and pack-2: data/assets.pak, the second with 1 % of its records replaced,
    and a small readme beside it that does not change."""
    want = {"bytes": PACK_BYTES, "seed": PACK_SEED, "changed": PACK_CHANGED, "format": 1}
    stamp = os.path.join(TREES, "pack.stamp")
    if netlab.read_text(stamp) == json.dumps(want):
        return
    say("generating the 50 MiB packs (once)")
    records, rng = pack_records(PACK_SEED)
    few = bytes(range(16)) * 16
    changed = list(records)
    for i in rng.sample(range(len(records)), max(1, int(len(records) * PACK_CHANGED))):
        changed[i] = record(rng, few)
    for name, content in (("pack-1", records), ("pack-2", changed)):
        top = os.path.join(TREES, name)
        if os.path.exists(top):
            shutil.rmtree(top)
        write_pack(os.path.join(top, "data", "assets.pak"), content)
        with open(os.path.join(top, "readme.txt"), "w") as f:
            f.write("A game's data, for the bench.\n")
    with open(stamp, "w") as f:
        f.write(json.dumps(want))


def sha256_of(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def publish(mode, name, version, previous=None):
    """ROOT/<mode>/<name>: the release's files (hard links), its manifest and signature. Kept
    from an earlier bench while the tool, the trees and the request are the same (level 19 over
    the pack takes minutes)."""
    dest = os.path.join(ROOT, mode, name)
    stamp = dest + ".stamp"
    want = json.dumps([sha256_of(os.path.join(BUILD, "upd-manifest")), version, previous,
                       netlab.read_text(os.path.join(TREES, name + ".stamp")),
                       netlab.read_text(os.path.join(TREES, "pack.stamp"))])
    if netlab.read_text(stamp) == want and os.path.isdir(dest):
        return
    if os.path.exists(stamp):
        os.remove(stamp)
    if os.path.exists(dest):
        shutil.rmtree(dest)
    os.makedirs(os.path.dirname(dest), exist_ok=True)
    subprocess.run(["cp", "-al", os.path.join(TREES, name), dest], check=True)
    command = [os.path.join(BUILD, "upd-manifest"), "--version", str(version)]
    if mode == "delta":
        command += ["--previous", os.path.join(TREES, previous)] if previous else ["--compress"]
    subprocess.run(command + [dest], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["minisign", "-S", "-s", os.path.join(KEYS, "test.key"), "-m",
                    os.path.join(dest, "upd-manifest.txt")], check=True, stdout=subprocess.DEVNULL)
    for dirpath, dirnames, filenames in os.walk(dest):
        os.chmod(dirpath, 0o755)
        for f in filenames:
            os.chmod(os.path.join(dirpath, f), 0o644)
    with open(stamp, "w") as f:
        f.write(want)


def file_hashes(top):
    out = {}
    for dirpath, _, filenames in os.walk(top):
        for f in filenames:
            path = os.path.join(dirpath, f)
            with open(path, "rb") as src:
                out[os.path.relpath(path, top)] = (os.path.getsize(path), hashlib.sha256(src.read()).hexdigest())
    return out


def changed_bytes(scenario):
    """Raw bytes of the files a whole-file update must fetch."""
    new = file_hashes(os.path.join(TREES, scenario.new))
    if scenario.old is None:
        return sum(size for size, _ in new.values()), len(new)
    old = file_hashes(os.path.join(TREES, scenario.old))
    changed = [size for path, (size, digest) in new.items() if old.get(path, (None, None))[1] != digest]
    return sum(changed), len(changed)


def variant_bytes(scenario):
    """What the delta publication of the new release keeps besides the files."""
    top = os.path.join(ROOT, "delta", scenario.new, "upd-delta")
    total = 0
    for dirpath, _, filenames in os.walk(top):
        total += sum(os.path.getsize(os.path.join(dirpath, f)) for f in filenames)
    return total


# ---------------------------------------------------------------------------------------------
# Runs.

class Client(bench.Upd):
    name = "upd"
    own_top = OWN
    build = BUILD


CLIENT = Client()


class Run:
    def __init__(self, scenario, mode, rep):
        self.scenario, self.mode, self.rep = scenario, mode, rep
        self.seconds = 0.0
        self.rss_kb = 0
        self.sent = 0          # bytes of files vsftpd sent (its transfer log)
        self.received = 0      # bytes the client's interface received, headers and all
        self.retr = 0
        self.ways = {}         # how the client says its files came: "patch", "compressed", "whole"
        self.problems = []


DOWNLOAD_RE = re.compile(r'(?:OK|FAIL) DOWNLOAD: Client "[^"]*", "([^"]*)", (\d+) bytes')


WAY_RE = re.compile(r"downloadFile: .* came (as a patch|compressed|whole): ")


def transfers(server):
    """(path, bytes) of every RETR vsftpd logged so far."""
    return [(m.group(1), int(m.group(2))) for m in DOWNLOAD_RE.finditer(netlab.read_text(server.log))]


def rx_bytes(link):
    out = subprocess.run(["ip", "-n", link.client_ns, "-s", "-j", "link", "show", "c0"], capture_output=True,
                         text=True, timeout=10, check=True).stdout
    return json.loads(out)[0]["stats64"]["rx"]["bytes"]


def run_once(link, server, scenario, mode, dest, rep, release):
    """One update of `dest` from ROOT/<mode>/<release>, checked to the byte."""
    run = Run(scenario, mode, rep)
    CLIENT.prepare(dest, server.url("%s/%s/" % (mode, release)))
    before, rx = len(transfers(server)), rx_bytes(link)
    run.seconds, run.rss_kb, status, _, _, err = bench.timed(
        CLIENT.command(server, "", dest), CLIENT.env(), bench.LAT_RUN_TIMEOUT, netlab.netns_command(link.client_ns))
    got = transfers(server)[before:]
    run.sent, run.retr = sum(b for _, b in got), len(got)
    run.received = rx_bytes(link) - rx
    if status != 0:
        run.problems.append("exit status %s %s" % (status, err.strip()[:200]))
    run.problems += CLIENT.check(dest)
    for line in netlab.read_text(os.path.join(dest, "debug.log")).splitlines():
        match = WAY_RE.match(line)
        if match:
            way = {"as a patch": "patch", "compressed": "compressed", "whole": "whole"}[match.group(1)]
            run.ways[way] = run.ways.get(way, 0) + 1
    run.problems += bench.compare_trees(os.path.join(TREES, release), dest, CLIENT, contents=True)
    if run.problems:
        say("    %s %s run %d: %s" % (scenario.key, mode, rep + 1, "; ".join(run.problems)))
    return run


def installed(link, server, scenario, mode):
    """RUNS/<key>/<mode>-base: the old release as an update installed it."""
    base = os.path.join(RUNS, scenario.key, mode + "-base")
    if os.path.exists(base):
        shutil.rmtree(base)
    if scenario.old is not None:
        first = run_once(link, server, scenario, mode, base, -1, scenario.old)
        if first.problems:
            raise RuntimeError("installing %s from %s/ failed: %s" % (scenario.old, mode, "; ".join(first.problems)))
    return base


def run_scenario(link, server, scenario, reps):
    bases = {mode: installed(link, server, scenario, mode) for mode in MODES}
    runs = []
    for rep, order in benchlib.repetitions(MODES, reps):
        for mode in order:
            dest = os.path.join(RUNS, scenario.key, mode)
            if os.path.exists(dest):
                shutil.rmtree(dest)
            if os.path.exists(bases[mode]):
                subprocess.run(["cp", "-a", bases[mode], dest], check=True)
            runs.append(run_once(link, server, scenario, mode, dest, rep, scenario.new))
            r = runs[-1]
            say("    %s rep %d: %.2f s, %d bytes sent in %d files, peak RSS %.0f MiB" % (
                mode, rep + 1, r.seconds, r.sent, r.retr, r.rss_kb / 1024))
    return runs


# ---------------------------------------------------------------------------------------------
# The report.

def summary(runs, scenario, mode):
    mine = [r for r in runs if r.scenario is scenario and r.mode == mode]
    if not mine:
        return None
    return {"n": len(mine), "seconds": median([r.seconds for r in mine]),
            "min": min(r.seconds for r in mine), "max": max(r.seconds for r in mine),
            "sent": median([r.sent for r in mine]), "received": median([r.received for r in mine]),
            "retr": median([r.retr for r in mine]), "rss_mib": max(r.rss_kb for r in mine) / 1024,
            "ways": ", ".join("%s %d" % (w, mine[-1].ways[w]) for w in ("patch", "compressed", "whole")
                              if w in mine[-1].ways) or "—",
            "failed": sum(1 for r in mine if r.problems)}


def report(runs, facts, started, args, errors):
    lines = [HEADING, ""]
    lines.append("- date: %s; machine: %s; load average (1 min) %s at the start, %s at the end" % (
        started.strftime("%Y-%m-%d %H:%M UTC"), bench.machine(), facts.get("load", "?"), bench.load_average()))
    lines.append("- upd: %s, Release, built with the test key of tests/fixtures/minisign; vsftpd across "
                 "an emulated %d ms link (bench/netlab.py)" % (bench.upd_revision(), RTT))
    lines.append("- %d repetition(s) of each mode, taking turns; each from a copy of the old release as "
                 "an update installed it; medians; bytes sent: vsftpd's transfer log (file bytes of "
                 "every RETR), received: the client's interface (headers, listings, commands and all)"
                 % args.reps)
    if "link" in facts:
        lines.append("- the link: ping idle %s" % netlab.ping_summary(facts["link"]))
    for error in errors:
        lines.append("- problem: %s" % error)
    lines.append("")
    lines.append("### Targets")
    lines.append("")
    lines.append("| target | measured | limit | result |")
    lines.append("|---|---:|---:|---|")
    for scenario in SCENARIOS:
        d, w = summary(runs, scenario, "delta"), summary(runs, scenario, "whole")
        raw, count = facts.get("changed", {}).get(scenario.key, (0, 0))
        if d is None or w is None or not raw:
            lines.append("| %s: bytes sent ÷ %s | not measured | ≤ %.0f %% | — |" % (
                scenario.key, scenario.what, TARGETS[scenario.key] * 100))
            continue
        share = d["sent"] / raw
        lines.append("| %s: bytes sent ÷ %s | %.2f %% (%d of %d bytes, %d files) | ≤ %.0f %% | %s |" % (
            scenario.key, scenario.what, share * 100, d["sent"], raw, count, TARGETS[scenario.key] * 100,
            verdict(share <= TARGETS[scenario.key] and not d["failed"])))
        ratio = d["seconds"] / w["seconds"]
        lines.append("| %s: time, compressed/patched ÷ whole files | %.2f (%.2f s vs %.2f s) | ≤ 1.00 | %s |" % (
            scenario.key, ratio, d["seconds"], w["seconds"], verdict(ratio <= 1.0 and not d["failed"] and not w["failed"])))
    es = next(sc for sc in SCENARIOS if sc.key == "esbuild")
    d = summary(runs, es, "delta")
    if d is None:
        lines.append("| esbuild: peak RSS of the patched update | not measured | ≤ %d MiB | — |" % PEAK_MIB)
    else:
        lines.append("| esbuild: peak RSS of the patched update | %.0f MiB (whole files: %.0f MiB) | ≤ %d MiB | %s |" % (
            d["rss_mib"], summary(runs, es, "whole")["rss_mib"], PEAK_MIB, verdict(d["rss_mib"] <= PEAK_MIB)))
    lines.append("")
    lines.append("### All measurements")
    lines.append("")
    lines.append("| scenario | mode | median s | min–max s | bytes sent | received at the client | RETR | "
                 "files came (the last run's log) | peak RSS MiB | failed runs |")
    lines.append("|---|---|---:|---:|---:|---:|---:|---|---:|---:|")
    for scenario in SCENARIOS:
        for mode in MODES:
            s = summary(runs, scenario, mode)
            if s is None:
                continue
            lines.append("| %s | %s | %.2f | %.2f–%.2f | %d | %d | %d | %s | %.0f | %d/%d |" % (
                scenario.key, mode, s["seconds"], s["min"], s["max"], s["sent"], s["received"], s["retr"],
                s["ways"], s["rss_mib"], s["failed"], s["n"]))
    lines.append("")
    lines.append("What the publisher keeps: the delta publication of each new release beside its files "
                 "(upd-delta/: a compressed copy of each file that shrinks, a patch from the old release "
                 "of each changed file).")
    lines.append("")
    lines.append("| release | files' bytes | upd-delta/ bytes | share |")
    lines.append("|---|---:|---:|---:|")
    shown = set()
    for scenario in SCENARIOS:
        if scenario.key in facts.get("kept", {}) and scenario.new not in shown:
            shown.add(scenario.new)
            files, kept = facts["kept"][scenario.key]
            lines.append("| %s | %d | %d | %.1f %% |" % (scenario.new, files, kept, 100.0 * kept / files))
    lines.append("")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--only", default="", help="comma-separated: typescript, esbuild, pack, cold")
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("delta_bench: run as root (vsftpd and namespaces need it)")
    wanted = [w for w in args.only.split(",") if w]
    unknown = [w for w in wanted if w not in [sc.key for sc in SCENARIOS]]
    if unknown:
        sys.exit("delta_bench: no scenario %s" % ", ".join(unknown))
    chosen = [sc for sc in SCENARIOS if not wanted or sc.key in wanted]
    os.umask(0o022)
    for d in (WORK, TREES, RUNS, bench.HOME, bench.LOGS):
        os.makedirs(d, exist_ok=True)
    started = datetime.datetime.now(datetime.timezone.utc)
    facts = {"load": bench.load_average(), "changed": {}, "kept": {}}
    say("building %s" % BUILD)
    with open(os.path.join(KEYS, "test.pub")) as f:
        manifest_overhead.build(BUILD, f.read().splitlines()[1])
    for name in NPM:
        npm_tree(name)
    pack_trees()
    say("publishing")
    published = set()
    for scenario in chosen:
        for mode in MODES:
            for name, version, previous in ((scenario.previous, 1, None), (scenario.new, 2, scenario.previous)):
                if (mode, name) not in published:
                    publish(mode, name, version, previous)
                    published.add((mode, name))
        facts["changed"][scenario.key] = changed_bytes(scenario)
        facts["kept"][scenario.key] = (sum(s for s, _ in file_hashes(os.path.join(TREES, scenario.new)).values()),
                                       variant_bytes(scenario))
    os.chmod(WORK, 0o755)
    os.chmod(ROOT, 0o755)
    runs, errors = [], []
    link = netlab.Link(0, RTT // 2, os.path.join(WORK, "link0"))
    server = None
    try:
        link.start()
        server = netlab.Vsftpd(link, ROOT)
        facts["link"] = link.ping(count=10, interval=0.1)
        say("link up: %s" % netlab.ping_summary(facts["link"]))
        for scenario in chosen:
            say("  %s" % scenario.title)
            runs += run_scenario(link, server, scenario, args.reps)
    except Exception as error:  # reported with whatever was measured
        errors.append(str(error))
        say("problem: %s" % error)
    finally:
        if server is not None:
            server.stop()
        bench.end_all()
        link.stop()
    section = benchlib.write_section(report(runs, facts, started, args, errors))
    say("")
    say(section)
    say("written to %s" % benchlib.RESULTS)
    return 1 if errors or any(r.problems for r in runs) else 0


if __name__ == "__main__":
    bench.run_script(main)
