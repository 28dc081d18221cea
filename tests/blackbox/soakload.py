#!/usr/bin/python3
"""Load for soak runs: the scripted CQL server, and clients of the real
driver that keep it busy. Run with /usr/bin/python3 (Debian's packages).

    soakload.py server [HOST:]PORT
        Serves on HOST (127.0.0.1 by default) at PORT. Each line "count" on standard input is
        answered by one JSON line: the exchanges it served and the query
        events they make. End of input stops it.

    soakload.py client [HOST:]PORT CONNECTIONS SECONDS [fresh] [rate=N]
        Opens CONNECTIONS connections (plain, LZ4 and Snappy in turn), each
        with several requests in flight (prepared executions, plain queries
        with tags, now and then a batch), until SECONDS have passed or
        SIGTERM comes; then lets the answers in flight arrive, closes, and
        prints one JSON line of what it sent and what was answered. With
        "fresh" one request in forty is a plain query naming a table of its
        own (a new digest each, fewer than the agent's digest queue takes in
        a second), over three lines and with commas and quotes in a long literal,
        until SIGUSR1 comes; from SIGUSR2 on, one in forty again
        names a table of its own, of another prefix. With rate=N each
        connection sends at most N requests a second.

The server keeps counts only, not the frame log of the fixtures, so that a
long run holds no growing record.
"""
import datetime
import json
import os
import signal
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "fixtures", "cql"))

import cqlserver as srv  # noqa: E402

SELECT = "SELECT v FROM ks1.kv WHERE k = ?"
INSERT = "INSERT INTO ks1.kv (k, v, at) VALUES (?, ?, ?)"
IN_FLIGHT = 8
COMPRESSIONS = [False, "lz4", "snappy"]
FRESH = "ks1.fresh_"
LATE = "ks1.late_"


def letters(n):
    """n in letters only, so that a digest keeps it."""
    out = ""
    while True:
        out += chr(ord("a") + n % 26)
        n //= 26
        if not n:
            return out


def script():
    s = srv.Script()
    s.prepare(SELECT, [("k", "text")], keyspace="ks1", table="kv", result_columns=[("v", "text")],
              answer=srv.rows([("v", "text")], [[b"value"]] * 2, keyspace="ks1", table="kv"))
    s.prepare(INSERT, [("k", "text"), ("v", "text"), ("at", "timestamp")], keyspace="ks1", table="kv")
    return s


class CountingServer(srv.Server):
    """The scripted server with counts in place of its record: every
    exchange it answered, and the query events a decoder makes of them
    (one per QUERY, PREPARE and EXECUTE; per BATCH one per statement)."""

    def __init__(self, host, port):
        self.exchanges = {}
        self.events = 0
        self.fresh = 0
        self.late = 0
        self.logged = 0
        super().__init__(script(), port, host)

    def log_frame(self, conn, direction, version, flags, stream, opcode, length, info):
        index = conn.counts[direction]
        conn.counts[direction] += 1
        with self.lock:
            if direction == "request":
                conn.last_request_position = self.logged
            elif opcode != srv.OP["EVENT"]:
                conn.last_response_position = self.logged
            self.logged += 1
        return index

    def record(self, rec):
        op = rec["opcode"]
        n = 0
        if op in ("QUERY", "PREPARE", "EXECUTE"):
            n = 1
        elif op == "BATCH":
            n = sum(1 for i in rec["statements"] if i["kind"] == "prepared" or i["query"].strip())
        with self.lock:
            self.exchanges[op] = self.exchanges.get(op, 0) + 1
            self.events += n
            if op == "QUERY" and FRESH in rec["query"]:
                self.fresh += 1
            if op == "QUERY" and LATE in rec["query"]:
                self.late += 1

    def counts(self):
        with self.lock:
            return {"exchanges": dict(self.exchanges), "events": self.events, "fresh": self.fresh,
                    "late": self.late, "errors": list(self.errors)}


def serve(host, port):
    server = CountingServer(host, port)
    print(json.dumps({"listening": port}), flush=True)
    for line in sys.stdin:
        if line.strip() == "count":
            print(json.dumps(server.counts()), flush=True)
    server.stop()
    print(json.dumps(server.counts()), flush=True)


class Worker:
    """One driver connection keeping IN_FLIGHT requests in flight."""

    def __init__(self, scenarios, port, index, compression, fresh, late):
        self.sc = scenarios
        self.fresh = fresh
        self.late = late
        self.c = scenarios.Client(port, 4, compression)
        self.index = index
        self.sel = self.sc.expect(self.c.prepare(SELECT), "ok")
        self.ins = self.sc.expect(self.c.prepare(INSERT), "ok")
        self.slots = threading.BoundedSemaphore(IN_FLIGHT)
        self.sent = self.answered = self.failed = 0
        self.lock = threading.Lock()

    def on_response(self, response):
        with self.lock:
            self.answered += 1
            if isinstance(response, Exception) or isinstance(response, self.sc.ErrorMessage):
                self.failed += 1
        self.slots.release()

    def send(self, msg):
        if not self.slots.acquire(timeout=30):
            raise RuntimeError("answers stopped coming")
        with self.c.conn.lock:
            request_id = self.c.conn.get_request_id()
        with self.lock:
            self.sent += 1
        self.c.conn.send_msg(msg, request_id, self.on_response)

    def message(self, j):
        sc = self.sc
        k = "key-%d-%d" % (self.index, j)
        kind = j % 4
        if kind == 0:
            at = datetime.datetime(2024, 1, 1, 0, j % 60, j % 59)
            return sc.ExecuteMessage(self.ins.query_id, self.c.serialize(self.ins, [k, "v" * (j % 90), at]), sc.ONE)
        if kind == 1:
            return sc.ExecuteMessage(self.sel.query_id, self.c.serialize(self.sel, [k]), sc.ONE)
        if kind == 2 and j % 40 == 2:
            return sc.BatchMessage(sc.BatchType.UNLOGGED,
                                   [(True, self.ins.query_id, self.c.serialize(self.ins, [k + "-b", "b", None])),
                                    (False, "DELETE FROM ks1.kv WHERE k = '%s'" % k, [])], sc.ONE)
        prefix = FRESH if self.fresh.is_set() else LATE if self.late.is_set() else None
        if prefix and j % 40 == 3:
            return sc.QueryMessage("UPDATE %s%s_%s\n  SET v = '%s'\n  WHERE k = '%s'"
                                   % (prefix, letters(self.index), letters(j), 'x, "y" ' * 30, k), sc.ONE)
        return sc.QueryMessage("/* app=soak worker=w%d */ UPDATE ks1.kv SET v = 'x%d' WHERE k = '%s'"
                               % (self.index, j % 1000, k), sc.ONE)

    def run(self, stop, rate):
        j = 0
        start = time.monotonic()
        while not stop.is_set():
            if rate:
                ahead = start + j / rate - time.monotonic()
                if ahead > 0:
                    time.sleep(ahead)
            self.send(self.message(j))
            j += 1
        # Every answer in flight arrives before the connection closes.
        for _ in range(IN_FLIGHT):
            if not self.slots.acquire(timeout=30):
                raise RuntimeError("answers in flight never came")
        self.c.close()


def load(host, port, connections, seconds, fresh_queries, rate):
    import scenarios
    scenarios.HOST = host
    stop = threading.Event()
    fresh = threading.Event()
    late = threading.Event()
    if fresh_queries:
        fresh.set()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGUSR1, lambda *_: fresh.clear())
    signal.signal(signal.SIGUSR2, lambda *_: late.set())
    workers = [Worker(scenarios, port, os.getpid() * 100 + i, COMPRESSIONS[i % 3], fresh, late)
               for i in range(connections)]
    failures = []

    def run(w):
        try:
            w.run(stop, rate)
        except Exception as e:  # reported in the summary: the run fails on any
            failures.append(repr(e))
            stop.set()

    threads = [threading.Thread(target=run, args=(w,)) for w in workers]
    start = time.monotonic()
    for t in threads:
        t.start()
    stop.wait(seconds)
    stop.set()
    for t in threads:
        t.join(60)
    took = time.monotonic() - start
    print(json.dumps({"sent": sum(w.sent for w in workers), "answered": sum(w.answered for w in workers),
                      "failed": sum(w.failed for w in workers), "seconds": took, "failures": failures}), flush=True)


def address(text):
    host, _, port = text.rpartition(":")
    return host or "127.0.0.1", int(port)


def main():
    role = sys.argv[1]
    if role == "server":
        serve(*address(sys.argv[2]))
    elif role == "client":
        extra = sys.argv[5:]
        rate = next((float(a[5:]) for a in extra if a.startswith("rate=")), None)
        load(*address(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), "fresh" in extra, rate)
    else:
        sys.exit("soakload.py: server [HOST:]PORT | client [HOST:]PORT CONNECTIONS SECONDS [fresh] [rate=N]")


if __name__ == "__main__":
    main()
