#!/usr/bin/python3
"""Anonymous, read-only ProFTPD on 127.0.0.1 for tests.

    serve_proftpd.py --root DIR [--port N] [--log FILE] [--ignore-stdin]
    serve_proftpd.py --check        exit status 0 when it can run here

Runs the ProFTPD that scripts/ftp-servers unpacked (its Debian package
conflicts with vsftpd, so it is not installed) in the foreground with a
configuration of its own in a temporary directory, prints "PORT <n>" once it
listens and stops it and every session on stdin EOF or SIGTERM (conventions
in ftpcommon.py).

Command log: ProFTPD's ExtendedLog writes one line per command, in the
format "%m|%J" (the command, a bar, its argument exactly as received), to
FILE.raw. This script copies the commands into FILE in the usual form,
polling every 20 ms. ProFTPD writes each line before it sends the
command's reply (its LOG_CMD phase runs before the response is flushed;
checked with its "command" and "response" trace channels), so FILE.raw
never lags; tests/support/ftp_server.cpp reads that one. ProFTPD refuses to
open a log in a world-writable directory: when FILE's directory is one
(e.g. /tmp), the raw log goes to the temporary directory instead.
"%r" would not do: it joins the command's words with single spaces, so
"RETR a  b" (two spaces) is logged as "RETR a b". PASS is logged as
"PASS (hidden)".

What ProFTPD 1.3.8 needs here (measured as root on Debian 12):
* Root: the anonymous session is chrooted into DIR and runs as user "ftp".
  DIR must be readable and searchable by "ftp" (0755); unlike vsftpd, a
  root that "ftp" can write is served.
* Files must be readable by "ftp" to be fetched.
* "ListOptions -A" lists dot files without "." and ".."; with
  --dot-entries "ListOptions -a" lists both as well, as some set-ups do.
* SocketBindTight with DefaultAddress 127.0.0.1 binds the loopback only;
  passive data ports are the kernel's choice on 127.0.0.1.
* The master sends SIGTERM to its sessions when it gets one; the sessions
  are killed all the same once it has gone (see daemon.py).
"""

import grp
import os
import pwd
import shutil
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import daemon  # noqa: E402
import ftpcommon  # noqa: E402

NAME = "serve_proftpd"
PACKAGE = "proftpd-core"
BINARY = "usr/sbin/proftpd"


def proftpd_path():
    return os.path.join(daemon.unpacked(PACKAGE), BINARY)


def why_not_runnable():
    """None when ProFTPD can run here, else the reason."""
    if os.geteuid() != 0:
        return "ProFTPD needs root (chroot, user switch); run as root"
    if not os.access(proftpd_path(), os.X_OK):
        return "%s is missing (run scripts/ftp-servers)" % proftpd_path()
    try:
        pwd.getpwnam("ftp")
    except KeyError:
        return 'no user "ftp" (apt-get install vsftpd creates it)'
    return None


def quoted(text):
    """A configuration word in double quotes; ProFTPD reads \\" and \\\\."""
    return '"%s"' % text.replace("\\", "\\\\").replace('"', '\\"')


def world_writable(directory):
    return os.stat(directory).st_mode & 0o002 != 0


def write_config(path, root, port, workdir, raw_log, ftp, dot_entries=False):
    group = grp.getgrgid(ftp.pw_gid).gr_name
    lines = [
        "ServerType standalone",
        'ServerName "upd test server"',
        'ServerIdent on "upd test server ready."',
        "UseIPv6 off",
        "DefaultAddress %s" % ftpcommon.LOOPBACK,
        "SocketBindTight on",
        "Port %d" % port,
        "User %s" % ftp.pw_name,
        "Group %s" % group,
        "PidFile %s" % quoted(os.path.join(workdir, "proftpd.pid")),
        "ScoreboardFile %s" % quoted(os.path.join(workdir, "proftpd.score")),
        "DelayTable none",
        "WtmpLog off",
        "UseReverseDNS off",
        "UseFtpUsers off",
        "SystemLog %s" % quoted(os.path.join(workdir, "proftpd.log")),
        "TransferLog none",
        "AuthOrder mod_auth_unix.c",
        "RequireValidShell off",
        "MaxInstances 256",
        "ListOptions %s" % ("-a" if dot_entries else "-A"),
        "AllowOverwrite off",
        'LogFormat commands "%m|%J"',
        "ExtendedLog %s ALL commands" % quoted(raw_log),
        "<Anonymous %s>" % quoted(root),
        "  User %s" % ftp.pw_name,
        "  Group %s" % group,
        "  UserAlias anonymous %s" % ftp.pw_name,
        "  MaxClients 256",
        "  <Limit WRITE SITE_CHMOD>",
        "    DenyAll",
        "  </Limit>",
        "</Anonymous>",
    ]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def parse_command(line):
    """"RETR|a b" -> "RETR a b"; "LIST|" -> "LIST"."""
    verb, bar, argument = line.partition("|")
    if not bar:
        return None
    return verb + (" " + argument if argument else "")


def main():
    args, ftp, stop = daemon.begin(NAME, "Anonymous read-only ProFTPD test server",
                                   why_not_runnable)

    workdir = tempfile.mkdtemp(prefix="upd-proftpd-")
    os.chmod(workdir, 0o755)
    raw_log = os.path.join(workdir, "commands.raw")
    if args.log and not world_writable(os.path.dirname(
            os.path.abspath(args.log))):
        raw_log = os.path.abspath(args.log) + ".raw"
    command_log = ftpcommon.CommandLog(args.log)
    copier = daemon.LogCopier(raw_log, command_log, parse_command) \
        if args.log else None
    conf = os.path.join(workdir, "proftpd.conf")
    err_path = os.path.join(workdir, "proftpd.err")

    def launch(port):
        write_config(conf, args.root, port, workdir, raw_log, ftp,
                     args.dot_entries)
        with open(err_path, "w") as err:
            # -n: the foreground (standalone, not detached); -q: no
            # banner noise on stderr.
            return daemon.spawn([proftpd_path(), "-n", "-q", "-c", conf],
                                stdin=subprocess.DEVNULL, stderr=err)

    def error_text():
        return "\n".join(t for t in (daemon.read_text(err_path),
                                     daemon.read_text(os.path.join(
                                         workdir, "proftpd.log"))) if t)

    try:
        return daemon.serve(NAME, args, stop, launch, error_text,
                            copier.poll if copier else None)
    finally:
        command_log.close()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
