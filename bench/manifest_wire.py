#!/usr/bin/python3
"""What a smaller manifest on the wire would give a cold HTTPS run across an emulated 20 ms link:
the bench's manifests (300 and 2,000 files) fetched by curl over a new TLS connection as they are
published, and as zstd -19 and gzip -9 would make them, from the same nginx. It changes nothing of
upd or of the manifest's format; it measures what the first file request of a cold run waits for.

    bench/run manifest-wire [--reps N]      (as root: namespaces and the emulated link)

Per run: the time from the end of the TLS handshake to the last byte of the manifest (curl's
time_total less time_appconnect), which the run's first file request waits for, and the bytes.
Beside it, zstd's own benchmark of decoding each -19 form (`zstd -b -d`). Medians; the forms take
turns. Writes its section of bench/RESULTS.md.
"""

import argparse
import datetime
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True

import bench  # noqa: E402
import benchlib  # noqa: E402
import http_bench  # noqa: E402
import netlab  # noqa: E402
import trees  # noqa: E402
from benchlib import median, say  # noqa: E402

WORK = bench.WORK
RTT = 20
HEADING = "## A smaller manifest on the wire, measured only (bench/manifest_wire.py)"
FORMS = [("as published", "", None), ("zstd -19", ".zst", ["zstd", "-q", "-19", "-f", "-k"]),
         ("gzip -9", ".gz", ["gzip", "-9", "-f", "-k"])]
TREES = [("lat", "300 files in 31 directories"), ("big", "2,000 files in 201 directories")]


def publish_forms(key):
    """The tree's manifest, with its compressed forms beside it; {form's suffix: bytes}."""
    http_bench.publish(http_bench.Scenario(key, key, key, True))
    manifest = os.path.join(http_bench.ROOT, key, http_bench.MANIFEST)
    sizes = {}
    for _, suffix, command in FORMS:
        if command:
            subprocess.run(command + [manifest], check=True)
            os.chmod(manifest + suffix, 0o644)
        sizes[suffix] = os.path.getsize(manifest + suffix)
    return manifest, sizes


def decode_speed(manifest):
    """zstd's benchmark of decoding the -19 form: its speed in MB/s, as it prints it."""
    out = subprocess.run(["zstd", "-b", "-d", "-i1", manifest + ".zst"], capture_output=True, text=True)
    # It redraws one line with carriage returns; the last form names both speeds.
    lines = [line for line in (out.stdout + out.stderr).replace("\r", "\n").splitlines() if "MB/s" in line]
    match = re.search(r"MB/s, *([0-9.]+) MB/s", lines[-1]) if lines else None
    return float(match.group(1)) if match else float("nan")


def fetch(link, url):
    """(seconds from the handshake's end to the last byte, bytes) of one fetch on a new connection."""
    command = netlab.netns_command(link.client_ns) + [
        "curl", "-s", "-S", "-o", "/dev/null", "--cacert", os.path.join(http_bench.CERTS, "ca.pem"),
        "-w", "%{time_appconnect} %{time_total} %{size_download}", url]
    out = subprocess.run(command, capture_output=True, text=True, timeout=60, check=True).stdout.split()
    return float(out[1]) - float(out[0]), int(out[2])


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--reps", type=int, default=5)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("manifest_wire: run as root (network namespaces need it)")
    os.umask(0o022)
    for d in (WORK, http_bench.LOGS, http_bench.CERTS, http_bench.ROOT, bench.HOME):
        os.makedirs(d, exist_ok=True)
    os.chmod(http_bench.ROOT, 0o755)
    started = datetime.datetime.now(datetime.timezone.utc)
    netlab.remove_stale(say)
    trees.generate(http_bench.TREES, os.path.join(WORK, "expected"), say=say)
    link = netlab.Link(0, RTT // 2, os.path.join(WORK, "manifest-wire", "link0"))
    with open(os.path.join(http_bench.KEYS, "test.pub")) as f:
        key = f.read().splitlines()[1]
    say("building %s" % http_bench.BUILD)
    import https_noop  # noqa: E402  (its build: Release, the test key, 4 jobs)
    https_noop.build(http_bench.REPO, http_bench.BUILD, key)
    http_bench.make_certs([link.server_ip])
    results, nginx = {}, None
    try:
        link.start()
        idle = link.ping(count=20, interval=0.1)
        say("idle round trip %s" % netlab.ping_summary(idle))
        nginx = http_bench.Nginx(netlab.netns_command(link.server_ns), link.server_ip, http_bench.HTTPS_PORT,
                                 "host-" + link.server_ip)
        for tree, _ in TREES:
            manifest, sizes = publish_forms(tree)
            results[tree] = {"sizes": sizes, "speed": decode_speed(manifest), "times": {}}
            for rep, order in benchlib.repetitions(FORMS, args.reps):
                for name, suffix, _ in order:
                    seconds, got = fetch(link, nginx.url(tree + "/" + http_bench.MANIFEST + suffix))
                    if got != sizes[suffix]:
                        raise RuntimeError("%s%s: %d bytes, not %d" % (tree, suffix, got, sizes[suffix]))
                    results[tree]["times"].setdefault(suffix, []).append(seconds)
    finally:
        if nginx is not None:
            nginx.stop()
        bench.end_all()
        link.stop()

    lines = [HEADING, ""]
    lines.append("- date: %s UTC; machine: %s; curl %s, nginx %s, zstd %s; %d repetition(s), the forms taking "
                 "turns, each fetch on a new TLS 1.3 connection across an emulated %d ms link (idle round trip %s); "
                 "medians" % (started.strftime("%Y-%m-%d %H:%M"), bench.machine(), http_bench.package("curl"),
                              http_bench.package("nginx"), http_bench.package("zstd"), args.reps, RTT,
                              netlab.ping_summary(idle)))
    lines.append("- the time is from the handshake's end to the manifest's last byte: what a cold run's first file "
                 "request waits for before the manifest can be checked; decoding speed from `zstd -b -d` on the -19 form")
    lines.append("")
    lines.append("| manifest | form | bytes | to its last byte (ms) | saved (ms) | round trips saved | decoding (ms) |")
    lines.append("|---|---|---:|---:|---:|---:|---:|")
    for tree, title in TREES:
        r = results[tree]
        whole = median(r["times"][""])
        for name, suffix, _ in FORMS:
            t = median(r["times"][suffix])
            decoding = r["sizes"][""] / (r["speed"] * 1e6) * 1000 if suffix == ".zst" else float("nan")
            lines.append("| %s | %s | %d | %.1f | %.1f | %.1f | %s |" % (
                title, name, r["sizes"][suffix], t * 1000, (whole - t) * 1000, (whole - t) * 1000 / RTT,
                "%.2f" % decoding if suffix == ".zst" else "—"))
    lines.append("")
    section = benchlib.write_section(lines)
    say(section)
    return 0


if __name__ == "__main__":
    bench.run_script(main)
