#!/usr/bin/python3
"""A stand-in for the local metrics agent, written from
docs/metrics-agent-stream.md alone. It listens on the socket path given as
its argument and obeys commands, one per line on standard input, answering
one line each on standard output:

  accept            wait for the query agent to connect   -> "accepted"
  read N            read until N values have arrived; each value is printed
                    as a JSON line {"type": ..., "fields": {...}} (bytes and
                    strs as latin-1 text), then "read"
  send T NAME VALUE send a MetricAgentData (described first on a
                    connection)                            -> "sent"
  raw HEX           send raw bytes                         -> "sent"
  silent            read until the connection ends; "silent" when nothing
                    came, else "data"
  close             hang up                                -> "closed"

Options: --uid U makes the peer listen as user U. Any protocol fault ends
the peer with a line starting "fault:".
"""
import json
import os
import socket
import sys

import msgpack

SCALARS = {"bool", "uint8", "uint32", "uint64", "int64", "float64", "string", "bytes", "any"}


def fault(msg):
    print("fault: " + msg, flush=True)
    sys.exit(1)


def text(b):
    return b.decode("latin-1") if isinstance(b, bytes) else b


class Conn:
    def __init__(self, sock):
        self.sock = sock
        self.unpacker = msgpack.Unpacker(raw=True, strict_map_key=False)
        self.types = {}  # id -> (name, [(field, type)])
        self.described_out = False

    def check_type(self, t):
        if isinstance(t, bytes):
            if t.decode() not in SCALARS:
                fault("unknown scalar %r" % t)
        elif isinstance(t, int):
            if t not in self.types:
                fault("type refers to undescribed id %d" % t)
        elif isinstance(t, list):
            kw = t[0].decode()
            want = {"list": 1, "map": 2, "ref": 1}.get(kw)
            if want is None or len(t) != want + 1:
                fault("bad composite %r" % t)
            for p in t[1:]:
                self.check_type(p)
        else:
            fault("bad type %r" % (t,))

    def convert(self, t, v):
        """Checks v against type t and turns it into JSON-able form."""
        if isinstance(t, bytes):
            s = t.decode()
            if s == "bool":
                if v is not True:
                    fault("bool written as %r" % (v,))
                return v
            if s in ("uint8", "uint32", "uint64", "int64"):
                if not isinstance(v, int) or isinstance(v, bool):
                    fault("%s written as %r" % (s, v))
                return v
            if s == "float64":
                if not isinstance(v, float):
                    fault("float64 written as %r" % (v,))
                return v if v == v else "NaN"
            if s == "string":
                if not isinstance(v, bytes):
                    fault("string written as %r" % (v,))
                return text(v)
            if s == "bytes":
                if not isinstance(v, bytes):
                    fault("bytes written as %r" % (v,))
                return text(v)
            return v
        if isinstance(t, int):
            return self.record(t, v)
        kw = t[0].decode()
        if kw == "list":
            return [self.convert(t[1], e) for e in v]
        if kw == "map":
            keys = list(v.keys())
            if keys != sorted(keys):
                fault("map keys out of order")
            return {text(self.convert(t[1], k)): self.convert(t[2], e) for k, e in v.items()}
        if kw == "ref":
            return None if v is None else self.convert(t[1], v)
        fault("bad type")

    def record(self, tid, fields):
        name, desc = self.types[tid]
        if not isinstance(fields, dict):
            fault("record value is not a map")
        numbers = list(fields.keys())
        if numbers != sorted(numbers):
            fault("field numbers out of order")
        out = {}
        for n, v in fields.items():
            if not 1 <= n <= len(desc):
                fault("field number %d outside %s" % (n, name))
            fname, ftype = desc[n - 1]
            out[fname] = self.convert(ftype, v)
        return out

    def next_message(self):
        while True:
            try:
                return next(self.unpacker)
            except StopIteration:
                pass
            data = self.sock.recv(65536)
            if not data:
                return None
            self.unpacker.feed(data)

    def read_value(self):
        while True:
            m = self.next_message()
            if m is None:
                return None
            if not isinstance(m, list):
                fault("message is not an array")
            if len(m) == 4 and m[0] == 0:
                _, tid, name, fields = m
                if tid in self.types or tid < 1:
                    fault("id %d described twice" % tid)
                desc = []
                for f in fields:
                    self.check_type(f[1])
                    desc.append((f[0].decode(), f[1]))
                self.types[tid] = (name.decode(), desc)
                continue
            if len(m) != 2:
                fault("message of %d elements" % len(m))
            tid, fields = m
            if tid not in self.types:
                fault("value of undescribed id %d" % tid)
            return {"type": self.types[tid][0], "fields": self.record(tid, fields)}

    def send(self, typ, name, value):
        p = msgpack.Packer(use_bin_type=True)
        out = b""
        if not self.described_out:
            out += p.pack([0, 1, "MetricAgentData", [["Type", "uint8"], ["Name", "string"], ["Value", "string"]]])
            self.described_out = True
        fields = {}
        if typ:
            fields[1] = typ
        if name:
            fields[2] = name
        if value:
            fields[3] = value
        out += p.pack([1, fields])
        self.sock.sendall(out)


def main():
    args = sys.argv[1:]
    uid = None
    if args[0] == "--uid":
        uid = int(args[1])
        args = args[2:]
    path = args[0]
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if uid is not None:
        os.chmod(os.path.dirname(path), 0o777)
        os.setuid(uid)
    lsock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    lsock.bind(path)
    lsock.listen(16)
    print("listening", flush=True)
    conn = None
    for line in sys.stdin:
        cmd = line.split()
        if not cmd:
            continue
        if cmd[0] == "accept":
            s, _ = lsock.accept()
            conn = Conn(s)
            print("accepted", flush=True)
        elif cmd[0] == "read":
            for _ in range(int(cmd[1])):
                v = conn.read_value()
                if v is None:
                    fault("connection ended")
                print(json.dumps(v, sort_keys=True), flush=True)
            print("read", flush=True)
        elif cmd[0] == "send":
            conn.send(int(cmd[1]), cmd[2], cmd[3])
            print("sent", flush=True)
        elif cmd[0] == "raw":
            conn.sock.sendall(bytes.fromhex(cmd[1]))
            print("sent", flush=True)
        elif cmd[0] == "silent":
            data = conn.sock.recv(65536)
            print("silent" if not data else "data", flush=True)
        elif cmd[0] == "close":
            conn.sock.close()
            conn = None
            print("closed", flush=True)
        else:
            fault("unknown command " + cmd[0])


main()
