#!/usr/bin/python3
"""Anonymous, read-only pyftpdlib server on 127.0.0.1 for tests.

    serve_pyftpdlib.py --root DIR [--port N] [--log FILE] [--ignore-stdin]

Prints "PORT <n>" once it listens, logs every command to FILE, stops on
stdin EOF or SIGTERM (see ftpcommon.py for the conventions).

The server runs as whoever starts it: as root it can read every file of the
tree, whatever its mode (vsftpd, which serves as user "ftp", cannot).
"""

import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ftpcommon  # noqa: E402


def main():
    args = ftpcommon.parse_args("Anonymous read-only pyftpdlib test server")
    ftpcommon.quiet_logging()
    from pyftpdlib.handlers import FTPHandler

    stop = ftpcommon.StopSignal(watch_stdin=not args.ignore_stdin)
    log = ftpcommon.CommandLog(args.log)
    server = ftpcommon.make_pyftpdlib_server(FTPHandler, args.root, args.port,
                                             log)
    ftpcommon.run_pyftpdlib(server, stop, log)
    return 0


if __name__ == "__main__":
    sys.exit(main())
