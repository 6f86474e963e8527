"""Running a real FTP daemon (vsftpd, ProFTPD, Pure-FTPd) in the foreground for a test.

What the launchers serve_vsftpd.py, serve_proftpd.py and serve_pureftpd.py share: a free port on
127.0.0.1, the wait until the daemon listens, copying its own log of commands into the command
log, and an end that leaves no session process behind.

The daemons fork one session process per client, and some sessions call setsid() and outlive
the listener's SIGTERM. The launcher therefore makes itself a child subreaper: when the listener
is gone its sessions become the launcher's children, and stop() kills them. The daemon runs with
a parent-death signal (SIGKILL), so it dies if the launcher is killed.
"""

import ctypes
import grp
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import time

import ftpcommon

START_TIMEOUT = 10.0
POLL_SECONDS = 0.02
PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36


def unpacked(package):
    """Where scripts/ftp-servers unpacked a Debian package (its cache rule)."""
    cache = os.environ.get("UPD_FTP_SERVERS")
    if not cache:
        base = os.environ.get("XDG_CACHE_HOME") or os.path.join(
            os.path.expanduser("~"), ".cache")
        cache = os.path.join(base, "upd", "ftp-servers")
    return os.path.join(cache, package)


def fail(name, message, code=2):
    sys.stderr.write("%s: %s\n" % (name, message))
    sys.stderr.flush()
    sys.exit(code)


def libc():
    return ctypes.CDLL(None, use_errno=True)


def become_subreaper(name):
    if libc().prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.stderr.write("%s: cannot become a subreaper; session processes may "
                         "outlive the server\n" % name)


def ftp_user(name):
    """The Debian user "ftp" (vsftpd's package creates it), or a failure."""
    try:
        return pwd.getpwnam("ftp")
    except KeyError:
        fail(name, 'no user "ftp": the daemons serve anonymous sessions as '
             'that user (apt-get install vsftpd creates it)')


def access_bits(path, user):
    """The rwx bits (4, 2, 1) that `user` (a pwd entry) has on `path`."""
    st = os.stat(path)
    groups = {user.pw_gid}
    try:
        groups |= {g.gr_gid for g in grp.getgrall() if user.pw_name in g.gr_mem}
    except OSError:
        pass
    if st.st_uid == user.pw_uid:
        return (st.st_mode >> 6) & 7
    if st.st_gid in groups:
        return (st.st_mode >> 3) & 7
    return st.st_mode & 7


def require_readable_root(name, root, user):
    """A root the daemon's user cannot read lists as empty: refuse it."""
    if access_bits(root, user) & 5 != 5:
        fail(name, '%s (mode %04o) is not readable and searchable by user '
             '"%s": the daemon would list it as empty; chmod it 0755'
             % (root, os.stat(root).st_mode & 0o7777, user.pw_name))


def _add_listing_args(parser):
    parser.add_argument("--dot-entries", action="store_true",
                        help='list "." and ".." in every directory, as some set-ups do')


def begin(name, description, why_not_runnable):
    """What ProFTPD's and Pure-FTPd's launchers do first: answer --check (exit status 0 when the
    daemon can run here, else 1 with the reason on stderr), parse the common options, refuse a
    root the daemon's user cannot read, and become the subreaper of the sessions. Returns
    (args, the "ftp" user, the stop signal); exits on --check or a refusal."""
    if sys.argv[1:] == ["--check"]:
        reason = why_not_runnable()
        if reason:
            sys.stderr.write("%s: %s\n" % (name, reason))
        sys.exit(1 if reason else 0)
    args = ftpcommon.parse_args(description, extra=_add_listing_args)
    reason = why_not_runnable()
    if reason:
        fail(name, reason)
    ftp = ftp_user(name)
    require_readable_root(name, args.root, ftp)
    stop = ftpcommon.StopSignal(watch_stdin=not args.ignore_stdin)
    become_subreaper(name)
    return args, ftp, stop


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((ftpcommon.LOOPBACK, 0))
        return s.getsockname()[1]


def _listening_inodes(port, address):
    """Socket inodes in LISTEN state on address:port, from /proc/net/tcp (of
    the network namespace this process runs in). The kernel lists the
    listening sockets first: the reading stops at the first other one, since
    the rest (tens of thousands of TIME_WAIT sockets on a busy test machine)
    takes the kernel a good part of a second."""
    host = int.from_bytes(socket.inet_aton(address), sys.byteorder)
    want = "%08X:%04X" % (host, port)
    inodes = set()
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            fields = line.split()
            if len(fields) <= 9 or fields[3] != "0A":
                break
            if fields[1] == want:
                inodes.add(fields[9])
    return inodes


def _socket_inodes(pid):
    inodes = set()
    try:
        for fd in os.listdir("/proc/%d/fd" % pid):
            try:
                target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                inodes.add(target[8:-1])
    except OSError:
        pass
    return inodes


def is_listening(port, pid, address=ftpcommon.LOOPBACK):
    """True when process `pid` listens on address:port. This checks
    without connecting (a probe connection would show in the log), and only
    the daemon's own socket counts: a free port can be taken by another
    process before the daemon binds it, and then the daemon fails while
    something else listens there."""
    inodes = _listening_inodes(port, address)
    return bool(inodes) and not inodes.isdisjoint(_socket_inodes(pid))


def _set_pdeathsig():
    libc().prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def spawn(argv, stdin, stderr, env=None):
    """Starts argv with a parent-death SIGKILL, stdout to /dev/null."""
    setpriv = shutil.which("setpriv")
    if setpriv:
        return subprocess.Popen([setpriv, "--pdeathsig", "KILL"] + argv,
                                stdin=stdin, stdout=subprocess.DEVNULL,
                                stderr=stderr, close_fds=True, env=env)
    return subprocess.Popen(argv, stdin=stdin, stdout=subprocess.DEVNULL,
                            stderr=stderr, close_fds=True, env=env,
                            preexec_fn=_set_pdeathsig)


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read().strip()
    except OSError:
        return ""


class LogCopier:
    """Copies the commands found in a daemon's own log file into a
    CommandLog. `parse` turns one line of that file into the command as the
    client sent it, or None for a line that holds no command."""

    def __init__(self, raw_path, command_log, parse):
        self.raw_path = raw_path
        self.log = command_log
        self.parse = parse
        self.offset = 0
        self.partial = b""

    def poll(self):
        try:
            with open(self.raw_path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except OSError:
            return
        if not data:
            return
        self.offset += len(data)
        data = self.partial + data
        lines = data.split(b"\n")
        self.partial = lines.pop()
        for raw in lines:
            command = self.parse(raw.decode("utf-8", "surrogateescape"))
            if command is not None:
                self.log.write(command)


def my_children():
    me = os.getpid()
    out = []
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % name) as f:
                text = f.read()
        except OSError:
            continue
        fields = text[text.rfind(")") + 2:].split()
        if len(fields) > 1 and int(fields[1]) == me:
            out.append(int(name))
    return out


def reap(pids):
    for pid in pids:
        try:
            os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            pass


def stop(proc, keep=()):
    """Ends the listener, then every session process it left (they become
    our children: we are a subreaper). `keep`: pids of our own children that
    are not the daemon's. Bounded: about 5 s at most."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=1.5)
        except subprocess.TimeoutExpired:
            proc.kill()
            try:
                proc.wait(timeout=1.5)
            except subprocess.TimeoutExpired:
                pass
    deadline = time.monotonic() + 2.0
    while time.monotonic() < deadline:
        children = [pid for pid in my_children()
                    if pid != proc.pid and pid not in keep]
        if not children:
            break
        for pid in children:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(POLL_SECONDS)
        reap(children)


def serve(name, args, stop_signal, launch, error_text, poll=None):
    """Starts the daemon with launch(port) -> Popen on --port or on a free
    port (up to five tries, since another process can take a free port
    before the daemon binds it), waits until it listens, prints "PORT <n>",
    then calls poll() every 20 ms until stop_signal is set or the daemon
    exits. error_text() says why a start failed. Returns the exit status."""
    proc = None
    try:
        attempts = 1 if args.port else 5
        port = None
        for _ in range(attempts):
            port = args.port or free_port()
            proc = launch(port)
            deadline = time.monotonic() + START_TIMEOUT
            while time.monotonic() < deadline and not stop_signal.is_set():
                if proc.poll() is not None or is_listening(port, proc.pid):
                    break
                time.sleep(POLL_SECONDS)
            if proc.poll() is None and is_listening(port, proc.pid):
                break
            stop(proc)
            if stop_signal.is_set():
                return 1
            message = error_text()
            if args.port or "in use" not in message.lower() and \
                    "bind" not in message.lower():
                fail(name, "%s did not start on port %d: %s"
                     % (name, port, message or "no message"), 1)
        else:
            fail(name, "found no free port: %s" % error_text(), 1)

        ftpcommon.announce_port(port)
        ticks = 0
        while not stop_signal.wait(POLL_SECONDS):
            if poll:
                poll()
            if proc.poll() is not None:
                sys.stderr.write("%s: the daemon exited (%s): %s\n"
                                 % (name, proc.returncode, error_text()))
                return 1
            ticks += 1
            if ticks % 25 == 0:
                reap([pid for pid in my_children() if pid != proc.pid])
        return 0
    finally:
        if proc is not None:
            stop(proc)
        if poll:
            poll()
