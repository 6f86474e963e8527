#!/usr/bin/python3
"""How fast `upd --verify` reads an installed tree, beside `cat` of the same files.

    bench/run verify [--reps N] [--gib N] [--no-build]

A release of --gib GiB (default 1): 4 files of 128 MiB, 128 of 2 MiB and, for the last quarter,
about 1,100 from 1 KiB to 472 KiB, in 37 directories, random bytes, published with the
real upd-manifest and signed by the test key of tests/fixtures/minisign, laid out as an
installation the release is at (the files, the kept manifest and its signature, upd built with
that key in bench/work/build-testkey). Each repetition times, taking turns:

- `cat` of every file of the release, in the manifest's order, to /dev/null (one process, all
  the files as its arguments): the speed at which this machine reads the tree;
- `xargs -P 8 cat`: the same, on 8 streams at once, as verify reads;
- `upd --verify`, which reads and hashes every file (BLAKE2b-256, the project's own, trust/blake2b) and lists the tree.

Both like for like, twice: "cold" with each file of the tree dropped from the page cache before
the run (posix_fadvise DONTNEED on every file, checked with fincore: only this tree's pages go,
not the machine's), and "warm" with the tree read once before and held in memory. The ratio is
cat's time over verify's: 1.0 is verify reading as fast as cat. Writes its section of
bench/RESULTS.md.
"""

import argparse
import datetime
import os
import random
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True

import benchlib  # noqa: E402
from benchlib import median, say  # noqa: E402

WORK = os.path.join(HERE, "work", "verify")
BUILD = os.path.join(HERE, "work", "build-testkey")
KEYS = os.path.join(REPO, "tests", "fixtures", "minisign")
HEADING = "## Verify beside cat: reading a 1 GiB installed tree (bench/verify_speed.py)"
TARGET = 0.90
RUN_SECONDS = 600


def build():
    with open(os.path.join(KEYS, "test.pub")) as f:
        key = f.read().splitlines()[-1].strip()
    subprocess.run(["cmake", "-S", REPO, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release", "-DUPD_PUBLISHER_KEY=" + key],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j4", "--target", "upd", "upd-manifest"], check=True,
                   stdout=subprocess.DEVNULL)


def layout(gib):
    """The sizes of the release's files, {relative path: size}, summing to `gib` GiB."""
    rng = random.Random(38)
    sizes = {}
    total = gib << 30
    for i in range(4):
        sizes["data/pack%d.bin" % i] = 128 << 20
    for i in range(128):
        sizes["textures/t%02d/tex%03d.dds" % (i % 16, i)] = 2 << 20
    used = sum(sizes.values())
    i = 0
    while used < total:
        size = min(rng.randint(1 << 10, 472 << 10), total - used)
        sizes["levels/l%02d/part%04d.dat" % (i % 20, i)] = size
        used += size
        i += 1
    return sizes


def make_installation(app, gib):
    """The release laid out where upd finds it installed; returns its file paths in manifest order."""
    release = os.path.join(WORK, "release")
    shutil.rmtree(WORK, ignore_errors=True)
    os.makedirs(release)
    rng = random.Random(1)
    block = rng.randbytes(1 << 20)
    for n, (rel, size) in enumerate(sorted(layout(gib).items())):
        path = os.path.join(release, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            left, counter = size, n << 32
            while left > 0:
                piece = (counter.to_bytes(8, "little") + block[8:])[:left]
                f.write(piece)
                left -= len(piece)
                counter += 1
    subprocess.run([os.path.join(BUILD, "upd-manifest"), "--version", "1", release], check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["minisign", "-S", "-s", os.path.join(KEYS, "test.key"), "-m",
                    os.path.join(release, "upd-manifest.txt")], check=True, stdout=subprocess.DEVNULL)
    os.rename(release, app)
    os.makedirs(os.path.join(app, "bin"), exist_ok=True)
    shutil.copy2(os.path.join(BUILD, "upd"), os.path.join(app, "upd"))
    with open(os.path.join(app, "upd-manifest.txt")) as f:
        return [line.split("  ", 1)[1] for line in f.read().splitlines() if line[:1].isdigit()]


def drop_from_cache(app, files):
    """Drops every file of the tree from the page cache, and checks that it is gone."""
    for rel in files:
        fd = os.open(os.path.join(app, rel), os.O_RDONLY)
        try:
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)
    resident = cached_bytes(app, files)
    if resident > (8 << 20):
        raise RuntimeError("%d bytes of the tree are still in the page cache" % resident)


def cached_bytes(app, files):
    out = subprocess.run(["fincore", "--bytes", "--noheadings", "--output", "RES"] +
                         [os.path.join(app, rel) for rel in files],
                         check=True, capture_output=True, text=True, timeout=120).stdout
    return sum(int(x) for x in out.split())


def timed(argv, cwd, keep_output=True):
    started = time.monotonic()
    result = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE if keep_output else subprocess.DEVNULL,
                            stderr=subprocess.PIPE, timeout=RUN_SECONDS)
    seconds = time.monotonic() - started
    return seconds, result


def run_cat(app, files):
    seconds, result = timed(["cat"] + files, app, keep_output=False)
    if result.returncode != 0:
        raise RuntimeError("cat failed: %s" % result.stderr.decode(errors="replace"))
    return seconds


def run_parallel_cat(app, files):
    """cat on 8 streams at once, as verify reads: what the disk gives to parallel reads."""
    seconds, result = timed(["sh", "-c", 'printf "%s\\0" "$@" | xargs -0 -P 8 -n 16 cat', "sh"] + files, app,
                            keep_output=False)
    if result.returncode != 0:
        raise RuntimeError("xargs -P 8 cat failed: %s" % result.stderr.decode(errors="replace"))
    return seconds


def run_verify(app, files):
    seconds, result = timed([os.path.join(app, "upd"), "--verify"], app)
    out = result.stdout.decode(errors="replace")
    if result.returncode != 0 or "the tree is the release" not in out:
        raise RuntimeError("upd --verify ended with %d:\n%s%s" % (result.returncode, out,
                                                                 result.stderr.decode(errors="replace")))
    return seconds


def measure(args):
    app = os.path.join(WORK, "app")
    say("bench: laying out a %d GiB installation in %s" % (args.gib, app))
    files = make_installation(app, args.gib)
    total = sum(os.path.getsize(os.path.join(app, rel)) for rel in files)
    tools = [("cat", run_cat), ("xargs -P 8 cat", run_parallel_cat), ("upd --verify", run_verify)]
    times = {(cache, name): [] for cache in ("cold", "warm") for name, _ in tools}
    for cache in ("cold", "warm"):
        if cache == "warm":
            run_cat(app, files)
        for rep, order in benchlib.repetitions(tools, args.reps):
            for name, run in order:
                if cache == "cold":
                    drop_from_cache(app, files)
                seconds = run(app, files)
                times[(cache, name)].append(seconds)
                say("    %s %s: %.3f s (%.0f MB/s)" % (cache, name, seconds, total / seconds / 1e6))
    return files, total, times


def section(args, files, total, times, started):
    lines = [HEADING, "",
             "%s, `bench/run verify --reps %d --gib %d`: %d files, %d bytes, on %s (%d cores), %s. Medians of %d "
             "runs each, taking turns." % (started.strftime("%Y-%m-%d"), args.reps, args.gib, len(files), total,
                                          os.uname().nodename, os.cpu_count(), filesystem_of(WORK), args.reps),
             "",
             "| page cache | cat | xargs -P 8 cat | upd --verify | verify's speed / cat's | target ≥ %.0f %% "
             "| verify's / 8 cats' |" % (TARGET * 100),
             "|---|---|---|---|---|---|---|"]
    for cache in ("cold", "warm"):
        cat, cats = median(times[(cache, "cat")]), median(times[(cache, "xargs -P 8 cat")])
        verify = median(times[(cache, "upd --verify")])
        ratio = cat / verify
        lines.append("| %s | %.3f s (%.0f MB/s) | %.3f s (%.0f MB/s) | %.3f s (%.0f MB/s) | %.0f %% | %s | %.0f %% |" % (
            cache, cat, total / cat / 1e6, cats, total / cats / 1e6, verify, total / verify / 1e6, ratio * 100,
            benchlib.verdict(ratio >= TARGET), cats / verify * 100))
    lines += ["",
              "cold: each file of the tree dropped from the page cache before every run (posix_fadvise "
              "DONTNEED, checked with fincore), the disk read by both. warm: the tree held in memory, so "
              "that cat measures the copy out of the page cache and verify its hashing, on up to 8 threads "
              "(one file each, the largest first; BLAKE2b itself is one stream per file). upd's time "
              "includes its start, the signature check of the kept manifest and the walk for extra files. "
              "`xargs -P 8 cat` (8 cats of 16 files each at a time) reads the way verify does, on 8 streams: "
              "the fairer peer where the disk serves parallel reads faster than one stream. Warm, verify is "
              "bound by its hashing: the manifest's hash is one BLAKE2b stream per file, so a 128 MiB file "
              "is hashed on one core whatever the threads (the project's BLAKE2b does about 1.45 GB/s on "
              "one core of this machine, libsodium's about 0.73 GB/s: 0.09 s for such a file alone), and "
              "no order or number of threads brings it under that."]
    return lines


def filesystem_of(path):
    out = subprocess.run(["findmnt", "-n", "-o", "FSTYPE,SOURCE", "-T", path], capture_output=True, text=True)
    fields = out.stdout.split()
    return " on ".join(fields) if fields else "an unknown file system"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--reps", type=int, default=5)
    parser.add_argument("--gib", type=int, default=1)
    parser.add_argument("--no-build", action="store_true", help="use the build in bench/work/build-testkey")
    args = parser.parse_args()
    started = datetime.datetime.now(datetime.timezone.utc)
    if not args.no_build:
        build()
    files, total, times = measure(args)
    text = benchlib.write_section(section(args, files, total, times, started))
    say(text)
    shutil.rmtree(WORK, ignore_errors=True)


if __name__ == "__main__":
    main()
