#!/usr/bin/env python3
"""Shard service benchmark: registrations per second with 0, 20,000 and 100,000 accounts stored,
one request at a time and 16 at once, and the manifest request for a folder of 100,000 files,
one at a time and 16 at once; this build's service against a reference build of it (for example
main's), each started as a process of the benchmark on 127.0.0.1 with its data in a scratch
folder. The stored accounts are given to both as an accounts.json of made-up accounts, which
this build takes into its database at start (not timed). Runs of the two take turns; the
minimum and median of several are shown, with each service's peak resident memory.
Usage: bench/accounts_bench.py --reference PATH/emberholt-shard [--runs N] [--counts 0,20000]
"""
import argparse
import http.client
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from benchlib import SHARD, interleaved, low_and_median  # noqa: E402

SEQUENTIAL = 5
AT_ONCE = 16
FILES = 100000


def made_up_accounts(count):
    accounts = [{"name": "Stored%d" % i, "machine": "stored-machine-%d" % i,
                 "algorithm": "pbkdf2-sha256", "iterations": 200000, "salt": "%032x" % i,
                 "hash": "%064x" % i} for i in range(count)]
    return json.dumps({"accounts": accounts}, indent=2) + "\n"


class Service:
    def __init__(self, program, arguments):
        self.process = subprocess.Popen([program, "--port", "0", "--attempts", "1000000"] +
                                        arguments, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        line = self.process.stdout.readline()
        if not line.startswith("listening on "):
            self.stop()
            raise SystemExit("%s did not start" % program)
        self.port = int(line.rsplit(":", 1)[1])

    def peak_memory_mib(self):
        with open("/proc/%d/status" % self.process.pid) as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
        return 0

    def request(self, method, path, body=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=600)
        headers = {"Content-Type": "application/json"} if body else {}
        connection.request(method, path, body=body, headers=headers)
        reply = connection.getresponse()
        data = reply.read()
        connection.close()
        return reply.status, data

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            self.process.wait()


def at_once(count, action):
    """Wall time of count calls of action(i) started together, each in a thread of its own."""
    threads = [threading.Thread(target=action, args=(i,)) for i in range(count)]
    start = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return time.perf_counter() - start


class RegistrationRun:
    """One service over a fresh accounts folder holding the stored accounts; registers new ones."""

    def __init__(self, program, scratch, accounts_json):
        self.folder = tempfile.mkdtemp(dir=scratch)
        with open(os.path.join(self.folder, "accounts.json"), "w") as target:
            target.write(accounts_json)
        # An empty patch folder: the reference may need one.
        os.makedirs(os.path.join(self.folder, "patch"))
        self.service = Service(program, ["--root", os.path.join(self.folder, "patch"),
                                         "--accounts", self.folder])
        self.made = 0

    def register(self, _=None):
        self.made += 1
        number = "%d-%d" % (os.getpid(), self.made)
        body = json.dumps({"account": "New%s" % number.replace("-", "x"),
                           "machine": "new-machine-%s" % number, "password": "secret12"})
        status, data = self.service.request("POST", "/register", body)
        if status != 200:
            raise SystemExit("registration failed: %d %s" % (status, data))

    def stop(self):
        self.service.stop()
        shutil.rmtree(self.folder, ignore_errors=True)


def registration_rates(programs, scratch, count, runs):
    accounts_json = made_up_accounts(count)
    rates = {}
    memory = {}
    for mode in ("one at a time", "16 at once"):
        def measure(program, mode=mode):
            run = RegistrationRun(programs[program], scratch, accounts_json)
            try:
                run.register()  # the first one warms the service up
                if mode == "one at a time":
                    start = time.perf_counter()
                    for _ in range(SEQUENTIAL):
                        run.register()
                    seconds = (time.perf_counter() - start) / SEQUENTIAL
                else:
                    lock = threading.Lock()

                    def one(_):
                        with lock:
                            run.made += 1
                            number = run.made
                        body = json.dumps({"account": "Once%d" % number,
                                           "machine": "once-machine-%d" % number,
                                           "password": "secret12"})
                        status, data = run.service.request("POST", "/register", body)
                        if status != 200:
                            raise SystemExit("registration failed: %d %s" % (status, data))
                    seconds = at_once(AT_ONCE, one) / AT_ONCE
                memory[program] = max(memory.get(program, 0), run.service.peak_memory_mib())
                return seconds
            finally:
                run.stop()
        times = interleaved({name: (lambda name=name: measure(name)) for name in programs}, runs)
        rates[mode] = times
    return rates, memory


def manifest_times(programs, scratch, runs):
    root = os.path.join(scratch, "patch")
    os.makedirs(root)
    for i in range(FILES):
        with open(os.path.join(root, "file%06d.mul" % i), "w") as target:
            target.write("content of file %d\n" % i)
    results = {}
    memory = {}
    services = {}
    try:
        for name, program in programs.items():
            folder = tempfile.mkdtemp(dir=scratch)
            services[name] = Service(program, ["--root", root, "--accounts", folder])
            status, _ = services[name].request("GET", "/patch/manifest.json")  # hashes everything
            if status != 200:
                raise SystemExit("no manifest from %s" % name)

        def one(name):
            status, body = services[name].request("GET", "/patch/manifest.json")
            if status != 200 or len(body) < FILES * 50:
                raise SystemExit("a short manifest from %s" % name)

        def sequential(name):
            start = time.perf_counter()
            for _ in range(3):
                one(name)
            return (time.perf_counter() - start) / 3

        results["one at a time"] = interleaved(
            {name: (lambda name=name: sequential(name)) for name in programs}, runs)
        results["16 at once"] = interleaved(
            {name: (lambda name=name: at_once(AT_ONCE, lambda _: one(name))) for name in programs},
            runs)
        for name, service in services.items():
            memory[name] = service.peak_memory_mib()
    finally:
        for service in services.values():
            service.stop()
    return results, memory


def show(title, times, memory, unit):
    print(title)
    for name, samples in times.items():
        low, median = low_and_median(samples)
        if unit == "per second":
            print("  %-10s  best %8.2f/s  median %8.2f/s  (%.3f s each, median)  peak %6.0f MiB"
                  % (name, 1 / low, 1 / median, median, memory.get(name, 0)))
        else:
            print("  %-10s  min %8.3f s  median %8.3f s  peak %6.0f MiB"
                  % (name, low, median, memory.get(name, 0)))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reference", required=True, help="the service to compare with")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--counts", default="0,20000,100000")
    parser.add_argument("--skip-manifest", action="store_true")
    options = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="accounts-bench-")
    try:
        # A copy, so that a rebuild of the reference meanwhile does not change what is measured.
        reference = os.path.join(scratch, "reference-shard")
        shutil.copy2(options.reference, reference)
        programs = {"this": SHARD, "reference": reference}
        for count in [int(text) for text in options.counts.split(",")]:
            rates, memory = registration_rates(programs, scratch, count, options.runs)
            for mode, times in rates.items():
                show("Registrations with %d accounts stored, %s (%d runs)"
                     % (count, mode, options.runs), times, memory, "per second")
        if not options.skip_manifest:
            times, memory = manifest_times(programs, scratch, options.runs)
            for mode, samples in times.items():
                show("Manifest of %d files, %s (wall time of all, %d runs)"
                     % (FILES, mode, options.runs), samples, memory, "seconds")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
