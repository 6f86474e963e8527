"""Emulated slow links between network namespaces, for the bench's latency scenarios.

This kernel has no netem, so the delay comes from Debian's vde2: each link is three namespaces,

    server ns:  s0 (SERVER_IP) ─veth─ sp ┐
    net ns:                              brs ─ tapa ═ vde_switch --hub ═ wirefilter -d MS ═ tapb ─ brc
    client ns:  c0 (CLIENT_IP) ─veth─ cp ┘                                                       ┘

wirefilter sits between the hub's socket and the second tap and delays both directions, so the
round trip is twice its delay (checked with ping). The addresses are link-local and exist only in
these namespaces, which have no route anywhere else: no packet leaves them.

Every namespace is named after the bench's process id, so that namespaces a killed bench left
behind can be told from those of a bench still running, and removed by the next run.
"""

import os
import re
import shutil
import signal
import statistics
import subprocess
import time

PREFIX = "updb"
FTP_PORT = 21
PASV_PORTS = (30000, 30999)


def _ip(*args, check=True):
    result = subprocess.run(["ip"] + list(args), stdin=subprocess.DEVNULL, capture_output=True,
                            text=True, timeout=20)
    if check and result.returncode != 0:
        raise RuntimeError("ip %s: %s" % (" ".join(args), result.stderr.strip()))
    return result.stdout


def namespaces():
    out = _ip("netns", "list", check=False)
    return [line.split()[0] for line in out.splitlines() if line.strip()]


def _pids_in(ns):
    out = _ip("netns", "pids", ns, check=False)
    return [int(p) for p in out.split() if p.isdigit()]


def _end_pids(pids, seconds=3.0):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and any(_alive(p) for p in pids):
        time.sleep(0.05)
    for pid in pids:
        if _alive(pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def empty_namespace(ns, seconds=10.0):
    """Ends every process inside `ns`, again and again until none is left: a process that starts
    while the first ones are ended is not in the first list (one sweep once left a wget behind)."""
    _end_pids(_pids_in(ns), seconds=1.0)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        left = [p for p in _pids_in(ns) if _alive(p)]
        if not left:
            return
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.05)


def _alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def remove_namespace(ns):
    """Ends every process inside `ns` (only the bench starts any there), then removes it; the
    devices inside go with it."""
    empty_namespace(ns)
    _ip("netns", "del", ns, check=False)


def remove_stale(say=print):
    """Namespaces of a bench that is no longer running (killed before it could clean up)."""
    pattern = re.compile(r"^%s(\d+)-\d+[scnl]$" % PREFIX)
    for ns in namespaces():
        match = pattern.match(ns)
        if match and not _alive(int(match.group(1))) and int(match.group(1)) != os.getpid():
            say("  removing %s, left by bench process %s" % (ns, match.group(1)))
            remove_namespace(ns)


def netns_command(ns):
    """The prefix that runs a command inside namespace `ns` (network only)."""
    return ["nsenter", "--net=/run/netns/%s" % ns, "--"]


class Namespace:
    """A network namespace with only its loopback interface, up."""

    def __init__(self, suffix):
        self.name = "%s%d-%s" % (PREFIX, os.getpid(), suffix)
        _ip("netns", "add", self.name)
        _ip("-n", self.name, "link", "set", "lo", "up")

    def prefix(self):
        return netns_command(self.name)

    def remove(self):
        remove_namespace(self.name)


class Link:
    """One emulated link: a server namespace and a client namespace joined through wirefilter."""

    def __init__(self, index, delay_ms, workdir):
        self.index = index
        self.delay_ms = delay_ms
        base = "%s%d-%d" % (PREFIX, os.getpid(), index)
        self.server_ns, self.client_ns, self.net_ns = base + "s", base + "c", base + "n"
        self.server_ip = "169.254.%d.1" % (100 + index)
        self.client_ip = "169.254.%d.2" % (100 + index)
        self.workdir = workdir
        self.switch_dir = os.path.join(workdir, "switch")
        self._filter = None
        self._logs = []

    @property
    def all_ns(self):
        return (self.server_ns, self.client_ns, self.net_ns)

    def start(self):
        if os.path.exists(self.workdir):
            shutil.rmtree(self.workdir)
        os.makedirs(self.workdir)
        for ns in self.all_ns:
            _ip("netns", "add", ns)
            _ip("-n", ns, "link", "set", "lo", "up")
        n = self.net_ns
        _ip("link", "add", "s0", "netns", self.server_ns, "type", "veth", "peer", "name", "sp", "netns", n)
        _ip("link", "add", "c0", "netns", self.client_ns, "type", "veth", "peer", "name", "cp", "netns", n)
        for bridge in ("brs", "brc"):
            _ip("-n", n, "link", "add", bridge, "type", "bridge")
        for tap in ("tapa", "tapb"):
            _ip("-n", n, "tuntap", "add", "dev", tap, "mode", "tap")
        for dev, bridge in (("sp", "brs"), ("tapa", "brs"), ("cp", "brc"), ("tapb", "brc")):
            _ip("-n", n, "link", "set", dev, "master", bridge)
        for dev in ("sp", "cp", "brs", "brc", "tapa", "tapb"):
            _ip("-n", n, "link", "set", dev, "up")
        for ns, dev, mine, theirs in ((self.server_ns, "s0", self.server_ip, self.client_ip),
                                      (self.client_ns, "c0", self.client_ip, self.server_ip)):
            _ip("-n", ns, "addr", "add", mine + "/24", "dev", dev)
            _ip("-n", ns, "link", "set", dev, "up")
        # Static neighbours: no ARP round trip through the delay before the first packet.
        for ns, dev, peer_ns, peer_dev, peer_ip in (
                (self.server_ns, "s0", self.client_ns, "c0", self.client_ip),
                (self.client_ns, "c0", self.server_ns, "s0", self.server_ip)):
            mac = _ip("-n", peer_ns, "-br", "link", "show", peer_dev).split()[2]
            _ip("-n", ns, "neigh", "replace", peer_ip, "lladdr", mac, "dev", dev, "nud", "permanent")
        self._start_switch()
        self._start_filter()

    def _log(self, name):
        f = open(os.path.join(self.workdir, name), "w")
        self._logs.append(f)
        return f

    def _start_switch(self):
        pidfile = os.path.join(self.workdir, "switch.pid")
        subprocess.run(netns_command(self.net_ns) + [
            "vde_switch", "--daemon", "--hub", "--tap", "tapa", "--sock", self.switch_dir,
            "--pidfile", pidfile], stdin=subprocess.DEVNULL, stdout=self._log("switch.log"),
            stderr=subprocess.STDOUT, timeout=20, check=True)
        deadline = time.monotonic() + 10
        while not os.path.exists(os.path.join(self.switch_dir, "ctl")):
            if time.monotonic() > deadline:
                raise RuntimeError("vde_switch made no socket in %s" % self.switch_dir)
            time.sleep(0.05)

    def _start_filter(self):
        # wirefilter wants a console on stdin that stays open; through dpipe it damages packets.
        script = "sleep infinity | exec wirefilter -v %s:tap://tapb -d %d" % (self.switch_dir, self.delay_ms)
        self._filter = subprocess.Popen(netns_command(self.net_ns) + ["sh", "-c", script],
                                        stdin=subprocess.DEVNULL, stdout=self._log("wirefilter.log"),
                                        stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 10
        while True:
            rtts = self.ping(count=1, interval=0.2, deadline_s=2)
            if rtts:
                return
            if time.monotonic() > deadline or self._filter.poll() is not None:
                raise RuntimeError("link %d does not carry packets: %s" % (
                    self.index, read_text(os.path.join(self.workdir, "wirefilter.log"))))

    def ping(self, count, interval=0.2, deadline_s=None):
        """Round trips in ms of `count` pings from the client to the server (lost ones left out)."""
        deadline_s = deadline_s or int(count * interval + 5)
        result = subprocess.run(netns_command(self.client_ns) + [
            "ping", "-n", "-c", str(count), "-i", str(interval), "-w",
            str(deadline_s), self.server_ip], stdin=subprocess.DEVNULL, capture_output=True,
            text=True, timeout=deadline_s + 10)
        return parse_ping(result.stdout)

    def start_pinger(self, path, interval=0.5):
        """Pings the server for as long as the returned process runs (for the RTT under load)."""
        with open(path, "w") as out:
            return subprocess.Popen(netns_command(self.client_ns) + [
                "ping", "-n", "-D", "-O", "-i", str(interval), self.server_ip],
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)

    def end_clients(self):
        """Ends whatever runs in the client's namespace (the tool of a run, its pings)."""
        empty_namespace(self.client_ns)

    def stop(self):
        if self._filter is not None and self._filter.poll() is None:
            try:
                os.killpg(self._filter.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self._filter.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(self._filter.pid, signal.SIGKILL)
                self._filter.wait(timeout=5)
        for ns in self.all_ns:
            remove_namespace(ns)
        for f in self._logs:
            f.close()
        self._logs = []


def parse_ping(text):
    return [float(m.group(1)) for m in re.finditer(r"time=([0-9.]+) ms", text)]


def parse_stamped_pings(text):
    """(wall time sent, round trip in ms or None when unanswered) from `ping -D -O` output."""
    out = []
    for line in text.splitlines():
        match = re.match(r"\[(\d+\.\d+)\] (?:.*time=([0-9.]+) ms|no answer yet)", line)
        if match:
            out.append((float(match.group(1)), float(match.group(2)) if match.group(2) else None))
    return out


def ping_summary(rtts, sent=None):
    if not rtts:
        return "no reply"
    rtts = sorted(rtts)
    p90 = rtts[min(len(rtts) - 1, int(len(rtts) * 0.9))]
    text = "median %.1f ms, 90th percentile %.1f ms, max %.1f ms (%d replies" % (
        statistics.median(rtts), p90, rtts[-1], len(rtts))
    if sent:
        text += " of %d" % sent
    return text + ")"


def read_text(path):
    """The text of a file, stripped; "" when it cannot be read."""
    try:
        with open(path, errors="replace") as f:
            return f.read().strip()
    except OSError:
        return ""


VSFTPD_SETTINGS = [
    ("listen", "YES"), ("listen_ipv6", "NO"), ("background", "NO"),
    ("anonymous_enable", "YES"), ("local_enable", "NO"), ("no_anon_password", "YES"),
    ("ftp_username", "ftp"), ("write_enable", "NO"), ("anon_upload_enable", "NO"),
    ("anon_mkdir_write_enable", "NO"), ("anon_other_write_enable", "NO"),
    ("force_dot_files", "YES"), ("dirmessage_enable", "NO"), ("use_localtime", "NO"),
    ("pasv_enable", "YES"), ("port_enable", "YES"), ("connect_from_port_20", "NO"),
    ("log_ftp_protocol", "YES"), ("xferlog_enable", "YES"), ("xferlog_std_format", "NO"),
    ("dual_log_enable", "NO"), ("syslog_enable", "NO"), ("seccomp_sandbox", "NO"),
    ("isolate", "NO"), ("isolate_network", "NO"), ("ftpd_banner", "upd test server ready."),
    ("max_clients", "0"), ("max_per_ip", "0"),
]

# Before the login the user's name is not in the line: "[pid 7] FTP command: ...", then
# "[pid 8] [ftp] FTP command: ...".
COMMAND_RE = re.compile(r'\[pid (\d+)\] (?:\[[^]]*\] )?FTP command: Client "[^"]*", "(.*)"$')


class Vsftpd:
    """vsftpd inside a link's server namespace, set up as tests/ftp/serve_vsftpd.py sets it up on
    loopback (anonymous, read-only, chrooted into `root`), listening on the link's address."""

    kind = "vsftpd"

    def __init__(self, link, root, extra=()):
        self.link = link
        self.host = link.server_ip
        self.port = FTP_PORT
        self.log = os.path.join(link.workdir, "vsftpd.log")
        conf = os.path.join(link.workdir, "vsftpd.conf")
        empty = os.path.join(link.workdir, "empty")
        os.makedirs(empty, exist_ok=True)
        os.chmod(link.workdir, 0o755)
        settings = VSFTPD_SETTINGS + [
            ("listen_address", self.host), ("listen_port", str(self.port)),
            ("anon_root", root), ("pasv_address", self.host),
            ("pasv_min_port", str(PASV_PORTS[0])), ("pasv_max_port", str(PASV_PORTS[1])),
            ("vsftpd_log_file", self.log), ("secure_chroot_dir", empty)] + list(extra)
        with open(conf, "w") as f:
            for key, value in settings:
                f.write("%s=%s\n" % (key, value))
        # vsftpd writes its fatal configuration errors to file descriptor 0.
        err_path = os.path.join(link.workdir, "vsftpd.err")
        with open(err_path, "w") as err:
            self.proc = subprocess.Popen(netns_command(link.server_ns) + ["/usr/sbin/vsftpd", conf],
                                         stdin=err, stdout=subprocess.DEVNULL, close_fds=True)
        self.sockstat = "/proc/%d/net/sockstat" % self.proc.pid
        deadline = time.monotonic() + 10
        while not self._listening():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("vsftpd did not start on %s: %s" % (self.host, read_text(err_path)))
            time.sleep(0.05)

    def _listening(self):
        out = subprocess.run(netns_command(self.link.server_ns) + ["cat", "/proc/net/tcp"],
                             capture_output=True, text=True, timeout=10).stdout
        want = "%s:%04X" % ("".join("%02X" % int(b) for b in reversed(self.host.split("."))), self.port)
        return any(len(f) > 3 and f[1] == want and f[3] == "0A" for f in (l.split() for l in out.splitlines()))

    def url(self, path):
        return "ftp://%s:%d/%s" % (self.host, self.port, path)

    def commands_logged(self):
        """(session pid, command) for every command vsftpd logged so far."""
        out = []
        for line in read_text(self.log).splitlines():
            match = COMMAND_RE.search(line)
            if match:
                out.append((int(match.group(1)), match.group(2)))
        return out

    def stop(self):
        # The session processes leave the listener's session; the namespace holds them all.
        _end_pids(_pids_in(self.link.server_ns))
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass
