#!/usr/bin/env python3
"""Attack benchmark of the shard service: how long another client waits for the manifest while
hostile clients hold connections, and the service's peak resident memory, against the same
request with no attack (the reference):

- idle: 320 connections from 20 loopback addresses that send nothing;
- slow heads: 160 of them sending a head one byte every half second, and 160 idle;
- endless heads: 3 connections sending 8 KiB header lines as fast as they can;
- endless bodies: 3 chunked /register bodies sent as fast as they can.

Each scenario is set up afresh, given a second to settle, then timed over several manifest
requests; the scenarios take turns, and the minimum and median are shown. A request that is not
answered within the client's limit counts as that limit. --shard picks another build of the
service (an older one, to compare), --files the size of the patch folder.
Usage: bench/shard_attack_bench.py [--runs N] [--files N] [--shard PATH]
"""
import argparse
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchlib  # noqa: E402

CLIENT_LIMIT = 30.0
REQUEST = b"GET /patch/manifest.json HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"


def connect_from(source, port):
    sock = socket.socket()
    sock.bind((source, 0))
    sock.settimeout(5)
    sock.connect(("127.0.0.1", port))
    return sock


def manifest_seconds(port):
    start = time.perf_counter()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=CLIENT_LIMIT) as sock:
            sock.settimeout(CLIENT_LIMIT)
            sock.sendall(REQUEST)
            reply = b""
            while True:
                piece = sock.recv(65536)
                if not piece:
                    break
                reply += piece
        if not reply.startswith(b"HTTP/1.1 200"):
            return CLIENT_LIMIT
    except OSError:
        return CLIENT_LIMIT
    return time.perf_counter() - start


class Attack:
    """Connections of one scenario and the threads that keep them busy, until stop()."""

    def __init__(self, port, kind):
        self.sockets = []
        self.running = True
        self.threads = []
        if kind in ("idle", "slow heads"):
            for address in range(20):
                for _ in range(16):
                    try:
                        self.sockets.append(connect_from("127.0.1.%d" % (address + 1), port))
                    except OSError:
                        pass
            if kind == "slow heads":
                self.threads.append(threading.Thread(target=self.trickle,
                                                     args=(self.sockets[::2],)))
        elif kind == "endless heads":
            for _ in range(3):
                self.threads.append(threading.Thread(target=self.flood, args=(port, False)))
        elif kind == "endless bodies":
            for _ in range(3):
                self.threads.append(threading.Thread(target=self.flood, args=(port, True)))
        for thread in self.threads:
            thread.start()

    def trickle(self, sockets):
        head = REQUEST[:-2] + b"X-Filler: " + b"a" * 400 + b"\r\n"
        at = 0
        while self.running:
            for sock in sockets:
                try:
                    sock.send(head[at % len(head):at % len(head) + 1])
                except OSError:
                    pass
            at += 1
            time.sleep(0.5)

    def flood(self, port, body):
        while self.running:
            try:
                sock = connect_from("127.0.2.1", port)
                if body:
                    sock.sendall(b"POST /register HTTP/1.1\r\nHost: x\r\n"
                                 b"Transfer-Encoding: chunked\r\n\r\n")
                    piece = b"10000\r\n" + b"x" * 65536 + b"\r\n"
                else:
                    sock.sendall(REQUEST[:-2])
                    piece = b"X-Filler: " + b"a" * 8180 + b"\r\n"
                while self.running:
                    sock.sendall(piece)
            except OSError:
                pass

    def stop(self):
        self.running = False
        for thread in self.threads:
            thread.join()
        for sock in self.sockets:
            sock.close()


def peak_kib(pid):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--shard", default=benchlib.SHARD)
    options = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="shard-attack-bench-")
    root = os.path.join(scratch, "patch")
    os.makedirs(root)
    for index in range(options.files):
        with open(os.path.join(root, "file%05d.mul" % index), "wb") as out:
            out.write(os.urandom(1024))
    port = benchlib.free_port()
    service = subprocess.Popen([options.shard, "--root", root, "--accounts",
                                os.path.join(scratch, "accounts"), "--port", str(port)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not benchlib.wait_for_port(port, service):
            sys.exit("the service did not start")
        manifest_seconds(port)  # the digests, once
        scenarios = ["no attack", "idle", "slow heads", "endless heads", "endless bodies"]

        def measure(kind):
            attack = Attack(port, kind) if kind != "no attack" else None
            time.sleep(1)
            seconds = max(manifest_seconds(port) for _ in range(3))
            if attack:
                attack.stop()
            time.sleep(0.5)
            return seconds

        times = benchlib.interleaved({kind: (lambda k=kind: measure(k)) for kind in scenarios},
                                     options.runs)
        benchlib.print_table("slowest of 3 manifest requests of %d files, %s"
                             % (options.files, options.shard), times, "no attack")
        print("  alive at the end: %s, peak resident memory %d KiB"
              % (service.poll() is None, peak_kib(service.pid)))
    finally:
        service.terminate()
        service.wait(timeout=30)
        subprocess.run(["rm", "-rf", scratch])


if __name__ == "__main__":
    main()
