#!/usr/bin/python3
"""pyftpdlib serving a tree with faults injected at random, for bench/soak.py.

    soak_server.py --root DIR --seed N [--rate R] [--faults FILE] [--port N] [--log FILE]

The conventions of tests/ftp/ftpcommon.py: anonymous and read-only on 127.0.0.1, "PORT <n>" on
stdout, one line per command in --log FILE, stops on stdin EOF or SIGTERM. Every command may meet
a fault, drawn from a random generator seeded with --seed; --rate scales every chance (1: those
below). Each fault is written to --faults FILE as one line, "<kind> <command>", a cut RETR with
the path asked for after it, so that a publisher can replace that very file before the next try.

  any command   drop (1.5 %): the control connection closes without a reply.
                421 (1 %): "421 Service not available, closing control connection", then the
                close.
                pause (3 %): the command is answered 0.1 to 1.5 s late.
  LIST, RETR    4xx (3 %): answered 425, 450 or 451 instead of sending anything.
                cut (4 %): a random part of the data goes out, then either both connections
                close without a reply, or the data connection closes and the reply is 426.
"""

import os
import random
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "ftp"))

import ftpcommon  # noqa: E402

# Chances of each fault per command, before --rate.
DROP, REPLY_421, PAUSE = 0.015, 0.01, 0.03
TRANSIENT, CUT = 0.03, 0.04
TRANSFERS = ("LIST", "RETR")
TRANSIENT_REPLIES = ("425 Can't open data connection.",
                     "450 Requested file action not taken, try later.",
                     "451 Requested action aborted: local error in processing.")


class Faults:
    """The seeded draws and the record of what was injected."""

    def __init__(self, seed, rate, path):
        self.rng = random.Random(seed)
        self.rate = rate
        self.file = open(path, "a", buffering=1) if path else None

    def chance(self, p):
        return self.rng.random() < p * self.rate

    def note(self, kind, cmd, arg=""):
        if self.file is not None:
            self.file.write("%s %s%s\n" % (kind, cmd, " " + arg if arg else ""))


def add_options(parser):
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--rate", type=float, default=1.0)
    parser.add_argument("--faults", default=None)


def build_server(args, command_log):
    from pyftpdlib.handlers import DTPHandler, FTPHandler
    from pyftpdlib.log import logger

    faults = Faults(args.seed, args.rate, args.faults)

    class Limited:
        """The first `left` bytes of what a producer gives."""

        def __init__(self, producer, left):
            self.producer, self.left = producer, left

        def more(self):
            if self.left <= 0:
                return b""
            data = self.producer.more()
            data = data[:self.left]
            self.left -= len(data)
            return data

    class SoakDTP(DTPHandler):
        def use_sendfile(self):
            return False

        def push(self, data):
            cut = self.cmd_channel.soak_cut
            super().push(data if cut is None else data[:int(cut * len(data))])

        def push_with_producer(self, producer):
            cut = self.cmd_channel.soak_cut
            if cut is not None:
                producer = Limited(producer, int(cut * self.cmd_channel.soak_expected))
            super().push_with_producer(producer)

        def handle_close(self):
            channel = self.cmd_channel
            if self._closed or channel.soak_cut is None or self.receive:
                super().handle_close()
                return
            channel.soak_cut = None
            self.transfer_finished = False
            if channel.soak_silent:
                self._resp = ()
                self.close()
                channel.close()
                return
            self._resp = ("426 Connection closed; transfer aborted.", logger.debug)
            self.close()

    class SoakHandler(FTPHandler):
        soak_cut = None        # the part of the data this transfer sends, when it is cut
        soak_silent = False    # a cut transfer ends with no reply and the control closed
        soak_expected = 0      # bytes the transfer would send whole (a file's, or a guess)

        def pre_process_command(self, line, cmd, arg):
            if faults.chance(DROP):
                faults.note("drop", cmd)
                self.close()
                return
            if faults.chance(REPLY_421):
                faults.note("421", cmd)
                self.respond("421 Service not available, closing control connection.")
                self.close_when_done()
                return
            if cmd in TRANSFERS and faults.chance(TRANSIENT):
                reply = faults.rng.choice(TRANSIENT_REPLIES)
                faults.note(reply[:3], cmd)
                self.respond(reply)
                return
            self.soak_cut = None
            if cmd in TRANSFERS and faults.chance(CUT):
                faults.note("cut", cmd, arg if cmd == "RETR" else "")
                self.soak_cut = faults.rng.random()
                self.soak_silent = faults.rng.random() < 0.5
            if faults.chance(PAUSE):
                faults.note("pause", cmd)
                self.ioloop.call_later(faults.rng.uniform(0.1, 1.5), self._resume, line, cmd, arg)
                return
            super().pre_process_command(line, cmd, arg)

        def _resume(self, line, cmd, arg):
            if not self._closed:
                super().pre_process_command(line, cmd, arg)

        def ftp_RETR(self, file):
            try:
                self.soak_expected = max(0, os.path.getsize(file) - self._restart_position)
            except OSError:
                self.soak_expected = 0
            return super().ftp_RETR(file)

        def ftp_LIST(self, path):
            # Listings here are a few kilobytes at most.
            self.soak_expected = 4096
            return super().ftp_LIST(path)

    return ftpcommon.make_pyftpdlib_server(SoakHandler, args.root, args.port, command_log, dtp=SoakDTP)


def main():
    args = ftpcommon.parse_args("pyftpdlib with faults injected at random", extra=add_options)
    ftpcommon.quiet_logging()
    stop = ftpcommon.StopSignal(watch_stdin=not args.ignore_stdin)
    log = ftpcommon.CommandLog(args.log)
    server = build_server(args, log)
    ftpcommon.run_pyftpdlib(server, stop, log)
    return 0


if __name__ == "__main__":
    sys.exit(main())
