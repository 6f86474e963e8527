#!/usr/bin/python3
"""Anonymous, read-only vsftpd on 127.0.0.1 for tests.

    serve_vsftpd.py --root DIR [--port N] [--log FILE] [--ignore-stdin]
                    [--tls explicit|implicit --cert PEM --key PEM]

Writes a vsftpd configuration into a temporary directory, runs
/usr/sbin/vsftpd in the foreground, waits (at most 10 s) until it listens,
prints "PORT <n>", and stops vsftpd and all its session processes on stdin
EOF or SIGTERM (conventions in ftpcommon.py).

Command log: vsftpd writes its own protocol log to FILE.raw (lines such as
  ... [pid 7] [ftp] FTP command: Client "127.0.0.1", "USER anonymous").
This script copies the commands from it into FILE, one per line, in the
same form as the pyftpdlib servers, polling every 20 ms: FILE can lag
behind the client by that much. FILE.raw never lags (vsftpd logs a command
before it replies); tests/support/ftp_server.cpp reads that one.

What vsftpd 3.0.3 needs here (measured as root on Debian 12):
* Root. vsftpd chroots anonymous sessions into DIR and then serves them as
  the Debian user "ftp" (created by the package). Without root the script
  refuses to start.
* DIR must be searchable and readable by user "ftp" (o+rx for a root-owned
  directory, e.g. 0755). A 0700 root, as mkdtemp() makes it, logs in
  fine, and LIST answers "226 Transfer done (but failed to open
  directory)" with an empty listing: libcurl returns CURLE_OK with nothing.
  The script therefore refuses such a root. The parent directories do not
  matter (the chroot happens as root).
* DIR must not be writable by user "ftp" (e.g. 0777): vsftpd then answers
  USER with "500 OOPS: vsftpd: refusing to run with writable root inside
  chroot()" (libcurl: CURLE_LOGIN_DENIED). allow_writeable_chroot=YES does
  not lift this for anonymous sessions in 3.0.3. The script refuses that
  too.
* Files must be world-readable (anon_world_readable_only, default YES) and
  directories below DIR o+rx: a 0600 file lists with its size, SIZE works,
  RETR answers 550 (CURLE_REMOTE_FILE_NOT_FOUND); a 0700 subdirectory
  answers CWD with 550 (CURLE_REMOTE_ACCESS_DENIED). pyftpdlib running as
  root serves both.
* The fatal configuration errors go to file descriptor 0, so vsftpd gets a
  file as its stdin (vsftpd.err in the temporary directory, copied to our
  stderr when vsftpd fails).
* seccomp_sandbox=NO, isolate=NO, isolate_network=NO: the defaults worked
  on this kernel too, but the seccomp sandbox and the session namespaces
  are the usual causes of "500 OOPS" in containers, and without isolate
  the session processes stay visible so they can be ended.
* The session processes call setsid() and survive the listener's SIGTERM
  (they live on until their client leaves). This script makes itself a
  child subreaper, so that when the listener is gone its sessions become
  our children, and kills them. vsftpd itself runs with a parent-death
  signal (SIGKILL), so it dies if this script is killed.
* force_dot_files=YES lists dot files as pyftpdlib does. Listings show
  uid/gid numbers ("0 0"), times in UTC. With no_anon_password=YES vsftpd
  answers 230 right after USER: libcurl then sends no PASS at all.

TLS (--tls, with --cert and --key, PEM files vsftpd reads as root):
* explicit: the ordinary port answers AUTH TLS; implicit: the handshake
  comes first, before the greeting (what an ftps:// URL speaks).
* Anonymous sessions may use TLS only with allow_anon_ssl=YES, and must
  here: force_anon_logins_ssl and force_anon_data_ssl refuse a clear-text
  login or data connection, so a test that passes proves both were
  encrypted.
* require_ssl_reuse=YES (vsftpd's default, set here to be sure): a data
  connection must resume the TLS session of its control connection, or
  vsftpd answers "522 SSL connection failed: session reuse required".
* debug_ssl=YES puts each handshake into the protocol log (FILE.raw):
  its TLS version and cipher, and "reused" for a resumed session.
"""

import ctypes
import os
import pwd
import random
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import ftpcommon  # noqa: E402

VSFTPD = "/usr/sbin/vsftpd"
START_TIMEOUT = 10.0
PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
COMMAND_RE = re.compile(r'\] FTP command: Client "[^"]*", "(.*)"$')


def fail(message, code=2):
    sys.stderr.write("serve_vsftpd: %s\n" % message)
    sys.stderr.flush()
    sys.exit(code)


def libc():
    return ctypes.CDLL(None, use_errno=True)


def check_root_dir(root):
    """Refuse a root vsftpd would serve wrongly (see the module text)."""
    try:
        ftp = pwd.getpwnam("ftp")
    except KeyError:
        fail('no user "ftp": vsftpd serves anonymous sessions as that user')
    st = os.stat(root)
    groups = {g.gr_gid for g in _all_groups() if "ftp" in g.gr_mem}
    groups.add(ftp.pw_gid)
    if st.st_uid == ftp.pw_uid:
        bits = (st.st_mode >> 6) & 7
    elif st.st_gid in groups:
        bits = (st.st_mode >> 3) & 7
    else:
        bits = st.st_mode & 7
    mode = "%04o" % stat.S_IMODE(st.st_mode)
    if bits & 5 != 5:
        fail('%s (mode %s) is not readable and searchable by user "ftp": '
             'vsftpd would list it as empty; chmod it 0755' % (root, mode))
    if bits & 2:
        fail('%s (mode %s) is writable by user "ftp": vsftpd refuses to '
             'serve it ("500 OOPS ... writable root"); chmod it 0755'
             % (root, mode))


def _all_groups():
    import grp
    try:
        return grp.getgrall()
    except OSError:
        return []


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind((ftpcommon.LOOPBACK, 0))
        return s.getsockname()[1]


def is_listening(port):
    """True when /proc/net/tcp shows 127.0.0.1:port in LISTEN state. This
    checks without connecting (a probe connection would show in the log)."""
    want = "0100007F:%04X" % port
    try:
        with open("/proc/net/tcp") as f:
            next(f)
            for line in f:
                fields = line.split()
                if len(fields) > 3 and fields[1] == want and fields[3] == "0A":
                    return True
    except OSError:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.settimeout(0.2)
            return s.connect_ex((ftpcommon.LOOPBACK, port)) == 0
    return False


def tls_settings(args):
    if args.tls is None:
        return []
    return [
        ("ssl_enable", "YES"),
        ("implicit_ssl", "YES" if args.tls == "implicit" else "NO"),
        ("rsa_cert_file", args.cert),
        ("rsa_private_key_file", args.key),
        ("allow_anon_ssl", "YES"),
        ("force_anon_logins_ssl", "YES"),
        ("force_anon_data_ssl", "YES"),
        ("require_ssl_reuse", "YES"),
        ("ssl_ciphers", "HIGH"),
        ("debug_ssl", "YES"),
    ]


def write_config(path, root, port, workdir, raw_log, tls, max_per_ip=0):
    pasv_min = random.randint(10000, 28999)  # below the ephemeral range
    settings = [
        ("listen", "YES"),
        ("listen_ipv6", "NO"),
        ("listen_address", ftpcommon.LOOPBACK),
        ("listen_port", str(port)),
        ("background", "NO"),
        ("anonymous_enable", "YES"),
        ("local_enable", "NO"),
        ("anon_root", root),
        ("no_anon_password", "YES"),
        ("ftp_username", "ftp"),
        ("write_enable", "NO"),
        ("anon_upload_enable", "NO"),
        ("anon_mkdir_write_enable", "NO"),
        ("anon_other_write_enable", "NO"),
        ("force_dot_files", "YES"),
        ("dirmessage_enable", "NO"),
        ("use_localtime", "NO"),
        ("pasv_enable", "YES"),
        ("pasv_address", ftpcommon.LOOPBACK),
        ("pasv_min_port", str(pasv_min)),
        ("pasv_max_port", str(pasv_min + 999)),
        ("port_enable", "YES"),
        ("connect_from_port_20", "NO"),
        ("log_ftp_protocol", "YES"),
        ("vsftpd_log_file", raw_log),
        ("xferlog_enable", "YES"),
        ("xferlog_std_format", "NO"),
        ("dual_log_enable", "NO"),
        ("syslog_enable", "NO"),
        ("seccomp_sandbox", "NO"),
        ("isolate", "NO"),
        ("isolate_network", "NO"),
        ("secure_chroot_dir", os.path.join(workdir, "empty")),
        ("ftpd_banner", "upd test server ready."),
        ("max_clients", "0"),
        ("max_per_ip", str(max_per_ip)),
    ] + tls
    with open(path, "w") as f:
        for key, value in settings:
            f.write("%s=%s\n" % (key, value))


def add_tls_args(parser):
    parser.add_argument("--tls", choices=("explicit", "implicit"),
                        default=None, help="offer TLS, and require it")
    parser.add_argument("--cert", default=None,
                        help="server certificate (PEM) for --tls")
    parser.add_argument("--key", default=None,
                        help="its private key (PEM) for --tls")
    parser.add_argument("--max-per-ip", type=int, default=0,
                        help="connections allowed from one address (0: any)")


def set_pdeathsig():
    libc().prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def start_vsftpd(conf, err_path):
    err = open(err_path, "w")
    try:
        setpriv = shutil.which("setpriv")
        if setpriv:
            return subprocess.Popen(
                [setpriv, "--pdeathsig", "KILL", VSFTPD, conf],
                stdin=err, stdout=subprocess.DEVNULL, close_fds=True)
        return subprocess.Popen([VSFTPD, conf], stdin=err,
                                stdout=subprocess.DEVNULL, close_fds=True,
                                preexec_fn=set_pdeathsig)
    finally:
        err.close()


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read().strip()
    except OSError:
        return ""


class RawLogCopier:
    """Copies the commands of vsftpd's protocol log into a CommandLog."""

    def __init__(self, raw_path, command_log):
        self.raw_path = raw_path
        self.log = command_log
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
            match = COMMAND_RE.search(raw.decode("utf-8", "replace").rstrip())
            if match:
                self.log.write(match.group(1))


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


def stop_vsftpd(proc):
    """End the listener, then every session process it left (they become
    our children: we are a subreaper). Bounded: about 5 s at most."""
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
        children = [pid for pid in my_children() if pid != proc.pid]
        if not children:
            break
        for pid in children:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.02)
        reap(children)


def main():
    args = ftpcommon.parse_args("Anonymous read-only vsftpd test server",
                                extra=add_tls_args)
    if args.tls is not None and not (args.cert and args.key):
        fail("--tls needs --cert and --key")
    if args.tls is not None:
        args.cert, args.key = map(os.path.realpath, (args.cert, args.key))
    if os.geteuid() != 0:
        fail("vsftpd needs root (chroot, user switch); run as root")
    if not os.access(VSFTPD, os.X_OK):
        fail("%s is missing (apt-get install vsftpd)" % VSFTPD)
    check_root_dir(args.root)

    stop = ftpcommon.StopSignal(watch_stdin=not args.ignore_stdin)
    if libc().prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.stderr.write("serve_vsftpd: cannot become a subreaper; session "
                         "processes may outlive the server\n")

    workdir = tempfile.mkdtemp(prefix="upd-vsftpd-")
    os.mkdir(os.path.join(workdir, "empty"), 0o755)
    raw_log = (args.log + ".raw") if args.log else os.path.join(workdir,
                                                                "vsftpd.log")
    command_log = ftpcommon.CommandLog(args.log)
    copier = RawLogCopier(raw_log, command_log) if args.log else None
    conf = os.path.join(workdir, "vsftpd.conf")
    err_path = os.path.join(workdir, "vsftpd.err")
    proc = None
    code = 0
    try:
        attempts = 1 if args.port else 5
        port = None
        for _ in range(attempts):
            port = args.port or free_port()
            write_config(conf, args.root, port, workdir, raw_log,
                         tls_settings(args), args.max_per_ip)
            proc = start_vsftpd(conf, err_path)
            deadline = time.monotonic() + START_TIMEOUT
            while time.monotonic() < deadline and not stop.is_set():
                if proc.poll() is not None or is_listening(port):
                    break
                time.sleep(0.02)
            if proc.poll() is None and is_listening(port):
                break
            stop_vsftpd(proc)
            message = read_text(err_path)
            if stop.is_set():
                return 1
            if "bind" not in message or args.port:
                fail("vsftpd did not start on port %d: %s"
                     % (port, message or "no message"), 1)
        else:
            fail("vsftpd found no free port: %s" % read_text(err_path), 1)

        ftpcommon.announce_port(port)
        ticks = 0
        while not stop.wait(0.02):
            if copier:
                copier.poll()
            if proc.poll() is not None:
                sys.stderr.write("serve_vsftpd: vsftpd exited (%s): %s\n"
                                 % (proc.returncode, read_text(err_path)))
                code = 1
                break
            ticks += 1
            if ticks % 25 == 0:
                reap([pid for pid in my_children() if pid != proc.pid])
    finally:
        if proc is not None:
            stop_vsftpd(proc)
        if copier:
            copier.poll()
        command_log.close()
        shutil.rmtree(workdir, ignore_errors=True)
    return code


if __name__ == "__main__":
    sys.exit(main())
