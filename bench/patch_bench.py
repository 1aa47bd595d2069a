#!/usr/bin/env python3
"""Patcher benchmarks, each command interleaved with its reference over the same data, with the
minimum and median of several runs:

1. Checking an up-to-date data folder of N MiB in four files and hues.mul ("3" from the menu,
   nothing to download) against `openssl dgst -sha256` over the same files.
2. A changed file of M MiB: the data folder holds an older version of it, so the launcher hashes
   it, downloads the new one, verifies it, keeps the old one as its ".orig" backup and renames
   the staging file into place. The reference does the same work with standard tools:
   `openssl dgst` of the old file, `curl` of the new one, `openssl dgst` of it and `mv`. Both
   from the local shard service and from nginx (a plain static server over the same file), with
   the launcher's peak resident memory, and the peak for a 1 MiB file beside it.

With --wine the Windows build under Wine is timed beside the native one. Everything runs on
127.0.0.1 in a scratch folder that is removed at the end.
Usage: bench/patch_bench.py [--wine] [--size-mib N] [--download-mib M] [--runs N]
(M stays small enough by default for a download under Wine to end within the launcher's
60-second limit per request.)
"""
import argparse
import os
import shutil
import tempfile

from benchlib import (Nginx, Shard, WinePrefix, check_output, interleaved, launcher_folder,
                      peak_rss_of, print_table, publish, run_timed, write_random)


def make_clients(scratch, label, data, port, wine):
    """name -> (folder, argv, env) for the native launcher and, with Wine, the Windows one."""
    clients = {}
    for windows in (False, True) if wine else (False,):
        tag = "wine" if windows else "native"
        folder, argv = launcher_folder(scratch, "%s-%s" % (label, tag), data, port, windows)
        clients["launcher (%s)" % ("windows under wine" if windows else "native")] = \
            (folder, argv, wine.env if windows else None)
    return clients


def launcher_action(client, expected):
    folder, argv, env = client

    def run():
        elapsed, result = run_timed(argv, "3\n", cwd=folder, env=env)
        check_output(result, expected)
        return elapsed
    return run


def check_benchmark(scratch, size_mib, runs, wine):
    data = os.path.join(scratch, "data")
    os.makedirs(data)
    names = ["hues.mul"] + ["map%d.mul" % i for i in range(4)]
    open(os.path.join(data, "hues.mul"), "wb").write(b"hues")
    for name in names[1:]:
        write_random(os.path.join(data, name), (size_mib << 20) // 4)
    shard = Shard(data, scratch)
    try:
        files = [os.path.join(data, name) for name in names]
        actions = {"openssl dgst -sha256": lambda: run_timed(["openssl", "dgst", "-sha256"] +
                                                             files)[0]}
        for name, client in make_clients(scratch, "check", data, shard.port, wine).items():
            actions[name] = launcher_action(client, "Game files are up to date.")
            actions[name]()  # the service's first hashing of the folder, out of the figures
        print_table("Up-to-date check of %d MiB in %d files" % (size_mib, len(files)),
                    interleaved(actions, runs), "openssl dgst -sha256")
    finally:
        shard.stop()


def changed_file_benchmark(scratch, size, runs, wine, measure_memory):
    """The changed file from both servers; the old version is put back before every run by a
    hard link, so that no run pays for copying it."""
    label = "%d MiB" % (size >> 20)
    tag = "%dmib" % (size >> 20)
    site = os.path.join(scratch, "site-" + tag)
    served = os.path.join(site, "patch")
    os.makedirs(served)
    write_random(os.path.join(served, "big.mul"), size)
    publish(served, gzip=False)
    old = os.path.join(scratch, "old-%s.mul" % tag)
    write_random(old, size)
    data = os.path.join(scratch, "target-" + tag)
    os.makedirs(data)
    open(os.path.join(data, "hues.mul"), "wb").write(b"hues")
    local = os.path.join(data, "big.mul")
    fetched = os.path.join(scratch, "fetched.mul")

    def put_back_old(_name=None):
        for path in (local, local + ".orig", local + ".tmp", fetched, fetched + ".new"):
            if os.path.exists(path):
                os.remove(path)
        os.link(old, local)
        os.link(old, fetched)

    shard = Shard(served, scratch)
    nginx = Nginx(served, os.path.join(site, "nginx"))
    try:
        for server_label, server in (("the shard service", shard), ("nginx", nginx)):
            url = "http://127.0.0.1:%d/patch/big.mul" % server.port

            def reference():
                elapsed = 0.0
                for argv in (["openssl", "dgst", "-sha256", fetched],
                             ["curl", "-s", "--compressed", "-o", fetched + ".new", url],
                             ["openssl", "dgst", "-sha256", fetched + ".new"],
                             ["mv", fetched + ".new", fetched]):
                    took, result = run_timed(argv)
                    if result.returncode != 0:
                        raise SystemExit("%s failed" % argv[0])
                    elapsed += took
                return elapsed

            reference_name = "openssl + curl + openssl + mv"
            actions = {reference_name: reference}
            clients = make_clients(scratch, "changed-%s-%d" % (tag, server.port), data,
                                   server.port, wine)
            for name, client in clients.items():
                actions[name] = launcher_action(client, "1 game file(s) updated.")
            print_table("Changed %s file from %s" % (label, server_label),
                        interleaved(actions, runs, put_back_old), reference_name)
            if measure_memory:
                put_back_old()
                folder, argv, _ = clients["launcher (native)"]
                print("  launcher (native) peak memory %.1f MiB" %
                      (peak_rss_of(argv, "3\n", folder) / 1024))
    finally:
        shard.stop()
        nginx.stop()
    shutil.rmtree(site)
    shutil.rmtree(data)
    os.remove(old)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", action="store_true", help="also time the Windows build")
    parser.add_argument("--size-mib", type=int, default=1024, help="size of the checked folder")
    parser.add_argument("--download-mib", type=int, default=256, help="size of the changed file")
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()

    scratch = tempfile.mkdtemp(prefix="emberholt-bench-")
    wine = None
    try:
        if args.wine:
            wine = WinePrefix(scratch)
        check_benchmark(scratch, args.size_mib, args.runs, wine)
        changed_file_benchmark(scratch, args.download_mib << 20, args.runs, wine, True)
        changed_file_benchmark(scratch, 1 << 20, args.runs, None, True)
    finally:
        if wine:
            wine.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
