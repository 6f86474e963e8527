"""Shared plumbing of the test FTP servers in this directory.

Conventions every server script follows (the C++ helper in
tests/support/ftp_server.cpp and the Python system tests rely on them):

* It listens on 127.0.0.1 only, on --port N or on a free port (port 0).
* When it accepts connections it prints exactly one line "PORT <n>" to
  standard output and flushes it. Nothing else is ever written to stdout.
* --log FILE receives one line per command the server got, as the client
  sent it ("USER anonymous", "CWD sub", "LIST", "RETR a.txt"), flushed at
  once, written before the reply goes out: once a client has seen a
  reply, the command is in the file. Control characters inside a command
  are written as \\r, \\n, \\xNN so each command stays on one line
  (a backslash is written as it is).
* It stops when its standard input reaches end of file (give it a pipe and
  close it, or die: the kernel closes it for you), on SIGTERM, SIGINT or
  SIGHUP. --ignore-stdin turns the stdin watch off for manual runs from a
  shell, where a background job's stdin is often /dev/null.
"""

import argparse
import logging
import os
import signal
import sys
import threading

LOOPBACK = "127.0.0.1"


def parse_args(description, extra=None):
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--root", required=True, help="directory to serve")
    parser.add_argument("--port", type=int, default=0,
                        help="port on 127.0.0.1 (default: 0, a free one)")
    parser.add_argument("--log", default=None,
                        help="file that receives one line per command")
    parser.add_argument("--ignore-stdin", action="store_true",
                        help="do not stop when stdin reaches end of file")
    if extra is not None:
        extra(parser)
    args = parser.parse_args()
    args.root = os.path.realpath(args.root)
    if not os.path.isdir(args.root):
        parser.error("--root %s is not a directory" % args.root)
    return args


def quiet_logging():
    """Keep pyftpdlib's own log on stderr to warnings and worse."""
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr,
                        format="%(name)s: %(levelname)s: %(message)s")


def escape_command(line):
    out = []
    for ch in line:
        code = ord(ch)
        if ch == "\r":
            out.append("\\r")
        elif ch == "\n":
            out.append("\\n")
        elif code < 0x20 or code == 0x7f:
            out.append("\\x%02x" % code)
        else:
            out.append(ch)
    return "".join(out)


class CommandLog:
    """Appends one escaped line per command; flushed after every line."""

    def __init__(self, path):
        self._file = None
        self._lock = threading.Lock()
        if path:
            self._file = open(path, "a", encoding="utf-8",
                              errors="backslashreplace", buffering=1)

    def write(self, line):
        if self._file is None:
            return
        with self._lock:
            self._file.write(escape_command(line) + "\n")
            self._file.flush()

    def close(self):
        if self._file is not None:
            with self._lock:
                self._file.close()
                self._file = None


def announce_port(port):
    sys.stdout.write("PORT %d\n" % port)
    sys.stdout.flush()


class StopSignal:
    """Set by stdin EOF (a watcher thread) or by a termination signal.

    The signal handler only sets a plain attribute. It runs in the main thread
    between two bytecodes, possibly while that thread holds the Event's lock
    inside wait(); an Event.set() there would wait for that lock for good, and
    the server would never stop."""

    def __init__(self, watch_stdin=True):
        self.signalled = False
        self.event = threading.Event()  # set by the stdin watcher only
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, self._on_signal)
        # A closed stdout pipe must not kill us while we shut down.
        signal.signal(signal.SIGPIPE, signal.SIG_IGN)
        if watch_stdin:
            thread = threading.Thread(target=self._watch_stdin, daemon=True)
            thread.start()

    def _on_signal(self, signum, frame):
        self.signalled = True

    def _watch_stdin(self):
        try:
            while True:
                chunk = os.read(0, 4096)
                if not chunk:
                    break
        except OSError:
            pass
        self.event.set()

    def is_set(self):
        return self.signalled or self.event.is_set()

    def wait(self, timeout):
        """Like Event.wait; a signal is seen within `timeout`."""
        if not self.is_set():
            self.event.wait(timeout)
        return self.is_set()


def make_pyftpdlib_server(handler_base, root, port, command_log, dtp=None):
    """A pyftpdlib FTPServer on 127.0.0.1:port serving root read-only to
    anonymous users, logging every command to command_log."""
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.servers import FTPServer

    authorizer = DummyAuthorizer()
    # "elr": change directory, list, retrieve. Nothing that writes.
    authorizer.add_anonymous(root, perm="elr")

    class Handler(handler_base):
        def pre_process_command(self, line, cmd, arg):
            command_log.write(line)
            return super().pre_process_command(line, cmd, arg)

    Handler.authorizer = authorizer
    Handler.banner = "upd test server ready."
    # Passive data sockets bind port 0 on the control connection's local
    # address, which is 127.0.0.1: passive ports stay on loopback.
    Handler.passive_ports = None
    Handler.masquerade_address = None
    Handler.permit_foreign_addresses = False
    # A refused login answers at once instead of after 3 s.
    Handler.auth_failed_timeout = 0
    if dtp is not None:
        Handler.dtp_handler = dtp
    server = FTPServer((LOOPBACK, port), Handler)
    server.max_cons = 256
    server.max_cons_per_ip = 0
    return server


def run_pyftpdlib(server, stop, command_log):
    """Serve until stop is set; then close every connection."""
    announce_port(server.address[1])
    try:
        while not stop.is_set():
            server.serve_forever(timeout=0.05, blocking=False,
                                 handle_exit=False)
    finally:
        try:
            server.close_all()
        finally:
            command_log.close()
