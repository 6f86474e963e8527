#!/usr/bin/python3
"""The real tinyproxy from Debian for tests, in the foreground on
127.0.0.1 with a configuration of its own.

    serve_tinyproxy.py --log FILE --work DIR [--ignore-stdin]

Takes clients from 127.0.0.1 only and lets them CONNECT to any port (no
ConnectPort line). --log FILE is tinyproxy's own log at level Connect: a
line 'Request (file descriptor N): CONNECT 127.0.0.1:PORT HTTP/1.1' for
every tunnel asked for, and 'Request (file descriptor N): GET http://...'
for every plain request. Prints "PORT <n>" once it accepts connections (see
httpcommon.py).
"""

import argparse
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import httpcommon  # noqa: E402

TINYPROXY = "/usr/bin/tinyproxy"

CONFIG = """Port {port}
Listen 127.0.0.1
Timeout 60
LogFile "{log}"
LogLevel Connect
MaxClients 64
Allow 127.0.0.1
ViaProxyName "upd-test-proxy"
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--log", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--ignore-stdin", action="store_true")
    args = parser.parse_args()
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    config_path = os.path.join(work, "tinyproxy.conf")

    def write_config(port):
        with open(config_path, "w") as f:
            f.write(CONFIG.format(port=port, log=os.path.abspath(args.log)))

    def argv(port):
        return [TINYPROXY, "-d", "-c", config_path]

    stderr = open(os.path.join(work, "stderr.log"), "a")
    return httpcommon.run_foreground(argv, write_config, ignore_stdin=args.ignore_stdin,
                                     stderr=stderr)


if __name__ == "__main__":
    sys.exit(main())
