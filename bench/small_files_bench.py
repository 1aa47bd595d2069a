#!/usr/bin/env python3
"""The patcher close to the machine's limit, each command interleaved with its reference over
the same data, with the minimum and median of several runs and the ratios to the reference:

1. Many small changed files: the data folder holds older versions of N files (2,000 by
   default) of 4 to 64 KiB, and "3" hashes them, downloads the new ones from nginx, verifies
   them, keeps the old ones as ".orig" backups and puts the new ones in place, every step
   durable. The reference fetches the same files with one keep-alive `curl -K`, then runs
   `sync` and `sha256sum` over what it fetched.
2. The full check ("3") of M files (10,000 by default) of about 10 KiB that the manifest lists
   as they are, against `openssl dgst -sha256` over the same files.
3. "1) Play" over the same M files with the digest record of an earlier run, against the same
   openssl command.
4. A changed file of B MiB (1024 by default) from nginx, against `curl -o` of it followed by
   `sync`.
Cases 1, 3 and 4 also give the peak resident memory of one run of each native launcher.

With --wine the Windows build under Wine is timed beside the native one (against the same
native references). Everything runs on 127.0.0.1 in a scratch folder that is removed at the end.
--baseline PATH (and --baseline-exe PATH with --wine) times a launcher of another build, an
older commit's say, in the same rounds. Usage: bench/small_files_bench.py [--wine] [--changed N] [--checked M] [--big-mib B]
       [--runs R] [--only changed,check,big] [--baseline PATH]
"""
import argparse
import os

import benchlib
import random
import shutil
import subprocess
import tempfile
import time

from benchlib import (Nginx, WinePrefix, check_output, interleaved, launcher_folder, peak_rss_of,
                      print_table, publish, run_timed, write_random)


def builds(wine):
    return [("native", False)] + ([("windows under wine", True)] if wine else [])


# Launchers of another build, timed beside this one's: set by --baseline and --baseline-exe.
BASELINE = None
BASELINE_EXE = None


def clients(scratch, label, data, port, wine):
    """name -> (folder, argv, env) for each build, and the baseline's when one is given."""
    made = {}
    for tag, windows in builds(wine):
        folder, argv = launcher_folder(scratch, "%s-%s" % (label, tag.split()[0]), data, port,
                                       windows)
        made["launcher (%s)" % tag] = (folder, argv, wine.env if windows else None)
    built = benchlib.LAUNCHER, benchlib.LAUNCHER_EXE
    for path, windows in ((BASELINE, False), (BASELINE_EXE, True)):
        if not path or (windows and not wine):
            continue
        benchlib.LAUNCHER, benchlib.LAUNCHER_EXE = path, path
        try:
            tag = "windows under wine" if windows else "native"
            folder, argv = launcher_folder(scratch, "%s-baseline-%s" % (label, tag.split()[0]),
                                           data, port, windows)
            made["baseline (%s)" % tag] = (folder, argv, wine.env if windows else None)
        finally:
            benchlib.LAUNCHER, benchlib.LAUNCHER_EXE = built
    return made


def print_peak_memory(made, answer, prepare=None):
    """The peak resident memory of one run of each native launcher, after prepare()."""
    for name, (folder, argv, env) in made.items():
        if env is not None:
            continue
        if prepare:
            prepare()
        print("  %s peak memory %.1f MiB" % (name, peak_rss_of(argv, answer, folder) / 1024))


def launcher_action(client, answer, expected):
    folder, argv, env = client

    def run():
        elapsed, result = run_timed(argv, answer, cwd=folder, env=env)
        check_output(result, expected)
        return elapsed
    return run


def served_folder(scratch, label):
    site = os.path.join(scratch, "site-" + label)
    served = os.path.join(site, "patch")
    os.makedirs(served)
    return site, served


def add_hues(*folders):
    """The file by which the launcher knows a data folder, unchanged."""
    for folder in folders:
        with open(os.path.join(folder, "hues.mul"), "wb") as out:
            out.write(b"hues")


def changed_files_benchmark(scratch, count, runs, wine):
    site, served = served_folder(scratch, "changed")
    old = os.path.join(scratch, "changed-old")
    data = os.path.join(scratch, "changed-data")
    fetched = os.path.join(scratch, "changed-fetched")
    for folder in (old, data, fetched):
        os.makedirs(folder)
    sizes = random.Random(1).choices(range(4 << 10, (64 << 10) + 1), k=count)
    names = ["file%05d.mul" % i for i in range(count)]
    for name, size in zip(names, sizes):
        write_random(os.path.join(served, name), size)
        write_random(os.path.join(old, name), size)
    add_hues(served)
    publish(served, gzip=False)
    nginx = Nginx(served, os.path.join(site, "nginx"))
    config = os.path.join(scratch, "curl.conf")
    with open(config, "w") as out:
        for name in names:
            out.write('url = "http://127.0.0.1:%d/patch/%s"\noutput = "%s"\n'
                      % (nginx.port, name, os.path.join(fetched, name)))

    def put_back_old(_name=None):
        for folder in (data, fetched):
            shutil.rmtree(folder)
            os.makedirs(folder)
        for name in names:
            os.link(os.path.join(old, name), os.path.join(data, name))
        add_hues(data)
        os.sync()

    def reference():
        elapsed = 0.0
        for argv in (["curl", "-s", "-K", config], ["sync"],
                     ["sha256sum"] + [os.path.join(fetched, name) for name in names]):
            took, result = run_timed(argv)
            if result.returncode != 0:
                raise SystemExit("%s failed" % argv[0])
            elapsed += took
        return elapsed

    reference_name = "curl -K + sync + sha256sum"
    try:
        actions = {reference_name: reference}
        made = clients(scratch, "changed", data, nginx.port, wine)
        for name, client in made.items():
            actions[name] = launcher_action(client, "3\n", "%d game file(s) updated." % count)
        print_table("%d changed files of 4 to 64 KiB from nginx" % count,
                    interleaved(actions, runs, put_back_old), reference_name)
        print_peak_memory(made, "3\n", put_back_old)
    finally:
        nginx.stop()


def check_benchmark(scratch, count, runs, wine):
    site, served = served_folder(scratch, "checked")
    data = os.path.join(scratch, "checked-data")
    os.makedirs(data)
    names = ["file%05d.mul" % i for i in range(count)]
    settled = time.time() - 3600
    sizes = random.Random(2).choices(range(8 << 10, (12 << 10) + 1), k=count)
    for name, size in zip(names, sizes):
        path = os.path.join(data, name)
        write_random(path, size)
        # Long untouched, as game files are: the record may vouch for them.
        os.utime(path, (settled, settled))
        os.link(path, os.path.join(served, name))
    add_hues(data, served)
    publish(served, gzip=False)
    nginx = Nginx(served, os.path.join(site, "nginx"))
    files = [os.path.join(data, name) for name in names]
    reference_name = "openssl dgst -sha256"
    try:
        full = {reference_name: lambda: run_timed(["openssl", "dgst", "-sha256"] + files)[0]}
        play = dict(full)
        made = clients(scratch, "checked", data, nginx.port, wine)
        for name, client in made.items():
            full[name + " 3"] = launcher_action(client, "3\n", "Game files are up to date.")
            full[name + " 3"]()  # the first record, and the page cache, out of the figures
            play[name + " 1"] = launcher_action(client, "1\n\n", "Game files are up to date.")
        print_table("Full check (\"3\") of %d files of about 10 KiB" % count,
                    interleaved(full, runs), reference_name)
        print_table("Play's check of %d files of about 10 KiB, unchanged since the record"
                    % count, interleaved(play, runs), reference_name)
        print_peak_memory(made, "1\n\n")
    finally:
        nginx.stop()


def big_file_benchmark(scratch, size_mib, runs, wine):
    site, served = served_folder(scratch, "big")
    write_random(os.path.join(served, "big.mul"), size_mib << 20)
    add_hues(served)
    publish(served, gzip=False)
    old = os.path.join(scratch, "big-old.mul")
    write_random(old, size_mib << 20)
    data = os.path.join(scratch, "big-data")
    os.makedirs(data)
    add_hues(data)
    local = os.path.join(data, "big.mul")
    fetched = os.path.join(scratch, "big-fetched.mul")
    nginx = Nginx(served, os.path.join(site, "nginx"))
    url = "http://127.0.0.1:%d/patch/big.mul" % nginx.port

    def put_back_old(_name=None):
        for path in (local, local + ".orig", local + ".tmp", fetched):
            if os.path.exists(path):
                os.remove(path)
        os.link(old, local)
        os.sync()

    def reference():
        elapsed = 0.0
        for argv in (["curl", "-s", "-o", fetched, url], ["sync"]):
            took, result = run_timed(argv)
            if result.returncode != 0:
                raise SystemExit("%s failed" % argv[0])
            elapsed += took
        return elapsed

    reference_name = "curl -o + sync"
    try:
        actions = {reference_name: reference}
        made = clients(scratch, "big", data, nginx.port, wine)
        for name, client in made.items():
            actions[name] = launcher_action(client, "3\n", "1 game file(s) updated.")
        print_table("Changed %d MiB file from nginx" % size_mib,
                    interleaved(actions, runs, put_back_old), reference_name)
        print_peak_memory(made, "3\n", put_back_old)
    finally:
        nginx.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--wine", action="store_true", help="also time the Windows build")
    parser.add_argument("--changed", type=int, default=2000)
    parser.add_argument("--checked", type=int, default=10000)
    parser.add_argument("--big-mib", type=int, default=1024)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--only", default="changed,check,big")
    parser.add_argument("--baseline", help="a native emberholt of another build, timed beside")
    parser.add_argument("--baseline-exe", help="an emberholt.exe of another build, with --wine")
    args = parser.parse_args()
    global BASELINE, BASELINE_EXE
    BASELINE, BASELINE_EXE = args.baseline, args.baseline_exe
    only = args.only.split(",")

    scratch = tempfile.mkdtemp(prefix="emberholt-bench-")
    wine = None
    try:
        if args.wine:
            wine = WinePrefix(scratch)
        if "changed" in only:
            changed_files_benchmark(scratch, args.changed, args.runs, wine)
        if "check" in only:
            check_benchmark(scratch, args.checked, args.runs, wine)
        if "big" in only:
            big_file_benchmark(scratch, args.big_mib, args.runs, wine)
    finally:
        if wine:
            wine.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
