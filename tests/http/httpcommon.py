"""Shared plumbing of the test HTTP servers and proxy in this directory.

The same conventions as the FTP test servers (tests/ftp/ftpcommon.py):
* Each listens on 127.0.0.1 only (the bench names another address of a
  network namespace of its own), on a free port.
* Once it accepts connections it prints exactly one line "PORT <n>" to
  standard output and flushes it; nothing else goes to stdout.
* It stops when its standard input reaches end of file (give it a pipe),
  or on SIGTERM, SIGINT or SIGHUP; --ignore-stdin turns the stdin watch
  off for runs by hand.
"""

import os
import signal
import socket
import subprocess
import sys
import threading
import time

# The FTP servers' launcher already knows how to tell a server's own listening socket.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "ftp"))
import daemon  # noqa: E402

LOOPBACK = "127.0.0.1"


def free_port(address=LOOPBACK):
    """A port on `address` that was free a moment ago."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def listening(port, seconds, process, address=LOOPBACK):
    """Whether `process` itself listens on address:port within `seconds`.
    A free port can be taken by another process before the server binds it:
    then the server fails while something else accepts there, so a probe
    connection would wrongly count, and only the server's own socket does."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return False
        if daemon.is_listening(port, process.pid, address):
            return True
        time.sleep(0.02)
    return False


def announce(port):
    sys.stdout.write("PORT %d\n" % port)
    sys.stdout.flush()


def wait_for_stop(ignore_stdin):
    """Blocks until stdin reaches end of file (unless ignored) or a stop
    signal arrives."""
    # A plain flag, not a threading.Event: the handler runs on the main thread between two
    # bytecodes, possibly while the main thread holds the Event's lock inside wait(), and
    # Event.set() would then wait for that lock for good.
    stop = [False]

    def on_signal(signum, frame):
        stop[0] = True

    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, on_signal)
    if not ignore_stdin:
        def watch():
            try:
                while os.read(0, 4096):
                    pass
            except OSError:
                pass
            stop[0] = True
        threading.Thread(target=watch, daemon=True).start()
    while not stop[0]:
        time.sleep(0.05)


def run_foreground(argv_for_port, config_for_port, tries=5, ignore_stdin=False,
                   stderr=None, ready_seconds=10, address=LOOPBACK, port=0):
    """Starts a real server in the foreground on a free port, retried when
    another process took the port first; announces the port, waits for a
    stop, then ends the server (SIGTERM, then SIGKILL after 3 s).

    config_for_port(port) writes the server's configuration;
    argv_for_port(port) gives its command line. A `port` given is tried
    once."""
    wanted = port
    for _ in range(1 if wanted else tries):
        port = wanted or free_port(address)
        config_for_port(port)
        process = subprocess.Popen(argv_for_port(port), stdin=subprocess.DEVNULL,
                                   stdout=subprocess.DEVNULL, stderr=stderr)
        if listening(port, ready_seconds, process, address):
            break
        if process.poll() is None:
            process.kill()
        process.wait()
    else:
        sys.stderr.write("could not start %s\n" % argv_for_port(0)[0])
        return 1
    announce(port)
    try:
        wait_for_stop(ignore_stdin)
    finally:
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(3)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
    return 0
