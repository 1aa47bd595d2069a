#!/usr/bin/env python3
"""Download benchmarks of both builds, from nginx serving a patch folder on 127.0.0.1:

1. A plain download of a changed file (1 GiB unless --plain-mib says otherwise): the Windows
   build under Wine against the native build, runs interleaved, minimum and median of each.
2. A 256 MiB file (--throttled-mib) through a loopback throttle of 8 MiB/s (--rate-mib) that
   breaks the connection every 64 MiB (--break-mib) it has passed on: bytes on the wire over the
   file's size, and time over size/rate, for each build. The time is the launcher's whole run;
   the throttle's own figure (first byte in to last byte out) is given beside it, and curl's
   time through the same throttle without breaks before them.

nginx runs as this script's own process with everything in a scratch folder that is removed at
the end.
Usage: bench/line_bench.py [--runs N] [--plain-mib N] [--throttled-mib N] [--skip-plain]
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import benchlib
from benchlib import Nginx, publish, start_persistent_wineserver, stop_wineserver, write_random

MiB = 1 << 20


def patch_folder(root, size):
    """A patch folder with big.mul of the size, published without compressed copies."""
    os.makedirs(root)
    write_random(os.path.join(root, "big.mul"), size)
    publish(root, gzip=False)


class Throttle:
    """A TCP relay on 127.0.0.1 that passes the server's bytes on at a steady rate and breaks
    the connection each time another `every` bytes of the file's content have gone through
    (heads and the manifest count on the wire but not towards a break: 256 MiB then break three
    times, at 64, 128 and 192 MiB). A token bucket of 64 KiB keeps an idle moment from being made up later."""

    def __init__(self, upstream_port, rate, every):
        self.upstream_port = upstream_port
        self.rate = rate
        self.every = every
        self.passed = 0  # every byte passed on, heads included
        self.body_passed = 0
        self.next_break = every
        self.first_byte = None
        self.last_byte = None
        self.lock = threading.Lock()
        self.tokens = 0.0
        self.filled_at = time.perf_counter()
        self.burst = 64 * 1024
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def reset(self):
        with self.lock:
            self.passed = 0
            self.body_passed = 0
            self.next_break = self.every
            self.first_byte = self.last_byte = None

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.upstream_port))
            # The request names the file: only its bytes count towards a break.
            request = client.recv(65536)
            server.sendall(request)
            counted = b"/manifest.json" not in request.split(b"\r\n", 1)[0]
            threading.Thread(target=self.upward, args=(client, server), daemon=True).start()
            threading.Thread(target=self.downward, args=(server, client, counted),
                             daemon=True).start()

    def upward(self, client, server):
        try:
            while True:
                data = client.recv(65536)
                if not data:
                    break
                server.sendall(data)
        except OSError:
            pass

    def take_tokens(self, wanted):
        while True:
            with self.lock:
                now = time.perf_counter()
                self.tokens = min(self.burst, self.tokens + (now - self.filled_at) * self.rate)
                self.filled_at = now
                if self.tokens >= wanted:
                    self.tokens -= wanted
                    return
                wait = (wanted - self.tokens) / self.rate
            time.sleep(wait)

    def downward(self, server, client, counted):
        head = b""  # of the reply, until its blank line has passed
        in_head = True
        try:
            while True:
                data = server.recv(16384)
                if not data:
                    break
                head_part = 0
                if in_head:
                    head += data
                    end = head.find(b"\r\n\r\n")
                    if not counted:
                        head_part = len(data)
                    elif end < 0:
                        head_part = len(data)
                    else:
                        head_part = len(data) - (len(head) - end - 4)
                        in_head = False
                with self.lock:
                    room = self.next_break - self.body_passed
                data = data[:head_part + room]
                self.take_tokens(len(data))
                client.sendall(data)
                with self.lock:
                    now = time.perf_counter()
                    self.first_byte = self.first_byte or now
                    self.last_byte = now
                    self.passed += len(data)
                    self.body_passed += len(data) - head_part
                    breaking = self.body_passed >= self.next_break
                    if breaking:
                        self.next_break += self.every
                if breaking:
                    break
        except OSError:
            pass
        for end in (client, server):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            end.close()


def launcher_folder(scratch, name, port, windows):
    """A launcher folder with a data folder of its own; the folder, the data folder and the
    command that starts the launcher."""
    data = os.path.join(scratch, name + "-uo")
    os.makedirs(data)
    open(os.path.join(data, "hues.mul"), "w").close()
    folder, argv = benchlib.launcher_folder(scratch, name, data, port, windows)
    return folder, data, argv


def timed_update(folder, data, argv, expected):
    """One "3" from the menu with big.mul missing; the wall time and the output."""
    for leftover in ("big.mul", "big.mul.orig", "big.mul.tmp"):
        path = os.path.join(data, leftover)
        if os.path.exists(path):
            os.remove(path)
    start = time.perf_counter()
    result = subprocess.run(argv, input=b"3\n", stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, cwd=folder, timeout=1800)
    elapsed = time.perf_counter() - start
    output = result.stdout.decode()
    if expected not in output:
        raise SystemExit("unexpected launcher output:\n" + output)
    return elapsed, output


def builds():
    return [("native", False), ("windows under wine", True)]


def plain(scratch, args):
    size = args.plain_mib * MiB
    root = os.path.join(scratch, "plain")
    patch_folder(root, size)
    # One reply per connection, so that the throttle can tell the file's bytes from the rest.
    nginx = Nginx(root, os.path.join(scratch, "nginx-plain"), keepalive=False)
    port = nginx.port
    try:
        folders = {label: launcher_folder(scratch, "plain-" + label.split()[0], port, windows)
                   for label, windows in builds()}
        times = {label: [] for label, _ in builds()}
        for label, _ in builds():  # Wine's first start in a prefix and the page cache
            timed_update(*folders[label], "1 game file(s) updated.")
        for _ in range(args.runs):
            for label, _ in builds():
                times[label].append(timed_update(*folders[label], "1 game file(s) updated.")[0])
        print("Plain download of a changed %d MiB file from nginx, %d runs" %
              (args.plain_mib, args.runs))
        for label, _ in builds():
            print("  %-20s min %7.2f s   median %7.2f s" %
                  (label, min(times[label]), statistics.median(times[label])))
        native, wine = times["native"], times["windows under wine"]
        print("  wine / native        min %7.2f     median %7.2f" %
              (min(wine) / min(native), statistics.median(wine) / statistics.median(native)))
    finally:
        nginx.stop()


def throttled(scratch, args):
    size = args.throttled_mib * MiB
    rate = args.rate_mib * MiB
    root = os.path.join(scratch, "throttled")
    patch_folder(root, size)
    # One reply per connection, so that the throttle can tell the file's bytes from the rest.
    nginx = Nginx(root, os.path.join(scratch, "nginx-throttled"), keepalive=False)
    port = nginx.port
    try:
        # The reference: curl through the same kind of throttle, never broken.
        unbroken = Throttle(port, rate, 1 << 62)
        start = time.perf_counter()
        subprocess.run(["curl", "-s", "-o", "/dev/null",
                        "http://127.0.0.1:%d/patch/big.mul" % unbroken.port], check=True)
        reference = (time.perf_counter() - start) / (size / rate)
        throttle = Throttle(port, rate, args.break_mib * MiB)
        print("Download of %d MiB through a throttle of %d MiB/s that breaks every %d MiB, "
              "%d runs" % (args.throttled_mib, args.rate_mib, args.break_mib, args.runs))
        print("  curl, never broken   time/(size/rate) %.3f" % reference)
        for label, windows in builds():
            folder, data, argv = launcher_folder(scratch, "throttled-" + label.split()[0],
                                                 throttle.port, windows)
            # Wine's first start in a prefix out of the figures.
            subprocess.run(argv, input=b"5\n", stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, cwd=folder, timeout=600)
            wire, run_times, relay_times, retries = [], [], [], []
            for _ in range(args.runs):
                throttle.reset()
                elapsed, output = timed_update(folder, data, argv, "1 game file(s) updated.")
                wire.append(throttle.passed / size)
                run_times.append(elapsed / (size / rate))
                relay_times.append((throttle.last_byte - throttle.first_byte) / (size / rate))
                retries.append(output.count("Connection lost"))
            print("  %-20s wire/size min %.4f median %.4f   time/(size/rate) min %.3f "
                  "median %.3f   (throttle's own: min %.3f)   retries %s" %
                  (label, min(wire), statistics.median(wire), min(run_times),
                   statistics.median(run_times), min(relay_times), retries))
    finally:
        nginx.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--plain-mib", type=int, default=1024)
    parser.add_argument("--throttled-mib", type=int, default=256)
    parser.add_argument("--rate-mib", type=int, default=8)
    parser.add_argument("--break-mib", type=int, default=64)
    parser.add_argument("--skip-plain", action="store_true")
    parser.add_argument("--skip-throttled", action="store_true")
    args = parser.parse_args()
    if not shutil.which("nginx"):
        raise SystemExit("nginx is needed (tools/setup.sh installs it)")
    scratch = tempfile.mkdtemp(prefix="emberholt-download-bench-")
    # A Wine prefix of the benchmark's own, stopped and removed at the end.
    os.environ["WINEPREFIX"] = os.path.join(scratch, "wineprefix")
    os.environ["WINEDEBUG"] = "-all"
    subprocess.run(["wineboot", "-i"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=300)
    server = start_persistent_wineserver(os.environ)
    try:
        if not args.skip_plain:
            plain(scratch, args)
        if not args.skip_throttled:
            throttled(scratch, args)
    finally:
        stop_wineserver(server, os.environ)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
