#!/usr/bin/python3
"""Anonymous, read-only Pure-FTPd on 127.0.0.1 for tests.

    serve_pureftpd.py --root DIR [--port N] [--log FILE] [--ignore-stdin]
    serve_pureftpd.py --check       exit status 0 when it can run here

Runs the Pure-FTPd that scripts/ftp-servers unpacked (its Debian package
conflicts with vsftpd, so it is not installed) in the foreground, prints
"PORT <n>" once it listens and stops it and every session on stdin EOF or
SIGTERM (conventions in ftpcommon.py).

Pure-FTPd has no configuration file to point it at a tree, and logs only
through syslog(3), so it runs in a mount namespace of its own (unshare
--mount, as root), where two things are changed for it alone:
* DIR is bind-mounted over the home directory of user "ftp" (/srv/ftp),
  since that home is the root of every anonymous session. (Its
  FTP_ANON_DIR variable is honoured only by builds that run without root.)
* /dev is a small tmpfs holding null, zero, full, random, urandom and tty
  (bind-mounted from the real /dev) and "log": a datagram socket of this
  script, bound to a file in its temporary directory. syslog(3) writes to
  /dev/log, so every line Pure-FTPd logs arrives here; nothing reaches the
  machine's syslog, and no other process sees the socket.

Command log: with -d Pure-FTPd logs each command as
  <95>Dec 18 19:17:29 pure-ftpd: (?@127.0.0.1) [DEBUG] Command [cwd] [a b]
right after reading it and before it handles it, so before the reply. The
command word comes lowered (written back in capitals here), PASS as "<*>",
and a control byte in a command has already been replaced by "_" by
Pure-FTPd itself. A thread of this script writes each command to FILE as
the datagram arrives: FILE can lag behind the reply by the time that
takes (tests/support/ftp_server.cpp waits for the file to settle).

What Pure-FTPd 1.0.50 needs here (measured as root on Debian 12):
* Root (chroot, user switch, the mount namespace); user "ftp" with an
  existing home directory; DIR readable and searchable by "ftp" (0755).
* -e anonymous only, -i no anonymous uploads (no -M: no directories
  either), -H no name lookups, -4 IPv4 only, -g the pid file in the
  temporary directory (by default /var/run/pure-ftpd.pid).
* No -D unless --dot-entries: it lists dot files, but "." and ".." with
  them. Dot files are therefore not listed by default.
* It keeps its per-session "ftpwho" files in /var/run/pure-ftpd/, which it
  creates; they are named by process id and removed with their session.
* With no password asked of anonymous users, it answers USER with 230:
  libcurl then sends no PASS.
"""

import os
import pwd
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import daemon  # noqa: E402
import ftpcommon  # noqa: E402

NAME = "serve_pureftpd"
PACKAGE = "pure-ftpd"
BINARY = "usr/sbin/pure-ftpd"
COMMAND_RE = re.compile(r"\[DEBUG\] Command \[([^\]]*)\] \[(.*)\]$")
DEVICES = ("null", "zero", "full", "random", "urandom", "tty")

# Runs inside the new mount namespace; the values come in the environment.
NAMESPACE_SETUP = r"""
set -e
mkdir "$UPD_WORK/dev-orig"
mount --bind /dev "$UPD_WORK/dev-orig"
mount -t tmpfs -o mode=0755,size=64k upd-dev /dev
for name in $UPD_DEVICES; do
  touch "/dev/$name"
  mount --bind "$UPD_WORK/dev-orig/$name" "/dev/$name"
done
touch /dev/log
mount --bind "$UPD_WORK/log.sock" /dev/log
umount -l "$UPD_WORK/dev-orig"
mount --bind "$UPD_ROOT" "$UPD_FTP_HOME"
exec "$@"
"""


def pureftpd_path():
    return os.path.join(daemon.unpacked(PACKAGE), BINARY)


def why_not_runnable():
    """None when Pure-FTPd can run here, else the reason."""
    if os.geteuid() != 0:
        return "Pure-FTPd needs root (chroot, mount namespace); run as root"
    if not os.access(pureftpd_path(), os.X_OK):
        return "%s is missing (run scripts/ftp-servers)" % pureftpd_path()
    for tool in ("unshare", "mount", "umount"):
        if shutil.which(tool) is None:
            return "%s is missing (util-linux)" % tool
    try:
        home = pwd.getpwnam("ftp").pw_dir
    except KeyError:
        return 'no user "ftp" (apt-get install vsftpd creates it)'
    if not os.path.isdir(home):
        return 'the home directory %s of user "ftp" is missing' % home
    return None


def parse_command(line):
    match = COMMAND_RE.search(line.rstrip("\n"))
    if not match:
        return None
    verb, argument = match.group(1).upper(), match.group(2)
    return verb + (" " + argument if argument else "")


class SyslogReader:
    """Receives the datagrams Pure-FTPd sends to /dev/log and writes the
    commands among them to the command log, each as it arrives."""

    def __init__(self, path, command_log, raw_path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        # The sessions write as user "ftp" after their chroot.
        os.chmod(path, 0o666)
        self.log = command_log
        self.raw = open(raw_path, "ab", buffering=0)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                data = self.sock.recv(65536)
            except OSError:
                return
            self.raw.write(data.rstrip(b"\n") + b"\n")
            command = parse_command(data.decode("utf-8", "surrogateescape"))
            if command is not None:
                self.log.write(command)

    def close(self):
        # Wakes the thread's recv() with an error.
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(timeout=1.0)
        self.raw.close()


def remove_mount_point(workdir):
    """Removes the directory on which the namespace saw the real /dev. Out
    here it is an empty directory; rmdir (never a recursive removal) keeps
    /dev safe should it ever be anything else. True when it is gone."""
    path = os.path.join(workdir, "dev-orig")
    try:
        os.rmdir(path)
    except FileNotFoundError:
        pass
    except OSError as err:
        sys.stderr.write("%s: leaving %s alone: %s\n" % (NAME, workdir, err))
        return False
    return True


def main():
    args, ftp, stop = daemon.begin(NAME, "Anonymous read-only Pure-FTPd test server",
                                   why_not_runnable)

    workdir = tempfile.mkdtemp(prefix="upd-pureftpd-")
    os.chmod(workdir, 0o755)
    command_log = ftpcommon.CommandLog(args.log)
    reader = SyslogReader(os.path.join(workdir, "log.sock"), command_log,
                          os.path.join(workdir, "syslog.txt"))
    err_path = os.path.join(workdir, "pure-ftpd.err")
    env = dict(os.environ, UPD_WORK=workdir, UPD_ROOT=args.root,
               UPD_FTP_HOME=ftp.pw_dir, UPD_DEVICES=" ".join(DEVICES))

    def launch(port):
        command = [
            "unshare", "--mount", "--propagation", "private",
            "/bin/sh", "-c", NAMESPACE_SETUP, "sh",
            pureftpd_path(),
            "-S", "%s,%d" % (ftpcommon.LOOPBACK, port),
            "-e", "-i", "-H", "-4", "-d",
            "-c", "256", "-C", "256",
            "-g", os.path.join(workdir, "pure-ftpd.pid"),
        ] + (["-D"] if args.dot_entries else [])
        remove_mount_point(workdir)
        with open(err_path, "w") as err:
            return daemon.spawn(command, stdin=subprocess.DEVNULL, stderr=err,
                                env=env)

    def error_text():
        # Pure-FTPd's own complaints ("Unable to bind ...") go to syslog.
        lines = daemon.read_text(os.path.join(workdir, "syslog.txt"))
        return "\n".join(t for t in (daemon.read_text(err_path), lines) if t)

    try:
        return daemon.serve(NAME, args, stop, launch, error_text)
    finally:
        reader.close()
        command_log.close()
        if remove_mount_point(workdir):
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
