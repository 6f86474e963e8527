"""FTP control-connection timing from a packet capture of the loopback interface.

The bench records the control connections (the server's command port only, never the data
connections) with tcpdump and reads the file here. Every command the client sent and every reply
the server sent gets the kernel's time stamp of the segment that completed its line, in
microseconds, so a run can be split into requests and the slow ones found.

A session is one control connection. Its events, in time order, are the connect (the client's
SYN), each command line, and each reply (the last line of a multi-line reply). Gaps between
consecutive events are classed by what came before them:

  reply wait    after a command, until the server answered
  client idle   after a final reply (2xx-5xx), until the client sent its next command
  greeting      after the connect, until the server's first reply
  transfer      after a preliminary 1xx reply, until the final reply: the data connection was
                moving bytes all that time

Nothing after a session's last event counts (a client that holds its idle connection open until
it exits is not slow).
"""

import struct

SLOW_SECONDS = 0.100

_LINK_HEADER = {1: 14, 113: 16, 276: 20, 0: 4, 12: 0, 101: 0}


class Event:
    __slots__ = ("time", "kind", "text")

    def __init__(self, time, kind, text):
        self.time = time
        self.kind = kind      # "connect", "command", "reply"
        self.text = text


class Session:
    def __init__(self, client_port):
        self.client_port = client_port
        self.connect_time = None
        self.events = []

    @property
    def start(self):
        if self.connect_time is not None:
            return self.connect_time
        return self.events[0].time if self.events else 0.0

    def commands(self):
        return [e.text for e in self.events if e.kind == "command"]


class _Stream:
    """One direction of a TCP connection: bytes in sequence order, cut into lines."""

    def __init__(self):
        self.next_seq = None
        self.partial = b""

    def feed(self, seq, payload, syn):
        if syn:
            self.next_seq = (seq + 1) & 0xFFFFFFFF
            return []
        if not payload:
            return []
        if self.next_seq is None:
            self.next_seq = seq
        offset = (self.next_seq - seq) & 0xFFFFFFFF
        if offset >= 0x80000000:
            # A gap (a segment the capture lost): take what came.
            offset = 0
        if offset >= len(payload):
            return []  # a retransmission of bytes already seen
        payload = payload[offset:]
        self.next_seq = (seq + offset + len(payload)) & 0xFFFFFFFF
        data = self.partial + payload
        lines = data.split(b"\n")
        self.partial = lines.pop()
        return [line.rstrip(b"\r").decode("utf-8", "replace") for line in lines]


def read_sessions(path, server_port):
    """Returns the sessions in the capture at `path`, ordered by their start."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 24:
        return []
    magic = data[:4]
    if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"):
        endian = "<"
    elif magic in (b"\xa1\xb2\xc3\xd4", b"\xa1\xb2\x3c\x4d"):
        endian = ">"
    else:
        raise ValueError("%s is not a pcap file" % path)
    nano = magic in (b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d")
    linktype = struct.unpack(endian + "I", data[20:24])[0]
    if linktype not in _LINK_HEADER:
        raise ValueError("unsupported link type %d in %s" % (linktype, path))
    link_len = _LINK_HEADER[linktype]
    divisor = 1e9 if nano else 1e6

    sessions = {}
    streams = {}
    pos = 24
    record = struct.Struct(endian + "IIII")
    while pos + 16 <= len(data):
        sec, frac, caplen, _ = record.unpack_from(data, pos)
        pos += 16
        packet = data[pos:pos + caplen]
        pos += caplen
        t = sec + frac / divisor
        ip = packet[link_len:]
        if len(ip) < 20 or (ip[0] >> 4) != 4 or ip[9] != 6:
            continue
        ihl = (ip[0] & 0x0F) * 4
        total = struct.unpack("!H", ip[2:4])[0]
        tcp = ip[ihl:total] if total >= ihl else ip[ihl:]
        if len(tcp) < 20:
            continue
        sport, dport, seq = struct.unpack("!HHI", tcp[:8])
        flags = tcp[13]
        payload = tcp[(tcp[12] >> 4) * 4:]
        syn = bool(flags & 0x02)
        if dport == server_port:
            client, to_server = sport, True
        elif sport == server_port:
            client, to_server = dport, False
        else:
            continue
        if to_server and syn and not (flags & 0x10):
            # A new connection from this port: a port can be used again by a later run.
            sessions[client] = sessions.get(client, [])
            sessions[client].append(Session(client))
            sessions[client][-1].connect_time = t
            streams[(client, True)] = _Stream()
            streams[(client, False)] = _Stream()
        if client not in sessions:
            sessions[client] = [Session(client)]
            streams[(client, True)] = _Stream()
            streams[(client, False)] = _Stream()
        session = sessions[client][-1]
        for line in streams[(client, to_server)].feed(seq, payload, syn):
            if to_server:
                session.events.append(Event(t, "command", line))
            elif _is_final_reply_line(line):
                session.events.append(Event(t, "reply", line))
    out = [s for group in sessions.values() for s in group]
    out.sort(key=lambda s: s.start)
    return out


def _is_final_reply_line(line):
    return len(line) >= 4 and line[:3].isdigit() and line[3] == " "


def command_verb(text):
    return text.split(" ", 1)[0].upper()


class Gap:
    __slots__ = ("seconds", "kind", "before", "after")

    def __init__(self, seconds, kind, before, after):
        self.seconds = seconds
        self.kind = kind
        self.before = before
        self.after = after

    def describe(self):
        return "%.0f ms %s (%s -> %s)" % (self.seconds * 1000, self.kind, self.before, self.after)


def session_gaps(session):
    """Every gap of a session with its kind (see the module text)."""
    gaps = []
    previous = None
    last_command = ""
    if session.connect_time is not None:
        previous = Event(session.connect_time, "connect", "connect")
    for event in session.events:
        if previous is not None:
            if previous.kind == "connect":
                kind = "greeting"
            elif previous.kind == "command":
                kind = "reply wait"
            elif previous.text[:1] == "1":
                kind = "transfer"
            else:
                kind = "client idle"
            before = previous.text if previous.kind != "reply" else "%s / %s" % (last_command, previous.text[:3])
            gaps.append(Gap(event.time - previous.time, kind, before, event.text[:60]))
        if event.kind == "command":
            last_command = event.text[:60]
        previous = event
    return gaps


def client_silences(sessions):
    """The stretches over SLOW_SECONDS in which the client sent nothing while no connection of
    the run waited on the server: every connection had its final reply (or had not opened yet).

    A client that drives all its connections from one thread stalls on all of them at once, so
    a stall shows here; a connection that merely has no work while the others go on does not.
    Returns (seconds, start event, its session's last command, next event) per stretch.
    """
    merged = sorted(((e.time, i, e) for i, s in enumerate(sessions)
                     for e in ([Event(s.connect_time, "connect", "connect")]
                               if s.connect_time is not None else []) + s.events),
                    key=lambda x: (x[0], x[1]))
    waiting = set()
    last_command = {}
    out = []
    previous = None
    for t, i, event in merged:
        if previous is not None and not waiting and t - previous[0] > SLOW_SECONDS:
            out.append((t - previous[0], previous[2], last_command.get(previous[1], ""), event))
        if event.kind in ("connect", "command"):
            waiting.add(i)
            if event.kind == "command":
                last_command[i] = event.text[:60]
        elif event.text[:1] != "1":
            waiting.discard(i)
        previous = (t, i, event)
    return out


def slow_gaps(sessions, allow_transfers=False, local_work=None):
    """The gaps over SLOW_SECONDS that count as slow requests, and those excused.

    Greetings, reply waits and transfers count on each connection. The client's own time counts
    as a silence of the whole run (client_silences): with one connection that is its client-idle
    gap, with several a connection idle while another worked is excused as such.

    allow_transfers: transfer gaps are excused (a scenario with large files, whose bytes take
    longer than the threshold to move). local_work(command) -> str or None: names work the
    client does locally once that command's final reply came (unpacking an archive); each such
    command excuses one later silence, since with several connections the archive may have been
    fetched ahead of its unpacking.
    """
    slow, excused = [], []
    for session in sessions:
        for gap in session_gaps(session):
            if gap.seconds <= SLOW_SECONDS or gap.kind == "client idle":
                continue
            if gap.kind == "transfer" and allow_transfers:
                excused.append(gap)
                continue
            slow.append(gap)
    done_work = []  # (time of the final reply, what the client does after it)
    if local_work is not None:
        for session in sessions:
            command = None
            for event in session.events:
                if event.kind == "command":
                    command = event.text[:60]
                elif event.text[:1] != "1" and command is not None:
                    why = local_work(command)
                    if why:
                        done_work.append((event.time, why))
                    command = None
        done_work.sort()
    silences = []
    for seconds, start, command, nxt in client_silences(sessions):
        before = "%s / %s" % (command, start.text[:3]) if start.kind == "reply" else start.text
        gap = Gap(seconds, "client idle", before, nxt.text[:60])
        silences.append((start.time, start.time + seconds))
        ready = [w for w in done_work if w[0] <= start.time]
        if ready:
            done_work.remove(ready[-1])
            gap.kind = "client idle: " + ready[-1][1]
            excused.append(gap)
        else:
            slow.append(gap)
    if len(sessions) > 1:
        for session in sessions:
            for gap, (a, b) in zip(session_gaps(session), _gap_spans(session)):
                if gap.kind != "client idle" or gap.seconds <= SLOW_SECONDS:
                    continue
                if any(x < b and a < y for x, y in silences):
                    continue  # the silence of the whole run holds it
                gap.kind = "connection idle while another worked"
                excused.append(gap)
    return slow, excused


def _gap_spans(session):
    """(start, end) of each gap of session_gaps, in the same order."""
    times = ([session.connect_time] if session.connect_time is not None else []) + \
        [e.time for e in session.events]
    return list(zip(times, times[1:]))
