#!/usr/bin/python3
"""Anonymous, read-only vsftpd on 127.0.0.1 for tests.

    serve_vsftpd.py --root DIR [--port N] [--log FILE] [--ignore-stdin]
                    [--tls explicit|implicit --cert PEM --key PEM]
                    [--max-per-ip N]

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

import os
import random
import re
import shutil
import stat
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import daemon  # noqa: E402
import ftpcommon  # noqa: E402

NAME = "serve_vsftpd"
VSFTPD = "/usr/sbin/vsftpd"
COMMAND_RE = re.compile(r'\] FTP command: Client "[^"]*", "(.*)"$')


def fail(message, code=2):
    daemon.fail(NAME, message, code)


def check_root_dir(root):
    """Refuse a root vsftpd would serve wrongly (see the module text)."""
    ftp = daemon.ftp_user(NAME)
    daemon.require_readable_root(NAME, root, ftp)
    if daemon.access_bits(root, ftp) & 2:
        fail('%s (mode %04o) is writable by user "ftp": vsftpd refuses to '
             'serve it ("500 OOPS ... writable root"); chmod it 0755'
             % (root, stat.S_IMODE(os.stat(root).st_mode)))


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


def parse_command(line):
    match = COMMAND_RE.search(line.rstrip())
    return match.group(1) if match else None


def add_tls_args(parser):
    parser.add_argument("--tls", choices=("explicit", "implicit"),
                        default=None, help="offer TLS, and require it")
    parser.add_argument("--cert", default=None,
                        help="server certificate (PEM) for --tls")
    parser.add_argument("--key", default=None,
                        help="its private key (PEM) for --tls")
    parser.add_argument("--max-per-ip", type=int, default=0,
                        help="connections allowed from one address (0: any)")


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
    daemon.become_subreaper(NAME)

    workdir = tempfile.mkdtemp(prefix="upd-vsftpd-")
    os.mkdir(os.path.join(workdir, "empty"), 0o755)
    raw_log = (args.log + ".raw") if args.log else os.path.join(workdir,
                                                                "vsftpd.log")
    command_log = ftpcommon.CommandLog(args.log)
    copier = daemon.LogCopier(raw_log, command_log, parse_command) \
        if args.log else None
    conf = os.path.join(workdir, "vsftpd.conf")
    err_path = os.path.join(workdir, "vsftpd.err")

    def launch(port):
        write_config(conf, args.root, port, workdir, raw_log,
                     tls_settings(args), args.max_per_ip)
        # vsftpd writes its fatal configuration errors to descriptor 0.
        with open(err_path, "w") as err:
            return daemon.spawn([VSFTPD, conf], stdin=err,
                                stderr=None)

    try:
        return daemon.serve(NAME, args, stop, launch,
                            lambda: daemon.read_text(err_path),
                            copier.poll if copier else None)
    finally:
        command_log.close()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
