#!/usr/bin/env python3
"""Manifest benchmark: the launcher's peak resident memory and time for "3" from the menu when
the service lists a 64 MiB manifest, against a one-entry manifest (the launcher's own baseline)
and against Python's json.loads of the same body (a reference for the time):

1. 64 MiB of empty entries ({"files":[{},{},...]}), none of which names a file;
2. 64 MiB of entries as a service lists them (name, size and digest), every one kept;
3. 64 MiB of entries with short distinct names and nothing else, every one kept: the most
   entries a 64 MiB manifest can make the launcher keep.

In 2 and 3 the first entry is not served, so the run ends at its download with the checksum
error, right after the decoding that is measured. Each manifest is served by a small HTTP
server of this script on 127.0.0.1; the runs of the launcher and of the reference take turns,
and the minimum and median of several are shown.
Usage: bench/manifest_bench.py [--wine] [--runs N]
"""
import argparse
import functools
import hashlib
import http.server
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import patch_bench  # noqa: E402  (its launcher folders and measurements)

MANIFEST_SIZE = 64 << 20


def empty_entries():
    head, tail = '{"files":[', "{}]}"
    count = (MANIFEST_SIZE - len(head) - len(tail)) // 3
    return head + "{}," * count + tail


def listed_entries(entry):
    """As many entries as fit in the manifest size; the first one has a digest to download."""
    first = '{"name":"first.mul","sha256":"%s"}' % ("0" * 64)
    entries = [first]
    size = len('{"files":[]}') + len(first)
    index = 0
    while True:
        text = entry(index)
        if size + len(text) + 1 > MANIFEST_SIZE:
            break
        entries.append(text)
        size += len(text) + 1
        index += 1
    return '{"files":[' + ",".join(entries) + "]}", index + 1


def service_entry(index):
    digest = hashlib.sha256(str(index).encode()).hexdigest()
    return '{"name":"map%07d.mul","size":%d,"sha256":"%s"}' % (index, index * 7919, digest)


def short_entry(index):
    return '{"name":"f%07d"}' % index


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def serve(root):
    handler = functools.partial(QuietHandler, directory=root)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, server.server_address[1]


def reference_seconds(path):
    start = time.perf_counter()
    subprocess.run([sys.executable, "-c", "import json,sys; json.load(open(sys.argv[1]))", path],
                   check=True)
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", action="store_true", help="also measure the Windows build")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="emberholt-manifest-bench-")
    server = None
    wine = None
    try:
        served, served_count = listed_entries(service_entry)
        short, short_count = listed_entries(short_entry)
        mismatch = "checksum mismatch for first.mul"
        manifests = [("one entry", '{"files":[{"name":"missing.mul","sha256":""}]}',
                      "Game files are up to date."),
                     ("64 MiB of empty entries", empty_entries(), "Game files are up to date."),
                     ("64 MiB of %d entries as served" % served_count, served, mismatch),
                     ("64 MiB of %d short names" % short_count, short, mismatch)]
        builds = [("native", False)]
        if args.wine:
            wine = patch_bench.WinePrefix(scratch)
            builds.append(("windows under wine", True))
        for label, body, outcome in manifests:
            root = os.path.join(scratch, "root-%d" % len(body))
            os.makedirs(os.path.join(root, "patch"))
            path = os.path.join(root, "patch", "manifest.json")
            with open(path, "w") as out:
                out.write(body)
            json.loads(body)  # the benchmark's own check that the body is JSON
            server, port = serve(root)
            data = os.path.join(scratch, "data-%d" % len(body))
            os.makedirs(data)
            open(os.path.join(data, "hues.mul"), "wb").write(b"hues")
            print("%s (%.1f MiB)" % (label, len(body) / (1 << 20)))
            for build, windows in builds:
                folder, argv = patch_bench.launcher_folder(
                    scratch, "launcher-%d-%s" % (len(body), build.split()[0]), data, port,
                    windows)
                env = wine.env if windows else None
                times, references, peaks = [], [], []
                for _ in range(args.runs):
                    elapsed, result = patch_bench.run_timed(argv, "3\n", cwd=folder, env=env)
                    if outcome not in result.stdout.decode():
                        break
                    times.append(elapsed)
                    references.append(reference_seconds(path))
                    peaks.append(patch_bench.peak_rss_of(argv, "3\n", folder, env) / 1024)
                if not times:
                    lines = result.stdout.decode().splitlines()
                    failure = [line for line in lines if "Error" in line]
                    print("  launcher (%s): failed: %s" % (build, failure or lines[-1:]))
                    continue
                print("  launcher (%s): time min %.2f s median %.2f s (json.loads min %.2f s, "
                      "ratio %.2f); peak memory min %.1f MiB median %.1f MiB" %
                      (build, min(times), statistics.median(times), min(references),
                       min(times) / min(references), min(peaks), statistics.median(peaks)))
            server.shutdown()
            server = None
    finally:
        if server:
            server.shutdown()
        if wine:
            wine.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
