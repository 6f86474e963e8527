#!/usr/bin/python3
"""pyftpdlib server that misbehaves in one named way, for tests.

    fault_server.py --root DIR --scenario NAME [--port N] [--log FILE]
                    [--refuse PATH] [--ignore-stdin]

Same conventions as serve_pyftpdlib.py (see ftpcommon.py): anonymous and
read-only on 127.0.0.1, "PORT <n>" on stdout, one line per command in
--log FILE, stops on stdin EOF or SIGTERM.

"The top directory" is the served root itself, however the client reaches
it (libcurl sends "CWD /" or nothing, then "LIST"; "LIST /" works too).
Listings are built from the real entries of the requested directory, so a
client still finds the real tree among the faults.

Scenarios:
  none           behaves normally.
  cut-file       RETR sends the first half of the file (size // 2 bytes),
                 then closes the data connection and the control connection
                 without any reply. After REST n it starts at byte n and
                 sends half of what is left, so no try ever completes.
  cut-payload    as cut-file for every file but the manifest and its
                 signature (upd-manifest.txt*), which come whole: a mirror
                 whose release files break off half-way.
  stall-data     RETR answers 150, accepts the data connection and never
                 sends a byte; it stays open until the client closes it (then
                 426) or pyftpdlib's 300 s data time-out.
  endless-file   RETR sends the file's bytes and then b"E" bytes without end,
                 until the client goes away. SIZE and the listing give the
                 real size.
  cut-listing    LIST of the top directory sends the first part of the real
                 listing, cut in the middle of a line, then closes the data
                 and control connections without any reply. Other
                 directories list normally.
  hostile-names  LIST of the top directory: the real entries, mixed with
                 crafted Unix long-format lines, once as file ("-rw-r--r--")
                 and once as directory ("drwxr-xr-x"), named
                 "..", "../../etc/x", "/abs", "a\\b" (one backslash), "a/b",
                 "." and "" (the line ends after the space that follows the
                 date), plus one short line that ends right after the year.
                 Other directories list normally.
  latin1-names   LIST of the top directory: the real entries, mixed with a
                 file "caf\xe9.txt" and a directory "r\xe9sum\xe9" whose
                 names are Latin-1 bytes, not UTF-8 (as a server that stores
                 names in a legacy code page sends them). Neither exists.
                 Other directories list normally.
  long-lines     LIST of the top directory: the real entries mixed with three
                 lines of exactly 5,000 bytes (without CR LF): a file whose
                 name is "L" * n, a directory whose name is "D" * n, and a
                 file "padded-entry" whose owner field is padded with "o".
                 None of them exists. Other directories list normally.
  no-lf          LIST of every directory: the real entries, lines ended in
                 turn by CR alone, CR LF and LF alone; the last line has no
                 line end at all.
  dos-listing    LIST of every directory in DOS (IIS) style from the real
                 entries: "12-31-19  10:00AM       <DIR>          name" and
                 "12-31-19  10:00AM                 1234 file.txt", with
                 the real modification times (UTC) and sizes, CR LF ended.
  dos-listing-24h  as dos-listing, with four-digit years and 24-hour times
                 (IIS with other date settings): "12-31-2019  22:00
                 <DIR>          name", "12-31-2019  22:00  1234 file.txt".
  garbage        LIST of every directory: 6,000 seeded pseudo-random bytes
                 with NULs, bytes >= 0x80, stray CR and LF, the same bytes on
                 every run.
  refuse-login   USER is answered 331, every PASS 530 (at once).
  refuse-dir     CWD, LIST, NLST, MLSD, MLST, STAT, RETR, SIZE and MDTM of a
                 refused directory or anything below it answer 550. Refused:
                 --refuse PATH (relative to the root) if given; otherwise
                 every directory named "locked" anywhere in the tree; if
                 there is none, the first subdirectory of the top directory
                 (by name). The top directory's listing still shows it.
  drop-control   After each completed transfer (LIST, NLST, MLSD or RETR)
                 the 226 reply is sent and then the control connection is
                 closed, so a client must log in again for the next one.
  cut-once       The first RETR of each file sends the first half of it and
                 drops both connections without a reply, as cut-file does;
                 every later RETR of it is served normally, REST honoured.
  cut-once-norest  As cut-once, and REST is refused (502), so a client must
                 fetch the file again from its first byte.
  cut-once-replaced  As cut-once, and at the cut the file is replaced on disk
                 by another of the same size (every byte inverted, a new
                 file renamed over it, so its modification time is now):
                 a try that resumes gets the second half of the new file.
  cut-once-no-mdtm  As cut-once, and MDTM is not implemented (502).
  cut-listing-once  The first LIST of each directory is cut as cut-listing
                 cuts the top one; every later LIST of it is served normally.
  list-450-once  The first LIST of each directory is answered "450" (the
                 transient "file unavailable") without a listing; every
                 later LIST of it is served normally.
  list-450       Every LIST of the top directory is answered "450". Other
                 directories list normally.
  retr-450-once  The first RETR of each file is answered "450"; every later
                 RETR of it is served normally.
  retr-421-once  The first RETR of each file is answered "421" (service not
                 available, closing control connection) and the control
                 connection is closed; every later RETR of it is served.
  empty-listing  Every LIST is answered with an empty listing and 226, as by
                 a server that cannot list.
  silent-quit    QUIT is never answered and the connection stays open until
                 the client closes it.
  huge-sizes     LIST of the top directory: the real entries, mixed with
                 two files "huge1.bin" and "huge2.bin" listed at the largest
                 64-bit size, 9223372036854775807 bytes. Neither exists, so
                 RETR answers 550. Other directories list normally.
  endless-tree   Every directory, however deep and whether it exists or not,
                 lists its real entries (if any) and two more directories,
                 "a" and "b"; CWD into any directory below the root works.
                 The tree never ends.
  one-connection  A second connection from the same address while one is
                 open is answered "421 Too many connections" and closed.
  held-listing   LIST of a directory named "held" is answered only once a
                 LIST of a directory named "deep" has come, on any connection
                 (then at once). A client that lists a directory ahead only
                 once it has walked into the parent waits for it until its
                 own clock gives up, when "deep" lies below a sibling that
                 comes after "held".
  slow           Every data connection sends at about 1 MB/s (pyftpdlib's
                 ThrottledDTPHandler), so a big file takes a while and a
                 test can act while it is on its way. With --sent-log FILE
                 each data connection, as it closes, appends the number of
                 bytes it sent to FILE, one a line.
  trickle        RETR sends the file one byte every 4 s, the first at once,
                 REST honoured, until the file is out (then 226) or the
                 client goes away (426); so slowly that no idle clock ever
                 fires. upd-manifest.txt and upd-manifest.txt.minisig at the
                 top are served normally, so that a signed update gets as
                 far as its files. Listings are served normally.
"""

import os
import random
import socket
import stat
import sys
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ftpcommon  # noqa: E402

SCENARIOS = (
    "none", "cut-file", "cut-payload", "stall-data", "endless-file", "cut-listing",
    "hostile-names", "long-lines", "no-lf", "dos-listing", "dos-listing-24h",
    "garbage", "refuse-login", "refuse-dir", "drop-control", "slow", "cut-once",
    "cut-once-norest", "one-connection", "huge-sizes", "endless-tree",
    "cut-listing-once", "list-450-once", "list-450", "retr-450-once",
    "retr-421-once", "empty-listing", "cut-once-replaced", "cut-once-no-mdtm",
    "silent-quit", "trickle", "latin1-names", "held-listing",
)
CUT_ONCE = ("cut-once", "cut-once-norest", "cut-once-replaced",
            "cut-once-no-mdtm")

# Scenarios whose crafted listing replaces LIST of the top directory only.
TOP_ONLY_LISTINGS = ("cut-listing", "hostile-names", "long-lines",
                     "huge-sizes", "latin1-names")
# Scenarios whose crafted listing replaces LIST of every directory.
EVERY_DIR_LISTINGS = ("no-lf", "dos-listing", "dos-listing-24h", "garbage")

HOSTILE_NAMES = ("..", "../../etc/x", "/abs", "a\\b", "a/b", ".", "")
LONG_LINE_BYTES = 5000
GARBAGE_SEED = 20191231
GARBAGE_BYTES = 6000
SLOW_BYTES_PER_SECOND = 1 << 20
TRICKLE_SECONDS = 4
TRICKLE_SPARED = ("upd-manifest.txt", "upd-manifest.txt.minisig")
HUGE_SIZE = (1 << 63) - 1


def add_options(parser):
    parser.add_argument("--scenario", required=True, choices=SCENARIOS)
    parser.add_argument("--sent-log", default=None,
                        help="slow: file that receives the bytes each data "
                             "connection sent")
    parser.add_argument("--refuse", default=None,
                        help="refuse-dir: directory to refuse, relative to "
                             "the root")


def unix_line(mode, size, name, owner="owner", group="group",
              date="Jan 01  2019"):
    """A "ls -l" style line (without line end), as bytes."""
    text = "%s %3d %-8s %-8s %8d %s %s" % (mode, 1, owner, group, size, date,
                                           name)
    return text.encode("utf-8", "surrogateescape")


def real_entries(path):
    """(name, lstat result) for the entries of path, sorted by name."""
    out = []
    try:
        names = sorted(os.listdir(path))
    except OSError:
        return out
    for name in names:
        try:
            out.append((name, os.lstat(os.path.join(path, name))))
        except OSError:
            pass
    return out


def dos_line(name, st, stamp_format="%m-%d-%y  %I:%M%p"):
    when = time.gmtime(st.st_mtime)
    stamp = time.strftime(stamp_format, when)
    if stat.S_ISDIR(st.st_mode):
        text = "%s       <DIR>          %s" % (stamp, name)
    else:
        text = "%s  %19d %s" % (stamp, st.st_size, name)
    return text.encode("utf-8", "surrogateescape")


def garbage_bytes():
    rng = random.Random(GARBAGE_SEED)
    data = bytearray(rng.getrandbits(8) for _ in range(GARBAGE_BYTES))
    for i in range(0, len(data), 41):
        data[i] = 0
    for i in range(17, len(data), 233):
        data[i] = 0x0d
    for i in range(29, len(data), 311):
        data[i] = 0x0a
    return bytes(data)


def build_server(args, command_log):
    from pyftpdlib.handlers import DTPHandler, FTPHandler, ThrottledDTPHandler
    from pyftpdlib.log import logger

    scenario = args.scenario
    root = args.root
    refused = find_refused(root, args.refuse) if scenario == "refuse-dir" \
        else []
    if scenario == "refuse-dir":
        sys.stderr.write("fault_server: refusing %s\n" % (
            ", ".join(refused) if refused else "nothing (no subdirectory)"))
        sys.stderr.flush()

    def is_top(path):
        return os.path.realpath(path) == root

    def is_refused(path):
        real = os.path.realpath(path)
        return any(real == r or real.startswith(r + os.sep) for r in refused)

    class FaultDTP(DTPHandler):
        """Data channel that can stall, trickle or be cut instead of ending
        well."""

        stalling = False
        trickle = None  # the producer being trickled, one byte a time
        trickle_timer = None

        def use_sendfile(self):
            return False

        def _trickle_next(self):
            self.trickle_timer = None
            if self._closed:
                return
            data = self.trickle.more()
            if not data:
                self.trickle = None
                self.close_when_done()
                return
            DTPHandler.push(self, data)
            self.trickle_timer = self.ioloop.call_later(
                TRICKLE_SECONDS, self._trickle_next,
                _errback=self.handle_error)

        def push(self, data):
            if self.cmd_channel.fault_stall:
                self._start_stall()
                return
            super().push(data)

        def push_with_producer(self, producer):
            if self.cmd_channel.fault_stall:
                self._start_stall()
                return
            if self.cmd_channel.fault_trickle:
                self.trickle = producer
                self._initialized = True
                self._trickle_next()
                return
            super().push_with_producer(producer)

        def _start_stall(self):
            # Connected, nothing to send: only watch for the client closing.
            self.stalling = True
            self._initialized = True
            self.modify_ioloop_events(self.ioloop.READ)
            self._wanted_io_events = self.ioloop.READ

        def close_when_done(self):
            # A trickle ends itself once its last byte is out.
            if self.stalling or self.trickle is not None:
                return
            super().close_when_done()

        def close(self):
            if self.trickle_timer is not None:
                self.trickle_timer.cancel()
                self.trickle_timer = None
            super().close()

        def handle_close(self):
            channel = self.cmd_channel
            if self._closed:
                return
            if self.stalling or self.trickle is not None:
                self._resp = ("426 Transfer aborted.", logger.debug)
                self.transfer_finished = False
                self.close()
                return
            if channel.fault_cut and not self.receive:
                # All that was meant to go out went out: now drop both
                # connections, no reply.
                channel.fault_cut = False
                self._resp = ()
                self.transfer_finished = False
                self.close()
                channel.close()
                return
            if scenario != "drop-control":
                super().handle_close()
                return
            # The 226 and the FIN go out in one segment (TCP_CORK until the
            # close), so a client that has read the 226 always finds the
            # connection closed: a plain close right after the reply lost
            # the race against a client that reuses the connection at once.
            corked = False
            try:
                channel.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_CORK,
                                          1)
                corked = True
            except (OSError, AttributeError):
                pass
            super().handle_close()
            if channel._closed:
                return
            if not self.transfer_finished:
                if corked:
                    channel.socket.setsockopt(socket.IPPROTO_TCP,
                                              socket.TCP_CORK, 0)
                return
            if channel.producer_fifo:
                channel.close_when_done()
            else:
                channel.close()

    class CutProducer:
        """The first `limit` bytes of a file."""

        def __init__(self, fd, limit):
            self.fd = fd
            self.left = limit

        def more(self):
            if self.fd is None or self.left <= 0:
                self._close()
                return b""
            data = self.fd.read(min(65536, self.left))
            self.left -= len(data)
            if not data:
                self._close()
            return data

        def _close(self):
            if self.fd is not None:
                self.fd.close()
                self.fd = None

    class EndlessProducer:
        """The file's bytes, then b"E" bytes for as long as asked."""

        filler = b"E" * 65536

        def __init__(self, fd):
            self.fd = fd

        def more(self):
            if self.fd is not None:
                data = self.fd.read(65536)
                if data:
                    return data
                self.fd.close()
                self.fd = None
            return self.filler

    class OneByteProducer:
        """A file's bytes one at a time, from where the file stands."""

        def __init__(self, fd):
            self.fd = fd

        def more(self):
            if self.fd is None:
                return b""
            data = self.fd.read(1)
            if not data:
                self.fd.close()
                self.fd = None
            return data

    class FaultHandler(FTPHandler):
        fault_cut = False
        fault_stall = False
        fault_trickle = False

        def _reset_fault(self):
            self.fault_cut = False
            self.fault_stall = False
            self.fault_trickle = False

        # --- login

        def ftp_PASS(self, line):
            if scenario == "refuse-login":
                self.respond("530 Login incorrect.")
                self.username = ""
                return
            return super().ftp_PASS(line)

        # --- refused directories

        def _refuse(self, path):
            if scenario == "refuse-dir" and is_refused(path):
                self.respond("550 Permission denied.")
                return True
            return False

        def ftp_CWD(self, path):
            if self._refuse(path):
                return None
            if scenario == "endless-tree" and not os.path.isdir(path):
                # Every directory of the endless tree exists, on disk or not.
                self.fs._cwd = self.fs.fs2ftp(path)
                self.respond('250 "%s" is the current directory.' % self.fs.cwd)
                return path
            return super().ftp_CWD(path)

        def ftp_NLST(self, path):
            if self._refuse(path):
                return None
            self._reset_fault()
            return super().ftp_NLST(path)

        def ftp_MLSD(self, path):
            if self._refuse(path):
                return None
            self._reset_fault()
            return super().ftp_MLSD(path)

        def ftp_MLST(self, path):
            if self._refuse(path):
                return None
            return super().ftp_MLST(path)

        def ftp_STAT(self, path):
            if path and self._refuse(path):
                return None
            return super().ftp_STAT(path)

        def ftp_SIZE(self, path):
            if self._refuse(path):
                return None
            return super().ftp_SIZE(path)

        def ftp_MDTM(self, path):
            if scenario == "cut-once-no-mdtm":
                self.respond("502 MDTM not implemented.")
                return None
            if self._refuse(path):
                return None
            return super().ftp_MDTM(path)

        def ftp_QUIT(self, line):
            if scenario == "silent-quit":
                # No reply and no close: the client must give up by itself.
                return None
            return super().ftp_QUIT(line)

        # --- listings

        def ftp_LIST(self, path):
            self._reset_fault()
            if self._refuse(path):
                return None
            if scenario == "held-listing" and self._held(path):
                return path
            first = os.path.realpath(path) not in self.listed_already
            self.listed_already.add(os.path.realpath(path))
            if (scenario == "list-450" and is_top(path)) or \
                    (scenario == "list-450-once" and first):
                self.respond("450 Directory unavailable, try later.")
                return None
            crafted = None
            if scenario in EVERY_DIR_LISTINGS and os.path.isdir(path):
                crafted = self._crafted_listing(path)
            elif scenario in TOP_ONLY_LISTINGS and is_top(path):
                crafted = self._crafted_listing(path)
            elif scenario == "endless-tree":
                crafted = self._crafted_listing(path)
            elif scenario == "cut-listing-once" and first:
                crafted = self._crafted_listing(path)
            elif scenario == "empty-listing":
                crafted = b""
            if crafted is None:
                return super().ftp_LIST(path)
            if scenario in ("cut-listing", "cut-listing-once"):
                self.fault_cut = True
            self.push_dtp_data(crafted, cmd="LIST")
            return path

        def _held(self, path):
            name = os.path.basename(os.path.normpath(path))
            if name == "held" and not FaultHandler.deep_listed:
                FaultHandler.held_listings.append((self, path))
                return True
            if name == "deep" and not FaultHandler.deep_listed:
                FaultHandler.deep_listed = True
                waiting, FaultHandler.held_listings = \
                    FaultHandler.held_listings, []
                for handler, held_path in waiting:
                    # The client may have given up on it meanwhile.
                    if handler.connected:
                        FTPHandler.ftp_LIST(handler, held_path)
            return False

        def _real_lines(self, path):
            lines = []
            if not os.path.isdir(path):
                return lines
            for line in self.fs.format_list(path, sorted(os.listdir(path))):
                lines.append(line.rstrip(b"\r\n"))
            return lines

        def _crafted_listing(self, path):
            if scenario == "garbage":
                return garbage_bytes()
            if scenario == "dos-listing":
                return b"".join(dos_line(n, st) + b"\r\n"
                                for n, st in real_entries(path))
            if scenario == "dos-listing-24h":
                return b"".join(dos_line(n, st, "%m-%d-%Y  %H:%M") + b"\r\n"
                                for n, st in real_entries(path))
            good = self._real_lines(path)
            if scenario in ("cut-listing", "cut-listing-once"):
                data = b"".join(line + b"\r\n" for line in good)
                if len(data) < 20:
                    data += unix_line("-rw-r--r--", 12, "truncated-entry") \
                        + b"\r\n"
                cut = len(data) // 2
                # Land inside a line: never right after a line end.
                while cut > 1 and data[cut - 1:cut] in (b"\n", b"\r"):
                    cut -= 1
                return data[:cut]
            if scenario == "hostile-names":
                crafted = []
                for name in HOSTILE_NAMES:
                    crafted.append(unix_line("-rw-r--r--", 5, name))
                    crafted.append(unix_line("drwxr-xr-x", 4096, name))
                crafted.append(b"-rw-r--r--   1 owner    group           5 "
                               b"Jan 01  2019")
                return interleave(good, crafted)
            if scenario == "latin1-names":
                # Surrogate escapes: unix_line sends them as the bare bytes.
                return interleave(good, [
                    unix_line("-rw-r--r--", 5, "caf\udce9.txt"),
                    unix_line("drwxr-xr-x", 4096, "r\udce9sum\udce9")])
            if scenario == "long-lines":
                return interleave(good, long_lines())
            if scenario == "huge-sizes":
                return interleave(good, [
                    unix_line("-rw-r--r--", HUGE_SIZE, "huge1.bin"),
                    unix_line("-rw-r--r--", HUGE_SIZE, "huge2.bin")])
            if scenario == "endless-tree":
                return b"".join(line + b"\r\n" for line in good + [
                    unix_line("drwxr-xr-x", 4096, "a"),
                    unix_line("drwxr-xr-x", 4096, "b")])
            if scenario == "no-lf":
                ends = (b"\r", b"\r\n", b"\n")
                out = []
                for i, line in enumerate(good):
                    last = i == len(good) - 1
                    out.append(line + (b"" if last else ends[i % 3]))
                return b"".join(out)
            return None

        # --- files

        def ftp_REST(self, line):
            if scenario == "cut-once-norest":
                self.respond("502 REST not implemented.")
                return None
            return super().ftp_REST(line)

        def ftp_RETR(self, file):
            self._reset_fault()
            if self._refuse(file):
                return None
            if scenario == "trickle":
                return self._trickle(file)
            if scenario == "retr-450-once" and file not in self.cut_already:
                self.cut_already.add(file)
                self.respond("450 File unavailable, try later.")
                return None
            if scenario == "retr-421-once" and file not in self.cut_already:
                self.cut_already.add(file)
                self.respond("421 Service not available, closing control "
                             "connection.")
                self.close_when_done()
                return None
            cut_each = scenario == "cut-file" or (
                scenario == "cut-payload" and
                not os.path.basename(file).startswith("upd-manifest.txt"))
            cut_now = scenario in CUT_ONCE and file not in self.cut_already
            if scenario in CUT_ONCE and not cut_now:
                return super().ftp_RETR(file)
            if scenario not in ("stall-data", "endless-file") \
                    and not cut_each and not cut_now:
                return super().ftp_RETR(file)
            if cut_now:
                self.cut_already.add(file)
            start = self._restart_position if cut_now or cut_each else 0
            self._restart_position = 0
            try:
                fd = self.run_as_current_user(self.fs.open, file, "rb")
                size = os.fstat(fd.fileno()).st_size
                fd.seek(min(start, size))
            except (EnvironmentError, ValueError) as err:
                self.respond("550 %s." % getattr(err, "strerror", err))
                return None
            if scenario == "cut-once-replaced" and cut_now:
                # The open file keeps its bytes for this try; later ones get
                # the new file.
                replace_inverted(file)
            if cut_each or cut_now:
                self.fault_cut = True
                producer = CutProducer(fd, max(size - start, 0) // 2)
            elif scenario == "stall-data":
                fd.close()
                self.fault_stall = True
                producer = CutProducer(None, 0)
            else:
                producer = EndlessProducer(fd)
            self.push_dtp_data(producer, isproducer=True, cmd="RETR")
            return file

        def _trickle(self, file):
            if is_top(os.path.dirname(file)) and \
                    os.path.basename(file) in TRICKLE_SPARED:
                return super().ftp_RETR(file)
            start = self._restart_position
            self._restart_position = 0
            try:
                fd = self.run_as_current_user(self.fs.open, file, "rb")
                fd.seek(start)
            except (EnvironmentError, ValueError) as err:
                self.respond("550 %s." % getattr(err, "strerror", err))
                return None
            self.fault_trickle = True
            self.push_dtp_data(OneByteProducer(fd), isproducer=True,
                               cmd="RETR")
            return file

    class SlowDTP(ThrottledDTPHandler):
        write_limit = SLOW_BYTES_PER_SECOND
        counted = False

        def close(self):
            if args.sent_log and not self.counted:
                self.counted = True
                with open(args.sent_log, "a") as f:
                    f.write("%d\n" % self.tot_bytes_sent)
            super().close()

    FaultHandler.cut_already = set()
    FaultHandler.listed_already = set()
    FaultHandler.deep_listed = False
    FaultHandler.held_listings = []

    server = ftpcommon.make_pyftpdlib_server(
        FaultHandler, root, args.port, command_log,
        dtp=SlowDTP if scenario == "slow" else FaultDTP)
    if scenario == "one-connection":
        server.max_cons_per_ip = 1
    return server


def replace_inverted(path):
    """Renames over `path` a file of its size with every byte inverted."""
    with open(path, "rb") as f:
        data = f.read()
    temporary = path + ".replacing"
    with open(temporary, "wb") as f:
        f.write(bytes(b ^ 0xFF for b in data))
    os.replace(temporary, path)


def interleave(good, crafted):
    """Good and crafted lines mixed: one crafted line first, then one
    after each good line, the rest at the end; all CR LF ended."""
    out = []
    crafted = list(crafted)
    if crafted:
        out.append(crafted.pop(0))
    for line in good:
        out.append(line)
        if crafted:
            out.append(crafted.pop(0))
    out.extend(crafted)
    return b"".join(line + b"\r\n" for line in out)


def long_lines():
    date = "Jan 01  2019"
    head = len(unix_line("-rw-r--r--", 5, "", date=date))
    name_len = LONG_LINE_BYTES - head
    lines = [
        unix_line("-rw-r--r--", 5, "L" * name_len, date=date),
        unix_line("drwxr-xr-x", 4096, "D" * name_len, date=date),
    ]
    base = len(unix_line("-rw-r--r--", 5, "padded-entry", owner="o" * 8,
                         date=date))
    owner = "o" * (8 + LONG_LINE_BYTES - base)
    lines.append(unix_line("-rw-r--r--", 5, "padded-entry", owner=owner,
                           date=date))
    for line in lines:
        assert len(line) == LONG_LINE_BYTES, len(line)
    return lines


def find_refused(root, explicit):
    if explicit:
        path = os.path.realpath(os.path.join(root, explicit.lstrip("/")))
        return [path]
    locked = []
    for dirpath, dirnames, _ in os.walk(root):
        dirnames.sort()
        for name in dirnames:
            if name == "locked":
                locked.append(os.path.realpath(os.path.join(dirpath, name)))
    if locked:
        return locked
    for name in sorted(os.listdir(root)):
        path = os.path.join(root, name)
        if os.path.isdir(path) and not os.path.islink(path):
            return [os.path.realpath(path)]
    return []


def main():
    args = ftpcommon.parse_args("Misbehaving pyftpdlib test server",
                                extra=add_options)
    ftpcommon.quiet_logging()
    stop = ftpcommon.StopSignal(watch_stdin=not args.ignore_stdin)
    log = ftpcommon.CommandLog(args.log)
    server = build_server(args, log)
    ftpcommon.run_pyftpdlib(server, stop, log)
    return 0


if __name__ == "__main__":
    sys.exit(main())
