#!/usr/bin/python3
"""The real varnish from Debian for tests: a caching edge in front of an
origin, in the foreground (-F) on 127.0.0.1 with its own working directory
and VCL.

    serve_varnish.py --work DIR --origin-port N [--ignore-stdin]

Caches every answer of the origin at 127.0.0.1:N (200 and 404 alike) for an
hour, the manifest and its signature (upd-manifest.txt*) for a second, with
no grace: an expired copy is fetched again, not served stale. Its key is
the URL with its query; the client's Cache-Control is not obeyed. Prints
"PORT <n>" once it accepts connections (see httpcommon.py).
"""

import argparse
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import httpcommon  # noqa: E402

VARNISHD = "/usr/sbin/varnishd"

VCL = """vcl 4.1;
backend origin {{ .host = "127.0.0.1"; .port = "{origin}"; }}
sub vcl_backend_response {{
    if (bereq.url ~ "/upd-manifest\\.txt(\\.minisig)?(\\?|$)") {{
        set beresp.ttl = 1s;
    }} else {{
        set beresp.ttl = 1h;
    }}
    set beresp.grace = 0s;
    return (deliver);
}}
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--work", required=True)
    parser.add_argument("--origin-port", type=int, required=True)
    parser.add_argument("--ignore-stdin", action="store_true")
    args = parser.parse_args()
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    vcl_path = os.path.join(work, "edge.vcl")

    def write_config(port):
        with open(vcl_path, "w") as f:
            f.write(VCL.format(origin=args.origin_port))

    def argv(port):
        # -j none: runs as the user that starts it, its files in --work.
        return [VARNISHD, "-F", "-j", "none", "-n", os.path.join(work, "varnish"),
                "-a", "%s:%d" % (httpcommon.LOOPBACK, port), "-f", vcl_path,
                "-s", "malloc,32m", "-T", "none"]

    stderr = open(os.path.join(work, "stderr.log"), "a")
    return httpcommon.run_foreground(argv, write_config, ignore_stdin=args.ignore_stdin,
                                     stderr=stderr, ready_seconds=20)


if __name__ == "__main__":
    sys.exit(main())
